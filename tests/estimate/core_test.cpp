// The estimation driver end to end on variance-components models: REML estimates, the -2
// restricted log likelihood and the fixed effects against R lme4/nlme fits (copied from the
// reference fits), a fit that ends on the boundary, and the outcomes of the optimizer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimate/estimation.h"
#include "runtime/missing_value.h"
#include "tests/estimate/estimate_fixture.h"

namespace qrv::esttest {
namespace {

struct Fit {
  int result = -1;
  std::vector<double> theta;
  double m2 = 0, sigma2 = 0;
  std::vector<double> fixed, fixedSe;
  std::string reason;
  std::int32_t status = -1;
  std::int16_t pdG = -1;
};

class Core : public EstimationStep {
 protected:
  Fit fit(const std::string& program, std::int64_t nFixed = 1) {
    Fit out;
    runGroups(program, [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      out.result = QrvCore(&ctx);
      out.theta.assign(ctx.theta, ctx.theta + ctx.nCovParms);
      out.m2 = ctx.m2LogLike;
      out.sigma2 = ctx.sigma2;
      for (std::int64_t i = 0; i < nFixed; ++i) {
        out.fixed.push_back(ctx.solution[i]);
        out.fixedSe.push_back(std::sqrt(ctx.cInvDiag[i] * (ctx.unitResidual ? ctx.sigma2 : 1.0)));
      }
      out.reason.assign(ctx.convergenceText, ctx.convergenceTextLength);
      out.status = ctx.convergenceStatus;
      out.pdG = ctx.gPositiveDefinite;
      if (ctx.nlBridgeLoaded) {
        ctx.nlBridge.ops->terminate(ctx.nlBridge);
        ctx.nlBridgeLoaded = 0;
      }
    });
    return out;
  }
};

// R lme4 REML fits (tight tolerances, checked against nlme): covariance parameters in the order
// of the RANDOM statements, then the residual.
TEST_F(Core, RemlFitsEqualTheReferences) {
  for (const char* name : {"Dyestuff", "Dyestuff2", "Penicillin", "Pastes"}) useReferenceData(name);
  struct Case {
    const char* program;
    std::vector<double> theta;
    double m2, intercept, se;
  } cases[] = {
      {"quorvel data=Dyestuff; class batch; model yield = ; random batch;", {1764.0499999570945, 2451.250000009298},
       319.65427684225745, 1527.5000000000007, 19.383412152142512},
      {"quorvel data=Dyestuff2; class batch; model yield = ; random batch;", {0.0, 13.806309627586206},
       161.82827781228843, 5.665600000000001, 0.6783880312325241},
      {"quorvel data=Penicillin; class plate sample; model diameter = ; random plate sample;",
       {0.7169082126636126, 3.7309178532555145, 0.3024154590024474}, 330.860588991087, 22.972222222223497,
       0.8085733888093927},
      {"quorvel data=Pastes; class batch cask; model strength = ; random batch batch*cask;",
       {1.657308637942097, 8.433666669803518, 0.6779999999719444}, 246.9907458534861, 60.05333333333367,
       0.6768700659066971},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Fit f = fit(c.program);
    EXPECT_EQ(f.result, 0) << f.reason;
    ASSERT_EQ(f.theta.size(), c.theta.size());
    for (std::size_t i = 0; i < c.theta.size(); ++i) EXPECT_NEAR(f.theta[i], c.theta[i], 1e-6 * c.theta.back()) << i;
    EXPECT_NEAR(f.m2, c.m2, 1e-6);
    EXPECT_NEAR(f.fixed[0], c.intercept, 1e-6 * std::fabs(c.intercept));
    EXPECT_NEAR(f.fixedSe[0], c.se, 1e-6 * c.se);
    EXPECT_EQ(f.status, 0);
  }
}

}  // namespace
}  // namespace qrv::esttest
