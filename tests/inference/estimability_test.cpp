// Estimability of request rows: the Hermite-form test and the matrix service's test agree on the
// same rows; LS-means difference rows and ANOM weights of the one-way fixture (LS-means rows
// (1,1,0,0), (1,0,1,0), (1,0,0,1) with variances l'(X'X)^- l = 1/2, 1/3, 1 by hand).
#include <gtest/gtest.h>

#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/first_solve.h"
#include "shell/requests.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

using test::InferenceTest;

test::Design oneWayDesign() { return test::Design({{"Intercept", {}, {}, 1}, {"A", {0}, {}, 3}}, false); }

test::Data oneWayData() {
  test::Data d;
  const int levels[] = {0, 0, 1, 1, 1, 2};
  d.y = {1, 3, 4, 6, 8, 10};
  for (int l : levels) d.x.push_back(test::oneWayRow(l, 3));
  return d;
}

TEST_F(InferenceTest, HermiteFormAndMatrixServiceFlagTheSameRows) {
  test::Design m = oneWayDesign();
  test::Data d = oneWayData();
  const double rows[] = {
      0, 0, 0, 1,    1, 1, 0, 0,   0, 1, -1, 0,  0, 1, 0, 0,  1, 0.3, 0.3, 0.4,
      2, 1, 1, 0,    0, 0, 0, 0,   1, 0, 0, 0,   0, 2, 1, -3,
  };
  const std::vector<std::int32_t> expected{1, 0, 0, 1, 0, 0, 0, 1, 0};
  int code = runStep([&] {
    QrvContext ctx;
    GroupFit fit = fixedFit(m, d);
    test::prepare(fit, ctx);
    std::vector<std::int32_t> viaHermite(9), viaService(9);
    EXPECT_EQ(estimabilityTest(fit, rows, 9, viaHermite.data(), 1e-4), 3);
    fit.hermite = nullptr;
    EXPECT_EQ(estimabilityTest(fit, rows, 9, viaService.data(), 1e-4), 3);
    EXPECT_EQ(viaHermite, expected);
    EXPECT_EQ(viaService, expected);
  });
  EXPECT_EQ(code, 0);
}

// Twenty columns that sum to the intercept in every row, the last small beside the others (the
// B-splines at the end of a wide knot range): the last depends on the others, although rounding in
// X'X leaves it a pivot far above SINGULAR= times its diagonal. The Hermite form and the factor of
// X'X both take it as dependent: its column of H holds the intercept less the other columns, and
// a row on it alone or on the intercept alone is not estimable, while a row of X is.
TEST_F(InferenceTest, ASmallColumnThatDependsOnOthersWithinRoundingIsDependent) {
  const std::int64_t k = 20;
  test::Design m({{"Intercept", {}, {}, 1}, {"S", {}, {0}, static_cast<std::int32_t>(k)}}, false);
  test::Data d;
  d.x = test::partitionRows(3, 400, k, 3e-5);
  for (std::size_t r = 0; r < d.x.size(); ++r) d.y.push_back(std::sin(0.1 * static_cast<double>(r)));
  const std::int64_t p = k + 1;
  std::vector<double> rows(3 * p, 0.0);
  rows[k] = 1.0;
  rows[p] = 1.0;
  std::copy(d.x[0].begin(), d.x[0].end(), rows.begin() + 2 * p);
  const std::vector<std::int32_t> expected{1, 1, 0};
  int code = runStep([&] {
    QrvContext ctx;
    GroupFit fit = fixedFit(m, d);
    EXPECT_EQ(fit.xpx->rank, k);
    test::prepare(fit, ctx);
    for (std::int64_t j = 0; j < p; ++j) EXPECT_EQ(fit.hermite->colFlags[j], j == k ? 0 : 1) << j;
    // The coefficients come from X'X, whose condition here leaves about three digits of them.
    for (std::int64_t i = 0; i < k; ++i) EXPECT_NEAR(fit.hermite->H[i * p + k], i == 0 ? 1.0 : -1.0, 1e-3) << i;
    std::vector<std::int32_t> viaHermite(3), viaService(3);
    EXPECT_EQ(estimabilityTest(fit, rows.data(), 3, viaHermite.data(), 1e-4), 2);
    fit.hermite = nullptr;
    EXPECT_EQ(estimabilityTest(fit, rows.data(), 3, viaService.data(), 1e-4), 2);
    EXPECT_EQ(viaHermite, expected);
    EXPECT_EQ(viaService, expected);
  });
  EXPECT_EQ(code, 0);
}

TEST(LsmeansDifferences, ControlLowerReversesTheDifferences) {
  // Four levels, row i = e_i; CONTROLL with control position 2.
  std::vector<double> rows(16, 0.0);
  for (int i = 0; i < 4; ++i) rows[i * 4 + i] = 1;
  LsmCoef coef{4, rows.data()};
  std::vector<double> scratch(4);
  std::vector<std::vector<double>> got;
  auto collect = [&](const double* r) { got.emplace_back(r, r + 4); };
  EXPECT_EQ(forEachDifference(coef, 4, kDiffControlL, 2, nullptr, scratch.data(), collect), 3);
  EXPECT_EQ(got, (std::vector<std::vector<double>>{{-1, 0, 1, 0}, {0, -1, 1, 0}, {0, 0, 1, -1}}));
  got.clear();
  EXPECT_EQ(forEachDifference(coef, 4, kDiffControl, 2, nullptr, scratch.data(), collect), 3);
  EXPECT_EQ(got[0], (std::vector<double>{1, 0, -1, 0}));
  got.clear();
  EXPECT_EQ(forEachDifference(coef, 4, kDiffAll, -1, nullptr, scratch.data(), collect), 6);
  EXPECT_EQ(got[5], (std::vector<double>{0, 0, 1, -1}));
  EXPECT_EQ(forEachDifference(coef, 4, kDiffControl, 4, nullptr, scratch.data(), collect), 0);  // no such level
}

TEST_F(InferenceTest, AnomWeightsAndTheirFailure) {
  test::Design m = oneWayDesign();
  test::Data d = oneWayData();
  std::vector<double> rows{1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1};
  LogCapture log;
  QrvContext ctx;
  int code = runStep([&] {
    GroupFit fit = fixedFit(m, d);
    test::prepare(fit, ctx);
    std::vector<double> w(4), scratch(4);
    std::vector<double> v{0.5, 1.0 / 3.0, 1.0};
    LsmEstimability e = lsmeansEstimability(&ctx, fit, {3, rows.data()}, kDiffAnom, true, -1, v.data(),
                                            fit.singular, w.data(), scratch.data());
    EXPECT_FALSE(e.anomOff);
    EXPECT_NEAR(e.anomTotal, 6, 1e-12);
    const double expectedW[] = {1, 2.0 / 6, 3.0 / 6, 1.0 / 6};
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(w[j], expectedW[j], 1e-12);
    ASSERT_EQ(e.nDiffs, 3);
    EXPECT_EQ(std::vector<std::int32_t>(e.diffFlags, e.diffFlags + 3), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(e.nonEstimable, 0);
    EXPECT_EQ(ctx.rc, 0);

    // A variance at SINGULAR=: no weights, no differences, 856/796 and code 4.
    v = {0.5, fit.singular, 1.0};
    e = lsmeansEstimability(&ctx, fit, {3, rows.data()}, kDiffAnom, true, -1, v.data(), fit.singular, w.data(),
                            scratch.data());
    EXPECT_TRUE(e.anomOff);
    EXPECT_TRUE(isMissing(e.anomTotal));
    EXPECT_EQ(e.nDiffs, 0);
  });
  EXPECT_EQ(code, kLoggedTroubleCode);
  EXPECT_EQ(ctx.rc, 4);
  EXPECT_TRUE(log.has(856, 796));
}

}  // namespace
}  // namespace qrv
