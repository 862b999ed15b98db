// Case mapping and case-insensitive comparison of 4-byte texts.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "charkit_service_guard.h"
#include "charkit_ucd_reference.h"
#include "runtime/charkit.h"
#include "runtime/unicode_tables.h"

namespace qrv {
namespace {

using testing::NlsServiceScope;
using testing::UcdReference;

// The kit maps a text in place, so the by-value parameter serves as a text of one character and is
// returned after the call; the caller's own value stays as it was.
JzChar up1(JzChar c) {
  jzzstup(&c, 1);
  return c;
}
JzChar lo1(JzChar c) {
  jzzstlo(&c, 1);
  return c;
}

TEST(CharkitCase, MappingWithoutAndWithTheService) {
  struct Case {
    JzChar in;
    JzChar upperNoService, upperService;
  };
  // 0x131 dotless i and 0x3C2 final sigma stay without the service (the tables leave them out);
  // beyond the Basic Multilingual Plane only the service maps.
  const Case cases[] = {{0x61, 0x41, 0x41},          {0xFF, 0x178, 0x178},   {0x131, 0x131, 0x49},
                        {0x10000, 0x10000, 0x10000}, {0x3C2, 0x3C2, 0x3A3},  {0x1F80, 0x1F88, 0x1F88},
                        {0x10428, 0x10428, 0x10400}, {0x17F, 0x53, 0x53},    {0x10D0, 0x10D0, 0x10D0},
                        {0x24D0, 0x24B6, 0x24B6},    {0xFF41, 0xFF21, 0xFF21}, {-5, -5, -5}};
  {
    // The scope ends with this block, and its destructor puts the kernel's service back. The same
    // inputs then run again below with that service: 0x131 stays 0x131 in here and becomes 0x49
    // out there.
    NlsServiceScope none(nullptr);
    for (const Case& c : cases) EXPECT_EQ(up1(c.in), c.upperNoService) << std::hex << c.in;
  }
  for (const Case& c : cases) EXPECT_EQ(up1(c.in), c.upperService) << std::hex << c.in;
}

TEST(CharkitCase, LowerThroughTheAuxiliaryListAndEarlyMappings) {
  NlsServiceScope none(nullptr);
  // Pairs of input and expected lower case. Where both numbers agree, as for 0x130, 0x2126, 0x218,
  // 0x400 and 0x1E9E, the tables are expected to hold no lower case and to hand the character back
  // unchanged.
  const std::pair<JzChar, JzChar> cases[] = {
      {0x18E, 0x258},   {0x1FF8, 0x1F78}, {0x181, 0x253}, {0x10A0, 0x10D0}, {0x10C5, 0x10F5},
      {0x130, 0x130},   {0x2126, 0x2126}, {0x218, 0x218}, {0x400, 0x400},   {0x41, 0x61},
      {0x1E9E, 0x1E9E}, {0x1F88, 0x1F80}, {0x2160, 0x2170}};
  for (auto [in, out] : cases) EXPECT_EQ(lo1(in), out) << std::hex << in;
  // The way back has to undo the lower-casing above: 0x18E goes to 0x258, and 0x258 must return to
  // 0x18E.
  EXPECT_EQ(caseTableUpper(0x258), 0x18E);
  EXPECT_EQ(caseTableUpper(0x1F78), 0x1FF8);
}

TEST(CharkitCase, TablesAgreeWithTheCharacterDatabaseOnCommonAlphabets) {
  const UcdReference& ucd = UcdReference::get();
  if (!ucd.available()) GTEST_SKIP() << "Unicode Character Database not installed";
  // Only capitals that the tables and the database map to the same small letter, and back again,
  // belong in this list, because both directions are checked for each entry.
  std::vector<JzChar> capitals;
  for (JzChar c = 0x41; c <= 0x5A; ++c) capitals.push_back(c);
  // 0xD7 is the multiplication sign and, in the Greek range below, 0x3A2 is unassigned; neither
  // has a case pair, so both are left out.
  for (JzChar c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) capitals.push_back(c);
  for (JzChar c = 0x391; c <= 0x3A9; ++c)
    if (c != 0x3A2) capitals.push_back(c);
  for (JzChar c = 0x401; c <= 0x42F; ++c)
    if (c != 0x40D) capitals.push_back(c);  // 0x400 and 0x40D came later than the tables' version
  for (JzChar c = 0x531; c <= 0x556; ++c) capitals.push_back(c);
  for (JzChar c = 0xFF21; c <= 0xFF3A; ++c) capitals.push_back(c);
  for (JzChar c : capitals) {
    EXPECT_EQ(caseTableLower(c), ucd.lower(c)) << std::hex << c;
    // Going up starts from the database's small letter, not the table's, so a wrong lower mapping
    // cannot hide a wrong upper one. For 0x41 the path is 0x61 and back to 0x41.
    EXPECT_EQ(caseTableUpper(ucd.lower(c)), c) << std::hex << c;
  }
  // Every mapping the tables make is the database's, except the early ones they keep on purpose.
  for (JzChar c = 0; c < 0x10000; ++c) {
    const JzChar l = caseTableLower(c), u = caseTableUpper(c);
    // The kept early mappings are 0x18E to 0x258 and the Georgian capitals 0x10A0 to 0x10C5, which
    // the tables lower to letters such as 0x10D0. The check of upper case below leaves out 0x258
    // as the return path of 0x18E.
    const bool earlyLower = c == 0x18E || (c >= 0x10A0 && c <= 0x10C5);
    // The check runs one way only: a character that the tables leave alone passes even when the
    // database maps it.
    if (l != c && !earlyLower) {
      EXPECT_EQ(l, ucd.lower(c)) << std::hex << c;
    }
    if (u != c && c != 0x258) {
      EXPECT_EQ(u, ucd.upper(c)) << std::hex << c;
    }
  }
}

TEST(CharkitCase, EquivalenceClassExtremesMatchTheDatabase) {
  const UcdReference& ucd = UcdReference::get();
  if (!ucd.available()) GTEST_SKIP() << "Unicode Character Database not installed";
  // Two characters are equal ignoring case when lower(upper(c)) agrees; the dotted capital I
  // lower-cases to i and the dotless small i upper-cases to I, so both join I and i.
  auto key = [&](JzChar c) { return ucd.lower(ucd.upper(c)); };
  // Maps each class key to the smallest and largest member found. For the key 0x6B the members are
  // 0x4B, 0x6B and the Kelvin sign 0x212A, so the pair ends as 0x4B and 0x212A.
  std::map<JzChar, std::pair<JzChar, JzChar>> extremes;
  for (JzChar c = 0; c < 0x10000; ++c) {
    if (!ucd.known9(c)) continue;
    // The first member of a class enters as both its minimum and maximum. For later members
    // try_emplace returns the existing entry, which the next two lines widen.
    auto [it, fresh] = extremes.try_emplace(key(c), c, c);
    it->second.first = std::min(it->second.first, c);
    it->second.second = std::max(it->second.second, c);
  }
  for (JzChar c = 0; c < 0x10000; ++c) {
    JzChar mn = c, mx = c;
    jzzstmin(&mn, 1);
    jzzstmax(&mx, 1);
    // A character not assigned in version 9.0 is in no class and must come back unchanged from
    // both routines.
    JzChar wantMin = c, wantMax = c;
    // The at call cannot throw here, since the loop above entered the key of every character that
    // passes the same known9 test.
    if (ucd.known9(c)) std::tie(wantMin, wantMax) = extremes.at(key(c));
    // ASSERT ends the test at the first mismatch, so a shifted table does not report up to 65536
    // failures.
    ASSERT_EQ(mn, wantMin) << std::hex << c;
    ASSERT_EQ(mx, wantMax) << std::hex << c;
  }
  // A whole text is replaced in place, each character by the largest of its class: k becomes the
  // Kelvin sign, s the long s, i the dotless i, and final sigma 0x3C2 the ordinary 0x3C3. 0x10400
  // lies beyond the Basic Multilingual Plane and stays.
  JzChar text[] = {0x6B, 0x73, 0x69, 0x3C2, 0x10400};
  jzzstmax(text, 5);
  EXPECT_EQ(std::vector<JzChar>(text, text + 5), (std::vector<JzChar>{0x212A, 0x17F, 0x131, 0x3C3, 0x10400}));
}

TEST(CharkitCase, TableShapes) {
  int covered = 0;
  // A negative entry means that no block of mappings exists for that stretch of characters, so the
  // entries from zero up must number exactly kCaseBlocks.
  for (std::int16_t start : qmz_metatable) covered += start >= 0 ? 1 : 0;
  EXPECT_EQ(covered, kCaseBlocks);
  const int blocks[] = {0x0, 0x80, 0x100, 0x180, 0x200, 0x280, 0x380, 0x400, 0x480, 0x500,
                        0x580, 0x1080, 0x1E00, 0x1E80, 0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00};
  // One entry stands for 128 characters, hence the shift by 7: 0x1F80 is looked up at index 0x3F.
  for (int b : blocks) EXPECT_GE(qmz_metatable[b >> 7], 0) << std::hex << b;
  // The auxiliary lists hold pairs of source and target and end at a zero source. The counting
  // loops rely on that terminator, so it must stay when pairs are added.
  int lowerPairs = 0, upperPairs = 0;
  while (qmz_downaux[2 * lowerPairs] != 0) ++lowerPairs;
  while (qmz_upaux[2 * upperPairs] != 0) ++upperPairs;
  EXPECT_EQ(lowerPairs, 19);
  EXPECT_EQ(upperPairs, 20);
  EXPECT_EQ(qmz_upaux[0], 0x17F);
  EXPECT_EQ(qmz_upaux[1], 0x53);
  int minBlocks = 0, maxBlocks = 0;
  for (int i = 0; i < 512; ++i) {
    minBlocks += qmz_minmeta[i] >= 0 ? 1 : 0;
    maxBlocks += qmz_maxmeta[i] >= 0 ? 1 : 0;
  }
  EXPECT_EQ(minBlocks, 31);
  EXPECT_EQ(maxBlocks, 29);
}

// Each char is widened by value, so a byte above 0x7F would turn negative where char is signed.
// Only ASCII literals are passed in; other texts are written as JzChar arrays.
std::vector<JzChar> text(const char* s) { return std::vector<JzChar>(s, s + std::char_traits<char>::length(s)); }

TEST(CharkitCase, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int ncmp;
    int eqn;
  };
  // The sign of ncmp gives the order and its size the kind of difference: 1 when the texts differ
  // in case only, 2 when they differ beyond case. Thus "ab" against "AB" gives 1 and "b" against
  // "A" gives 2. Trailing blanks do not count for ncmp, but eqn also demands equal lengths, so
  // "ab" and "ab  " give 0 in both.
  const Case cases[] = {{"ab", "AB", 1, 1},   {"AB", "ab", -1, 1}, {"ab", "ac", -2, 0}, {"ab", "ab  ", 0, 0},
                        {"ab", "abc", -2, 0}, {"abc", "ab", 2, 0}, {"ab ", "AB", 1, 0}, {"", "", 0, 1},
                        {"aB", "Ab", 1, 1},   {"b", "A", 2, 0},    {"", "  ", 0, 0}};
  for (const Case& c : cases) {
    const auto a = text(c.a), b = text(c.b);
    EXPECT_EQ(jzzsncmp(a.data(), static_cast<std::int64_t>(a.size()), b.data(), static_cast<std::int64_t>(b.size())), c.ncmp)
        << c.a << " / " << c.b;
    EXPECT_EQ(jzzseqn(a.data(), static_cast<std::int64_t>(a.size()), b.data(), static_cast<std::int64_t>(b.size())), c.eqn)
        << c.a << " / " << c.b;
  }
  // Non-ASCII case pairs compare through the tables; the service plays no part.
  const JzChar greek[] = {0x3A3, 0x3A9}, greekLower[] = {0x3C3, 0x3C9};
  EXPECT_EQ(jzzseqn(greek, 2, greekLower, 2), 1);
  const JzChar deseret[] = {0x10400}, deseretLower[] = {0x10428};
  // The service would map 0x10428 to 0x10400, as the first test shows, yet the pair counts as
  // different here because the tables do not reach it.
  EXPECT_EQ(jzzseqn(deseret, 1, deseretLower, 1), 0);
}

}  // namespace
}  // namespace qrv
