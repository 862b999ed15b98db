// The output service of the host: the objects behind platform/output.h, the listing they write to
// standard output and the tables of the run kept for its JSON file.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/output/output_table.h"
#include "platform/output.h"

namespace qrv::host {

class OutputService {
 public:
  using MessageText = std::function<std::string(int catalog, int number, const std::vector<std::string>& inserts)>;

  OutputService();
  ~OutputService();
  OutputService(const OutputService&) = delete;
  OutputService& operator=(const OutputService&) = delete;

  // The service behind xobinit: the installed one, else the process's own.
  static OutputService& current();

  // Makes a service the current one while the guard lives.
  class Install {
   public:
    explicit Install(OutputService& service);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

   private:
    OutputService* previous_;
  };

  // Null: no listing. A listing that cannot be written is reported once (900/8) and given up:
  // the tables still reach the JSON, and every step that loses tables from it ends with at
  // least code 120.
  void setListing(std::ostream* listing);
  bool listingFailed() const;
  void setLineSize(int columns);
  void setKeepTables(bool keep);  // keep every finished table for the JSON of the run
  void setMessageText(MessageText text);
  // The BY group whose tables follow (empty: none). The listing shows its values in a line
  // before the group's first table; every table made in it carries them.
  void setByGroup(std::vector<ByValue> values);

  const std::vector<FinishedTable>& tables() const;
  const std::vector<std::string>& notes() const;
  nlohmann::json json() const;
  // Writes json() to `path` as an OutputFile does ("-": to standard output); false with the reason.
  bool writeJson(const std::string& path, std::string* error) const;

  // For the objects of the service.
  std::int32_t createRoot(YdlObject** root);
  std::string messageText(int catalog, int number, const std::vector<std::string>& inserts) const;
  // Writes the heading (when not empty) and the table to the listing and keeps the table.
  std::int32_t publish(FinishedTable table, const std::string& heading);
  std::int32_t publishNote(const std::string& text, const std::string& heading);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrv::host
