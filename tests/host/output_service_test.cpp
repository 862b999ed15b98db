/*
 * Drives the output service through its method calls and checks what comes out as listing, stored
 * tables and JSON. A table is created, given columns that point at the caller's memory, closed to
 * further columns, bound to a template, fed rows and finished. Emitting a row copies what the
 * cells hold at that moment, so the tests refill the same variables between rows. Factoids take
 * label and value rows instead of columns, and groups nest around tables. Calls made out of this
 * order are refused with a status, which one test walks through step by step.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/log.h"
#include "output_session.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using test::OutputSession;

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One table of every column kind, each refilled in place between rows.
struct KindsTable {
  // These members are the cells the columns point at, so the object must stay in place until its
  // last row is emitted. The character arrays are padded with blanks and have no terminating zero.
  char name[8];
  char flag;
  std::int32_t count;
  std::int64_t total;
  double estimate, probt, ratio, x;
  char grp[4];
  // The lengths agree with the cells: x is an 8-byte double and grp has 4 characters.
  OutputVariable xVar{"x", "", true, 8, "", 0, 0};
  OutputVariable grpVar{"grp", "", false, 4, "$", 4, 0};

  // Blanks the character cells before copying, or "b" after "alpha" would read "blpha". Nothing
  // checks the lengths: n may have at most 8 characters and g at most 4.
  void fill(const char* n, char f, std::int32_t c, std::int64_t t, double e, double p, double r, double xv,
            const char* g) {
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, n, std::strlen(n));
    flag = f;
    count = c;
    total = t;
    estimate = e;
    probt = p;
    ratio = r;
    x = xv;
    std::memset(grp, ' ', sizeof grp);
    std::memcpy(grp, g, std::strlen(g));
  }

  // Takes one table through its whole life, from create to finish. The ASSERT macros return from
  // this function alone, so after a failure the calling test carries on and its own checks fail
  // too.
  void build(OutputSession& s) {
    YdlObject* table = nullptr;
    YdlObject* output = nullptr;
    ASSERT_EQ(s.create(&table, "Kinds"), 0);
    // The dynamic called Title becomes the title of the finished table.
    ASSERT_EQ(s.call(table, kYdlSetDynamics,
                     {argText(kKeyDynamicName, ydltxt("Title", -1)), argText(kKeyDynamicValue, ydltxt("Column Kinds", -1))}),
              0);
    // A failed assertion here leaves the lambda, not build. The order of these calls is the order
    // of the columns in the rows and in the JSON.
    auto col = [&](std::vector<MethodArg> a) { ASSERT_EQ(s.call(table, kYdlAddColumn, std::move(a)), 0); };
    col({argInt(kKeyDataType, kColChar), argText(kKeyName, ydltxt("Name", -1)), argCell(kKeyCell, name),
         argInt(kKeyLength, 8), argText(kKeyLabel, ydltxt("Name", -1))});
    // A one-character column needs no length. It is also given no label, which the JSON shows as
    // null.
    col({argInt(kKeyDataType, kColChar1), argText(kKeyName, ydltxt("Flag", -1)), argCell(kKeyCell, &flag)});
    // The arguments come in a different order than above: they are found by key, not by position.
    col({argInt(kKeyDataType, kColInt32), argCell(kKeyCell, &count), argText(kKeyLabel, ydltxt("Count", -1)),
         argInt(kKeyFormatWidth, 8), argText(kKeyFormatName, ydltxt("BEST", -1)), argText(kKeyName, ydltxt("Count", -1))});
    col({argInt(kKeyDataType, kColInt64), argCell(kKeyCell, &total), argText(kKeyLabel, ydltxt("Grand Total", -1)),
         argInt(kKeyFormatWidth, 8), argText(kKeyFormatName, ydltxt("BEST", -1)), argText(kKeyName, ydltxt("Total", -1))});
    // This column and the next two give no format, so theirs has to come from the template or from
    // their names.
    col({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &estimate), argText(kKeyLabel, ydltxt("Estimate", -1)),
         argText(kKeyName, ydltxt("Estimate", -1))});
    col({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &probt), argText(kKeyLabel, ydltxt("Pr > |t|", -1)),
         argText(kKeyName, ydltxt("Probt", -1))});
    col({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &ratio),
         argText(kKeyLabel, ydltxt("Variance Ratio Estimate", -1)), argText(kKeyName, ydltxt("Ratio", -1))});
    // No data type is given here; the column is described by its variable instead and still comes
    // out as double in the JSON.
    col({argCell(kKeyCell, &x), argText(kKeyLabel, ydltxt("x", -1)), argInt(kKeyVarNumeric, 99),
         argVariable(kKeyVariable, &xVar), argInt(kKeyFormatWidth, 6), argText(kKeyTemplate, ydltxt("NumVar", -1)),
         argText(kKeyDynamicName, ydltxt("prt", -1)), argInt(kKeyDynamicValue, 1)});
    // Dynamics are pairs in which a name is followed by its value, so the keys repeat and their
    // order matters: prt is 1 and width is 4.
    col({argCell(kKeyCell, grp), argText(kKeyLabel, ydltxt("grp", -1)), argVariable(kKeyVariable, &grpVar),
         argInt(kKeyLength, 4), argInt(kKeyFormatWidth, 4), argText(kKeyTemplate, ydltxt("Var", -1)),
         argText(kKeyDynamicName, ydltxt("prt", -1)), argInt(kKeyDynamicValue, 1),
         argText(kKeyDynamicName, ydltxt("width", -1)), argInt(kKeyDynamicValue, 4)});
    ASSERT_EQ(s.call(table, kYdlEndColumns), 0);
    ASSERT_EQ(s.bind(table, &output, "Stat.Quorvel.Kinds"), 0);
    // The total does not fit in 32 bits, so a column that narrowed it would show.
    fill("alpha", 'Y', 3, 12345678901LL, 1.23456, 0.00001, 2.0 / 3.0, 2.5, "a");
    ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
    // Covers a blank flag, an ordinary missing value and a special missing value in one row.
    fill("b", ' ', -1, 7, missingValue(), 0.0331, 1e-7, specialMissing('A'), "bb");
    ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
    fill("gamma", 'N', 0, 0, -0.00001, 1.0, 1234567.125, -12.3456, "ccc");
    ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
    ASSERT_EQ(s.call(table, kYdlClose), 0);
    ASSERT_EQ(s.finish(output), 0);
  }
};

TEST(OutputListing, GoldenTableOfEveryColumnKind) {
  OutputSession s("The QUORVEL Procedure");
  KindsTable k;
  k.build(s);
  // The comparison covers every blank and line break, so changing the columns or rows in
  // KindsTable means changing the golden file as well.
  EXPECT_EQ(s.listing.str(), readFile(std::string(QRV_SOURCE_DIR) + "/tests/host/output_golden_listing.txt"));
}

TEST(OutputService, RowsAreCopiedWhenEmittedAndTypedInJson) {
  OutputSession s;
  KindsTable k;
  k.build(s);
  ASSERT_EQ(s.service.tables().size(), 1u);
  const auto& t = s.service.tables()[0];
  EXPECT_EQ(t.name, "Kinds");
  EXPECT_EQ(t.templateName, "Stat.Quorvel.Kinds");
  EXPECT_EQ(t.title, "Column Kinds");
  ASSERT_EQ(t.rows.size(), 3u);
  // The name cell was overwritten twice since this row was emitted; a row that kept a pointer
  // would read "gamma" here. The padding blanks are gone as well.
  EXPECT_EQ(std::get<std::string>(t.rows[0][0]), "alpha");
  EXPECT_EQ(std::get<std::string>(t.rows[2][0]), "gamma");
  EXPECT_EQ(std::get<std::int64_t>(t.rows[0][3]), 12345678901LL);

  nlohmann::json j = s.service.json()["tables"][0];
  EXPECT_EQ(j["name"], "Kinds");
  EXPECT_EQ(j["template"], "Stat.Quorvel.Kinds");
  EXPECT_EQ(j["title"], "Column Kinds");
  std::vector<std::string> types, names;
  for (const auto& c : j["columns"]) {
    types.push_back(c["type"]);
    names.push_back(c["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Flag", "Count", "Total", "Estimate", "Probt", "Ratio", "x", "grp"}));
  EXPECT_EQ(types, (std::vector<std::string>{"character", "character", "int32", "int64", "double", "double", "double",
                                             "double", "character"}));
  EXPECT_TRUE(j["columns"][1]["label"].is_null());
  const auto& r0 = j["rows"][0];
  EXPECT_EQ(r0[0], "alpha");
  EXPECT_EQ(r0[1], "Y");
  EXPECT_EQ(r0[2], 3);
  EXPECT_EQ(r0[3], 12345678901LL);
  // Exact equality is intended: the JSON carries the full double, not the rounded text of the
  // listing.
  EXPECT_EQ(r0[4].get<double>(), 1.23456);
  EXPECT_EQ(r0[6].get<double>(), 2.0 / 3.0);
  const auto& r1 = j["rows"][1];
  // A blank character cell becomes an empty string and an ordinary missing value becomes null. A
  // special missing value keeps its letter as ".A", so the two kinds of missing stay apart.
  EXPECT_EQ(r1[1], "");
  EXPECT_TRUE(r1[4].is_null());
  EXPECT_EQ(r1[7], ".A");
  EXPECT_EQ(r1[8], "bb");
}

// A BY group's values head its first table in the listing and go with each of its tables; a
// listing that cannot be written is reported once and given up, and the tables are still kept.
TEST(OutputService, ByGroupLabelsAndALostListing) {
  OutputSession s("The QUORVEL Procedure");
  // Each entry holds a name, a typed value and a printed text. The JSON takes the typed value, so
  // Age is the number 8.5 there and not a string.
  s.service.setByGroup({{"Sex", std::string("Female"), "Female"}, {"Age", 8.5, "8.5"}});
  KindsTable first, second;
  first.build(s);
  second.build(s);
  const std::string listing = s.listing.str();
  // Searching backwards from position 0 can match at the very start alone, so this tests a prefix.
  EXPECT_EQ(listing.rfind("The QUORVEL Procedure\n\nSex=Female, Age=8.5\n\n", 0), 0u) << listing;
  // The first and the last occurrence are the same, so the heading was printed once for two
  // tables.
  EXPECT_EQ(listing.find("Sex="), listing.rfind("Sex="));
  ASSERT_EQ(s.service.tables().size(), 2u);
  const nlohmann::json all = s.service.json();
  for (const auto& t : all["tables"])
    EXPECT_EQ(t["by"], nlohmann::json::parse(R"([{"name": "Sex", "value": "Female"}, {"name": "Age", "value": 8.5}])"));

  LogCapture log;
  s.service.setByGroup({});
  // From here on every write to the listing stream fails.
  s.listing.setstate(std::ios::badbit);
  KindsTable third, fourth;
  third.build(s);
  fourth.build(s);
  EXPECT_TRUE(s.service.listingFailed());
  // Two tables are built after the stream broke, yet the message appears once.
  EXPECT_EQ(log.count(900, 8), 1);
  ASSERT_EQ(s.service.tables().size(), 4u);
  EXPECT_TRUE(s.service.tables()[3].by.empty());
  // Without a BY group the key is left out, not written as an empty list.
  EXPECT_FALSE(s.service.json()["tables"][3].contains("by"));
}

TEST(OutputService, JsonFileHoldsInfinitiesAndNotes) {
  OutputSession s;
  YdlObject *table = nullptr, *output = nullptr;
  double v = 0;
  ASSERT_EQ(s.create(&table, "Inf"), 0);
  ASSERT_EQ(s.call(table, kYdlAddColumn,
                   {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &v), argText(kKeyName, ydltxt("DF", -1))}),
            0);
  ASSERT_EQ(s.call(table, kYdlEndColumns), 0);
  ASSERT_EQ(s.bind(table, &output, "Stat.Quorvel.Inf"), 0);
  // A zero that arithmetic left negative is written as 0.
  for (double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 2.5, -0.0}) {
    // The column points at v, so the loop value has to be stored there before the row is emitted.
    v = x;
    ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
  }
  ASSERT_EQ(s.call(table, kYdlClose), 0);
  ASSERT_EQ(s.finish(output), 0);
  // Message catalog 0 stands for the manager's own catalog, hence 856 in the note expected below.
  ASSERT_EQ(s.call(s.manager, kYdlNote,
                   {argInt(kKeyNoteFlag, 1), argByte(kKeyNoteSwitch, 0), argText(kKeyText, ydlmsg(0, 12))}),
            0);

  // The process id keeps test runs that overlap from writing the same file.
  auto path = std::filesystem::temp_directory_path() / ("qrv_output_" + std::to_string(::getpid()) + ".json");
  std::string error;
  ASSERT_TRUE(s.service.writeJson(path.string(), &error)) << error;
  const std::string text = readFile(path.string());
  std::filesystem::remove(path);
  nlohmann::json j = nlohmann::json::parse(text);
  // JSON has no number for infinity, so both infinities are written as strings.
  EXPECT_EQ(j["tables"][0]["rows"], nlohmann::json::parse(R"([["Infinity"], ["-Infinity"], [2.5], [0]])"));
  // Negative zero compares equal to 0 once parsed, so the check above cannot see the sign; the raw
  // text can.
  EXPECT_EQ(text.find("-0"), std::string::npos) << text;
  EXPECT_EQ(j["notes"], nlohmann::json::parse(R"(["Msg 856/12"])"));
  EXPECT_NE(s.listing.str().find("Infty"), std::string::npos);
  // No temporary file may be left beside the target after a successful write.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

// Ends the columns of `table`, binds it and prints the one row its cells hold.
void printOneRow(OutputSession& s, YdlObject* table, const char* templ) {
  // The caller sets the cells beforehand, since the row is read from them inside this function. A
  // failed assertion returns from here but does not stop the test.
  YdlObject* output = nullptr;
  ASSERT_EQ(s.call(table, kYdlEndColumns), 0);
  ASSERT_EQ(s.bind(table, &output, templ), 0);
  ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
  ASSERT_EQ(s.call(table, kYdlClose), 0);
  ASSERT_EQ(s.finish(output), 0);
}

TEST(OutputService, UnicodeTextIsCutAtCharactersCountedByCharactersAndNeverLosesTheJson) {
  OutputSession s;
  YdlObject *table = nullptr, *output = nullptr;
  char city[8], cut[2];
  double alpha = 0, estimate = 0;
  ASSERT_EQ(s.create(&table, "Cities"), 0);
  auto col = [&](std::vector<MethodArg> a) { ASSERT_EQ(s.call(table, kYdlAddColumn, std::move(a)), 0); };
  col({argInt(kKeyDataType, kColChar), argText(kKeyName, ydltxt("City", -1)), argCell(kKeyCell, city), argInt(kKeyLength, 8)});
  // Two bytes of "Zürich" end inside the ü.
  col({argInt(kKeyDataType, kColChar), argText(kKeyName, ydltxt("Cut", -1)), argCell(kKeyCell, cut), argInt(kKeyLength, 2)});
  col({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &alpha), argText(kKeyName, ydltxt("Alpha", -1))});
  col({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &estimate), argText(kKeyName, ydltxt("Estimate", -1))});
  ASSERT_EQ(s.call(table, kYdlEndColumns), 0);
  ASSERT_EQ(s.bind(table, &output, "Stat.Quorvel.Estimates"), 0);
  // Copies two bytes into `cut` whatever the text, so every name must have at least two.
  auto row = [&](const char* c, double a, double e) {
    std::memset(city, ' ', sizeof city);
    std::memcpy(city, c, std::strlen(c));
    std::memcpy(cut, c, 2);
    alpha = a;
    estimate = e;
    ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
  };
  // "Zürich" takes 7 bytes for its 6 characters and so fits the 8-byte cell. Its first two bytes
  // are Z and the first half of the ü.
  row("Z\xC3\xBCrich", 0.025, 5.01e-5);
  row("Bern", 0.0487, 1.2e-4);
  row("Sion", 0.05, 0.25);
  ASSERT_EQ(s.call(table, kYdlClose), 0);
  ASSERT_EQ(s.finish(output), 0);
  const auto& t = s.service.tables()[0];
  // The half character is dropped instead of being stored as a broken byte.
  EXPECT_EQ(std::get<std::string>(t.rows[0][1]), "Z");
  // Alpha shows its digits; small estimates keep theirs; "Zürich" is 6 columns wide like "Bern  ".
  std::istringstream lines(s.listing.str());
  std::vector<std::string> text;
  // Picks the data rows by how they begin, which skips titles and headers.
  for (std::string line; std::getline(lines, line);)
    if (line.find("Z") == 0 || line.find("Bern") == 0 || line.find("Sion") == 0) text.push_back(line);
  ASSERT_EQ(text.size(), 3u);
  EXPECT_NE(text[0].find("0.025"), std::string::npos) << text[0];
  EXPECT_NE(text[1].find("0.0487"), std::string::npos) << text[1];
  // With four fixed decimals this value would print as 0.0001 and lose its digits.
  EXPECT_NE(text[0].find("5.01E-5"), std::string::npos) << text[0];
  EXPECT_NE(text[1].find("0.00012"), std::string::npos) << text[1];
  EXPECT_NE(text[2].find("0.2500"), std::string::npos) << text[2];
  // The first row is one byte longer than the second, which means both are equally wide when
  // printed.
  EXPECT_EQ(text[0].size() - 1, text[1].size());  // ü is two bytes and one column

  // A text that is not UTF-8 still gives a JSON file, with the bytes replaced.
  YdlObject* bad = nullptr;
  ASSERT_EQ(s.create(&bad, "Bad"), 0);
  // The byte FF cannot occur in valid UTF-8. The array has no terminating zero; the column's
  // length of 3 marks its end.
  char raw[3] = {'a', '\xFF', 'b'};
  ASSERT_EQ(s.call(bad, kYdlAddColumn, {argInt(kKeyDataType, kColChar), argText(kKeyName, ydltxt("T", -1)),
                                         argCell(kKeyCell, raw), argInt(kKeyLength, 3)}),
            0);
  printOneRow(s, bad, "Stat.Quorvel.Bad");
  auto path = std::filesystem::temp_directory_path() / ("qrv_utf8_" + std::to_string(::getpid()) + ".json");
  std::string error;
  ASSERT_TRUE(s.service.writeJson(path.string(), &error)) << error;
  nlohmann::json j = nlohmann::json::parse(readFile(path.string()));
  std::filesystem::remove(path);
  // The three bytes are the replacement character U+FFFD. The literal is split before "b" because
  // b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(j["tables"][1]["rows"][0][0], "a\xEF\xBF\xBD" "b");
}

TEST(OutputListing, AWideFirstTextColumnIsRepeatedInEveryPanel) {
  OutputSession s;
  YdlObject* table = nullptr;
  // At 70 characters the label leaves little room on a line, so twelve numeric columns cannot all
  // stand beside it.
  std::string label(70, 'x');
  double values[12] = {};
  ASSERT_EQ(s.create(&table, "Wide"), 0);
  ASSERT_EQ(s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColChar), argText(kKeyName, ydltxt("Label", -1)),
                                           argCell(kKeyCell, label.data()), argInt(kKeyLength, 70)}),
            0);
  for (int c = 0; c < 12; ++c) {
    const std::string name = "Col" + std::to_string(c + 1);
    values[c] = 1234.5 + c;
    ASSERT_EQ(s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColDouble), argText(kKeyName, ydltxt(name.c_str(), -1)),
                                             argCell(kKeyCell, &values[c])}),
              0);
  }
  printOneRow(s, table, "Stat.Quorvel.MMEq");
  const std::string text = s.listing.str();
  std::size_t panels = 0;
  // The table has one row, so the label appears once for each panel and counting labels counts
  // panels.
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) ++panels;
  EXPECT_GE(panels, 2u) << text;
}

TEST(OutputService, RowsBeforeBindingAndTwoTablesOpenAtOnce) {
  OutputSession s;
  YdlObject *outer = nullptr, *inner = nullptr, *outerOut = nullptr, *innerOut = nullptr;
  double a = 0, b = 0;
  ASSERT_EQ(s.create(&outer, "Estimates"), 0);
  ASSERT_EQ(s.call(outer, kYdlAddColumn,
                   {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &a), argText(kKeyName, ydltxt("Estimate", -1))}),
            0);
  ASSERT_EQ(s.call(outer, kYdlEndColumns), 0);
  // This row is emitted before the table is bound and must be kept until then.
  a = 1;
  ASSERT_EQ(s.call(outer, kYdlEmitRow), 0);
  // A second table is made, output and finished while the first is open and unbound.
  ASSERT_EQ(s.create(&inner, "Coef"), 0);
  ASSERT_EQ(s.call(inner, kYdlAddColumn,
                   {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &b), argText(kKeyName, ydltxt("Row1", -1))}),
            0);
  ASSERT_EQ(s.call(inner, kYdlEndColumns), 0);
  ASSERT_EQ(s.bind(inner, &innerOut, "Stat.Quorvel.Coef"), 0);
  b = 0.25;
  ASSERT_EQ(s.call(inner, kYdlEmitRow), 0);
  ASSERT_EQ(s.call(inner, kYdlClose), 0);
  ASSERT_EQ(s.finish(innerOut), 0);
  // Changes the cell the first row was read from; that row must still hold 1 at the end.
  a = 2;
  ASSERT_EQ(s.call(outer, kYdlEmitRow), 0);
  ASSERT_EQ(s.bind(outer, &outerOut, "Stat.Quorvel.Estimates"), 0);
  ASSERT_EQ(s.call(outer, kYdlClose), 0);
  ASSERT_EQ(s.finish(outerOut), 0);

  const auto& tables = s.service.tables();
  ASSERT_EQ(tables.size(), 2u);
  // Tables are listed in the order they are finished, not created: Coef was made second but
  // finished first.
  EXPECT_EQ(tables[0].name, "Coef");
  EXPECT_EQ(tables[1].name, "Estimates");
  ASSERT_EQ(tables[1].rows.size(), 2u);
  EXPECT_EQ(std::get<double>(tables[1].rows[0][0]), 1.0);
  EXPECT_EQ(std::get<double>(tables[1].rows[1][0]), 2.0);
  EXPECT_LT(s.listing.str().find("Coef"), s.listing.str().find("Estimates"));
}

TEST(OutputService, RefusesMethodsOutOfOrderAndUnknownArguments) {
  OutputSession s;
  YdlObject *table = nullptr, *output = nullptr;
  double v = 0;
  ASSERT_EQ(s.create(&table, "T"), 0);
  // Kept as an array because wobmth takes a count and a pointer, and because the same column is
  // offered twice.
  MethodArg column[] = {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &v), argText(kKeyName, ydltxt("V", -1))};
  struct Case {
    const char* what;
    std::int32_t got, want;
  };
  // The calls run while the list is filled and each depends on the state the earlier ones left, so
  // the entries must not be reordered. The results are compared in the loop at the end.
  std::vector<Case> cases;
  cases.push_back({"unknown method", s.call(table, 4711), kYdlUnknownMethod});
  cases.push_back({"row before the columns are ended", s.call(table, kYdlEmitRow), kYdlBadState});
  cases.push_back({"bind before the columns are ended", s.bind(table, &output, "Stat.Quorvel.T"), kYdlBadState});
  cases.push_back({"unknown key", s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColDouble), argInt(9999, 1)}),
                   kYdlBadArgument});
  cases.push_back({"column without a cell", s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColDouble), argText(kKeyName, ydltxt("V", -1))}),
                   kYdlBadArgument});
  cases.push_back({"character column of negative length",
                   s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColChar), argCell(kKeyCell, &v), argInt(kKeyLength, -1),
                                                 argText(kKeyName, ydltxt("C", -1))}),
                   kYdlBadArgument});
  cases.push_back({"dynamic name without value", s.call(table, kYdlSetDynamics, {argText(kKeyDynamicName, ydltxt("Title", -1))}),
                   kYdlBadArgument});
  // Succeeds after all the refused calls above, which shows that a refusal leaves the table
  // usable.
  cases.push_back({"column", wobmth(table, nullptr, kYdlAddColumn, 3, column), 0});
  cases.push_back({"end columns", s.call(table, kYdlEndColumns), 0});
  cases.push_back({"column after the end", wobmth(table, nullptr, kYdlAddColumn, 3, column), kYdlBadState});
  cases.push_back({"bind", s.bind(table, &output, "Stat.Quorvel.T"), 0});
  cases.push_back({"second bind", s.bind(table, &output, "Stat.Quorvel.T"), kYdlBadState});
  cases.push_back({"close", s.call(table, kYdlClose), 0});
  cases.push_back({"row after close", s.call(table, kYdlEmitRow), kYdlBadState});
  // Closing twice has a status of its own, unlike a row after the close, which is a bad state.
  cases.push_back({"second close", s.call(table, kYdlClose), kYdlAlreadyEnded});
  cases.push_back({"finish", s.finish(output), 0});
  cases.push_back({"second finish", s.finish(output), kYdlAlreadyEnded});
  cases.push_back({"manager end", s.end(s.manager), 0});
  cases.push_back({"second manager end", s.end(s.manager), kYdlAlreadyEnded});
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The status packs a facility and a code into one number: 63 and 53 for something already ended.
  EXPECT_EQ(statusFacility(static_cast<StatusCode>(kYdlAlreadyEnded)), 63u);
  EXPECT_EQ(statusCodeOf(static_cast<StatusCode>(kYdlAlreadyEnded)), 53u);
}

TEST(OutputService, ManagerEndFinishesBoundTablesOnly) {
  OutputSession s;
  YdlObject *bound = nullptr, *unbound = nullptr, *output = nullptr;
  double v = 3;
  // Loops over the addresses of the two pointers, so create can fill them in and the address tells
  // which name to use.
  for (auto* t : {&bound, &unbound}) {
    ASSERT_EQ(s.create(t, t == &bound ? "Bound" : "Unbound"), 0);
    ASSERT_EQ(s.call(*t, kYdlAddColumn,
                     {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &v), argText(kKeyName, ydltxt("V", -1))}),
              0);
    ASSERT_EQ(s.call(*t, kYdlEndColumns), 0);
    ASSERT_EQ(s.call(*t, kYdlEmitRow), 0);
  }
  ASSERT_EQ(s.bind(bound, &output, "Stat.Quorvel.IterHistory"), 0);
  // Neither table was closed or finished. Ending the manager finishes the bound one, and the
  // unbound one is not kept although it has a row.
  ASSERT_EQ(s.end(s.manager), 0);
  ASSERT_EQ(s.service.tables().size(), 1u);
  EXPECT_EQ(s.service.tables()[0].name, "Bound");
}

TEST(OutputService, FactoidsAndGroups) {
  OutputSession s;
  YdlObject *outer = nullptr, *inner = nullptr, *factoid = nullptr;
  ASSERT_EQ(s.call(s.manager, kYdlCreateGroup,
                   {argObjectSlot(kKeyCreated, &outer), argText(kKeyName, ydltxt("ConstructedEffectInfo", -1)),
                    argInt(kKeyGroupFlag, 0), argText(kKeyLabel, ydlmsg(848, 905))}),
            0);
  // The group is named by a formatted text: the 5 is the length of "poly1", taken by the star in
  // the format.
  ASSERT_EQ(s.call(s.manager, kYdlCreateGroup,
                   {argObjectSlot(kKeyCreated, &inner), argText(kKeyName, ydltxts("%*s", 3, 5, "poly1")),
                    argInt(kKeyGroupFlag, 1), argText(kKeySecondText, ydltxt("ConstructedEffect", -1))}),
            0);
  // The refusal leaves the outer group open; the same call succeeds below once the inner group has
  // ended.
  EXPECT_EQ(s.end(outer), kYdlBadState) << "a group ends after the groups inside it";
  ASSERT_EQ(s.create(&factoid, "PolynomialDetails", "factoid", "Stat.KVTSELECT.PolynomialDetails"), 0);
  // A factoid has fixed label and value columns, so adding one is refused.
  EXPECT_EQ(s.call(factoid, kYdlAddColumn, {}), kYdlBadState);
  // One value is a number and the next a text, which is why the value column has the type "mixed"
  // in the JSON.
  ASSERT_EQ(s.call(factoid, kYdlFactoidRow, {argText(kKeyLabel, ydlmsg(848, 951)), argInt(kKeyDynamicValue, 2)}), 0);
  ASSERT_EQ(s.call(factoid, kYdlFactoidRow,
                   {argText(kKeyLabel, ydlmsg(848, 955)), argText(kKeyDynamicValue, ydlmsg(848, 956))}),
            0);
  ASSERT_EQ(s.end(factoid), 0);
  ASSERT_EQ(s.end(inner), 0);
  ASSERT_EQ(s.end(outer), 0);

  ASSERT_EQ(s.service.tables().size(), 1u);
  const auto& t = s.service.tables()[0];
  EXPECT_TRUE(t.factoid);
  EXPECT_EQ(t.templateName, "Stat.KVTSELECT.PolynomialDetails");
  // The groups open at creation are recorded from the outermost inwards.
  EXPECT_EQ(t.groups, (std::vector<std::string>{"ConstructedEffectInfo", "poly1"}));
  nlohmann::json j = s.service.json()["tables"][0];
  EXPECT_EQ(j["rows"], nlohmann::json::parse(R"([["Msg 848/951", 2], ["Msg 848/955", "Msg 848/956"]])"));
  EXPECT_EQ(j["columns"][1]["type"], "mixed");
  EXPECT_NE(s.listing.str().find("Msg 848/951  2\n"), std::string::npos) << s.listing.str();
}

TEST(OutputService, TextHandles) {
  OutputSession s;
  // A length of 11 takes in the three trailing blanks, while -1 reads up to the terminating zero.
  // Both give the same handle, so equal texts can be compared by handle.
  EXPECT_EQ(ydltxt("Estimate   ", 11), ydltxt("Estimate", -1)) << "texts are interned without trailing blanks";
  EXPECT_NE(ydlmsg(0, 236), ydlmsgs(0, 236, 1));
  YdlObject* table = nullptr;
  ASSERT_EQ(s.create(&table, "T"), 0);
  double v = 0;
  // The cell holds a handle, not characters. The 4 covers "A*B" and its trailing blank, which is
  // gone from the stored text.
  TextHandle cellText = ydltxts("Levels of %*s", 3, 4, "A*B ");
  ASSERT_EQ(s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &v),
                                          argText(kKeyName, ydltxt("Row1", 4)), argText(kKeyLabel, ydlmsgs(0, 468, 1))}),
            0);
  ASSERT_EQ(s.call(table, kYdlAddColumn, {argInt(kKeyDataType, kColText), argCell(kKeyCell, &cellText),
                                          argText(kKeyName, ydltxt("Text", -1))}),
            0);
  ASSERT_EQ(s.call(table, kYdlEndColumns), 0);
  ASSERT_EQ(s.call(table, kYdlEmitRow), 0);
  YdlObject* output = nullptr;
  ASSERT_EQ(s.bind(table, &output, "Stat.Quorvel.Coef"), 0);
  // Finishing works without a separate close of the table.
  ASSERT_EQ(s.finish(output), 0);
  const auto& t = s.service.tables()[0];
  EXPECT_EQ(t.columns[0].label, "Msg 856/468 1") << "catalog 0 is the manager's catalog";
  EXPECT_EQ(std::get<std::string>(t.rows[0][1]), "Levels of A*B");
}

}  // namespace
}  // namespace qrv
