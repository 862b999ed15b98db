/*
 * Compares the weighted cross products that zlevscp accumulates in packed form with a plain sum
 * over complete design rows. Both sums take the same observations, so any column that zlevscp
 * leaves out shows up as a difference.
 */
#include <gtest/gtest.h>

#include <vector>

#include "levelize/coding.h"
#include "levelize/levelize.h"
#include "runtime/pool.h"
#include "tests/levelize/lev_fixture.h"
#include "tests/levelize/model_fixture.h"

namespace qrv {
namespace {

class ReviewCoding : public testing::ModelFixture {};

// Averaged CLASS columns fill every column of an effect, so zlevscp must add the whole row's w z z'.
TEST_F(ReviewCoding, CrossProductsOfAveragedRowsAgreeWithTheDenseSum) {
  writeFile("a.csv", "A,x,y,w\na1,2,1,1\na2,3,4,2\na3,4,2,0.5\n");
  testing::Model m{{"A"}, {"x"}, {"A", "A*x"}};
  withRun("a", m, responseAndWeight, [](LevRunContext* run) {
    double coef[] = {0.2, 0.3, 0.5};
    double* coefs[] = {coef};
    // Gives A's columns these three coefficients in each row, instead of a 1 for the observed
    // level. The array is local, so the pointer is cleared after the loop.
    run->classCoefs = coefs;
    // The response takes one more row and column behind the design columns.
    const int n = run->design->nColumns + 1;
    std::vector<double> packed(static_cast<std::size_t>(n * (n + 1) / 2), 0.0), dense = packed;
    std::vector<double> row(static_cast<std::size_t>(n));
    double y = 0, w = 0;
    int used = 0;
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      if (zlevrgd(run, &y, &w, nullptr) != 0) continue;
      ++used;
      zlevrgx(run, nullptr, nullptr, row.data());
      row[static_cast<std::size_t>(n - 1)] = y;
      EXPECT_EQ(zlevscp(run, packed.data(), 1, &y, w), 1);
      // Row i of the packed lower triangle starts at i * (i + 1) / 2, so element (2, 0) is at
      // position 3.
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          dense[static_cast<std::size_t>(i * (i + 1) / 2 + j)] += w * row[static_cast<std::size_t>(i)] * row[static_cast<std::size_t>(j)];
    }
    run->classCoefs = nullptr;
    EXPECT_EQ(used, 3);
    // Column 2 (A's second coefficient) against the intercept: 0.3 × (1 + 2 + 0.5).
    EXPECT_NEAR(dense[3], 0.3 * 3.5, 1e-12);
    for (std::size_t k = 0; k < packed.size(); ++k) EXPECT_NEAR(packed[k], dense[k], 1e-12) << k;
  });
}

}  // namespace
}  // namespace qrv
