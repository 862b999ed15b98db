// The fit-object methods and their result cache on the one-way fixture (groups 1, 2, 3 with
// y = 1 3 | 4 6 8 | 10 and a second response), checked against a direct least-squares
// computation: cross products summed from the design rows, fitted values equal to the group
// means, residual and raw sums of squares summed from the data.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/hermite.h"
#include "levelize/fit_cache.h"
#include "levelize/levelize.h"
#include "platform/supervisor.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

const std::vector<int> kGroup{1, 1, 2, 2, 2, 3};
const std::vector<double> kY{1, 3, 4, 6, 8, 10};
const std::vector<double> kY2{2, 1, 0, 5, 4, 7};

std::int64_t at(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

// Rows (intercept, a1, a2, a3, y, y2) of the fixture.
std::vector<std::vector<double>> fullRows() {
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < kY.size(); ++i) {
    std::vector<double> r{1, 0, 0, 0, kY[i], kY2[i]};
    r[static_cast<std::size_t>(kGroup[i])] = 1;
    rows.push_back(r);
  }
  return rows;
}

// Packed Z'Z of the rows, with rows weighted.
std::vector<double> crossProducts(const std::vector<std::vector<double>>& rows, const std::vector<double>& w) {
  const std::size_t m = rows[0].size();
  std::vector<double> out(m * (m + 1) / 2, 0.0);
  for (std::size_t o = 0; o < rows.size(); ++o)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j <= i; ++j) out[at(i, j)] += w[o] * rows[o][i] * rows[o][j];
  return out;
}

// Residual sums of squares and cross products about the group means (packed, order 2).
std::vector<double> residualSS() {
  std::vector<double> m1(4, 0), m2(4, 0), n(4, 0);
  for (std::size_t i = 0; i < kY.size(); ++i) {
    m1[kGroup[i]] += kY[i];
    m2[kGroup[i]] += kY2[i];
    n[kGroup[i]] += 1;
  }
  std::vector<double> out(3, 0);
  for (std::size_t i = 0; i < kY.size(); ++i) {
    const double e1 = kY[i] - m1[kGroup[i]] / n[kGroup[i]], e2 = kY2[i] - m2[kGroup[i]] / n[kGroup[i]];
    out[0] += e1 * e1;
    out[1] += e2 * e1;
    out[2] += e2 * e2;
  }
  return out;
}

class FitObject : public testing::LevFixture {
 protected:
  void SetUp() override {
    LevFixture::SetUp();
    std::string csv = "g,y,y2,w\n";
    for (std::size_t i = 0; i < kY.size(); ++i)
      csv += std::to_string(kGroup[i]) + "," + std::to_string(kY[i]) + "," + std::to_string(kY2[i]) + "," +
             (i == 4 ? "0.5" : "1") + "\n";
    writeFile("oneway.csv", csv);
  }
  // Levelizes y y2 = g (intercept first) and runs `body` on the run record.
  void withRun(const std::function<void(LevRunContext*)>& body, bool weighted = false, bool fullRank = false) {
    const int code = runStep([&] {
      DataSet* ds = xdsopen("oneway");
      xytexit([ds] { xoclose(ds, 0); });
      ASSERT_TRUE(xbynext(ds));
      LevContext* d = makeDesign(ds, {"g"}, {}, {{{}, {0}, {}}});
      d->flags.fullRank = fullRank;
      LevRunContext* run = makeRun(ds, d);
      run->nResponse = 2;
      run->responses = records(ds, {"y", "y2"});
      if (weighted) {
        run->weights = records(ds, {"w"});
        run->nWeight = 1;
      }
      ASSERT_EQ(zlevrgi(run), kLevOk);
      body(run);
    });
    ASSERT_EQ(code, 0);
  }
};

TEST_F(FitObject, MethodsAgreeWithDirectLeastSquares) {
  withRun([](LevRunContext* run) {
    for (FitMethod m : run->fit.methods) EXPECT_NE(m, nullptr);  // installed by the levelization
    auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
    ASSERT_NE(X, nullptr);
    EXPECT_EQ(run->fit.designRows, 4);
    EXPECT_EQ(run->fit.accumulated, 6);
    const std::vector<double> direct = crossProducts(fullRows(), std::vector<double>(6, 1.0));
    EXPECT_EQ(std::vector<double>(X, X + direct.size()), direct);

    // Coefficients: the last level depends on the others; the fitted values are the group means.
    const auto* b = static_cast<const double*>(zlevfit(run, kFitBeta, 0));
    const auto* b2 = static_cast<const double*>(zlevfit(run, kFitBeta, 1));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b2, b + 4);
    EXPECT_EQ(b[3], 0);
    EXPECT_NEAR(b[0] + b[1], 2, 1e-12);
    EXPECT_NEAR(b[0] + b[2], 6, 1e-12);
    EXPECT_NEAR(b[0], 10, 1e-12);
    EXPECT_NEAR(b2[0] + b2[1], 1.5, 1e-12);
    EXPECT_NEAR(b2[0] + b2[2], 3, 1e-12);
    EXPECT_NEAR(b2[0], 7, 1e-12);

    const std::vector<double> sse = residualSS();
    const auto* e0 = static_cast<const double*>(zlevfit(run, kFitSSE, 0));
    const auto* e1 = static_cast<const double*>(zlevfit(run, kFitSSE, 1));
    EXPECT_NEAR(e0[0], sse[0], 1e-12);  // 10
    EXPECT_NEAR(e0[1], sse[1], 1e-12);
    EXPECT_NEAR(*e1, sse[2], 1e-12);
    const auto* t0 = static_cast<const double*>(zlevfit(run, kFitSST, 0));
    EXPECT_EQ(t0[0], 1 + 9 + 16 + 36 + 64 + 100);
    EXPECT_EQ(t0[1], 2 + 3 + 0 + 30 + 32 + 70);
    const auto* model = static_cast<const double*>(zlevfit(run, kFitSSModel, 1));
    EXPECT_NEAR(*model, (4 + 1 + 0 + 25 + 16 + 49) - sse[2], 1e-12);
    EXPECT_EQ(zlevfit(run, kFitSSE, 2), nullptr);  // beyond the responses

    // The Cholesky root reproduces the cross products; the dependent pivot is 0.
    const auto* R = static_cast<const double*>(zlevfit(run, kFitRoot));
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R[at(3, 3)], 0);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int k = 0; k <= j; ++k) s += R[at(i, k)] * R[at(j, k)];
        EXPECT_NEAR(s, X[at(i, j)], 1e-9) << i << "," << j;
      }
    // Its leading triangle inverted: L L^-1 = I on the independent pivots, the dependent column 0.
    const auto* Ri = static_cast<const double*>(zlevfit(run, kFitRootInverse));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int k = j; k <= i; ++k) s += R[at(i, k)] * Ri[at(k, j)];
        EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12) << i << "," << j;
      }
    EXPECT_EQ(Ri[at(3, 3)], 0);  // a zero pivot keeps its diagonal
    EXPECT_EQ(Ri[at(4, 0)], R[at(4, 0)]);  // response rows are left alone

    // a1 - a2: estimate -4, l G l' = 1/2 + 1/3; rank 1 and a 1 x 1 hypothesis sum of squares.
    std::vector<double> row{0, 1, -1, 0};
    LsmCoef L{1, row.data()};
    FitTestResult* t = zlevfitTest(run, &L, 0, "ds");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rank, 1);
    EXPECT_NEAR(t->hypothesis[0], 16 / (0.5 + 1.0 / 3), 1e-10);
    t = zlevfitTest(run, &L, -1, "dsev");
    EXPECT_EQ(t->count, 1);
    EXPECT_NEAR(t->estimates[0], -4, 1e-12);
    EXPECT_NEAR(t->estimates[1], -1.5, 1e-12);
    EXPECT_NEAR(t->covariance[0], 0.5 + 1.0 / 3, 1e-12);
    EXPECT_NEAR(t->hypothesis[at(1, 1)], 2.25 / (0.5 + 1.0 / 3), 1e-10);
    EXPECT_NEAR(t->hypothesis[at(1, 0)], 6 / (0.5 + 1.0 / 3), 1e-10);

    zlevfit(run, kFitRelease);
    EXPECT_EQ(run->fit.cache, nullptr);
  });
}

TEST_F(FitObject, SweptOnceAndInPlace) {
  withRun([](LevRunContext* run) {
    void* s1 = zlevfit(run, kFitSwept);
    EXPECT_EQ(zlevfit(run, kFitSwept), s1);
    auto* dep = static_cast<FitDependency*>(zlevfit(run, kFitDependency));
    ASSERT_NE(dep, nullptr);
    EXPECT_EQ(std::vector<int>(dep->swept, dep->swept + 6), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(dep->tolerance, 1e-8);
    // The dependent column a3 = intercept - a1 - a2, saved from its row left of the diagonal.
    EXPECT_NEAR(dep->dependency[0 * 6 + 3], 1, 1e-12);
    EXPECT_NEAR(dep->dependency[1 * 6 + 3], -1, 1e-12);
    EXPECT_NEAR(dep->dependency[2 * 6 + 3], -1, 1e-12);
    zlevfit(run, kFitRelease);

    run->fit.flags = kFitSweepInPlace;
    auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
    const std::vector<double> before(X, X + 21);
    EXPECT_EQ(zlevfit(run, kFitSwept), X);  // the cross products were swept in place
    auto* again = static_cast<double*>(zlevfit(run, kFitCrossProducts));
    EXPECT_NE(again, X);  // rebuilt through the GetXpX slot
    EXPECT_EQ(std::vector<double>(again, again + 21), before);
  });
}

TEST_F(FitObject, WeightFloorDenseRowsAndColumnMap) {
  // Weight 0.5 at the floor counts as 0: sparse accumulation counts the observation, dense adds nothing.
  withRun(
      [](LevRunContext* run) {
        run->fit.weightFloor = 0.5;
        auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
        EXPECT_EQ(run->fit.accumulated, 6);
        std::vector<double> w(6, 1.0);
        w[4] = 0;
        EXPECT_EQ(std::vector<double>(X, X + 21), crossProducts(fullRows(), w));
      },
      true);
  withRun(
      [](LevRunContext* run) {
        run->fit.weightFloor = 0.5;
        ASSERT_NE(zlevfit(run, kFitCrossProducts), nullptr);
        EXPECT_EQ(run->fit.accumulated, 5);
        const auto* sse = static_cast<const double*>(zlevfit(run, kFitSSE, 0));
        EXPECT_NEAR(*sse, 2 + 2, 1e-10);  // group 2 without its 8: 4 and 6 about 5
      },
      true, true);
  // A column mapped to -1 takes part in no row; the responses follow the last mapped row.
  withRun([](LevRunContext* run) {
    std::vector<std::int32_t> map{0, 1, 2, -1};
    run->fit.permutation = map.data();
    run->fit.nPermuted = 4;
    auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
    EXPECT_EQ(run->fit.designRows, 3);
    std::vector<std::vector<double>> rows = fullRows();
    for (auto& r : rows) r.erase(r.begin() + 3);
    EXPECT_EQ(std::vector<double>(X, X + 15), crossProducts(rows, std::vector<double>(6, 1.0)));
  });
}

TEST(FitCache, InvloAndGuardSizes) {
  std::vector<double> a{2, 4, 5}, work(2);
  invlo(a.data(), 2, work.data(), 0.0);
  EXPECT_EQ(a, (std::vector<double>{0.5, -0.4, 0.2}));
  std::vector<double> s{1e-12, 3, 4};
  invlo(s.data(), 2, work.data(), 1e-9);
  EXPECT_EQ(s, (std::vector<double>{1e-12, 0, 0.25}));  // the small pivot zeroes its column
  EXPECT_TRUE(fitOrderAllowed(46976204));
  EXPECT_FALSE(fitOrderAllowed(46976205));
}

}  // namespace
}  // namespace qrv
