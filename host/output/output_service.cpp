#include "host/output/output_service.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "host/log.h"
#include "host/output/listing.h"
#include "runtime/missing_value.h"

namespace qrv::host {

std::shared_ptr<YdlObject> makeRoot(OutputService& service);

namespace {

OutputService* installed = nullptr;

nlohmann::json cellJson(const Cell& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return *i;
  double v = std::get<double>(cell);
  if (isMissing(v)) {
    char letter = missingLetter(v);
    return letter == '.' ? nlohmann::json(nullptr) : nlohmann::json(std::string(".") + letter);
  }
  if (std::isnan(v)) return nullptr;
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

nlohmann::json tableJson(const FinishedTable& t) {
  nlohmann::json columns = nlohmann::json::array();
  for (const auto& c : t.columns)
    columns.push_back({{"name", c.name},
                       {"label", c.label.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.label)},
                       {"type", valueKindName(c.kind)}});
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : t.rows) {
    nlohmann::json row = nlohmann::json::array();
    for (const auto& c : r) row.push_back(cellJson(c));
    rows.push_back(std::move(row));
  }
  nlohmann::json j = {{"name", t.name}, {"template", t.templateName}, {"title", t.title}};
  if (!t.groups.empty()) j["groups"] = t.groups;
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
  std::ostream* listing = &std::cout;
  int lineSize = kDefaultLineSize;
  bool keep = false;
  MessageText text = catalogMessage;
  std::vector<std::shared_ptr<YdlObject>> roots;
  std::vector<FinishedTable> tables;
  std::vector<std::string> notes;

  std::int32_t write(const std::string& heading, const std::string& body) {
    if (!listing) return 0;
    if (!heading.empty()) *listing << heading << "\n";
    *listing << body;
    listing->flush();
    return listing->good() ? 0 : kYdlWriteFailed;
  }
};

OutputService::OutputService() : impl_(std::make_unique<Impl>()) {}
OutputService::~OutputService() = default;

OutputService& OutputService::current() {
  static OutputService process;
  return installed ? *installed : process;
}

OutputService::Install::Install(OutputService& service) : previous_(installed) { installed = &service; }
OutputService::Install::~Install() { installed = previous_; }

void OutputService::setListing(std::ostream* listing) { impl_->listing = listing; }
void OutputService::setLineSize(int columns) { impl_->lineSize = columns; }
void OutputService::setKeepTables(bool keep) { impl_->keep = keep; }
void OutputService::setMessageText(MessageText text) { impl_->text = std::move(text); }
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

std::int32_t OutputService::publish(FinishedTable table, const std::string& heading) {
  std::int32_t status = impl_->write(heading, renderListing(table, impl_->lineSize));
  if (impl_->keep) impl_->tables.push_back(std::move(table));
  return status;
}

std::int32_t OutputService::publishNote(const std::string& text, const std::string& heading) {
  std::int32_t status = impl_->write(heading, "\n" + text + "\n");
  if (impl_->keep) impl_->notes.push_back(text);
  return status;
}

nlohmann::json OutputService::json() const {
  nlohmann::json tables = nlohmann::json::array();
  for (const auto& t : impl_->tables) tables.push_back(tableJson(t));
  return {{"tables", std::move(tables)}, {"notes", impl_->notes}};
}

bool OutputService::writeJson(const std::string& path, std::string* error) const {
  std::string temporary = path + ".tmp";
  {
    std::string text;
    try {
      // Bytes that are not UTF-8 become U+FFFD rather than losing the file.
      text = json().dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      if (error) *error = std::string("cannot write the tables as JSON: ") + e.what();
      return false;
    }
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    out.close();
    if (!out) {
      if (error) *error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    if (error) *error = "cannot rename " + temporary + " to " + path + ": " + ec.message();
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace qrv::host
