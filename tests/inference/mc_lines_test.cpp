// Connecting-letters displays: the edge cases of the line layout, the comparison index of each
// method, and the orders of the sort routines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/step.h"
#include "inference/mc_request.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

struct Letters {
  std::vector<double> est, p;
  McRequest r{};
  McLines lines{};
  int rc = -1;
  Letters(std::vector<double> e, std::vector<double> adjusted, int method = kMcAllPairs)
      : est(std::move(e)), p(std::move(adjusted)) {
    r.K = static_cast<int>(est.size());
    r.estimates = est.data();
    r.adjustedP = p.data();
    r.nComparisons = static_cast<int>(p.size());
    r.method = method;
    r.alpha = 0.05;
  }
  int run() { return rc = zmclsml(&r, &lines); }
  // Display row k, trailing blanks dropped.
  std::string row(int k) const {
    std::string s(lines.display + k * kMcLineColumns, kMcLineColumns);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  std::string letter(int column, int k) const { return std::string(1, lines.display[k * kMcLineColumns + column - 1]); }
};

std::string at(int column, char c) { return std::string(column - 1, ' ') + c; }

TEST(McLines, EdgeCasesOfTheLayout) {
  ASSERT_EQ(runStep([] {
    {  // one mean: one row, line "A" in column 16
      Letters f({5}, {});
      const double none = 0;
      f.r.adjustedP = const_cast<double*>(&none);  // no comparison, but the array is there
      ASSERT_EQ(f.run(), 0);
      EXPECT_EQ(f.row(0), at(16, 'A'));
      EXPECT_EQ(f.lines.usedColumns, 1);
      ASSERT_EQ(f.lines.nLines, 1);
      EXPECT_EQ(f.lines.lines[0].column, 1);
    }
    {  // every pair differs: one-row lines A, B, C, each back in column 16
      Letters f({1, 3, 2}, {0.001, 0.001, 0.001});
      ASSERT_EQ(f.run(), 0);
      EXPECT_EQ(std::vector<int>(f.lines.order, f.lines.order + 3), (std::vector<int>{1, 2, 0}));
      EXPECT_EQ(f.row(0), at(16, 'A'));
      EXPECT_EQ(f.row(1), "");
      EXPECT_EQ(f.row(2), at(16, 'B'));
      EXPECT_EQ(f.row(4), at(16, 'C'));
      EXPECT_EQ(f.lines.usedColumns, 1);
      EXPECT_EQ(f.lines.nLines, 3);
    }
    {  // no pair differs: one line over all 2K - 1 rows
      Letters f({1, 3, 2}, {0.5, 0.5, 0.5});
      ASSERT_EQ(f.run(), 0);
      for (int k = 0; k < 5; ++k) EXPECT_EQ(f.row(k), at(16, 'A')) << k;
      EXPECT_EQ(f.lines.nLines, 1);
      EXPECT_EQ(std::vector<int>(f.lines.groupEnd, f.lines.groupEnd + 3), (std::vector<int>{2, 2, 2}));
    }
    {  // means 10, 6, 2: 10~6 and 6~2 but 10 differs from 2
      Letters f({2, 6, 10}, {0.2, 0.01, 0.2});
      ASSERT_EQ(f.run(), 0);
      EXPECT_EQ(f.row(0), at(16, 'A'));
      EXPECT_EQ(f.row(1), at(16, 'A'));
      EXPECT_EQ(f.row(2), at(8, 'B') + std::string(7, ' ') + 'A');
      EXPECT_EQ(f.row(3), at(8, 'B'));
      EXPECT_EQ(f.row(4), at(8, 'B'));
      EXPECT_EQ(f.lines.usedColumns, 2);
      ASSERT_EQ(f.lines.nLines, 2);
      // Sorted by column: B (column 8) ranks 1, A (column 16) ranks 2.
      EXPECT_EQ(f.lines.lines[0].letter, 'B');
      EXPECT_EQ(f.lines.lines[0].column, 1);
      EXPECT_EQ(f.lines.lines[1].column, 2);
      EXPECT_EQ(f.lines.lines[1].first, 0);
      EXPECT_EQ(f.lines.lines[1].last, 1);
    }
    {  // ties that are already in order keep their input order
      Letters f({4, 4, 1}, {0.5, 0.5, 0.5});
      ASSERT_EQ(f.run(), 0);
      EXPECT_EQ(std::vector<int>(f.lines.order, f.lines.order + 3), (std::vector<int>{0, 1, 2}));
    }
  }), 0);
}

TEST(McLines, TwentyFiveOpenLinesAndBadInputs) {
  ASSERT_EQ(runStep([] {
    // 50 means, each not different from the next 24 only: 25 lines are open at position 24.
    const int K = 50;
    std::vector<double> est, p;
    for (int k = 0; k < K; ++k) est.push_back(K - k);
    for (int a = 0; a < K; ++a)
      for (int b = a + 1; b < K; ++b) p.push_back(b - a <= 24 ? 0.5 : 0.001);
    Letters f(est, p);
    EXPECT_EQ(f.run(), 1);

    Letters missing({1, missingValue()}, {0.5});
    EXPECT_EQ(missing.run(), 2);
    EXPECT_EQ(missing.lines.order, nullptr);
    Letters noP({1, 2}, {0.5});
    noP.r.adjustedP = nullptr;
    EXPECT_EQ(noP.run(), 3);
    Letters missingP({1, 2}, {missingValue()});
    EXPECT_EQ(missingP.run(), 3);
  }), 0);
}

TEST(McLines, ComparisonIndexOfEachMethod) {
  McRequest r{};
  r.K = 4;
  r.method = kMcAllPairs;
  EXPECT_EQ(DiffIdx(&r, 0, 1), 0);
  EXPECT_EQ(DiffIdx(&r, 3, 0), 2);
  EXPECT_EQ(DiffIdx(&r, 1, 2), 3);
  EXPECT_EQ(DiffIdx(&r, 2, 3), 5);
  for (int method : {kMcControl, kMcControlUpper, kMcControlLower}) {
    r.method = method;
    r.control = 2;
    EXPECT_EQ(DiffIdx(&r, 2, 0), 0);
    EXPECT_EQ(DiffIdx(&r, 1, 2), 1);
    EXPECT_EQ(DiffIdx(&r, 2, 3), 2);
    EXPECT_EQ(DiffIdx(&r, 0, 1), -1);
  }
  r.method = kMcAverage;
  EXPECT_EQ(DiffIdx(&r, 0, 3), 3);
  r.method = kMcOther;
  EXPECT_EQ(DiffIdx(&r, 0, 1), -1);
}

TEST(McLines, ControlMethodJoinsMeansWithoutAComparison) {
  ASSERT_EQ(runStep([] {
    // Control 0 differs from both others; 1 and 2 have no comparison of their own and share a line.
    Letters f({1, 5, 6}, {0.01, 0.01}, kMcControl);
    f.r.control = 0;
    ASSERT_EQ(f.run(), 0);
    EXPECT_EQ(std::vector<int>(f.lines.groupEnd, f.lines.groupEnd + 3), (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(f.lines.nLines, 2);
  }), 0);
}

TEST(McLines, SortRoutines) {
  std::vector<double> v{1, 5, 3, 5, 2};
  std::vector<std::int32_t> idx{0, 1, 2, 3, 4};
  MSort(v.data(), 5, idx.data());
  EXPECT_EQ(v, (std::vector<double>{5, 5, 3, 2, 1}));
  EXPECT_EQ(idx[2], 2);
  EXPECT_EQ(idx[4], 0);
  std::vector<McLine> lines{{3, 0, 1, 'A'}, {1, 2, 2, 'B'}, {1, 0, 4, 'C'}, {1, 0, 2, 'D'}};
  ShellSortLines(lines.data(), 4);
  std::string letters;
  for (const McLine& l : lines) letters += l.letter;
  EXPECT_EQ(letters, "DCBA");
  EXPECT_EQ(CompareLines(&lines[0], &lines[0]), 0);
  EXPECT_EQ(CompareLines(&lines[0], &lines[1]), -1);
}

}  // namespace
}  // namespace qrv
