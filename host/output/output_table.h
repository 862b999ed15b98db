// A finished table of the output service: what the listing shows and the JSON holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qrv::host {

// How a cell becomes text. Width is a digit budget for Best, otherwise the minimum width.
struct ColumnFormat {
  enum Kind { kNone, kBest, kFixed, kPValue, kChar } kind = kNone;
  int width = 0;
  int decimals = 0;
  bool operator==(const ColumnFormat&) const = default;
};

// The value kinds a column holds; mixed is a factoid's value column.
enum class ValueKind { kCharacter, kDouble, kInt32, kInt64, kMixed };

std::string_view valueKindName(ValueKind k);

struct TableColumn {
  std::string name;
  std::string label;           // empty: the name is shown
  std::string templateColumn;  // the template column it is bound to, if any
  ValueKind kind = ValueKind::kDouble;
  ColumnFormat format;         // resolved when the table is finished
  bool printed = true;         // false: kept in the data, left out of the listing
  bool blankIsMissing = false;  // a character data-set variable's values: blank is its missing value
};

// Doubles keep their bits (missing values included); integers and texts as given.
using Cell = std::variant<double, std::int64_t, std::string>;

// One BY variable of the group a table was made in: its name, its value as held (a number, or
// a text without trailing blanks) and as the listing shows it.
struct ByValue {
  std::string name;
  Cell value;
  std::string text;
};

struct FinishedTable {
  std::string name;
  std::string templateName;
  std::string title;
  std::vector<std::string> groups;  // names of the groups it was made in, outermost first
  std::vector<ByValue> by;          // the BY group it was made in; empty without BY variables
  bool factoid = false;
  std::vector<TableColumn> columns;
  std::vector<std::vector<Cell>> rows;

  // Index of the column with this name, or -1.
  int columnIndex(std::string_view column) const;
};

// Text of one cell under a format: "." for the ordinary missing value, the letter of a special
// missing value, "Infty"/"-Infty" for infinities.
std::string formatCell(const Cell& cell, const ColumnFormat& format);

// BESTw.: the most significant digits that fit in w characters.
std::string formatBest(double v, int width);

}  // namespace qrv::host
