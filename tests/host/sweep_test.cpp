/*
 * Checks zsweep on packed symmetric matrices: skipped pivots must leave matrix and flags
 * untouched, and a pivot worked by hand is swept, then undone by a second call.
 */
#include "platform/sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrv {
namespace {

TEST(SweepService, SkippedPivotsChangeNothing) {
  // Packed by rows of the lower triangle, so the diagonal is 2, 0.5, -1 at indexes 0, 2 and 5.
  const std::vector<double> start = {2, 1, 0.5, 4, 3, -1};
  struct Case {
    const char* what;
    int k;
    double tol;
  };
  for (Case c : {Case{"negative k", -1, 0.0}, Case{"k = n", 3, 0.0}, Case{"pivot at tol", 1, 0.5},
                 Case{"negative pivot, tol >= 0", 2, 0.0}, Case{"|pivot| at |tol|", 2, -1.0}}) {
    SCOPED_TRACE(c.what);
    std::vector<double> a = start, work(3, 9.0);
    std::string flags = "010";
    zsweep(a.data(), c.k, 3, flags.data(), work.data(), c.tol);
    EXPECT_EQ(a, start);
    EXPECT_EQ(flags, "010");
  }
}

TEST(SweepService, OnePivotByHand) {
  // [[4, 2], [2, 3]] swept on pivot 0: [[1/4, .], [2/4, 3 - 2*2/4]].
  std::vector<double> a = {4, 2, 3}, work(2);
  std::string flags = "00";
  zsweep(a.data(), 0, 2, flags.data(), work.data(), 0.0);
  EXPECT_EQ(a, (std::vector<double>{0.25, 0.5, 2.0}));
  EXPECT_EQ(flags, "10");
  // Sweeping the same pivot again restores the input: 1/0.25 = 4, 0.5/0.25 = 2, 2 + 0.5*0.5/0.25 =
  // 3.
  zsweep(a.data(), 0, 2, flags.data(), work.data(), 0.0);
  EXPECT_EQ(a, (std::vector<double>{4, 2, 3}));
  EXPECT_EQ(flags, "00");
}

}  // namespace
}  // namespace qrv
