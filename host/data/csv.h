// CSV files with a header row: the storage of data sets.
//
// Reading: a column is numeric when every non-empty field is a number, "." or a special missing
// value (.A-.Z, ._); otherwise it is character with the width of its longest field. Empty fields
// are missing. Writing keeps every value: numbers in their shortest round-trip text, missing
// values as empty fields or .A, and the first row's character values padded to the full width so
// that widths survive a round trip.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qrv::csv {

struct Column {
  std::string name;
  bool numeric = true;
  std::int32_t width = 0;        // character width (bytes); 8 for numbers
  std::vector<double> numbers;   // numeric columns: one per row
  std::vector<char> text;        // character columns: rows * width bytes, blank-padded
};

struct Table {
  std::vector<Column> columns;
  std::int64_t rows = 0;
};

struct Error {
  std::int64_t line = 0;  // 1-based line of the file, 0 when not tied to a line
  std::string reason;
};

// Reads the file; false with `error` set on a malformed file. Never throws on bad input.
bool read(const std::string& path, Table& table, Error& error);
// Parses text already in memory (same rules).
bool parse(std::string_view text, Table& table, Error& error);

// Appends one number as written to a file: shortest round-trip text, "" for the ordinary missing
// value, ".A" for special ones.
void appendNumber(std::string& out, double value);
// Appends a character field, quoted when it holds a comma, quote, CR or LF.
void appendText(std::string& out, std::string_view value);

// Buffered writer of one CSV file.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();
  bool open(const std::string& path);
  // Field separators and line ends are the writer's.
  void number(double value);
  void text(std::string_view value);
  void endRow();
  bool close();  // flushes; false when anything failed
  bool failed() const { return failed_; }

 private:
  void separate();
  void flushIfFull();
  std::FILE* file_ = nullptr;
  std::string buffer_;
  bool firstField_ = true;
  bool failed_ = false;
};

}  // namespace qrv::csv
