// Global control block, task record, options, macro variables, clock, callbacks and modules.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "host/host_internal.h"
#include "host/settings.h"
#include "host/step.h"
#include "platform/mclsm.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Keeps the process-wide state that the rest of the host consults: options, macro variables,
// kernel properties, registered modules and the global control block. Lookups upper-case the name,
// so case does not matter, and work on one Settings object under its mutex; the setters reach it
// through editSettings. Numeric readers copy the text out and parse it with parseNumber, which
// keeps "unset", "missing" and "unreadable" apart. Module loading asks the registered table first,
// then the built-in one, and hands out handles that live as long as the process.
constexpr std::uint64_t kNotApplicableBits = 0x7FF80000000000AAULL;

const ConstantsBlock kConstants{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::bit_cast<double>(kNotApplicableBits)};

// One mutex guards all the maps and the flag. Map keys are upper-cased before they are stored.
struct Settings {
  std::mutex mutex;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> macros;
  std::map<std::string, std::int64_t> intProperties;
  std::map<std::string, std::string> textProperties;
  bool callbackFails = false;
  std::map<std::string, ModuleEntry> modules;
};

// hardware_concurrency() may return 0 when the count is unknown; max turns that into one CPU.
int hardwareCpus() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// The caller holds the lock, or, as in settings(), owns an object nobody else can see yet.
// Registered modules are not touched, so they survive resetHostSettings().
void applyDefaults(Settings& s) {
  s.options.clear();
  s.macros.clear();
  s.intProperties.clear();
  s.textProperties.clear();
  s.callbackFails = false;
  s.options.insert_or_assign("THREADS", std::to_string(1));
  s.options["CPUCOUNT"] = std::to_string(hardwareCpus());
  s.intProperties["HOST.CPUCOUNT"] = hardwareCpus();
  s.intProperties["JZNLS.DUX_SESSION_CEI"] = 3;  // the session encoding: UTF-8 (platform/nls.h)
}

// The static initialiser runs once even when several threads make the first call, so no caller
// sees settings without their defaults.
Settings& settings() {
  static Settings* s = [] {
    auto* p = new Settings;  // never destroyed: usable from static destructors
    applyDefaults(*p);
    return p;
  }();
  return *s;
}

// Blanks at both ends are dropped and the whole rest must be a number. " 8 " gives 8; "." gives
// true with a missing value; an empty text gives false with a missing value; "8x" gives false
// because the parse stops before the end.
bool parseNumber(std::string_view text, double& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text == ".") {
    value = missingValue();
    return !text.empty();
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Set for each thread by setThreadTaskAnchor; currentTask() looks at it only while the control
// block's threadMode is nonzero.
thread_local TaskRecord* tThreadTask = nullptr;
// The task record in force outside a step. runStep puts its own in the control block and restores
// the previous one at the end.
TaskRecord gProcessTask;

}  // namespace

// Compares bits because a NaN is unequal even to itself. A NaN with another payload is not taken
// for this value.
bool isNotApplicable(double v) { return std::bit_cast<std::uint64_t>(v) == kNotApplicableBits; }

namespace hostcore {
std::string upperKey(std::string_view name) {
  std::string k(name);
  // The cast to unsigned char is needed: toupper on a negative char is undefined.
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

const std::array<std::uint8_t, 256>& upperCaseTable() {
  static const auto t = [] {
    std::array<std::uint8_t, 256> a{};
    for (int i = 0; i < 256; ++i) a[i] = static_cast<std::uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
    return a;
  }();
  return t;
}

const std::array<std::array<std::uint8_t, 256>, 5>& translationTables() {
  // 0 and 1: the host's conversions to and from its internal character set (identity here);
  // 2 upper case; 3 lower case; 4 identity.
  static const auto t = [] {
    std::array<std::array<std::uint8_t, 256>, 5> a{};
    for (int i = 0; i < 256; ++i) {
      auto b = static_cast<std::uint8_t>(i);
      a[0][i] = a[1][i] = a[4][i] = b;
      a[2][i] = static_cast<std::uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
      a[3][i] = static_cast<std::uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
    return a;
  }();
  return t;
}
}  // namespace hostcore

// The tables and constants are wired once, on the first call. The pools are fetched here only
// while the step pool is null; runStep replaces both at the start and end of a step.
GlobalControlBlock& globalControlBlock() {
  static GlobalControlBlock gcb = [] {
    static const EncodingRecord encoding;
    GlobalControlBlock g;
    g.task = &gProcessTask;
    g.kernel = &jzKernel();
    g.upperCase = &hostcore::upperCaseTable();
    g.translation = &hostcore::translationTables();
    g.encoding = &encoding;
    g.constants = &kConstants;
    return g;
  }();
  if (!gcb.stepPool) {
    gcb.stepPool = stepPool();
    gcb.taskPool = taskPool();
  }
  return gcb;
}

TaskRecord* currentTask() {
  GlobalControlBlock& gcb = globalControlBlock();
  if (gcb.threadMode != 0 && tThreadTask) return tThreadTask;
  return gcb.task;
}

void setThreadTaskAnchor(TaskRecord* task) { tThreadTask = task; }

// --- options ---------------------------------------------------------------------------------

std::string xoptcgt(std::string_view name) {
  std::string v;
  xyrcgef(name, v);
  return v;
}

int xyrcgef(std::string_view name, std::string& value) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  auto it = s.options.find(hostcore::upperKey(name));
  if (it == s.options.end()) {
    value.clear();
    return 1;
  }
  value = it->second;
  return 0;
}

// Returns 0 for a number or ".", 1 when the option is not set and 2 when its text does not parse.
// After 1 the value is left as it was.
int xyrngef(std::string_view name, double& value) {
  std::string text;
  if (xyrcgef(name, text) != 0) return 1;
  return parseNumber(text, value) ? 0 : 2;
}

struct MacroAnchor {};

MacroAnchor* xalanch() {
  static MacroAnchor anchor;
  return &anchor;
}

// Returns -1 for an unknown name, leaving the value alone, and -2 with a missing value for text
// that is not a number. A variable holding "." succeeds with a missing value.
int xjsymgn(MacroAnchor*, std::string_view name, double& value, int, int) {
  auto& s = settings();
  std::string text;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.macros.find(hostcore::upperKey(name));
    if (it == s.macros.end()) return -1;
    text = it->second;
  }
  if (parseNumber(text, value)) return 0;
  value = missingValue();
  return -2;
}

// On success the caller receives a new[] block of its own. The length leaves out the terminating
// zero: "abc" takes 4 bytes and reports 3. An unknown name returns 1 and sets neither output.
int xjsymgc(MacroAnchor*, std::string_view name, char** value, std::int64_t* length) {
  auto& s = settings();
  std::string text;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.macros.find(hostcore::upperKey(name));
    if (it == s.macros.end()) return 1;
    text = it->second;
  }
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size() + 1);
  *value = copy;
  *length = static_cast<std::int64_t>(text.size());
  return 0;
}

double zdattim() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int vir2gStatus() {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  return s.callbackFails ? 1 : 0;
}

int zvnamlen() { return 32; }

void wtpoll() {}

// --- settings ----------------------------------------------------------------------------------

// Runs `edit` on the settings under their lock.
template <class F>
void editSettings(F edit) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  edit(s);
}

void setSystemOption(std::string_view name, std::string_view value) {
  editSettings([&](Settings& s) { s.options[hostcore::upperKey(name)] = std::string(value); });
}

void clearSystemOption(std::string_view name) {
  editSettings([&](Settings& s) { s.options.erase(hostcore::upperKey(name)); });
}

void setMacroVariable(std::string_view name, std::string_view value) {
  editSettings([&](Settings& s) { s.macros[hostcore::upperKey(name)] = std::string(value); });
}

void clearMacroVariable(std::string_view name) {
  editSettings([&](Settings& s) { s.macros.erase(hostcore::upperKey(name)); });
}

int threadLimit() {
  double on = 0, cpus = 0;
  if (xyrngef("THREADS", on) != 0 || on == 0) return 1;
  // Written as a negated comparison so that a NaN count also falls back to one thread. A count of
  // 4000 is held at 1024 below.
  if (xyrngef("CPUCOUNT", cpus) != 0 || !(cpus >= 1)) return 1;
  return static_cast<int>(std::min(cpus, 1024.0));
}

// Option and kernel property change under one lock, so the two counts cannot be seen half updated.
void setCpuCount(int n) {
  if (n <= 0) n = hardwareCpus();
  editSettings([&](Settings& s) {
    s.options["CPUCOUNT"] = std::to_string(n);
    s.intProperties["HOST.CPUCOUNT"] = n;
  });
}

// The name is erased from the other map, so it holds one kind at a time and the last call decides
// which.
void setKernelProperty(std::string_view name, std::int64_t value) {
  editSettings([&](Settings& s) {
    s.textProperties.erase(hostcore::upperKey(name));
    s.intProperties[hostcore::upperKey(name)] = value;
  });
}

void setKernelProperty(std::string_view name, std::string_view value) {
  editSettings([&](Settings& s) {
    s.intProperties.erase(hostcore::upperKey(name));
    s.textProperties[hostcore::upperKey(name)] = std::string(value);
  });
}

void setCallbackRegistrationFails(bool fails) {
  editSettings([&](Settings& s) { s.callbackFails = fails; });
}

void resetHostSettings() {
  editSettings([](Settings& s) { applyDefaults(s); });
}

void registerModule(std::string_view name, ModuleEntry entry) {
  editSettings([&](Settings& s) { s.modules[hostcore::upperKey(name)] = entry; });
}

void unregisterModule(std::string_view name) {
  editSettings([&](Settings& s) { s.modules.erase(hostcore::upperKey(name)); });
}

namespace hostcore {
// An integer set by name wins over the machine's own figure. A name held as text gives
// kStatusPropertyKind rather than "no such property".
StatusCode readIntProperty(std::string_view name, std::int64_t& value) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  std::string key = upperKey(name);
  if (auto it = s.intProperties.find(key); it != s.intProperties.end()) {
    value = it->second;
    return kStatusOk;
  }
  // The machine's memory, for work estimates when MEMSIZE is not given.
  if (key == "HOST.MEMORY") {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return kStatusNoProperty;
    // Widened before multiplying: 2097152 pages of 4096 bytes make 8589934592, beyond 32 bits.
    value = static_cast<std::int64_t>(pages) * size;
    return kStatusOk;
  }
  return s.textProperties.count(key) ? kStatusPropertyKind : kStatusNoProperty;
}

StatusCode readTextProperty(std::string_view name, std::string& value) {
  auto& s = settings();
  std::lock_guard lock(s.mutex);
  std::string key = upperKey(name);
  if (auto it = s.textProperties.find(key); it != s.textProperties.end()) {
    value = it->second;
    return kStatusOk;
  }
  return s.intProperties.count(key) ? kStatusPropertyKind : kStatusNoProperty;
}
}  // namespace hostcore

// --- modules -----------------------------------------------------------------------------------

struct ModuleHandle {
  ModuleEntry entry;
};

namespace hostcore {
ModuleEntry builtinModule(std::string_view name);
}

// A registered module takes precedence over a built-in one of the same name. The settings lock is
// released before the built-in lookup and the handle table's own lock.
int wiloadv(ModuleHandle** slot, std::string_view name, int, int, int, int) {
  if (!slot) return 1;
  ModuleEntry entry = nullptr;
  {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (auto it = s.modules.find(hostcore::upperKey(name)); it != s.modules.end()) entry = it->second;
  }
  if (!entry) entry = hostcore::builtinModule(name);
  if (!entry) {
    *slot = nullptr;
    // Clearing the top bit keeps the returned code from being negative.
    return static_cast<int>(kStatusNoModule & 0x7FFFFFFF);
  }
  // One handle per entry routine, alive for the process: loading is idempotent.
  static std::mutex m;
  static std::map<ModuleEntry, ModuleHandle> handles;
  std::lock_guard lock(m);
  // Map nodes do not move when others are inserted, so handles given out earlier stay valid. Two
  // names with the same entry routine share one handle.
  ModuleHandle& h = handles[entry];
  h.entry = entry;
  *slot = &h;
  return 0;
}

// A null handle, as a failed wiloadv leaves in the slot, returns 1 and the entry is not written.
int viidb2g(ModuleHandle* handle, ModuleEntry* entry) {
  if (!handle || !entry) return 1;
  *entry = handle->entry;
  return 0;
}

}  // namespace qrv
