/*
 * Sorts records held in utility files through zsortap and compares the results with expected ones.
 * The helper copies a vector into an input file, rewinds it, runs the sort with counting wrappers
 * around the start and end exits, and reads the output back into a vector. The first test checks
 * that against std::stable_sort for both orders and three work sizes; the second calls the sort
 * directly for character keys and a rejected key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/sort.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

struct Rec {
  double key;
  double seq;  // input position: shows stability
};

std::vector<Rec> sortThrough(const std::vector<Rec>& in, std::int64_t workRecords, int order, int* calls) {
  UtilFile* input = nullptr;
  UtilFile* output = nullptr;
  // EXPECT, not ASSERT: an ASSERT returns without a value, which a function returning a vector
  // cannot do.
  EXPECT_EQ(xcopen(&input, nullptr), 0);
  EXPECT_EQ(xcopen(&output, nullptr), 0);
  for (const Rec& r : in) EXPECT_EQ(xcwrite(input, &r, sizeof r), 0);
  xcpoint(input, 0);
  std::vector<char> work(static_cast<std::size_t>(workRecords) * sizeof(Rec));
  SortBlock block;
  // The exits below capture nothing, so the counts reach them through a static pointer, set again
  // on each call.
  static int* counter;
  counter = calls;
  block.initExit = [](SortRequest* r, void*, int) { ++counter[0]; return zsorxci(r, nullptr, 0); };
  block.termExit = [](SortRequest* r, void*, int s) { ++counter[1]; return zsorxct(r, nullptr, s); };
  block.request.input = input;
  block.request.output = output;
  block.request.recordLength = sizeof(Rec);
  block.request.recordCount = static_cast<std::int64_t>(in.size());
  block.request.workBuffer = work.data();
  block.request.workBytes = static_cast<std::int64_t>(work.size());
  block.request.keyCount = 1;
  block.request.keys[0] = SortKey{0, 8, kSortKeyDouble, order};
  block.exits[kSortGetExit] = &zxcget;
  block.exits[kSortPutExit] = &zxcput;
  block.exits[kSortReturnExit] = &zxcrtn;
  EXPECT_EQ(zsortap(&block), static_cast<std::int64_t>(in.size()));
  std::vector<Rec> out;
  Rec r;
  while (xcread(output, &r, sizeof r) == 0) out.push_back(r);  // zxcrtn rewound the output
  xcclose(input, 1);
  xcclose(output, 1);
  return out;
}

TEST(DataSort, StableExternalSortWithMissingValuesFirst) {
  LogCapture log;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<Rec> in;
  for (int i = 0; i < 2500; ++i) {
    int v = pick(gen);
    // At most 19 distinct keys (0 to 16 and two missing values) over 2500 records, so ties are
    // plentiful; 3, 20 and 37 all give key 3.
    double key = v == 0 ? missingValue() : v == 1 ? specialMissing('A') : static_cast<double>(v % 17);
    in.push_back({key, static_cast<double>(i)});
  }
  for (int order : {kSortAscending, kSortDescending}) {
    std::vector<Rec> want = in;
    // Descending order flips the comparison instead of reversing the result, so equal keys still
    // keep their input order.
    std::stable_sort(want.begin(), want.end(), [&](const Rec& a, const Rec& b) {
      int c = compareWithMissing(a.key, b.key);
      return order == kSortAscending ? c < 0 : c > 0;
    });
    // At 16 bytes a record, the work areas are 1600000, 4800 and 1024 bytes; only the first can
    // hold all 40000 bytes of input.
    for (std::int64_t work : {std::int64_t{100000}, std::int64_t{300}, std::int64_t{64}}) {
      int calls[2] = {0, 0};
      std::vector<Rec> got = sortThrough(in, work, order, calls);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Comparing bits tells the two missing values apart.
        ASSERT_EQ(doubleBits(got[i].key), doubleBits(want[i].key)) << i << " work " << work;
        ASSERT_EQ(got[i].seq, want[i].seq) << i << " work " << work;
      }
      EXPECT_EQ(calls[0], 1);
      EXPECT_EQ(calls[1], 1);
    }
  }
  EXPECT_EQ(openUtilityFileCount(), 0);  // the runs are gone
}

TEST(DataSort, CharacterKeysAndBadRequests) {
  LogCapture log;
  UtilFile* input = nullptr;
  UtilFile* output = nullptr;
  xcopen(&input, nullptr);
  xcopen(&output, nullptr);
  // Four bytes of each are written, so "apple" is stored as "appl".
  for (const char* s : {"pear", "fig ", "kiwi", "apple"}) xcwrite(input, s, 4);
  xcpoint(input, 0);
  SortBlock block;
  block.request = SortRequest{input, 4, 4, nullptr, 0, output, 1, {}};
  block.request.keys[0] = SortKey{0, 4, kSortKeyChars, kSortAscending};
  ASSERT_EQ(zsortap(&block), 4);  // default exits read and write the utility files
  xcpoint(output, 0);
  std::string all(16, ' ');
  ASSERT_EQ(xcread(output, all.data(), 16), 0);
  EXPECT_EQ(all, "applfig kiwipear");
  block.request.keys[0] = SortKey{2, 4, kSortKeyChars, kSortAscending};  // past the record
  EXPECT_LT(zsortap(&block), 0);
  EXPECT_TRUE(log.has(903, 50));
  xcclose(input, 1);
  xcclose(output, 1);
}

}  // namespace
}  // namespace qrv
