// Character classification: the kit's range tables, and the character service with its
// once-only load of the character database.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "charkit_service_guard.h"
#include "charkit_ucd_reference.h"
#include "host/nls.h"
#include "runtime/charkit.h"
#include "runtime/unicode_tables.h"

namespace qrv {
namespace {

using testing::NlsServiceScope;
using testing::UcdReference;

TEST(CharkitClass, RangeTablesHaveTheirPairCountsAndAreOrdered) {
  struct Table {
    const char* name;
    const CodeRange* ranges;
    std::size_t count, want;
  };
  const Table tables[] = {
      {"cntrl", qmz_rng_cntrl, std::size(qmz_rng_cntrl), 20},   {"graph", qmz_rng_graph, std::size(qmz_rng_graph), 641},
      {"punct", qmz_rng_punct, std::size(qmz_rng_punct), 168},  {"xdigit", qmz_rng_xdigit, std::size(qmz_rng_xdigit), 58},
      {"lower", qmz_rng_lower, std::size(qmz_rng_lower), 633},  {"upper", qmz_rng_upper, std::size(qmz_rng_upper), 627},
      {"space", qmz_rng_space, std::size(qmz_rng_space), 11},   {"alpha", qmz_rng_alpha, std::size(qmz_rng_alpha), 571},
      {"digit", qmz_rng_digit, std::size(qmz_rng_digit), 54},   {"print", qmz_rng_print, std::size(qmz_rng_print), 641}};
  for (const Table& t : tables) {
    EXPECT_EQ(t.count, t.want) << t.name;
    for (std::size_t i = 0; i < t.count; ++i) {
      EXPECT_LE(t.ranges[i].low, t.ranges[i].high) << t.name << " " << i;
      if (i > 0) {
        EXPECT_LT(t.ranges[i - 1].high, t.ranges[i].low) << t.name << " " << i;
      }
    }
  }
}

struct Classifier {
  const char* name;
  int (*jz)(JzChar);
  int (*table)(JzChar);
  std::uint32_t mask;
};

// The expected answer from the database's category. The service answers by the class masks; the
// kit's graph and print tables are defined by categories: graph leaves out the control, format,
// surrogate and separator categories and keeps private use of the Basic Multilingual Plane only,
// print is graph with the separators.
int expected(const Classifier& k, const UcdReference& ucd, JzChar c, bool service) {
  const std::uint32_t bit = ucd.categoryBit(c);
  const std::string name = k.name;
  if (name == "space") return ucd.whiteSpace(c) ? 1 : 0;
  if (name == "xdigit") {
    const bool hex = (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || (c >= 0xFF21 && c <= 0xFF26) ||
                     (c >= 0xFF41 && c <= 0xFF46);
    return hex || (bit & kClassDigit) != 0 ? 1 : 0;
  }
  if (!service && (name == "graph" || name == "print")) {
    const std::uint32_t separators = kCatZs | kCatZl | kCatZp;
    const bool graph = bit == kCatCo ? c < 0x10000 : (bit & (kCatCc | kCatCf | kCatCs | kCatCn | separators)) == 0;
    return graph || (name == "print" && (bit & separators) != 0) ? 1 : 0;
  }
  return (bit & k.mask) != 0 ? 1 : 0;
}

const Classifier kClassifiers[] = {
    {"digit", jznlsisdigit, NLSIsdigit, kClassDigit},   {"lower", jznlsislower, NLSIslower, kClassLower},
    {"upper", jznlsisupper, NLSIsupper, kClassUpper},   {"alpha", jznlsisalpha, NLSIsalpha, kClassAlpha},
    {"space", jznlsisspace, NLSIsspace, 0},             {"alnum", jznlsisalnum, NLSIsalnum, kClassAlnum},
    {"print", jznlsisprint, NLSIsprint, kClassPrint},   {"xdigit", jznlsisxdigit, NLSIsxdigit, 0},
    {"punct", jznlsispunct, NLSIspunct, kClassPunct},   {"graph", jznlsisgraph, NLSIsgraph, kClassGraph},
    {"cntrl", jznlsiscntrl, NLSIscntrl, kClassCntrl}};

TEST(CharkitClass, EveryCodePointAgreesWithTheCharacterDatabase) {
  const UcdReference& ucd = UcdReference::get();
  if (!ucd.available()) GTEST_SKIP() << "Unicode Character Database not installed";
  for (const Classifier& k : kClassifiers) {
    int wrong = 0;
    for (JzChar c = 0; c <= 0x10FFFF && wrong < 5; ++c) {
      const int want = expected(k, ucd, c, false);
      if (k.table(c) != want) {
        ++wrong;
        ADD_FAILURE() << "NLSIs" << k.name << " " << std::hex << c;
      }
    }
  }
}

TEST(CharkitClass, WithoutTheServiceTheJzFormsUseTheTables) {
  NlsServiceScope none(nullptr);
  for (const Classifier& k : kClassifiers)
    for (JzChar c : {0x30, 0x41, 0x7F, 0x85, 0xE9, 0x2028, 0x3000, 0x10400, 0xF0000, 0x10FFFD, 0x110000, -1})
      EXPECT_EQ(k.jz(c), k.table(c)) << k.name << " " << std::hex << c;
}

TEST(CharkitClass, WithTheServiceNonAsciiGoesToTheDatabase) {
  const UcdReference& ucd = UcdReference::get();
  if (!ucd.available()) GTEST_SKIP() << "Unicode Character Database not installed";
  auto service = host::makeCharacterService();
  NlsServiceScope scope(service.get());
  for (const Classifier& k : kClassifiers) {
    for (JzChar c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 7)) ASSERT_EQ(k.jz(c), expected(k, ucd, c, true)) << k.name << " " << std::hex << c;
  }
  EXPECT_NE(service->unicodeDatabase, nullptr);
}

TEST(CharkitClass, EdgeCases) {
  for (bool withService : {false, true}) {
    NlsServiceScope scope(withService ? jzNlsService() : nullptr);
    EXPECT_EQ(jznlsisxdigit(0xFF26), 1);
    EXPECT_EQ(jznlsisxdigit(0xFF27), 0);
    EXPECT_EQ(jznlsisxdigit(0x660), 1);  // ARABIC-INDIC DIGIT ZERO is a decimal digit
    EXPECT_EQ(jznlsisspace(0x85), 1);
    EXPECT_EQ(jznlsisspace(0x200B), 0);  // zero width space is no White_Space
    EXPECT_EQ(jznlsiscntrl(0x9), 1);
    EXPECT_EQ(jznlsisprint(0x9), 0);
    EXPECT_EQ(jznlsisalnum(0x10D0), 1);
    EXPECT_EQ(jznlsislower(0x10D0), 0);  // Georgian small letters were not Ll in 9.0
    EXPECT_EQ(jznlsisgraph(0xE000), 1);
  }
  // Supplementary private use is graphic only to the service; private use is never printable
  // to the service, line separators are printable to the tables only.
  EXPECT_EQ(NLSIsgraph(0xF0000), 0);
  EXPECT_EQ(jznlsisgraph(0xF0000), 1);
  EXPECT_EQ(NLSIsprint(0xE000), 1);
  EXPECT_EQ(jznlsisprint(0xE000), 0);
  EXPECT_EQ(NLSIsprint(0x2028), 1);
  EXPECT_EQ(jznlsisprint(0x2028), 0);
}

TEST(CharkitConcurrency, FirstClassificationsOnManyThreadsLoadTheDatabaseOnce) {
  auto service = host::makeCharacterService();
  NlsServiceScope scope(service.get());
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (JzChar c = 0x3B1 + t; c < 0x3C9; ++c)  // Greek small letters
        if (jznlsisalpha(c) != 1 || jznlsisupper(c) != 0) wrong.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_NE(service->unicodeDatabase, nullptr);
}

}  // namespace
}  // namespace qrv
