// The degrees-of-freedom record: where the MODEL DDF= values land, and what the first solve makes
// of them; the first solve's early returns.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/ddf.h"
#include "inference/first_solve.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

using test::InferenceTest;

TEST_F(InferenceTest, DdfValuesStartAfterTheInterceptAndSetTheDenominators) {
  const double M = missingValue(), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    bool noInt;
    std::vector<double> list;
    std::int32_t ddfm;
    std::vector<double> values, denDf;  // per effect: Intercept/A/B, or A/B under NOINT
  } cases[] = {
      {"intercept keeps the residual DF", false, {7, 8}, 2, {M, 7, 8}, {5, 7, 8}},
      {"surplus values are ignored", false, {7, 8, 9, 10}, 2, {M, 7, 8}, {5, 7, 8}},
      {"a missing value leaves the residual DF", false, {M, 8}, 2, {M, M, 8}, {5, 5, 8}},
      {"NOINT: the first value is effect 0", true, {7}, 2, {7, M}, {7, 5}},
      {"DDFM=NONE: infinity unless DDF= sets one", false, {M, 3}, 3, {M, M, 3}, {inf, inf, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test::EffectSpec> specs;
    if (!c.noInt) specs.push_back({"Intercept", {}, {}, 1});
    specs.push_back({"A", {0}, {}, 2});
    specs.push_back({"B", {1}, {}, 2});
    test::Design m(specs, c.noInt);
    // Two-way additive layout, 8 observations, rank 3.
    test::Data d;
    for (int r = 0; r < 8; ++r) {
      std::vector<double> x(static_cast<std::size_t>(m.design.nColumns), 0.0);
      const int off = c.noInt ? 0 : 1;
      if (!c.noInt) x[0] = 1;
      x[static_cast<std::size_t>(off + r % 2)] = 1;
      x[static_cast<std::size_t>(off + 2 + (r / 2) % 2)] = 1;
      d.x.push_back(x);
      d.y.push_back(r * 0.5 + (r % 3));
    }
    std::vector<double> list = c.list;
    int code = runStep([&] {
      QrvContext ctx;
      ctx.ddfm = c.ddfm;
      ctx.nDdf = static_cast<std::int32_t>(list.size());
      ctx.ddfValues = list.data();
      ctx.nFixedColumns = ctx.mmeOrder = m.design.nColumns;
      ctx.nUsed = 8;
      ctx.levRun.design = &m.design;
      ctx.matrixManager = manager;
      ctx.byPool = stepPool();
      ctx.xxMatrix = crossProducts(d, m.design.nColumns);
      ASSERT_EQ(QrvMem(&ctx), 0);
      EXPECT_EQ(ctx.residualDdf, &ctx.ddfRec->residualDf);
      ASSERT_EQ(QrvDF(&ctx), 0);
      const DdfRec* r = ctx.ddfRec;
      const std::size_t n = c.values.size();
      for (std::size_t e = 0; e < n; ++e) {
        if (isMissing(c.values[e])) EXPECT_TRUE(isMissing(r->ddfValue[e])) << e;
        else EXPECT_EQ(r->ddfValue[e], c.values[e]) << e;
        EXPECT_EQ(r->denDf[e], c.denDf[e]) << e;
      }
      if (c.ddfm == 3) EXPECT_TRUE(isMissing(r->residualDf));
      else EXPECT_EQ(r->residualDf, 5);  // N 8 - rank(X) 3
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(InferenceTest, FirstSolveStopsOnAnIndefiniteXpxAndDoesNothingUnderBlup) {
  test::Design m({{"A", {0}, {}, 2}}, true);
  LogCapture log;
  int result = -1;
  int code = runStep([&] {
    QrvContext ctx;
    ctx.nFixedColumns = ctx.mmeOrder = 2;
    ctx.levRun.design = &m.design;
    ctx.matrixManager = manager;
    ctx.byPool = stepPool();
    ASSERT_EQ(manager->createSparse(&ctx.xxMatrix, 2), kMatrixOk);
    ctx.xxMatrix->add(0, 0, 1, 1.0);
    ctx.xxMatrix->add(0, 1, 1, 2.0);  // eigenvalues 3 and -1
    ctx.xxMatrix->add(1, 1, 1, 1.0);
    ctx.xxMatrix->finish(0.0);
    QrvMem(&ctx);
    result = QrvDF(&ctx);
    EXPECT_NE(ctx.xxMatrix, nullptr);  // the group stops before X'X is released

    QrvContext blup = ctx;
    blup.blup = 1;
    EXPECT_EQ(QrvDF(&blup), 0);
  });
  EXPECT_EQ(code, kLoggedTroubleCode);  // the ERROR of 1103
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log.count(856, 1103), 1);
}

// A kept column whose pivot in X'X stands fewer than 4 digits above the rounding it carries is
// named in a warning (856/1450: the effect, the whole digits left) that raises the code to 4:
// x = c + z with z = -1, 1 beside the intercept keeps log10(1 / (u (c + sqrt(c^2 + 1))^2))
// digits, u = 2^-53 (3.66 at c = 7e5, 5.35 at c = 1e5).
TEST_F(InferenceTest, FirstSolveWarnsOfAColumnWithFewDigitsAboveRounding) {
  for (const auto& [c, warned] : {std::pair{7e5, true}, std::pair{1e5, false}}) {
    SCOPED_TRACE(c);
    test::Design m({{"Intercept", {}, {}, 1}, {"x", {}, {0}, 1}}, false);
    test::Data d;
    for (int r = 0; r < 10; ++r) {
      d.x.push_back({1.0, c + (r % 2 ? 1.0 : -1.0)});
      d.y.push_back(0.5 * r);
    }
    LogCapture log;
    std::int32_t rc = -1;
    int code = runStep([&] {
      QrvContext ctx;
      std::vector<double> rhs, sol, diag;
      bindFixedEquations(ctx, m, d, 2, rhs, sol, diag);
      QrvMem(&ctx);
      ASSERT_EQ(QrvDF(&ctx), 0);
      EXPECT_EQ(ctx.rankX, 2);
      rc = ctx.rc;
    });
    EXPECT_EQ(code, warned ? 4 : 0);  // a WARNING in the log raises the step's code
    EXPECT_EQ(log.count(856, 1450), warned ? 1 : 0);
    EXPECT_EQ(rc, warned ? 4 : 0);
    if (warned) { EXPECT_EQ(log.find(856, 1450).inserts, (std::vector<std::string>{"x", "3"})); }
  }
}

}  // namespace
}  // namespace qrv
