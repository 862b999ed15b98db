/*
 * Checks how variable names, level texts and labels are combined into the names and labels of
 * design columns. The fields are fixed width and blank padded without a terminator, so put fills
 * them and text reads them back without the padding. A Record builds a linked list of levels and
 * runs zmnprcl on it; its nodes are then checked directly or joined into columns by zmname. The
 * calls run inside runStep because the records come from the step pool, and each test ends by
 * expecting code 0 from the step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/settings.h"
#include "host/step.h"
#include "levelize/name_maker.h"
#include "platform/pools.h"
#include "runtime/strings.h"

namespace qrv {
namespace {

// The clamp to 0 keeps a negative length from turning into a huge size_t.
std::string text(const char* field, int width) { return std::string(field, static_cast<std::size_t>(std::max(wzstrip(field, width), 0))); }

void put(char* field, int width, const std::string& value) {
  // Blanks go in first, so a short value stays padded. A value longer than width is cut, and no
  // terminating zero is written.
  std::memset(field, ' ', static_cast<std::size_t>(width));
  std::memcpy(field, value.data(), std::min(value.size(), static_cast<std::size_t>(width)));
}

std::string cleaned(const std::string& value) {
  char field[kNameField];
  put(field, kNameField, value);
  zmzname(0, field, kNameField, 0);
  return text(field, kNameField);
}

// One naming record with the given levels, prepared by zmnprcl.
struct Record {
  ClassInfoName* rec = nullptr;
  // The owner's firstLevel and the nodes' next pointers refer into this vector, which is sized
  // once in the constructor. It must not grow afterwards, and a copied Record would still have rec
  // pointing at the nodes of its source.
  std::vector<LevelNameNode> nodes;
  Record(const std::string& name, const std::string& label, int nfl, const std::vector<std::string>& levels) : nodes(levels.size()) {
    rec = zmnalcl(1, stepPool());
    put(rec->name, kNameField, name);
    put(rec->label, kLabelField, label);
    rec->nfl = nfl;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      LevelNameNode& v = nodes[k];
      v = LevelNameNode{};
      // The plain and the coded fields get the same text, so the expected results do not depend on
      // which of them a column uses.
      put(v.cls, kNameField, levels[k]);
      put(v.label, kLabelField, levels[k]);
      put(v.codedName, kNameField, levels[k]);
      put(v.codedLabel, kLabelField, levels[k]);
      v.owner = rec;
      v.next = k + 1 < levels.size() ? &nodes[k + 1] : nullptr;
    }
    // Without levels the list is empty, and zmnprcl runs on a null firstLevel.
    rec->firstLevel = nodes.empty() ? nullptr : &nodes[0];
    zmnprcl(rec, 1);
  }
};

TEST(NameMaker, NumberLikeTextsAreCleanedUnlessAnyNamesAreValid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-1.5", "N1D5"}, {"2E-3", "2EN3"}, {"E5", "E5"}, {"1.5E3", "1D5E3"}, {"+7", "P7"},
      {"1,5", "1,5"},   {"a-b", "a-b"},   {"  -2", "N2"}};
  int code = runStep([&] {
    // A leading sign becomes N or P, an exponent's minus N and a decimal point D: 2E-3 gives 2EN3.
    // The texts 1,5 and a-b are left as they are.
    for (const auto& [in, out] : cases) EXPECT_EQ(cleaned(in), out) << in;
    setSystemOption("VALIDVARNAME", "Any");
    // With any name valid, just the leading blanks go, so "  -2" gives -2.
    for (const auto& [in, out] : cases) EXPECT_EQ(cleaned(in), std::string(in.substr(in.find_first_not_of(' ')))) << in;
    clearSystemOption("VALIDVARNAME");
  });
  EXPECT_EQ(code, 0);
}

TEST(NameMaker, NamePiecesKeepRoomForTheLevel) {
  int code = runStep([&] {
    // A numeric variable's level -1: A-1 before the name rules, cleaned to AN1.
    EXPECT_EQ(text(Record("A", "A", 12, {"-1"}).nodes[0].namePart, kNameField), "AN1");
    setSystemOption("VALIDVARNAME", "ANY");
    EXPECT_EQ(text(Record("A", "A", 12, {"-1"}).nodes[0].namePart, kNameField), "A-1");
    clearSystemOption("VALIDVARNAME");
    // nfl 12 leaves 20 characters of a long name; nfl of n or more leaves none.
    const std::string longName(32, 'V');
    EXPECT_EQ(text(Record(longName, "L", 12, {"x"}).nodes[0].namePart, kNameField), std::string(20, 'V') + "x");
    EXPECT_EQ(text(Record(longName, "L", 32, {"lvl"}).nodes[0].namePart, kNameField), "lvl");
    EXPECT_EQ(text(Record(longName, "L", 40, {"lvl"}).nodes[0].namePart, kNameField), "lvl");
  });
  EXPECT_EQ(code, 0);
}

TEST(NameMaker, LabelsFitIntoTheLabelField) {
  int code = runStep([&] {
    const std::string label(200, 'L');
    // The level text stays whole when it leaves room for the prefix...
    Record shortLevel("V", label, 0, {std::string(100, 'v')});
    // 155 + 1 + 100 = 256: the 200 character prefix is cut to the room that the blank and the
    // level leave.
    EXPECT_EQ(text(shortLevel.nodes[0].label, kLabelField), std::string(155, 'L') + " " + std::string(100, 'v'));
    // ...a long one shares the field: 128 characters of prefix, the rest for the level.
    Record longLevel("V", label, 0, {std::string(150, 'w')});
    EXPECT_EQ(text(longLevel.nodes[0].label, kLabelField), std::string(128, 'L') + " " + std::string(127, 'w'));
    EXPECT_EQ(text(longLevel.nodes[0].codedLabel, kLabelField), std::string(128, 'L') + " " + std::string(127, 'w'));
    // A fixed label prefix shortens both sides, never below 8 characters.
    ClassInfoName* r = zmnalcl(1, stepPool());
    put(r->label, kLabelField, std::string(250, 'P'));
    // The prefix length has to be in place before zmnprcl runs, and Record runs it in its
    // constructor, so this record is built by hand.
    r->lprefix = 250;
    LevelNameNode v{};
    put(v.label, kLabelField, std::string(250, 'q'));
    v.owner = r;
    r->firstLevel = &v;
    zmnprcl(r, 1);
    const std::string fitted = text(v.label, kLabelField);
    EXPECT_LE(fitted.size(), 256u);
    EXPECT_EQ(fitted.find(' '), 127u);  // both sides shortened in turn: 127 + 1 + 127
  });
  EXPECT_EQ(code, 0);
}

TEST(NameMaker, ColumnsJoinTheirParts) {
  int code = runStep([&] {
    Record a("A", "A", 12, {"1"});
    Record b("B", "B", 1, {"a"});
    QuantNameRec x{}, y{};
    put(x.name, kNameField, "x");
    put(x.label, kLabelField, "");
    put(y.name, kNameField, "y");
    put(y.label, kLabelField, "weight of y");
    LevelNameNode* ab[] = {&a.nodes[0], &b.nodes[0]};
    QuantNameRec* xs[] = {&x};
    QuantNameRec* xy[] = {&x, &y};
    std::vector<ColumnNameRec> cols(4);
    for (auto& c : cols) {
      put(c.name, kNameField, "");
      put(c.label, kLabelField, "");
    }
    cols[0].levelNodes = ab, cols[0].nways = 2, cols[0].ncoded = 2;              // A*B
    cols[1].quantNames = xs, cols[1].nquant = 1;                                 // x
    cols[2].levelNodes = ab, cols[2].nways = 1, cols[2].ncoded = 1;              // A*x
    cols[2].quantNames = xs, cols[2].nquant = 1;
    // Starting at ab + 1 skips A, so the single class part is B.
    cols[3].levelNodes = ab + 1, cols[3].nways = 1, cols[3].ncoded = 0;          // x*y(B), continuous first
    cols[3].quantNames = xy, cols[3].nquant = 2, cols[3].quantFirst = 1;
    zmname(cols.data(), 4);
    EXPECT_EQ(text(cols[0].name, 32), "A1Ba");
    // In a label one blank stands between a variable and its level, and " * " between the parts;
    // the name has no separators at all.
    EXPECT_EQ(text(cols[0].label, 256), "A 1 * B a");
    EXPECT_EQ(text(cols[1].name, 32), "x");
    // A continuous variable alone keeps its blank label. Inside a product, as in the next two
    // columns, its name stands in for the blank label.
    EXPECT_EQ(text(cols[1].label, 256), "");
    EXPECT_EQ(text(cols[2].name, 32), "A1x");
    EXPECT_EQ(text(cols[2].label, 256), "A 1 * x");
    EXPECT_EQ(text(cols[3].name, 32), "xyBa");
    EXPECT_EQ(text(cols[3].label, 256), "x * weight of y * B a");

    // Three long continuous names and no class part: 30, 1 and 1 characters.
    QuantNameRec q[3];
    QuantNameRec* qs[] = {&q[0], &q[1], &q[2]};
    for (int k = 0; k < 3; ++k) {
      put(q[k].name, kNameField, std::string(32, static_cast<char>('a' + k)));
      put(q[k].label, kLabelField, "");
    }
    ColumnNameRec three{};
    three.quantNames = qs;
    three.nquant = 3;
    const char joiner[] = "/";
    // Takes the place of the " * " that joined the label parts above.
    three.sepint = joiner;
    three.sepintLen = 1;
    zmname(&three, 1);
    // The second and third name are cut to one character each, which leaves 32 - 2 = 30 for the
    // first. The label needs 3 * 32 + 2 = 98 characters and is not cut.
    EXPECT_EQ(text(three.name, 32), std::string(30, 'a') + "bc");
    EXPECT_EQ(text(three.label, 256), std::string(32, 'a') + "/" + std::string(32, 'b') + "/" + std::string(32, 'c'));
  });
  EXPECT_EQ(code, 0);
}

TEST(NameMaker, SmallTextOperations) {
  int code = runStep([&] {
    char acc[12];
    put(acc, 12, "");
    EXPECT_EQ(zmnlcon(acc, "ab", 12, 2, " * ", 3), 2);
    EXPECT_EQ(std::string(acc, 12), "ab          ");  // no leading separator
    EXPECT_EQ(zmnlcon(acc, "   ", 12, 3, " * ", 3), 0);
    EXPECT_EQ(std::string(acc, 12), "ab          ");  // an empty text adds nothing
    // After "ab" and the separator 12 - 5 = 7 characters remain, yet the result is 8, the length
    // of the text and not the number of characters copied.
    EXPECT_EQ(zmnlcon(acc, "cdefghij", 12, 8, " * ", 3), 8);
    EXPECT_EQ(std::string(acc, 12), "ab * cdefghi");  // cut at the accumulator's end

    char out[6];
    // The first text loses its trailing blanks before the join: 2 + 5 = 7 characters, cut to the 6
    // of the output.
    zmnconc(out, "ab  ", "cdefg", 6, 4, 5);
    EXPECT_EQ(std::string(out, 6), "abcdef");
    // Here the inner blanks go as well, and the two unused positions are filled with blanks.
    zmncomp(out, "a b ", "c d", 6, 4, 3);
    EXPECT_EQ(std::string(out, 6), "abcd  ");

    char source[kNameField], just[kNameField];
    put(source, kNameField, "   abc");
    // A zero byte behind the text must not show up in the justified result.
    source[8] = '\0';
    zmnjust(source, just);
    EXPECT_EQ(text(just, kNameField), "abc");

    // A coded name that starts with a zero byte is left alone.
    Record r("A", "A", 12, {});
    LevelNameNode v{};
    put(v.cls, kNameField, "-1");
    std::memset(v.codedName, 0, kNameField);
    std::memcpy(v.codedName + 1, "-1", 2);
    put(v.label, kLabelField, "-1");
    put(v.codedLabel, kLabelField, "-1");
    // The record was prepared without levels; this hand-made one is attached now, and zmnprcl runs
    // a second time to process it.
    v.owner = r.rec;
    r.rec->firstLevel = &v;
    zmnprcl(r.rec, 1);
    EXPECT_EQ(v.codedName[0], '\0');
    EXPECT_EQ(std::string(v.codedName + 1, 2), "-1");

    // Suffixes: after the name when there is room, else ending at the limit.
    std::vector<ColumnNameRec> cols(2);
    put(cols[0].name, kNameField, "abc");
    put(cols[1].name, kNameField, "abcdefgh");
    zmnsuff(cols.data(), 2, 8, "_1", 2, 0);
    EXPECT_EQ(text(cols[0].name, kNameField), "abc_1");
    // The suffix has to end at position 8, so 8 - 2 = 6 characters of the name survive in front of
    // it.
    EXPECT_EQ(text(cols[1].name, kNameField), "abcdef_1");
    // A count of 1 leaves the second record out. The suffix overwrites the last character here, so
    // abc_1 becomes abc_Z and keeps its length of 5.
    zmnsuff(cols.data(), 1, 0, "Z", 1, 1);
    EXPECT_EQ(text(cols[0].name, kNameField), "abc_Z");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
