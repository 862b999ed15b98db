/*
 * Checks how numbers and characters become fixed-width text, how format names are parsed, and that
 * format instances give matching results. The fmt helper turns a format text into a FormatSpec,
 * which num passes to formatNumber together with a separate width. Most cases sit in tables that a
 * loop compares one by one. The last test drives instances directly: the caller fills in the
 * value, result buffer and width fields, calls format, and reads resultLength.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/formats.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Returns exactly width characters. The question marks reveal any column that formatNumber leaves
// unwritten.
std::string num(double v, FormatSpec spec, int width) {
  std::string out(static_cast<std::size_t>(width), '?');
  formatNumber(v, spec, width, out.data());
  return out;
}

FormatSpec fmt(const char* text) {
  FormatSpec spec;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that yields
  // a value.
  EXPECT_TRUE(parseFormat(text, spec)) << text;
  return spec;
}

TEST(DataFormats, NumbersAtTheirWidth) {
  struct Case {
    double value;
    const char* format;
    int width;
    const char* text;
  };
  const FormatSpec none{};
  // BEST spends the width on digits: 1/3 gets "0." and ten digits, while -2/3 loses one digit to
  // the sign. 123456 in four columns becomes 1E5, but -1E5 needs four, so three columns give
  // stars. For w.d, 12345.68 needs eight columns, so 6.2 falls back, and 0.25 in three columns
  // drops its leading zero. A value that rounds to zero loses its minus sign.
  const std::vector<Case> cases = {
      {1, "BEST12.", 12, "           1"},
      {3.14159, "BEST12.", 12, "     3.14159"},
      {1.0 / 3.0, "BEST12.", 12, "0.3333333333"},
      {-2.0 / 3.0, "BEST12.", 12, "-0.666666667"},
      {1e15, "BEST12.", 12, "        1E15"},
      {123456789012345.0, "BEST12.", 12, "1.2345679E14"},
      {1.234567891234e-5, "BEST12.", 12, "1.2345679E-5"},
      {-0.0, "BEST12.", 12, "           0"},
      {0.5, "BEST2.", 2, ".5"},
      {123456, "BEST4.", 4, " 1E5"},
      {-123456, "BEST3.", 3, "***"},
      {3.14159, "8.2", 8, "    3.14"},
      {2.5, "4.", 4, "   3"},      // exact halves round away from zero
      {-2.5, "4.", 4, "  -3"},
      {0.125, "5.2", 5, " 0.13"},
      {-0.001, "6.2", 6, "  0.00"},
      {12345.678, "6.2", 6, " 12346"},  // w.d that does not fit falls back to BEST
      {0.25, "3.2", 3, ".25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(num(c.value, fmt(c.format), c.width), c.text) << c.value << " " << c.format;
  }
  // No format: BEST at the width asked for, so a narrower read shows fewer digits.
  EXPECT_EQ(num(1.0 / 3.0, none, 4), "0.33");
  // The expected text is 12 columns long, which also pins kDefaultNumericWidth to 12.
  EXPECT_EQ(num(12345.5, none, kDefaultNumericWidth), "     12345.5");
}

TEST(DataFormats, MissingValuesShowTheirLetter) {
  EXPECT_EQ(num(missingValue(), FormatSpec{}, 12), "           .");
  // The width passed in, 3, sets the column rather than the 8 of the format, and the decimals play
  // no part.
  EXPECT_EQ(num(specialMissing('A'), fmt("8.2"), 3), "  A");
  EXPECT_EQ(num(specialMissing('_'), FormatSpec{}, 1), "_");
}

TEST(DataFormats, CharactersCutAndPadded) {
  auto chars = [](const std::string& v, int width) {
    std::string out(static_cast<std::size_t>(width), '?');
    formatChars(v.data(), static_cast<std::int64_t>(v.size()), width, out.data());
    return out;
  };
  EXPECT_EQ(chars("alpha", 8), "alpha   ");
  EXPECT_EQ(chars("alphabet", 4), "alph");
  EXPECT_EQ(chars("", 2), "  ");
  // A cut never splits a UTF-8 character: "é" is two bytes.
  EXPECT_EQ(chars("ab\xC3\xA9z", 3), "ab ");
  // Width counts bytes: four hold a, b and both bytes of the accented letter, while three would
  // hold only its first byte, so that column becomes a blank.
  EXPECT_EQ(chars("ab\xC3\xA9z", 4), "ab\xC3\xA9");
}

TEST(DataFormats, ParseAndName) {
  struct Case {
    const char* text;
    bool ok;
    FormatKind kind;
    int width, decimals;
  };
  // The final period is required, and the decimals must be fewer than the width, so 3.3 is
  // refused. A character format takes no decimals. Leaving out the width is allowed and gives 0,
  // but writing 0 is not.
  const std::vector<Case> cases = {
      {"best12.", true, FormatKind::kBest, 12, 0}, {"BEST.", true, FormatKind::kBest, 0, 0},
      {"8.2", true, FormatKind::kFixed, 8, 2},     {"F5.", true, FormatKind::kFixed, 5, 0},
      {"$20.", true, FormatKind::kChar, 20, 0},    {"$2.1", false, FormatKind::kNone, 0, 0},
      {"3.3", false, FormatKind::kNone, 0, 0},     {"BEST12", false, FormatKind::kNone, 0, 0},
      {"x.", false, FormatKind::kNone, 0, 0},      {"0.", false, FormatKind::kNone, 0, 0},
  };
  for (const Case& c : cases) {
    FormatSpec spec;
    ASSERT_EQ(parseFormat(c.text, spec), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(spec.kind, c.kind) << c.text;
    EXPECT_EQ(spec.width, c.width) << c.text;
    EXPECT_EQ(spec.decimals, c.decimals) << c.text;
  }
  EXPECT_EQ(formatName(fmt("BEST8.")), "BEST");
  EXPECT_EQ(formatName(fmt("$3.")), "$");
  // A plain w.d format has no name, even though F5. parses to the same kind.
  EXPECT_EQ(formatName(fmt("8.2")), "");
}

TEST(DataFormats, InstancesFormatLikeTheSupervisorRead) {
  FormatInstance* f = jzefmtCreateInstance(1, fmt("8.2"));
  double v = 3.14159;
  char buf[16];
  f->value = &v;
  f->valueLength = 8;
  f->result = buf;
  f->resultCapacity = sizeof buf;
  // The instance's width overrides the 8 of its format while the two decimals stay, hence six
  // columns.
  f->width = 6;
  ASSERT_EQ(f->format(f, 0), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(f->resultLength)), "  3.14");
  f->resultCapacity = 5;  // too small for the width: nothing written
  EXPECT_NE(f->format(f, 0), 0);
  // The length of 6 from the successful call must not survive the failed one.
  EXPECT_EQ(f->resultLength, 0);
  f->release(f);

  // Characters in and out as 4-byte characters.
  FormatInstance* c = jzefmtCreateInstance(2, fmt("$4."), kTextKindWide, kTextKindWide);
  const char32_t in[] = {U'a', U'\u00e9', U'b', U'c', U'd'};
  char32_t out[8];
  c->value = in;
  c->valueLength = 5;
  c->result = out;
  c->resultCapacity = 8;
  ASSERT_EQ(c->format(c, 0), 0);
  ASSERT_EQ(c->resultLength, 4);
  EXPECT_EQ(std::u32string(out, 4), U"a\u00e9bc");
  // Host bytes in, 4-byte characters out.
  c->inputKind = kTextKindHost;
  const char host[] = "x\xC3\xA9";
  c->value = host;
  c->valueLength = 3;
  ASSERT_EQ(c->format(c, 0), 0);
  EXPECT_EQ(std::u32string(out, static_cast<std::size_t>(c->resultLength)), U"x\u00e9 ");
  c->release(c);
}

}  // namespace
}  // namespace qrv
