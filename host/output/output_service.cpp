/*
 * Takes the finished tables and notes of a run, writes them to a text listing as they arrive and
 * can keep them for one JSON document at the end. publish and publishNote both pass through
 * Impl::write, which puts the pending BY line under the heading and handles a stream that fails;
 * keeping an item does not depend on that write. setByGroup has to come before the tables it
 * applies to, since publish copies the current BY values into the table. json and writeJson see
 * just what was kept, so setKeepTables(true) must precede the first table wanted there.
 */
#include "host/output/output_service.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "host/data/output_file.h"
#include "host/host_internal.h"
#include "host/log.h"
#include "host/output/listing.h"
#include "host/step.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"

namespace qrv::host {

std::shared_ptr<YdlObject> makeRoot(OutputService& service);

namespace {

// The service that current() prefers; null selects the process-wide one. It is changed by the
// Install guards alone.
OutputService* installed = nullptr;

// The missing test comes before the general NaN test so that a special missing value keeps its
// letter: letter A gives ".A", while the ordinary missing value and any other NaN give null.
nlohmann::json cellJson(const Cell& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return *i;
  double v = std::get<double>(cell);
  if (isMissing(v)) {
    char letter = missingLetter(v);
    return letter == '.' ? nlohmann::json(nullptr) : nlohmann::json(std::string(".") + letter);
  }
  if (std::isnan(v)) return nullptr;
  // JSON has no number for infinity and the library would write null, so the sign is kept as text.
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return 0.0;  // a zero has no sign in a table
  return v;
}

// An array of name and value pairs keeps the BY variables in their given order, which a default
// nlohmann object would sort by key.
nlohmann::json byJson(const std::vector<ByValue>& by) {
  nlohmann::json values = nlohmann::json::array();
  for (const ByValue& v : by) values.push_back({{"name", v.name}, {"value", cellJson(v.value)}});
  return values;
}

// Columns with printed == false are written too, because that flag concerns the listing. Cells are
// matched to columns by position.
nlohmann::json tableJson(const FinishedTable& t) {
  nlohmann::json columns = nlohmann::json::array();
  for (const auto& c : t.columns)
    columns.push_back({{"name", c.name},
                       {"label", c.label.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.label)},
                       {"type", valueKindName(c.kind)}});
  nlohmann::json rows = nlohmann::json::array();
  // A CLASS variable's cell of a row without a level (the intercept, a continuous effect) is
  // null whether the variable is numeric or character.
  auto missingText = [&](std::size_t column, const Cell& c) {
    const auto* s = std::get_if<std::string>(&c);
    // The size test guards the column lookup for a row longer than the column list. An empty text
    // in a column without blankIsMissing stays "".
    return s != nullptr && s->empty() && column < t.columns.size() && t.columns[column].blankIsMissing;
  };
  for (const auto& r : t.rows) {
    nlohmann::json row = nlohmann::json::array();
    for (std::size_t c = 0; c < r.size(); ++c) row.push_back(missingText(c, r[c]) ? nlohmann::json(nullptr) : cellJson(r[c]));
    rows.push_back(std::move(row));
  }
  nlohmann::json j = {{"name", t.name}, {"template", t.templateName}, {"title", t.title}};
  // Both keys are absent, not empty, when there is nothing to hold, so a reader of the JSON has to
  // test for them.
  if (!t.groups.empty()) j["groups"] = t.groups;
  if (!t.by.empty()) j["by"] = byJson(t.by);
  j["columns"] = std::move(columns);
  j["rows"] = std::move(rows);
  return j;
}

std::string catalogMessage(int catalog, int number, const std::vector<std::string>& inserts) {
  std::vector<MsgArg> args(inserts.begin(), inserts.end());
  return formatCatalogMessage(catalog, number, MsgArgs(args.data(), args.size()));
}

}  // namespace

struct OutputService::Impl {
  // Not owned: the stream must outlive its use here. Null turns the listing off.
  std::ostream* listing = &std::cout;
  int lineSize = kDefaultLineSize;
  bool keep = false;
  MessageText text = catalogMessage;
  // Owns the root objects whose raw pointers createRoot hands out; entries are not removed, so
  // those pointers hold as long as the service does.
  std::vector<std::shared_ptr<YdlObject>> roots;
  std::vector<FinishedTable> tables;
  std::vector<std::string> notes;
  std::vector<ByValue> by;
  bool byLinePending = false;
  // Stays set once a write has failed; setListing does not clear it.
  bool listingLost = false;

  // Joins the displayed texts, not the held values: two variables give "Sex=F, Age=12".
  std::string byLine() const {
    std::string line;
    for (const ByValue& v : by) line += (line.empty() ? "" : ", ") + v.name + "=" + escapeControls(v.text);
    return line;
  }

  // A listing that fails is given up rather than ending the step: the tables still reach the
  // JSON and the output data sets their rows. Each step that loses tables ends with at least
  // the code of a failed output-service call.
  std::int32_t write(std::string heading, const std::string& body) {
    // The flag is cleared even when there is no listing. Heading "H" becomes "H", a blank line,
    // then the BY line.
    if (byLinePending) {
      if (!heading.empty()) heading += "\n";
      heading += "\n" + byLine();
      byLinePending = false;
    }
    // With the listing turned off nothing is lost, so the step code is left alone.
    if (!listing) return 0;
    if (!listingLost) {
      // Cleared first so that an error number left by some earlier call is not reported as the
      // cause.
      errno = 0;
      if (!heading.empty()) *listing << heading << "\n";
      *listing << body;
      // Flushing here brings out a write error while the step that made the table is still the one
      // to be charged.
      listing->flush();
      if (listing->good()) return 0;
      const int why = errno;
      listingLost = true;
      xpmlog(900, 8, why != 0 ? std::strerror(why) : "a write error occurred");
    }
    // Reached on the first failure and on each later write, whereas the message above is logged
    // once.
    recordStepCode(120);
    return 0;
  }
};

OutputService::OutputService() : impl_(std::make_unique<Impl>()) {}
OutputService::~OutputService() = default;

OutputService& OutputService::current() {
  static OutputService process;
  return installed ? *installed : process;
}

// The old pointer is saved before it is replaced, so guards nest; they must end in the reverse
// order of their creation.
OutputService::Install::Install(OutputService& service) : previous_(installed) { installed = &service; }
OutputService::Install::~Install() { installed = previous_; }

void OutputService::setListing(std::ostream* listing) { impl_->listing = listing; }
void OutputService::setLineSize(int columns) { impl_->lineSize = columns; }
void OutputService::setKeepTables(bool keep) { impl_->keep = keep; }
void OutputService::setMessageText(MessageText text) { impl_->text = std::move(text); }
bool OutputService::listingFailed() const { return impl_->listingLost; }

void OutputService::setByGroup(std::vector<ByValue> values) {
  impl_->by = std::move(values);
  impl_->byLinePending = !impl_->by.empty();
  // The group's messages in the log are headed by the same values as its tables.
  hostcore::setLogByGroup(impl_->byLine());
}
const std::vector<FinishedTable>& OutputService::tables() const { return impl_->tables; }
const std::vector<std::string>& OutputService::notes() const { return impl_->notes; }

std::int32_t OutputService::createRoot(YdlObject** root) {
  impl_->roots.push_back(makeRoot(*this));
  *root = impl_->roots.back().get();
  return 0;
}

std::string OutputService::messageText(int catalog, int number, const std::vector<std::string>& inserts) const {
  return impl_->text(catalog, number, inserts);
}

// Any BY values already in the table are replaced. Rendering has to precede the move into the kept
// list, which empties the table.
std::int32_t OutputService::publish(FinishedTable table, const std::string& heading) {
  table.by = impl_->by;
  std::int32_t status = impl_->write(heading, renderListing(table, impl_->lineSize));
  if (impl_->keep) impl_->tables.push_back(std::move(table));
  return status;
}

// The listing gets the escaped text, the kept note the raw one, since the JSON writer does its own
// escaping.
std::int32_t OutputService::publishNote(const std::string& text, const std::string& heading) {
  std::int32_t status = impl_->write(heading, "\n" + escapeControls(text, true) + "\n");
  if (impl_->keep) impl_->notes.push_back(text);
  return status;
}

nlohmann::json OutputService::json() const {
  nlohmann::json tables = nlohmann::json::array();
  for (const auto& t : impl_->tables) tables.push_back(tableJson(t));
  return {{"tables", std::move(tables)}, {"notes", impl_->notes}};
}

bool OutputService::writeJson(const std::string& path, std::string* error) const {
  std::string text;
  try {
    // Bytes that are not UTF-8 become U+FFFD rather than losing the file.
    text = json().dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot write the tables as JSON: ") + e.what();
    return false;
  }
  if (path == "-") {
    errno = 0;
    // The flush runs even after a short write, and its result counts as well: buffered output may
    // fail only there.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) == 0 && written && !std::ferror(stdout)) return true;
    if (error) *error = errno != 0 ? std::strerror(errno) : "a write error occurred";
    return false;
  }
  OutputFile file;
  // The chain stops at the first step that fails, so commit is reached only after the whole text
  // was written.
  if (file.create(path) && file.write(text) && file.commit()) return true;
  if (error) *error = file.reason();
  return false;
}

}  // namespace qrv::host
