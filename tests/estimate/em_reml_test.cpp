// EM-REML against REML estimates computed independently (the one-way layout by hand, R lme4
// fits of variance-components models): its fixed point is the REML estimate. Then its stopping
// states and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/missing_value.h"
#include "tests/estimate/estimate_fixture.h"

namespace qrv::esttest {
namespace {

class EmReml : public EstimationStep {};

// Estimation mode from the starting values of METHOD=EMREML (every parameter 1). The variances
// leave on the scale the post-optimisation expects: absolute under NOPROFILE (the default of
// METHOD=EMREML with RANDOM effects), else ratios that it multiplies back by sigma2.
TEST_F(EmReml, FixedPointIsTheRemlEstimate) {
  writeFile("f.csv", kOneWay);
  useReferenceData("Dyestuff");
  useReferenceData("Penicillin");
  struct Case {
    const char* program;
    std::vector<double> g;  // absolute variances
    double residual;
    double tolerance;       // relative
    bool profiled = false;
    double singular = 0;    // SINGULAR= when not 0
  } cases[] = {
      // The default XCONV=1e-6 stops near the fixed point; tighter criteria reach it.
      {"quorvel data=f method=emreml; class g; model y = ; random g;", {13.75 / 3.0}, 1.0, 1e-4},
      {"quorvel data=f method=emreml(xconv=1e-14 maxiter=100000); class g; model y = ; random g;", {13.75 / 3.0}, 1.0, 1e-9},
      {"quorvel data=Dyestuff method=emreml(xconv=1e-12 maxiter=100000); class batch; model yield = ; random batch;",
       {1764.0499999570945}, 2451.250000009298, 1e-6},
      {"quorvel data=Dyestuff method=emreml(xconv=1e-12 maxiter=100000); class batch; model yield = ; random batch;",
       {1764.0499999570945}, 2451.250000009298, 1e-6, true},
      {"quorvel data=Penicillin method=emreml(xconv=1e-12 maxiter=100000); class plate sample; model diameter = ; "
       "random plate sample;",
       {0.7169082126636126, 3.7309178532555145}, 0.3024154590024474, 1e-6},
      // A variance below SINGULAR=: the ratio taken out of C's diagonal is the one put in.
      {"quorvel data=Penicillin method=emreml(xconv=1e-12 maxiter=100000); class plate sample; model diameter = ; "
       "random plate sample;",
       {0.7169082126636126, 3.7309178532555145}, 0.3024154590024474, 1e-6, false, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<double> theta;
    double sigma2 = 0;
    std::string text;
    std::int32_t status = -1;
    std::int16_t noProfile = -1;
    EXPECT_EQ(fitGroups(c.program, 1,
                        [&](QrvContext& ctx, int) {
                          if (c.profiled) ctx.noProfile = 0;
                          if (c.singular != 0) ctx.singular = c.singular;
                          ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                          ASSERT_EQ(QrvEMREML(&ctx, ctx.emMaxIter, kEmEstimate), 0);
                          theta.assign(ctx.theta, ctx.theta + ctx.nCovParms);
                          sigma2 = ctx.sigma2;
                          text.assign(ctx.convergenceText, ctx.convergenceTextLength);
                          status = ctx.convergenceStatus;
                          noProfile = ctx.noProfile;
                        }),
              0);
    ASSERT_EQ(theta.size(), c.g.size() + 1);
    EXPECT_EQ(noProfile, c.profiled ? 0 : 1);
    EXPECT_NEAR(sigma2, c.residual, c.tolerance * c.residual);
    EXPECT_NEAR(theta.back(), c.residual, c.tolerance * c.residual);
    const double scale = c.profiled ? sigma2 : 1.0;
    for (std::size_t i = 0; i < c.g.size(); ++i) EXPECT_NEAR(theta[i] * scale, c.g[i], c.tolerance * c.g[i]) << i;
    // At a tight XCONV= the iterations may first reach a -2 log likelihood that no longer changes
    // at all (FCONV=0).
    EXPECT_TRUE(text.find("XCONV") != std::string::npos || text.find("FCONV") != std::string::npos) << text;
    EXPECT_EQ(status, 0);
  }
}

// The stopping states: every parameter held (the relative change is 0/0, the absolute one 0),
// a limit of 0 (one update, then the limit message), FCONV= on the likelihood, and starting-value
// mode with a limit of 0 (no update at all).
TEST_F(EmReml, StoppingStates) {
  writeFile("f.csv", kOneWay);
  struct Case {
    const char* program;
    std::int32_t mode;
    std::int64_t limit;  // -1: MAXITER=
    const char* criterion;  // in the convergence text; null: the limit message
    std::int32_t status;
    double theta0;       // after the run; NaN: not checked
  } cases[] = {
      {"quorvel data=f method=emreml; class g; model y = ; random g; parms (2) (1.5) / holdall;", kEmEstimate, -1,
       "ABSXCONV", 0, 2.0},
      {"quorvel data=f method=emreml(maxiter=0); class g; model y = ; random g;", kEmEstimate, -1, nullptr, 1, NAN},
      {"quorvel data=f method=emreml(fconv=1e-3); class g; model y = ; random g;", kEmEstimate, -1, "FCONV", 0, NAN},
      {"quorvel data=f; class g; model y = ; random g;", kEmStartValues, 0, "", 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    double theta0 = 0;
    std::string text;
    std::int32_t status = -1;
    std::int32_t iteration = -1;
    EXPECT_EQ(fitGroups(c.program, 1,
                        [&](QrvContext& ctx, int) {
                          if (c.mode == kEmEstimate) ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                          else std::fill_n(ctx.theta, ctx.nCovParms, 1.0), ctx.sigma2 = 1.0;
                          ctx.optimStatus->iteration = -1;
                          const std::int64_t limit = c.limit < 0 ? ctx.emMaxIter : c.limit;
                          ASSERT_EQ(QrvEMREML(&ctx, limit, c.mode), 0);
                          theta0 = ctx.theta[0];
                          text.assign(ctx.convergenceText, ctx.convergenceTextLength);
                          status = ctx.convergenceStatus;
                          iteration = ctx.optimStatus->iteration;
                        }),
              0);
    if (!std::isnan(c.theta0)) { EXPECT_DOUBLE_EQ(theta0, c.theta0); }
    if (c.mode == kEmStartValues) {
      EXPECT_TRUE(text.empty());
      EXPECT_EQ(iteration, -1);  // nothing shown
      continue;
    }
    if (c.criterion) {
      EXPECT_NE(text.find(c.criterion), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("iteration limit"), std::string::npos) << text;
      EXPECT_EQ(iteration, 0);  // one update after iteration 0
    }
    EXPECT_EQ(status, c.status);
  }
}

// Observations equal within each group: the residual variance falls to 0, EM stops with -32,
// sigma2 missing and message 358 (estimation mode only).
TEST_F(EmReml, ResidualVarianceFailure) {
  writeFile("f.csv", "y,g\n1,1\n1,1\n4,2\n4,2\n2,3\n2,3\n9,4\n9,4\n");
  for (std::int32_t mode : {kEmEstimate, kEmStartValues}) {
    SCOPED_TRACE(mode);
    int result = 0;
    double sigma2 = 0;
    // The ERROR of estimation mode raises the step's code.
    EXPECT_EQ(fitGroups("quorvel data=f method=emreml; class g; model y = ; random g;", 1,
                        [&](QrvContext& ctx, int) {
                          ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                          result = QrvEMREML(&ctx, 1000, mode);
                          sigma2 = ctx.sigma2;
                        }),
              mode == kEmEstimate ? 4 : 0);
    EXPECT_EQ(result, kEmResidualFailed);
    EXPECT_TRUE(isMissing(sigma2));
    EXPECT_EQ(logged(358), mode == kEmEstimate);
  }
}

// The same failure inside the starting values of METHOD=REML (equal observations within groups;
// SINGRES=1e-6 so that the few starting-value iterations get below it) is not an error: the
// residual variance becomes SINGRES + 1e-6 in the response's units (y'Wy / n), the ratios are
// taken against it and floored, and the optimization starts from there (no 359, no 358).
TEST_F(EmReml, ResidualFailureInsideTheStartingValues) {
  writeFile("f.csv", "y,g\n1,1\n1,1\n1,1\n400,2\n400,2\n400,2\n20,3\n20,3\n20,3\n900,4\n900,4\n900,4\n");
  int result = -1;
  double sigma2 = 0, residual = 0, ratio = 0, floor = 0;
  EXPECT_EQ(fitGroups("quorvel data=f singres=1e-6; class g; model y = ; random g;", 1,
                      [&](QrvContext& ctx, int) {
                        result = QrvThetaInitialize(&ctx);
                        sigma2 = ctx.sigma2;
                        residual = ctx.theta[ctx.residualParmIndex];
                        ratio = ctx.theta[0];
                        floor = (ctx.singRes + 1e-6) * ctx.yy / static_cast<double>(ctx.nUsed);
                      }),
            0);
  EXPECT_EQ(result, 0);
  EXPECT_DOUBLE_EQ(sigma2, floor);
  EXPECT_DOUBLE_EQ(residual, floor);
  EXPECT_GE(ratio, floor);
  EXPECT_FALSE(logged(359));
  EXPECT_FALSE(logged(358));
}

}  // namespace
}  // namespace qrv::esttest
