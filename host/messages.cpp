// Message catalogs, the log and the print file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/format.h"
#include "host/host_internal.h"
#include "host/log.h"
#include "host/output/listing.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/kernel_threads.h"
#include "platform/messages.h"
#include "platform/nls.h"
#include "platform/output.h"
#include "platform/utilfiles.h"

namespace qrv {

// Generated at build time from host/catalogs/*.txt.
struct EmbeddedCatalog {
  // Two records with the same number are merged by catalogs(), which adds their lines to one
  // catalog.
  int number;
  // Lines of the form "number SEVERITY text", parted by newlines. It must end in a null byte,
  // because a string_view is built from the bare pointer.
  const char* text;
};
extern const EmbeddedCatalog kEmbeddedCatalogs[];
extern const int kEmbeddedCatalogCount;

namespace {

// The text still holds its %1-style placeholders; fillInserts() replaces them each time a message
// is formatted.
struct CatalogEntry {
  Severity severity;
  std::string text;
};

using Catalogs = std::map<int, std::map<int, CatalogEntry>>;

// Parses the embedded texts on the first call and keeps the result until the program ends. A
// function-local static is initialized once even when threads race for it, and the map is const
// afterwards, so lookups take no lock and pointers to entries stay valid.
const Catalogs& catalogs() {
  static const Catalogs all = [] {
    Catalogs c;
    for (int k = 0; k < kEmbeddedCatalogCount; ++k) {
      auto& cat = c[kEmbeddedCatalogs[k].number];
      std::string_view text(kEmbeddedCatalogs[k].text);
      while (!text.empty()) {
        std::size_t eol = text.find('\n');
        // Without a further newline eol is npos: substr then takes the whole rest, and the next
        // statement empties text, which ends the loop.
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // The carriage return goes before the test for an empty line, or a blank line of a CRLF
        // text would count as a message.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        int number = 0;
        // A line "12 WARNING Value %1 ignored" gives number 12, sev "WARNING" and body "Value %1
        // ignored". A line that does not start with a digit is stored under number 0.
        std::size_t p = 0;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9') number = number * 10 + (line[p++] - '0');
        while (p < line.size() && line[p] == ' ') ++p;
        std::size_t sevEnd = line.find(' ', p);
        std::string_view sev = line.substr(p, sevEnd == std::string_view::npos ? std::string_view::npos : sevEnd - p);
        // Just one blank is dropped after the severity; further blanks belong to the message text.
        std::string_view body = sevEnd == std::string_view::npos ? std::string_view() : line.substr(sevEnd + 1);
        // The comparison is exact, so a word other than ERROR or WARNING, lower-case spellings
        // included, makes the message a note.
        Severity s = sev == "ERROR" ? Severity::Error : sev == "WARNING" ? Severity::Warning : Severity::Note;
        // A number that occurs twice in a catalog keeps its last line.
        cat[number] = CatalogEntry{s, std::string(body)};
      }
    }
    return c;
  }();
  return all;
}

// Null means that either the catalog or the number within it is unknown. The entry belongs to the
// static map and must not be freed.
const CatalogEntry* lookup(int catalog, int number) {
  const auto& all = catalogs();
  auto c = all.find(catalog);
  if (c == all.end()) return nullptr;
  auto m = c->second.find(number);
  return m == c->second.end() ? nullptr : &m->second;
}

// Replaces %1, %2 and so on by the rendered inserts, counted from 1: with inserts A and B, "%2 of
// %1" becomes "B of A". Inserted text is not scanned again, so a percent sign in a value stays as
// it is.
std::string fillInserts(std::string_view text, MsgArgs inserts) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first digit must be 1 to 9, so "%0" and a percent sign at the end of the text are copied
    // unchanged.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::size_t j = i + 1;
      // All digits that follow belong to the index: "%12" asks for insert 12, not for insert 1
      // followed by a 2.
      std::size_t k = 0;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') k = k * 10 + static_cast<std::size_t>(text[j++] - '0');
      // A placeholder beyond the last insert leaves nothing in the text.
      if (k >= 1 && k <= inserts.size()) out += inserts[k - 1].render();
      // j is already past the last digit; the loop's own increment moves i there.
      i = j - 1;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

const char* prefix(Severity s) {
  switch (s) {
    case Severity::Note: return "NOTE: ";
    case Severity::Warning: return "WARNING: ";
    case Severity::Error: return "ERROR: ";
  }
  return "";
}

// The capture stack and the terminal writer.
std::mutex& writeMutex() {
  // Guards the capture chain, the group heading and the output streams. writeRecord() takes a
  // capture's own mutex while it holds this one, so code that holds a capture's mutex must not
  // write to the log.
  static std::mutex m;
  return m;
}
// The innermost capture, or null when none is active. Read and change it only under writeMutex().
LogCapture*& activeCapture() {
  static LogCapture* c = nullptr;
  return c;
}

// Print state: pending line of each destination, selection, line sizes.
struct PrintState {
  std::mutex mutex;
  // Indexed by the value of PrintDestination, so its enumerators must be 0 and 1. Each destination
  // keeps its own unfinished line, even while the other one is selected.
  std::string pending[2];
  PrintDestination selected = PrintDestination::Print;
  int printLine = 132;
};
PrintState& printState() {
  static PrintState p;
  return p;
}

LogRecord::Kind kindOf(PrintDestination d) { return d == PrintDestination::Print ? LogRecord::Kind::Print : LogRecord::Kind::Line; }

}  // namespace

// A missing message still yields a text, with severity Error, that names the number, the catalog
// and the inserts, so nothing the caller reported is lost. Both severity and missing may be null.
std::string formatCatalogMessage(int catalog, int number, MsgArgs inserts, Severity* severity, bool* missing) {
  const CatalogEntry* e = lookup(catalog, number);
  if (missing) *missing = e == nullptr;
  if (!e) {
    if (severity) *severity = Severity::Error;
    std::string list;
    for (const MsgArg& a : inserts) {
      if (!list.empty()) list += ", ";
      // Text inserts are quoted and others are not: the inserts ab and 5 are listed as "ab", 5.
      if (a.kind() == MsgArg::Kind::Text) {
        list.push_back('"');
        list += a.render();
        list.push_back('"');
      } else {
        list += a.render();
      }
    }
    return "Message " + std::to_string(number) + " of catalog " + std::to_string(catalog) +
           " is missing from the catalog (inserts: " + (list.empty() ? "none" : list) + ").";
  }
  if (severity) *severity = e->severity;
  return fillInserts(e->text, inserts);
}

bool catalogHasMessage(int catalog, int number) { return lookup(catalog, number) != nullptr; }

// The numbers come out ascending and without duplicates, as they are the keys of a std::map.
std::vector<int> catalogNumbers() {
  std::vector<int> v;
  for (auto& [n, c] : catalogs()) v.push_back(n);
  return v;
}

// --- capture ---------------------------------------------------------------------------------

LogCapture::LogCapture(bool echo) : echo_(echo) {
  // Captures form a stack: the new one remembers the active one and takes its place, so records
  // reach the innermost capture alone. Destroy them in reverse order of creation, because each
  // destructor reinstates the capture it replaced.
  std::lock_guard lock(writeMutex());
  previous_ = activeCapture();
  activeCapture() = this;
}

LogCapture::~LogCapture() {
  // Waits for a record that is being written, since writeRecord() uses the capture pointer for as
  // long as it holds this lock.
  std::lock_guard lock(writeMutex());
  activeCapture() = previous_;
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<LogRecord> v;
  for (auto& r : records_)
    if (r.kind == LogRecord::Kind::Message) v.push_back(r);
  return v;
}

bool LogCapture::has(int catalog, int number) const { return count(catalog, number) > 0; }

// Counts catalog messages alone. A status written by xprrlog() or a line from xpslogv() has
// another kind and is not found here.
int LogCapture::count(int catalog, int number) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return r.kind == LogRecord::Kind::Message && r.catalog == catalog && r.number == number;
  }));
}

// Gives the first match in the order of writing. Without a match the result is a default record,
// so ask has() first when the difference matters.
LogRecord LogCapture::find(int catalog, int number) const {
  std::lock_guard lock(mutex_);
  for (auto& r : records_)
    if (r.kind == LogRecord::Kind::Message && r.catalog == catalog && r.number == number) return r;
  return LogRecord{};
}

// Holds the text of every record kind, print lines and diagnostics included.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> v;
  for (auto& r : records_) v.push_back(r.text);
  return v;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void LogCapture::add(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

namespace hostcore {

namespace {

// The BY group whose values head its first log line, once.
struct GroupHeading {
  std::string label;
  // Set by setLogByGroup() and cleared by the first message or log line after it, both under
  // writeMutex().
  bool pending = false;
};
GroupHeading& groupHeading() {
  static GroupHeading heading;
  return heading;
}
constexpr int kMsgGroupHeading = 40;

// What the log calls a WARNING or an ERROR, whether a catalog message or a line written as such.
bool reportsTrouble(const LogRecord& r) {
  if (r.kind != LogRecord::Kind::Message && r.kind != LogRecord::Kind::Line) return false;
  if (r.severity != Severity::Note) return true;
  // writeLine() sets no severity, so a line written as a warning is known by its first characters
  // alone.
  const std::string_view text(r.text);
  return text.starts_with("WARNING:") || text.starts_with("ERROR:");
}

}  // namespace

// The common exit of messages, log lines, diagnostics and print lines. It notes trouble for the
// step code, puts out a pending group heading, escapes control bytes and then writes the record.
void writeRecord(const LogRecord& record) {
  if (reportsTrouble(record)) recordStepCode(kLoggedTroubleCode);
  std::lock_guard lock(writeMutex());
  LogCapture* capture = activeCapture();
  auto write = [capture](const LogRecord& r) {
    if (capture) capture->add(r);
    // An active capture keeps the record off the streams unless it was made with echo.
    if (!capture || capture->echo()) {
      std::FILE* f = r.kind == LogRecord::Kind::Print ? stdout : stderr;
      std::fwrite(r.text.data(), 1, r.text.size(), f);
      std::fputc('\n', f);
      if (f == stderr) std::fflush(f);
    }
  };
  GroupHeading& heading = groupHeading();
  // Print and diagnostic records leave the heading pending, so it stands directly before the first
  // real log line of the group.
  if (heading.pending && (record.kind == LogRecord::Kind::Message || record.kind == LogRecord::Kind::Line)) {
    heading.pending = false;
    LogRecord h;
    h.kind = LogRecord::Kind::Message;
    h.catalog = kHostCatalog;
    h.number = kMsgGroupHeading;
    h.inserts.push_back(heading.label);
    const MsgArg label(heading.label);
    // The heading is built here rather than through xpmlogv(), which would come back to
    // writeRecord() and lock the same non-recursive mutex again.
    h.text = prefix(Severity::Note) + formatCatalogMessage(kHostCatalog, kMsgGroupHeading, MsgArgs(&label, 1));
    write(h);
  }
  // One record, one line: a newline or another control byte from a quoted token or a data value
  // is written escaped, as the listing and the JSON write it.
  if (record.kind != LogRecord::Kind::Print) {
    std::string text = host::escapeControls(record.text);
    // Each escape is longer than the byte it replaces, so an equal size proves that nothing
    // changed and the record can be written without a copy.
    if (text.size() != record.text.size()) {
      LogRecord escaped = record;
      escaped.text = std::move(text);
      write(escaped);
      return;
    }
  }
  write(record);
}

void setLogByGroup(std::string label) {
  std::lock_guard lock(writeMutex());
  GroupHeading& heading = groupHeading();
  // An empty label cancels a heading that was not yet written. This test has to come before the
  // move below, which takes the label's content.
  heading.pending = !label.empty();
  heading.label = std::move(label);
}

void writeLine(LogRecord::Kind kind, std::string text) {
  LogRecord r;
  r.kind = kind;
  r.text = std::move(text);
  writeRecord(r);
}

}  // namespace hostcore

// --- catalog services ------------------------------------------------------------------------

void xpmlogv(int catalog, int number, MsgArgs inserts) {
  LogRecord r;
  r.kind = LogRecord::Kind::Message;
  r.catalog = catalog;
  r.number = number;
  // One lookup fills the text, the severity and the missing flag, so a message absent from its
  // catalog is logged as an error and marked as missing.
  std::string text = formatCatalogMessage(catalog, number, inserts, &r.severity, &r.missingFromCatalog);
  for (const MsgArg& a : inserts) r.inserts.push_back(a.render());
  // The stored text includes its prefix, so a capture sees "NOTE: ..." just as the stream does.
  r.text = prefix(r.severity) + text;
  hostcore::writeRecord(r);
}

// Fills a fixed-length field: longer text is cut, shorter text is padded with blanks, and no null
// byte is added. The result does not count the padding: a text of 5 bytes in a field of 8 gets 3
// blanks and returns 5.
int xpmstrv(std::span<char> dest, int catalog, int number, MsgArgs inserts) {
  std::string text = formatCatalogMessage(catalog, number, inserts);
  std::size_t n = std::min(text.size(), dest.size());
  std::memcpy(dest.data(), text.data(), n);
  std::fill(dest.begin() + static_cast<std::ptrdiff_t>(n), dest.end(), ' ');
  return static_cast<int>(n);
}

// Gives the catalog text with its placeholders unfilled. On a miss the outputs are cleared, so no
// earlier text remains in them.
StatusCode wkread(int catalog, int number, std::string& text, int& length) {
  const CatalogEntry* e = lookup(catalog, number);
  if (!e) {
    text.clear();
    length = 0;
    return kStatusNoMessage;
  }
  text = e->text;
  length = static_cast<int>(text.size());
  return kStatusOk;
}

std::string statusText(StatusCode s) {
  switch (s) {
    case kStatusIntegerTooWide: return "An integer does not fit its text field.";
    case kStatusBadTranslateTable: return "The translation table number is out of range.";
    case kStatusNoWaitable: return "There is no object to wait for.";
    case kStatusUnknownMethod: return "The output object does not support the requested method.";
    case kStatusNoMessage: return "The message is not in its catalog.";
    case kStatusNoProperty: return "The kernel property does not exist.";
    case kStatusNoModule: return "No run-time module of that name exists.";
    case kStatusEventNotSet: return "The event is not set.";
    case kStatusPropertyKind: return "The kernel property holds a value of another kind.";
    case kStatusNoEntry: return "The run-time module has no entry routine.";
    case kStatusOptionNotNumeric: return "The system option does not hold a number.";
    case kStatusNotCallable: return "The routine cannot be made callable by the supervisor.";
    case kStatusJournalFull: return "The journal has no room for another appender.";
    case kStatusWaitTimedOut: return "No event was set within the time allowed.";
    case kStatusPuddleStopped: return "The thread puddle takes no more work.";
    case kStatusPuddleBusy: return "The thread puddle still has work under way.";
    case kStatusNlsTruncated: return "A converted text does not fit its destination.";
    case kStatusNlsUnmappable: return "A character has no form in the target encoding.";
    case kStatusNlsBadEncoding: return "The encoding is not known.";
    // These codes have types of their own, hence the casts. Their values must differ from all
    // others in the switch, as duplicate case labels do not compile.
    case static_cast<StatusCode>(kDataBadArgument):
      return "A variable, width or handle given to the data service is not valid.";
    case static_cast<StatusCode>(kDataReadFailed): return "A data set cannot be read.";
    case static_cast<StatusCode>(kDataWriteFailed): return "A data set cannot be written.";
    case static_cast<StatusCode>(kDataBadName): return "A library or member name is not valid.";
    case static_cast<StatusCode>(kDataNotSorted): return "The observations are not in the order of the BY variables.";
    case static_cast<StatusCode>(kDataNotFound): return "The data set or library does not exist.";
    case static_cast<StatusCode>(kUtilBadRequest): return "A utility-file request names no open file, or a length or position that is not valid.";
    case static_cast<StatusCode>(kUtilCreateFailed): return "A utility file of the step cannot be created.";
    case static_cast<StatusCode>(kUtilSeekFailed): return "A utility file cannot be positioned.";
    case static_cast<StatusCode>(kUtilWriteFailed): return "A utility file cannot be written.";
    case static_cast<StatusCode>(kUtilReadFailed): return "A utility file cannot be read.";
    case static_cast<StatusCode>(kUtilShortRead): return "A utility file holds fewer bytes than were asked for.";
    case static_cast<StatusCode>(kYdlBadArgument): return "An argument of an output-object method is missing or not valid.";
    case static_cast<StatusCode>(kYdlBadState): return "The output object does not allow the method in its present state.";
    case static_cast<StatusCode>(kYdlWriteFailed): return "The listing cannot be written.";
    case static_cast<StatusCode>(kYdlAlreadyEnded): return "The output object was already ended.";
    default: break;
  }
  char buf[96];
  // A status without a sentence of its own is still reported, by its value and its two parts.
  std::snprintf(buf, sizeof buf, "Status 0x%08X (facility %u, code %u).", s, statusFacility(s), statusCodeOf(s));
  return buf;
}

// Written as a line and not as a catalog message; the numeric status is kept as the record's
// insert. The first argument is not used.
void xprrlog(int, StatusCode status) {
  LogRecord r;
  r.kind = LogRecord::Kind::Line;
  r.severity = statusFailed(status) ? Severity::Error : Severity::Note;
  r.text = std::string(prefix(r.severity)) + statusText(status);
  r.inserts.push_back(std::to_string(status));
  hostcore::writeRecord(r);
}

// --- formatted lines -------------------------------------------------------------------------

void xpslogv(std::string_view format, MsgArgs values) {
  std::string line;
  // Each non-empty piece handed to the callback becomes a log line of its own. The clear() gives s
  // a defined state again after the move.
  hostcore::formatPieces(format, values, [](std::string& s) {
    if (!s.empty()) hostcore::writeLine(LogRecord::Kind::Line, std::move(s));
    s.clear();
  }, line);
  // Text left over is written at once; unlike appendPiece(), nothing waits for the next call.
  if (!line.empty()) hostcore::writeLine(LogRecord::Kind::Line, std::move(line));
}

// Unlike xpmstrv() this leaves the rest of dest untouched and adds no terminator, so the caller
// must go by the returned length.
int xpsstrv(std::span<char> dest, std::string_view format, MsgArgs values) {
  std::string text = formatValues(format, values);
  std::size_t n = std::min(text.size(), dest.size());
  std::memcpy(dest.data(), text.data(), n);
  return static_cast<int>(n);
}

// Diagnostic records neither use up a pending group heading nor affect the step code.
void xebugv(std::string_view format, MsgArgs values) {
  std::string line;
  hostcore::formatPieces(format, values, [](std::string& s) {
    if (!s.empty()) hostcore::writeLine(LogRecord::Kind::Diagnostic, "DEBUG: " + s);
    s.clear();
  }, line);
  if (!line.empty()) hostcore::writeLine(LogRecord::Kind::Diagnostic, "DEBUG: " + line);
}

// --- print file ------------------------------------------------------------------------------

void xpopen() {}

int xpoutl(std::span<char>) { return 0; }

int xpprnl(int) {
  auto& p = printState();
  std::lock_guard lock(p.mutex);
  return p.printLine;
}
int xplogl(int) { return 132; }
int xpmsgl(int) { return 132; }

// Returns the former selection in the form this function accepts, -1 for the log and -2 for the
// print file, so a caller can pass it back to restore it. Any value but -1 selects the print file.
int xpselec(int, int selection) {
  auto& p = printState();
  std::lock_guard lock(p.mutex);
  int previous = p.selected == PrintDestination::Print ? -2 : -1;
  p.selected = selection == -1 ? PrintDestination::Log : PrintDestination::Print;
  return previous;
}

namespace {
// Adds text to the pending line of the selected destination. Finished lines are collected under
// the print mutex and written after it is released, so this mutex is not held while writeRecord()
// takes its own.
void appendPiece(std::string_view format, MsgArgs values) {
  auto& p = printState();
  std::vector<std::string> done;
  LogRecord::Kind kind;
  {
    std::lock_guard lock(p.mutex);
    int d = static_cast<int>(p.selected);
    // Fixed under the lock, so an xpselec() from another thread cannot redirect lines that are
    // already collected.
    kind = kindOf(p.selected);
    hostcore::formatPieces(format, values, [&](std::string& s) {
      done.push_back(std::move(s));
      s.clear();
    }, p.pending[d]);
  }
  // Empty lines are written too, unlike in xpslogv(): in print output they are wanted blank lines.
  for (auto& line : done) hostcore::writeLine(kind, std::move(line));
}
}  // namespace

void xpsv(std::string_view format, MsgArgs values) { appendPiece(format, values); }

// The text goes in as a value and not as the format, so percent signs in it are not interpreted.
void xpfmtc(std::string_view text) { xps("%s", text); }
void xpfmti(std::int64_t value) { xps("%d", value); }
// A count of zero or less writes nothing; converted to size_t, a negative one would ask for a huge
// string.
void xpfmtcr(char c, int count) {
  if (count > 0) xps("%s", std::string(static_cast<std::size_t>(count), c));
}
void xpsn() { xps("%n"); }

// Swapping takes the unfinished lines and empties the pending ones in one step under the lock.
// Empty lines are skipped, so a second flush adds nothing.
void xpoflsh() {
  auto& p = printState();
  std::string lines[2];
  {
    std::lock_guard lock(p.mutex);
    for (int d = 0; d < 2; ++d) lines[d].swap(p.pending[d]);
  }
  for (int d = 0; d < 2; ++d)
    if (!lines[d].empty()) hostcore::writeLine(kindOf(static_cast<PrintDestination>(d)), std::move(lines[d]));
}

}  // namespace qrv
