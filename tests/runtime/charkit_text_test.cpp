// The qm memory and text routines, 8-bit conversions and backslash-u escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/step.h"
#include "platform/pools.h"
#include "runtime/charkit.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

TEST(CharkitText, LengthsCopiesAndCase) {
  EXPECT_EQ(qmUnsup(), 0x803FC004u);
  EXPECT_EQ(qmStrLen(nullptr), 0);
  EXPECT_EQ(qmStrLen("abc"), 3);
  // Lengths count 4-byte units up to the zero, so 0x10400 counts once and the result is 3.
  const JzChar wide[] = {0x41, 0x10400, 0x3A9, 0};
  EXPECT_EQ(qmStrTLen(wide), 3);
  EXPECT_EQ(qmStrTLen(nullptr), 0);

  // Filling with nines makes the terminator visible: comparing four units passes only if the zero
  // was copied too.
  JzChar copy[4] = {9, 9, 9, 9};
  qmStrTCpy(wide, copy);
  EXPECT_EQ(qmWMemCmp(copy, wide, 4), 0);
  // A null source acts as an empty text and still writes the terminator.
  qmStrTCpy(nullptr, copy);
  EXPECT_EQ(copy[0], 0);
  qmStrTCpy(wide, nullptr);  // nothing happens
  char bytes[8] = "xyz";
  qmStrCpy(nullptr, bytes);
  EXPECT_STREQ(bytes, "");
  qmStrCpy("Hello", bytes);
  EXPECT_STREQ(bytes, "Hello");

  // Only ASCII letters change case; the byte 0xE9 stays in both directions. The later call covers
  // three bytes, which is why the final Q remains a capital.
  char mixed[] = "aZ9\xE9-q";
  qmStrUp(mixed, 6);
  EXPECT_EQ(std::string(mixed), "AZ9\xE9-Q");
  qmStrLow(mixed, 3);
  EXPECT_EQ(std::string(mixed), "az9\xE9-Q");
}

TEST(CharkitText, FillsScansAndCompares) {
  const unsigned char blanks[] = {' ', ' ', ' ', 'x'};
  // The result is 1 when every byte equals the given one, which also holds for a length of 0. The
  // x at index 3 matters only once the length reaches 4.
  EXPECT_EQ(qmMemNot(' ', blanks, 3), 1);
  EXPECT_EQ(qmMemNot(' ', blanks, 4), 0);
  EXPECT_EQ(qmMemNot(' ', blanks, 0), 1);
  // This scan finds the first byte that differs from the given one, while qmMemScan below finds
  // the first that equals it. Both give a zero-based index, or -1 for no hit or a null address.
  EXPECT_EQ(qmMemNScan(blanks, 4, ' '), 3);
  EXPECT_EQ(qmMemNScan(blanks, 3, ' '), -1);
  EXPECT_EQ(qmMemNScan(nullptr, 3, ' '), -1);
  EXPECT_EQ(qmMemScan(blanks, 4, 'x'), 3);
  EXPECT_EQ(qmMemScan(blanks, 3, 'x'), -1);
  EXPECT_EQ(qmMemScan(blanks, 0, ' '), -1);
  EXPECT_EQ(qmMemScan(nullptr, 4, ' '), -1);

  JzChar w[5];
  qmMemTSet(w, 0x20, 5);
  EXPECT_EQ(qmMemTNot(0x20, w, 5), 1);
  w[2] = 0x3000;
  EXPECT_EQ(qmMemTNScan(w, 5, 0x20), 2);
  EXPECT_EQ(qmMemTNot(0x20, w, 5), 0);

  // Bytes compare unsigned, 4-byte units signed.
  const unsigned char a[] = {1, 0x80}, b[] = {1, 0x7F};
  // Read as signed, 0x80 would be -128 and sort before 0x7F, turning this result into -1.
  EXPECT_EQ(qmMemCmp(a, b, 2), 1);
  EXPECT_EQ(qmMemCmp(a, b, 1), 0);
  const JzChar x[] = {1, -1}, y[] = {1, 1};
  // Here -1 must sort before 1; an unsigned comparison would place it last.
  EXPECT_EQ(qmWMemCmp(x, y, 2), -1);

  char overlap[] = "abcdef";
  // The source comes first and the destination second. A plain forward byte copy would read bytes
  // it had already overwritten and leave "ababab".
  qmMemSCpy(overlap, overlap + 2, 4);
  EXPECT_EQ(std::string(overlap), "ababcd");
  char filled[4];
  qmMemSet(filled, 'z', 4);
  EXPECT_EQ(std::string(filled, 4), "zzzz");
}

TEST(CharkitText, MissingValuesAndDuplicates) {
  const double values[] = {1.0, 2.0, missingValue(), 4.0};
  EXPECT_EQ(qmMissArray(values, 2), 0);
  EXPECT_EQ(qmMissArray(values, 3), 1);
  EXPECT_EQ(qmMissArray(values, 0), 0);
  const double special[] = {specialMissing('Z')};
  EXPECT_EQ(qmMissArray(special, 1), 1);
  const double nan[] = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(qmMissArray(nan, 1), 0);  // a NaN that is no missing value

  // The duplicate is requested from this pool and is not freed on its own, so the pool may be
  // ended only after the last use of dup.
  MemPool* pool = xmpoolc(0, 256, 0);
  void* dup = qmMemDup("hello", 5, pool);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(std::memcmp(dup, "hello", 5), 0);
  EXPECT_EQ(qmMemDup(nullptr, 5, pool), nullptr);
  EXPECT_EQ(qmMemDup("hello", 5, nullptr), nullptr);
  xmpoold(pool);
}

TEST(CharkitText, EightBitConversions) {
  JzChar out[4] = {};
  std::int64_t n = -1;
  // Each byte widens as an unsigned value, so 0xE9 becomes 0xE9 and not a negative number.
  EXPECT_EQ(Compiler2JZChar("A\xE9z", 3, out, 4, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(out[1], 0xE9);
  // With too little room the conversion keeps what fits: four of the six characters are written
  // and counted, and the status is 1.
  EXPECT_EQ(Compiler2JZChar("abcdef", 6, out, 4, &n), 1);
  EXPECT_EQ(n, 4);

  struct Case {
    std::vector<JzChar> in;
    std::int64_t capacity;
    StatusCode status;
    std::string bytes;
  };
  // A character above 0xFF is replaced by 0x1A and conversion goes on. One that lies past the room
  // is not reached, so 0x41, 0x3A9 with room 1 reports only the truncation.
  const Case cases[] = {
      {{0x41, 0x3A9}, 4, kStatusUnmappable, std::string("A\x1A")},
      {{0x41, 0x3A9}, 1, kStatusTruncated, "A"},
      {{0x41, 0x42, 0x3A9}, 2, kStatusTruncated, "AB"},
      {{0x3A9, 0x41, 0x42}, 2, kStatusUnmappable, std::string("\x1A" "A")},  // replaces the truncation
      {{0x41, 0xFF}, 2, kStatusOk, "A\xFF"},
      {{}, 4, kStatusOk, ""},
  };
  for (const Case& c : cases) {
    char buf[8] = {};
    std::int64_t produced = -1;
    EXPECT_EQ(JZChar2ASCII(c.in.data(), static_cast<std::int64_t>(c.in.size()), buf, c.capacity, &produced), c.status);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(produced)), c.bytes);
    // The count may be left out by passing null; the status stays the same.
    EXPECT_EQ(JZChar2Compiler(c.in.data(), static_cast<std::int64_t>(c.in.size()), buf, c.capacity, nullptr), c.status);
  }

  // Counts leading ASCII bytes and stops at the first other byte, here 0xC3 at index 3. The length
  // and the last argument both cap the result, so the smaller one wins.
  EXPECT_EQ(NLSASCIIStrLen("abc\xC3\xA9xyz", 9, 100), 3);
  EXPECT_EQ(NLSASCIIStrLen("abcdef", 6, 4), 4);
  EXPECT_EQ(NLSASCIIStrLen("abcdef", 2, 4), 2);
  const std::string longAscii(1000, 'q');
  EXPECT_EQ(NLSASCIIStrLen(longAscii.data(), 1000, 5000), 1000);
}

TEST(CharkitText, BackslashUEscapes) {
  // The alphabet is indexed by ASCII code and supplies the byte to write for each character of the
  // escape, so the identity table yields plain ASCII.
  char identity[128];
  for (int i = 0; i < 128; ++i) identity[i] = static_cast<char>(i);
  char lowered[128];
  for (int i = 0; i < 128; ++i) lowered[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  struct Case {
    std::int32_t cp;
    std::int64_t room;
    const char* alphabet;
    StatusCode status;
    std::string text;
  };
  // The short form needs 6 bytes and serves up to 0xFFFF; above that the long form needs 10. One
  // byte less room gives a truncation with nothing written, not a partial escape.
  const Case cases[] = {
      {0x41, 6, identity, kStatusOk, "\\u0041"},
      {0x1F600, 10, identity, kStatusOk, "\\U0001F600"},
      {0x41, 5, identity, kStatusTruncated, ""},
      {0x1F600, 9, identity, kStatusTruncated, ""},
      {0x10FFFF, 10, identity, kStatusOk, "\\U0010FFFF"},
      {0x110000, 10, identity, kStatusUnmappable, ""},
      {-1, 10, identity, kStatusUnmappable, ""},
      {0xFFFF, 6, identity, kStatusOk, "\\uFFFF"},
      {0xABCD, 6, lowered, kStatusOk, "\\uabcd"},  // every byte comes from the alphabet
  };
  for (const Case& c : cases) {
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    std::int64_t produced = -1;
    EXPECT_EQ(putUESC(buf, c.room, c.cp, c.alphabet, &produced), c.status) << std::hex << c.cp;
    EXPECT_EQ(produced, static_cast<std::int64_t>(c.text.size()));
    EXPECT_EQ(std::string(buf, c.text.size()), c.text);
    if (c.text.empty()) {
      EXPECT_EQ(buf[0], '#');  // nothing written
    }
  }
}

}  // namespace
}  // namespace qrv
