// The grid environment record handed to the comparison extension: from the task's remote link,
// or from the "OSENV.GRID*" kernel settings. Every value is held as data; nothing here (or in our
// extension) runs the remote-shell command or opens the install location.
#include "inference/mc_grid.h"

#include <cstring>
#include <cwctype>
#include <string>

#include "platform/messages.h"
#include "platform/nls.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

// Fills a grid record whose texts are JzChar strings, converted from the session encoding and
// allocated in the caller's pool. zgridinf picks the source and sends each text through
// convertInto to copyDuxToJzStr; numeric settings go on to str2Uint. When neither source gives a
// host count, the thread count comes from the system options. logJzStrMsg converts the other way,
// from JzChar back to the session encoding, to write a text to the log.
JzEncoding sessionEncoding(JzNlsService* nls) {
  std::int64_t value = 0;
  if (jzKernel().readProperty("JZNLS.DUX_SESSION_CEI", value) == kStatusOk && value != 0)
    return static_cast<JzEncoding>(value);
  return nls->defaultEncoding();
}

// A kernel setting as text, at most 4096 bytes; false when it does not exist.
bool gridSetting(std::string_view name, std::string& value) {
  if (jzKernel().readProperty(name, value) != kStatusOk) return false;
  if (value.size() > 4096) value.resize(4096);
  return true;
}

// Sets out only on success, so a failed conversion leaves the record's pointer as zgridinf cleared
// it.
StatusCode convertInto(MemPool* pool, const std::string& text, const std::int32_t*& out, std::int64_t& length) {
  JzChar* block = nullptr;
  const StatusCode rc = copyDuxToJzStr(pool, text.data(), static_cast<std::int64_t>(text.size()), &block, &length);
  if (rc == kStatusOk) out = block;
  return rc;
}

// An option that cannot be read counts as 0, which for THREADS means the same as switched off.
double systemOption(std::string_view name) {
  double v = 0.0;
  return xyrngef(name, v) == 0 ? v : 0.0;
}

}  // namespace

// The result belongs to the pool, and both outputs are written only on success. A text whose
// converted size is zero or less is refused with kStatusGridConvert, so callers test for empty
// text first.
StatusCode copyDuxToJzStr(MemPool* pool, const char* text, std::int64_t length, JzChar** out,
                          std::int64_t* outLength) {
  JzNlsService* nls = jzNlsService();
  if (!nls) return kStatusGridConvert;
  const JzEncoding enc = sessionEncoding(nls);
  const std::int64_t size = nls->sizeInJzChars(enc, text, length);
  if (size <= 0) return kStatusGridConvert;
  // The size is in bytes, and the four extra zero bytes leave a terminating character: five
  // characters need 20 bytes, the block gets 24, and the length returned is 20 / 4 = 5.
  auto* block = static_cast<JzChar*>(vmalcp_handler(pool, static_cast<std::size_t>(size) + 4, kPoolZeroFill));
  if (!block) return kStatusGridNoMemory;
  JzConverter* conv = nls->converterFrom(enc);
  if (!conv) return kStatusGridConvert;
  std::int64_t produced = 0;
  const StatusCode rc = conv->convert(text, length, block, size, &produced, 0);
  // Released before the result is tested, so that both outcomes give the converter back.
  conv->release();
  if (rc != kStatusOk) return kStatusGridConvert;
  *out = block;
  *outLength = produced / 4;
  return kStatusOk;
}

// Changes the caller's text to upper case in place. An empty text gives 0, and a value beyond 32
// bits wraps around.
std::uint32_t str2Uint(JzChar* text, std::int64_t count) {
  JzNlsService* nls = jzNlsService();
  for (std::int64_t k = 0; k < count; ++k)
    text[k] = nls ? nls->toUpper(text[k], 1) : static_cast<JzChar>(std::towupper(static_cast<wint_t>(text[k])));
  std::uint32_t value = 0, base = 10;
  // Stops at the first character that is not an ASCII letter or digit and keeps the value so far,
  // so "12 4" gives 12. An X switches the base to 16: "0x1F" goes 0, then 1, then 1 * 16 + 15 =
  // 31. A letter after F other than X makes the whole result 0.
  for (std::int64_t k = 0; k < count && text[k] < 128 && std::iswalnum(static_cast<wint_t>(text[k])); ++k) {
    const JzChar c = text[k];
    if (c >= '0' && c <= '9') value = value * base + static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') value = value * base + static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c == 'X') base = 16;
    else return 0;
  }
  return value;
}

// Writes nothing when the service, the converter or the conversion fails; the caller is not told.
void logJzStrMsg(std::string_view format, std::int64_t count, const JzChar* text) {
  JzNlsService* nls = jzNlsService();
  if (!nls) return;
  const JzEncoding enc = sessionEncoding(nls);
  const std::int64_t size = nls->sizeInEncoding(enc, text, count);
  if (size < 0) return;
  JzConverter* conv = nls->converterTo(enc);
  if (!conv) return;
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::int64_t produced = 0;
  // The converter takes its input length in bytes, hence four times the character count.
  const StatusCode rc = conv->convert(text, count * 4, bytes.data(), size, &produced, 0);
  conv->release();
  if (rc != kStatusOk) return;
  bytes.resize(static_cast<std::size_t>(produced));
  xpslog(format, static_cast<std::int64_t>(bytes.size()), bytes);
}

// Returns the first failure met among the link's texts and macro variables. A kernel setting that
// cannot be converted leaves its fields as they were and does not change the status.
StatusCode zgridinf(TaskRecord* task, MemPool* pool, GridRec* grid) {
  const RemoteLink* link = xytngp(task, "_GCB_RLINK");
  // Zero stands for "not given" in every field, and the size has to be set after the clearing.
  std::memset(grid, 0, sizeof(GridRec));
  grid->size = sizeof(GridRec);
  StatusCode status = kStatusOk;
  if (link) {
    grid->hosts = link->hosts;
    grid->secondCount = link->secondCount;
    grid->threads = link->threads;
    // Once one step has failed, the later ones do nothing, so the first error code survives and
    // the remaining fields stay zero.
    auto text = [&](const char* t, std::int64_t n, const std::int32_t*& out, std::int64_t& len) {
      if (status != kStatusOk || !t || n <= 0) return;
      status = convertInto(pool, std::string(t, static_cast<std::size_t>(n)), out, len);
    };
    text(link->text1, link->text1Length, grid->linkText1, grid->linkText1Length);
    text(link->text2, link->text2Length, grid->linkText2, grid->linkText2Length);
    // The link holds the name of a macro variable, not its value. A name that cannot be resolved
    // is logged and ends the filling of further fields.
    auto macro = [&](const char* name, std::int64_t n, const std::int32_t*& out, std::int64_t& len) {
      if (status != kStatusOk || !name || n <= 0) return;
      const std::string_view nameView(name, static_cast<std::size_t>(n));
      char* value = nullptr;
      std::int64_t valueLength = 0;
      if (xjsymgc(xalanch(), nameView, &value, &valueLength) != 0) {
        xpmlog(261, 407, n, nameView);
        status = kStatusGridMacro;
        return;
      }
      // May shorten the length; a value left with no characters is not converted, but it is still
      // freed below.
      xjundls(value, &valueLength);
      if (valueLength > 0) status = convertInto(pool, std::string(value, static_cast<std::size_t>(valueLength)), out, len);
      xjsymfr(value);
    };
    macro(link->macro1, link->macro1Length, grid->macroValue1, grid->macroValue1Length);
    macro(link->macro2, link->macro2Length, grid->macroValue2, grid->macroValue2Length);
  } else {
    // The default for a grid whose settings name hosts but no thread count.
    grid->threads = 1;
    std::string value;
    // The first name wins whenever it exists, even with an empty value. If neither exists, no
    // other grid setting is read and hosts stays 0, which leads to the local case below.
    if (gridSetting("OSENV.GRIDMASTER", value) || gridSetting("OSENV.GRIDHOST", value)) {
      if (!value.empty()) convertInto(pool, value, grid->host, grid->hostLength);
      // Tries the second name only when the first does not exist; an empty second name means there
      // is no alternative. With an empty value or a failed conversion store is not called, so the
      // field keeps its default.
      auto number = [&](std::string_view first, std::string_view second, auto store) {
        if ((gridSetting(first, value) || (!second.empty() && gridSetting(second, value))) && !value.empty()) {
          JzChar* t = nullptr;
          std::int64_t n = 0;
          if (copyDuxToJzStr(pool, value.data(), static_cast<std::int64_t>(value.size()), &t, &n) == kStatusOk)
            store(str2Uint(t, n));
        }
      };
      number("OSENV.GRIDMASTERPORT", "OSENV.GRIDPORT", [&](std::uint32_t v) { grid->port = v; });
      if (gridSetting("OSENV.GRIDRSHCOMMAND", value) && !value.empty())
        convertInto(pool, value, grid->command, grid->commandLength);
      if (gridSetting("OSENV.GRIDINSTALLLOC", value) && !value.empty())
        convertInto(pool, value, grid->installLocation, grid->installLength);
      number("OSENV.GRIDHOSTS", "OSENV.GRIDPROCESSES", [&](std::uint32_t v) { grid->hosts = static_cast<std::int32_t>(v); });
      number("OSENV.GRIDTHREADS", "", [&](std::uint32_t v) { grid->threads = static_cast<std::int32_t>(v); });
    }
  }
  // No hosts means local work, also when a link was found, and replaces any thread count set
  // above. With THREADS on and CPUCOUNT 8 the record says 8 threads; with THREADS off it says 0,
  // which SetupInstance raises to one worker.
  if (grid->hosts == 0) {
    grid->threads = 1;
    if (systemOption("THREADS") == 0.0) grid->threads = 0;
    else grid->threads = static_cast<std::int32_t>(systemOption("CPUCOUNT"));
  }
  return status;
}

}  // namespace qrv
