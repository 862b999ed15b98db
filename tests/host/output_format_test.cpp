/*
 * Checks how values turn into printed text, from single cells up to whole tables. The first test
 * compares formatCell with exact strings, the second looks at the format templateFormat picks for
 * a column, and the rest pass hand-built finished tables to renderListing. No output session takes
 * part, so a failure here points to formatting or layout rather than to the method calls that
 * build tables.
 */
#include <limits>

#include <gtest/gtest.h>

#include "host/output/listing.h"
#include "host/output/output_table.h"
#include "host/output/templates.h"
#include "runtime/missing_value.h"

namespace qrv::host {
namespace {

TEST(OutputFormat, CellsUnderEachFormat) {
  // The numbers are width and decimals. BEST fits as many digits as the width allows: 2/3 in 12
  // gives ten decimals, while -2/3 loses one to the sign. 123456789 needs nine characters, so in
  // width 8 it becomes 1.2346E8.
  const ColumnFormat best8{ColumnFormat::kBest, 8, 0}, best12{ColumnFormat::kBest, 12, 0};
  const ColumnFormat f4{ColumnFormat::kFixed, 10, 4}, f2{ColumnFormat::kFixed, 8, 2};
  // Values below 0.0001 print as <.0001, while 0.0001 itself still prints as a number.
  const ColumnFormat p64{ColumnFormat::kPValue, 6, 4};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Cell cell;
    ColumnFormat format;
    const char* want;
  } cases[] = {
      {1.0 / 3.0, best8, "0.333333"},
      {2.0 / 3.0, best12, "0.6666666667"},
      {-2.0 / 3.0, best12, "-0.666666667"},
      {123456789.0, best8, "1.2346E8"},
      {12345678.0, best8, "12345678"},
      {1e-7, best8, "1E-7"},
      {0.000123, best8, "0.000123"},
      {-0.0, best8, "0"},
      {0.1 + 0.2, best12, "0.3"},
      {1.23456, f4, "1.2346"},
      {-0.00001, f4, "-1E-5"},
      {-0.00004, f4, "-4E-5"},
      {-0.000049, f4, "-4.9E-5"},
      // Fewer than three significant digits in four decimals give way to BEST.
      {-0.00006, f4, "-6E-5"},
      {0.000123, f4, "0.000123"},
      {0.0123, f4, "0.0123"},
      {1e16, f4, "1E16"},
      {-0.004, f2, "-0.004"},
      {2.005, f2, "2.00"},
      {0.00005, p64, "<.0001"},
      {0.0001, p64, "0.0001"},
      {0.0331, p64, "0.0331"},
      {1.0, p64, "1.0000"},
      {missingValue(), f4, "."},
      {specialMissing('A'), best8, "A"},
      {specialMissing('_'), p64, "_"},
      {inf, best8, "Infty"},
      {-inf, f2, "-Infty"},
      {std::int64_t{12345678901}, best8, "1.235E10"},
      {std::int64_t{-1234567}, best8, "-1234567"},
      {std::int64_t{42}, ColumnFormat{}, "42"},
      {std::string("text"), ColumnFormat{ColumnFormat::kChar, 8, 0}, "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatCell(c.cell, c.format), c.want) << c.want;
}

TEST(OutputFormat, TemplatesGiveDefaultFormats) {
  const TableTemplate* coef = findTemplate("Stat.Quorvel.Coef");
  ASSERT_NE(coef, nullptr);
  EXPECT_EQ(findTemplate("Stat.Quorvel.NoSuchTable"), nullptr);
  // The third argument names the template column to use when it differs from the column's own
  // name: Row3 takes its format from Row.
  auto column = [](const char* name, ValueKind kind, const char* templ = "") {
    TableColumn c;
    c.name = name;
    c.kind = kind;
    c.templateColumn = templ;
    return c;
  };
  // Where tmpl is null, the format follows from the column's name and kind alone.
  struct Case {
    const TableTemplate* tmpl;
    TableColumn column;
    ColumnFormat want;
  } cases[] = {
      {coef, column("Row3", ValueKind::kDouble, "Row"), {ColumnFormat::kBest, 8, 0}},
      {coef, column("Estimate", ValueKind::kDouble), {ColumnFormat::kFixed, 10, 4}},
      {nullptr, column("ProbChiSq", ValueKind::kDouble), {ColumnFormat::kPValue, 6, 4}},
      {nullptr, column("FValue", ValueKind::kDouble), {ColumnFormat::kFixed, 8, 2}},
      {nullptr, column("NumDF", ValueKind::kDouble), {ColumnFormat::kBest, 8, 0}},
      {nullptr, column("Gradient", ValueKind::kDouble), {ColumnFormat::kBest, 12, 0}},
      {nullptr, column("Iteration", ValueKind::kInt32), {ColumnFormat::kBest, 8, 0}},
      {nullptr, column("Effect", ValueKind::kCharacter), {ColumnFormat::kChar, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(templateFormat(c.tmpl, c.column), c.want) << c.column.name;
}

FinishedTable wideTable(int nValueColumns) {
  FinishedTable t;
  t.name = t.title = "Wide";
  t.columns.push_back({"Effect", "", "", ValueKind::kCharacter, {ColumnFormat::kChar, 6, 0}, true});
  for (int i = 1; i <= nValueColumns; ++i)
    t.columns.push_back({"Col" + std::to_string(i), "", "", ValueKind::kDouble, {ColumnFormat::kBest, 8, 0}, true});
  std::vector<Cell> row{std::string("A*B")};
  // Multiples of 1000.5 alternate between halves and whole numbers (1000.5, 2001, 3001.5), which
  // gives value columns of different printed widths. The in-place tag fixes the cell's type as
  // double.
  for (int i = 1; i <= nValueColumns; ++i) row.emplace_back(std::in_place_type<double>, double(i) * 1000.5);
  t.rows.push_back(row);
  return t;
}

TEST(OutputListing, WideTablesWrapIntoPanelsThatRepeatTheRowNames) {
  // Widths: Effect 6, then 6 for x.5 values and 4 for whole ones; the fifth value column would
  // pass 40 characters, so it starts a second panel that repeats Effect.
  std::string got = renderListing(wideTable(6), 40);
  // Four value columns take 6+2+6+2+4+2+6+2+4 = 34 characters; a fifth would need 42. The title is
  // centred over those 34, not over the 40 allowed: (34-4)/2 = 15 blanks.
  std::string want =
      "\n"
      "               Wide\n"
      "\n"
      "Effect    Col1  Col2    Col3  Col4\n"
      "A*B     1000.5  2001  3001.5  4002\n"
      "\n"
      "Effect    Col5  Col6\n"
      "A*B     5002.5  6003\n";
  EXPECT_EQ(got, want);
}

TEST(OutputListing, HiddenColumnsAndTablesWithoutRows) {
  FinishedTable t = wideTable(2);
  t.columns[1].printed = false;
  t.rows.clear();
  // Col1 is hidden and the header still prints without rows. The title is centred over the 12
  // characters of the header: (12-4)/2 = 4 blanks.
  EXPECT_EQ(renderListing(t, 100), "\n    Wide\n\nEffect  Col2\n");
}

}  // namespace
}  // namespace qrv::host
