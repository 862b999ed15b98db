/*
 * Pins down the results of the fixed-length string routines and of the helpers for numbers and raw
 * bytes. The string routines take an address with a length and no terminator is needed; for
 * several of them a negative length instead stands for NUL-terminated text. Expected values cover
 * the edges: empty and null input, too little room, overlapping moves and unknown modes. One test
 * swaps the encoding in the shared control block and has to restore it before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/missing_value.h"
#include "runtime/numbers.h"
#include "platform/supervisor.h"
#include "runtime/strings.h"

namespace qrv {
namespace {

TEST(FixedStrings, CompareBlankPaddedWithPositions) {
  struct Case {
    const char* a;
    int la;
    const char* b;
    int lb;
    int want;
  };
  // The shorter text counts as padded with blanks, and the result is the signed, one-based
  // position of the first difference. "AB" against "ABC" gives -3, as a blank sorts before C; a
  // trailing 0x01 sorts before the blank and gives -3 too.
  const Case cases[] = {
      {"AB", 2, "AB  ", 4, 0},  {"AB", 2, "ABC", 3, -3}, {"ABD", 3, "ABC", 3, 3},   {nullptr, 0, "  ", 2, 0},
      {"AB\x01", 3, "AB", 2, -3}, {"AB", 2, "AB\x01", 3, 3}, {"\xE9", 1, "z", 1, 1}, {"", 0, "", 0, 0},
      {"ab", 2, "AB", 2, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(wzstcom(c.a, c.la, c.b, c.lb), c.want) << c.a << "|" << c.b;
  EXPECT_EQ(wzstcmn("ab", 2, "AB", 2, 0), 0);
  EXPECT_EQ(wzstcmn("ab", 2, "AC  ", 4, 0), -2);
  // Unlike the two routines above, this one returns the difference of the upper-cased bytes, here
  // -1, and not a position.
  EXPECT_EQ(wzbcup("abc", "ABD", 3), 'C' - 'D');
  EXPECT_EQ(wzbcup("abc", "ABD", 0), 0);
}

TEST(FixedStrings, SearchesAndLengths) {
  // The result is a zero-based index, or -1 for no match. An empty pattern is found at 0, and a
  // length of -1 has the pattern measured up to its NUL, with null taken as empty.
  EXPECT_EQ(wzstndx("abcabc", 6, "ca", 2), 2);
  EXPECT_EQ(wzstndx("abcabc", 6, "ca", 0), 0);
  EXPECT_EQ(wzstndx("abcabc", 6, nullptr, -1), 0);
  EXPECT_EQ(wzstndx("abcabc", 6, "bca", -1), 1);
  EXPECT_EQ(wzstndx("ab", 2, "abc", 3), -1);
  EXPECT_EQ(wzstndx("", 0, "a", 1), -1);
  EXPECT_EQ(wzstndx("abcabc", 6, "cb", 2), -1);
  EXPECT_EQ(wzstpos("a.b", 3, '.'), 1);
  EXPECT_EQ(wzstpos(nullptr, 3, '.'), -1);
  // Finds the first character that is not in the given set. An empty set fails at once at index 0,
  // while an empty text gives -1, like one made up wholly of the set.
  EXPECT_EQ(wzstver("  x ", 4, " ", 1), 2);
  EXPECT_EQ(wzstver("    ", 4, " ", 1), -1);
  EXPECT_EQ(wzstver("ab", 2, "", 0), 0);
  EXPECT_EQ(wzstver("ab", 0, "a", 1), -1);
  EXPECT_EQ(wzstrip("ab  ", 4), 2);
  EXPECT_EQ(wzstrip("    ", 4), 0);
  // A length below zero comes back unchanged.
  EXPECT_EQ(wzstrip("ab", -3), -3);
  EXPECT_EQ(wzstlen("abc"), 3);
  EXPECT_EQ(wzstlen(nullptr), 0);
}

TEST(FixedStrings, MovesPadTerminateAndTolerateOverlap) {
  char dst[8];
  std::memset(dst, '#', sizeof dst);
  // A negative room asks for a terminator inside that room: 5 bytes hold 4 characters and the NUL.
  EXPECT_EQ(wzstmov("0123456789", 10, dst, -5), 4);
  EXPECT_EQ(std::string(dst), "0123");
  std::memset(dst, '#', sizeof dst);
  // A positive room is padded with blanks and gets no terminator. The result counts the 2 copied
  // characters, not the padding, and the # at index 5 shows where writing ends.
  EXPECT_EQ(wzstmov("ab", 2, dst, 5), 2);
  EXPECT_EQ(std::string(dst, 6), "ab   #");
  EXPECT_EQ(wzstmov(nullptr, 3, dst, 4), 0);
  EXPECT_EQ(std::string(dst, 4), "    ");
  char buf[] = "abcdefgh";
  EXPECT_EQ(wzstmov(buf, 6, buf + 2, 6), 6);  // overlapping move
  EXPECT_EQ(std::string(buf), "ababcdef");
}

TEST(FixedStrings, ConcatenatesWithSeparatorsWithinRoom) {
  const StrPiece pieces[] = {{"ab", 2}, {"cde", 3}};
  char dst[8];
  std::memset(dst, '#', sizeof dst);
  // The separator goes between pieces only: 2 + 1 + 3 bytes fill the room of 6 exactly.
  EXPECT_EQ(wzstcat(dst, 6, '.', pieces), 6);
  EXPECT_EQ(std::string(dst, 6), "ab.cde");
  EXPECT_EQ(wzstcat(dst, 4, '.', pieces), 4);
  EXPECT_EQ(std::string(dst, 4), "ab.c");
  // A separator of -1 means none, so the pieces join to 5 characters and blanks fill the other 3.
  EXPECT_EQ(wzstcat(dst, 8, -1, pieces), 5);
  EXPECT_EQ(std::string(dst, 8), "abcde   ");
  EXPECT_EQ(wzstcat(dst, -4, '.', pieces), 3);  // NUL-terminated, room 3
  EXPECT_EQ(std::string(dst), "ab.");
  EXPECT_EQ(wzstcat(dst, 3, '.', {}), 0);
  EXPECT_EQ(std::string(dst, 3), "   ");
}

TEST(FixedStrings, JustifiesInPlace) {
  struct Case {
    const char* text;
    int mode;
    const char* want;
    int length, start;
  };
  // Centring puts half of the spare blanks, rounded down, on the left: (6 - 2) / 2 = 2, and for
  // "ab " (3 - 2) / 2 = 0. An unknown mode moves nothing but still reports length and start.
  const Case cases[] = {
      {"  ab  ", 'C', "  ab  ", 2, 2}, {"  ab  ", 'L', "ab    ", 2, 0}, {"  ab  ", 'r', "    ab", 2, 4},
      {"ab ", 'c', "ab ", 2, 0},       {"  ab  ", 'X', "  ab  ", 2, 2}, {"      ", 'L', "      ", 0, 0},
      {"a b   ", 'R', "   a b", 3, 3},
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    int length = -1, start = -1;
    wzstjls(t.data(), static_cast<int>(t.size()), c.mode, &length, &start);
    EXPECT_EQ(t, c.want) << c.text << " " << char(c.mode);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(start, c.start);
  }
  std::string t = " x";
  wzstjls(t.data(), 2, 'L', nullptr, nullptr);
  EXPECT_EQ(t, "x ");
}

TEST(FixedStrings, IntegersRightJustifiedOrStars) {
  struct Case {
    std::int64_t value;
    int width;
    const char* want;
    StatusCode status;
  };
  // The sign takes up width, so -5 does not fit into 1. A number that is too wide fills the field
  // with stars instead of losing digits. INT64_MIN needs 20 characters and has no positive
  // counterpart in 64 bits.
  const Case cases[] = {
      {-5, 2, "-5", kStatusOk}, {-5, 1, "*", kStatusIntegerTooWide}, {10, 2, "10", kStatusOk},
      {7, 3, "  7", kStatusOk}, {0, 1, "0", kStatusOk},              {123, 2, "**", kStatusIntegerTooWide},
      {INT64_MIN, 20, "-9223372036854775808", kStatusOk},
  };
  for (const Case& c : cases) {
    std::string t(static_cast<std::size_t>(c.width), '#');
    EXPECT_EQ(wzclchr(c.value, t.data(), c.width), c.status) << c.value;
    EXPECT_EQ(t, c.want);
  }
}

TEST(FixedStrings, TranslatesThroughTables) {
  char buf[] = "Hello, World";
  // Table 2 gives upper case and table 3 lower case. A number outside the known tables is refused
  // before the output is touched.
  EXPECT_EQ(wztxxlt(2, buf, buf, 12), kStatusOk);  // in place
  EXPECT_EQ(std::string(buf), "HELLO, WORLD");
  char out[13] = {};
  EXPECT_EQ(wztxxlt(3, buf, out, 12), kStatusOk);
  EXPECT_EQ(std::string(out), "hello, world");
  char keep[] = "xyz";
  EXPECT_EQ(wztxxlt(5, "abc", keep, 3), kStatusBadTranslateTable);
  EXPECT_EQ(wztxxlt(-1, "abc", keep, 3), kStatusBadTranslateTable);
  EXPECT_EQ(std::string(keep), "xyz");
}

TEST(FixedStrings, MultiByteEncodingGoesThroughTheSupervisorsServices) {
  GlobalControlBlock& gcb = globalControlBlock();
  // The record is a local object, so the shared block must get its old pointer back before this
  // test returns. The checks in between are EXPECT, which carry on after a failure and so let the
  // last line run.
  const EncodingRecord* saved = gcb.encoding;
  EncodingRecord utf8;
  utf8.multiByte = true;
  gcb.encoding = &utf8;
  EXPECT_EQ(wzstcmn("ab\xC3\xA9", 4, "AB\xC3\xA9  ", 6, 0), 0);
  EXPECT_EQ(wzstcmn("ab", 2, "AC", 2, 0), -2);
  // Lengths still count bytes: the accented letter takes two, which makes 7. Those two bytes pass
  // through unchanged, while the ASCII letters around them change case.
  char buf[] = "caf\xC3\xA9 x";
  EXPECT_EQ(wztxxlt(2, buf, buf, 7), kStatusOk);
  EXPECT_EQ(std::string(buf), "CAF\xC3\xA9 X");
  char out[8] = {};
  EXPECT_EQ(wztxxlt(3, buf, out, 7), kStatusOk);
  EXPECT_EQ(std::string(out), "caf\xC3\xA9 x");
  EXPECT_EQ(wztxxlt(0, buf, out, 7), kStatusOk);
  EXPECT_EQ(std::string(out), buf);
  EXPECT_EQ(wztxxlt(-1, buf, out, 7), kStatusBadTranslateTable);
  gcb.encoding = saved;
}

TEST(Numbers, MissingValuesOrderBeforeNumbers) {
  struct Rec {
    int pad;
    double v;
  };
  const int off = static_cast<int>(offsetof(Rec, v));
  auto cmp = [&](double a, double b) {
    Rec x{0, a}, y{0, b};
    // The third argument selects the comparison at the offset: -1 takes doubles, 0 takes 32-bit
    // integers, and a positive number compares that many bytes.
    return wzbcoff(&x, &y, -1, off);
  };
  EXPECT_EQ(cmp(missingValue(), -1e300), -1);
  EXPECT_EQ(cmp(missingOfKind(0xFF), missingValue()), -1);
  EXPECT_EQ(cmp(missingValue(), missingValue()), 0);
  EXPECT_EQ(cmp(missingValue(), specialMissing('A')), -1);
  EXPECT_EQ(cmp(2.0, 1.0), 1);
  // An unordered pair gives 0, the same answer as an equal pair.
  EXPECT_EQ(cmp(std::nan(""), 1.0), 0);  // unordered

  struct IntRec {
    char tag[3];
    std::int32_t k;
  };
  IntRec a{{'a', 'b', 'c'}, -2}, b{{'a', 'b', 'd'}, 5};
  EXPECT_EQ(wzbcoff(&a, &b, 0, static_cast<int>(offsetof(IntRec, k))), -1);
  EXPECT_EQ(wzbcoff(&a, &b, 3, 0), -1);
  // The tags differ only in their third byte, so a comparison of two bytes finds them equal.
  EXPECT_EQ(wzbcoff(&b, &a, 2, 0), 0);

  double v[3] = {1, missingValue(), 3};
  EXPECT_EQ(wzmis(v[1]), 1);
  EXPECT_EQ(wzmis(v[0]), 0);
  // Only the first n values are examined; the missing one sits at index 1, so a count of 1 does
  // not reach it.
  EXPECT_EQ(wzmisn(v, 3), 1);
  EXPECT_EQ(wzmisn(v, 1), 0);
  EXPECT_EQ(wzmisn(v, 0), 0);
  vzfdl(v, 2, 7.5);
  EXPECT_EQ(v[0], 7.5);
  EXPECT_EQ(v[1], 7.5);
  EXPECT_EQ(v[2], 3.0);
  const unsigned char bytes[] = {9, 9, 9};
  // Asks whether all the bytes equal the given one; with a length of 0 the answer is 1 for any
  // byte.
  EXPECT_EQ(vzatl(9, bytes, 3), 1);
  EXPECT_EQ(vzatl(8, bytes, 3), 0);
  EXPECT_EQ(vzatl(8, bytes, 0), 1);
  EXPECT_EQ(max(-1, 3), 3);
  EXPECT_EQ(lmax(-1, 3), 3);
  EXPECT_EQ(lmin(-1, 3), -1);
}

}  // namespace
}  // namespace qrv
