/*
 * Turns a single table cell into the text a listing shows. formatCell deals with strings,
 * integers, missing values, NaN and infinities first, then lets the column's format choose between
 * fixed decimals, a p-value and BEST. formatBest is also the fallback of the other number paths,
 * called when fixed decimals would hide a value's digits or an integer is too wide for its BEST
 * column. No state is kept between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/output/output_table.h"
#include "runtime/missing_value.h"

namespace qrv::host {

std::string_view valueKindName(ValueKind k) {
  switch (k) {
    case ValueKind::kCharacter: return "character";
    case ValueKind::kDouble: return "double";
    case ValueKind::kInt32: return "int32";
    case ValueKind::kInt64: return "int64";
    case ValueKind::kMixed: return "mixed";
  }
  return "mixed";
}

int FinishedTable::columnIndex(std::string_view column) const {
  // The match is exact, case included, and the first of several equal names wins.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return static_cast<int>(i);
  return -1;
}

namespace {

// "1.5e-07" -> "1.5E-7": the exponent without sign padding, as listings show it.
std::string compactExponent(const char* s) {
  std::string out(s);
  auto e = out.find('e');
  if (e == std::string::npos) return out;
  // atoi reads the sign and skips leading zeros, so "+05" gives 5 and "-07" gives -7.
  int exponent = std::atoi(out.c_str() + e + 1);
  return out.substr(0, e) + "E" + std::to_string(exponent);
}

std::string printfDouble(const char* format, int precision, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, precision, v);
  return buf;
}

// Rounding can leave "-0.00"; a zero has no sign in a listing.
std::string dropNegativeZero(std::string s) {
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

std::string formatFixed(double v, int decimals, int width) {
  // Half a unit of the last shown place: with 2 decimals it is 0.005, so 0.004 goes to formatBest
  // instead of showing 0.00.
  double smallest = 0.5 * std::pow(10.0, -decimals);
  // Fixed decimals would show a tiny or huge value as 0 or as a run of digits: keep its digits.
  if ((v != 0 && std::fabs(v) < smallest) || std::fabs(v) >= 1e15)
    return formatBest(v, std::max(width, 8));
  return dropNegativeZero(printfDouble("%.*f", decimals, v));
}

std::string formatPValue(double v, int decimals) {
  double threshold = std::pow(10.0, -decimals);
  // With 4 decimals the threshold is 0.0001 and the text is "<.0001"; decimals must be at least 1,
  // as one place is taken by the final 1.
  if (v < threshold) return "<." + std::string(static_cast<std::size_t>(decimals - 1), '0') + "1";
  return dropNegativeZero(printfDouble("%.*f", decimals, v));
}

std::string formatInteger(std::int64_t v, const ColumnFormat& format) {
  std::string s = std::to_string(v);
  if (format.kind == ColumnFormat::kBest && static_cast<int>(s.size()) > format.width && format.width > 0)
    return formatBest(static_cast<double>(v), format.width);
  return s;
}

}  // namespace

std::string formatBest(double v, int width) {
  if (width < 1) width = 12;
  if (width > 32) width = 32;
  if (v == 0) return "0";
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    std::string s = printfDouble("%.*f", 0, v);
    if (static_cast<int>(s.size()) <= width) return s;
  }
  std::string s;
  // Drops one significant digit at a time until the text fits: 1234567.891 at width 8 fails with 8
  // digits ("1234567.9") and fits with 7 ("1234568"). If even one digit is too wide, that text is
  // returned anyway.
  for (int p = std::min(width, 17); p >= 1; --p) {
    s = compactExponent(printfDouble("%.*g", p, v).c_str());
    if (static_cast<int>(s.size()) <= width) return s;
  }
  return s;
}

std::string formatCell(const Cell& cell, const ColumnFormat& format) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return formatInteger(*i, format);
  double v = std::get<double>(cell);
  if (isMissing(v)) return missingLetter(v) == '.' ? "." : std::string(1, missingLetter(v));
  if (std::isnan(v)) return ".";
  if (std::isinf(v)) return v > 0 ? "Infty" : "-Infty";
  switch (format.kind) {
    case ColumnFormat::kFixed:
      // Four or more decimals that would show fewer than three significant digits of a small
      // value (5.01e-5 and 1.2e-4 both as 0.0001) give way to BEST.
      if (format.decimals >= 4 && v != 0 && std::fabs(v) < std::pow(10.0, 2 - format.decimals))
        return formatBest(v, std::max(format.width, 10));
      return formatFixed(v, format.decimals, format.width);
    case ColumnFormat::kPValue: return formatPValue(v, format.decimals);
    case ColumnFormat::kBest: return formatBest(v, format.width);
    case ColumnFormat::kNone:
    case ColumnFormat::kChar: break;
  }
  return formatBest(v, 12);
}

}  // namespace qrv::host
