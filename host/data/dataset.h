// The host's data sets: CSV files held in memory by column while open.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/data/csv.h"
#include "platform/datasets.h"

namespace qrv {

class OutputDefs;

// A column of values that data sets opened on the same file contents share; never changed once
// read. Empty (null) for a column of the other type.
template <class Values>
class SharedColumn {
 public:
  SharedColumn() = default;
  explicit SharedColumn(Values&& values) : values_(std::make_shared<const Values>(std::move(values))) {}
  const Values& operator*() const { return *values_; }
  const Values* operator->() const { return values_.get(); }
  auto operator[](std::size_t i) const { return (*values_)[i]; }
  auto data() const { return values_ ? values_->data() : nullptr; }

 private:
  std::shared_ptr<const Values> values_;
};

class DataSet {
 public:
  std::string library;  // upper case; "" for the data library
  std::string member;   // as written
  std::string path;     // the CSV file
  bool output = false;
  bool open = true;

  // The descriptors as read from the file, shared by every open of the same contents: a header
  // may name a million columns, and the parser and the procedure each open the input.
  std::shared_ptr<const std::vector<VarDescriptor>> builtVars;
  // Number k at index k - 1: the shared descriptor, or this open's own copy once xvname has
  // handed it out (callers attach formats to it).
  std::vector<const VarDescriptor*> vars;
  std::deque<VarDescriptor> ownVars;
  csv::FileStamp stamp;                  // input data sets: the file contents read
  std::vector<std::int32_t> allNumbers;
  std::vector<SharedColumn<csv::Numbers>> numbers;  // per variable; empty for character ones
  std::vector<SharedColumn<csv::TextValues>> text;  // per variable; empty for numeric ones
  // Input data sets, per variable: a character column of mostly numbers, what made it character.
  std::shared_ptr<const std::vector<csv::MostlyNumbers>> mostlyNumbers;
  std::int64_t nobs = 0;

  // Reading position: the current observation (-1 none) and the current BY group.
  std::int64_t current = -1;
  std::vector<ByVariable> by;
  bool notSorted = false;
  bool groupsKnown = false;
  std::vector<std::int64_t> groupStarts;  // first observation of each group, then nobs
  std::int64_t group = -1;

  // Output data sets: the definitions and the file being written (in place at completion).
  std::unique_ptr<OutputDefs> defs;
  csv::Writer writer;
  std::int64_t written = 0;
  bool writeFailed = false;  // reported once; the output is then never completed

  DataSet();
  ~DataSet();

  const VarDescriptor* var(std::int32_t number) const {
    return number >= 1 && number <= static_cast<std::int32_t>(vars.size()) ? vars[static_cast<std::size_t>(number - 1)]
                                                                            : nullptr;
  }
  // The descriptor of this open that callers may change (null when there is no such variable).
  VarDescriptor* ownVar(std::int32_t number);
  std::int64_t groupStart() const { return group >= 0 ? groupStarts[static_cast<std::size_t>(group)] : 0; }
  std::int64_t groupEnd() const { return group >= 0 ? groupStarts[static_cast<std::size_t>(group) + 1] : 0; }
  // Compares the BY values of two observations: <0, 0, >0 in BY order, and the BY variable
  // (index into `by`) that decided.
  int compareBy(std::int64_t a, std::int64_t b, std::size_t* decidedBy) const;
  std::string displayName() const;
  // The value of a character variable in exactly `n` bytes (blank-padded or cut).
  void copyText(const VarDescriptor& d, std::int64_t obs, char* out, std::size_t n) const {
    text[static_cast<std::size_t>(d.number - 1)]->copyPadded(obs, out, n);
  }
  std::string_view textValue(const VarDescriptor& d, std::int64_t obs) const {
    return text[static_cast<std::size_t>(d.number - 1)]->value(obs);
  }
};

// Builds a data set from a parsed table (names made valid, descriptors filled).
bool buildDataSet(DataSet& ds, csv::Table& table, std::string& problem);

// Name rules of the data services.
bool isValidMemberName(std::string_view name);
// A name such as oxboys.csv is the file's name, not the data set's: "lib.member" reads it as
// library oxboys. A NOTE says so where the member is a file extension or the data library has
// that file: the data set's name is the file's without its extension (where that is a name).
void hintFileExtension(std::string_view lib, std::string_view member);
// Upper-cased copy of an ASCII name.
std::string upperName(std::string_view name);
bool sameName(std::string_view a, std::string_view b);

// The file the run writes for itself (the JSON file of --json): no data set may be that file.
void reserveRunFile(const std::string& path);
// The reserved file when data set `name` ("member" or "lib.member") would be it, else "". Names
// that cannot be resolved are left to the open, which reports them.
std::string reservedFileOf(std::string_view name);
// Whether a data set was found to be the reserved file: the run then leaves that file alone.
bool reservedFileNamed();

// Utility files and outputs of the running step (for endStepData).
void forgetOutput(DataSet* ds);
// An input data set that is being deleted: no later open takes its values.
void forgetInput(DataSet* ds);
void closeStepUtilityFiles();
// The BY group of `ds` no longer labels the tables that follow (ds is done with or closed).
void endGroupLabel(const DataSet* ds);

}  // namespace qrv
