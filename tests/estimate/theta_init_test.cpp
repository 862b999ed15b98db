// Starting values: moments without RANDOM effects, EM-REML steps on the variance-components
// version of the model mapped onto each TYPE, and PARMSDATA= read BY group by BY group.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mme/solve.h"
#include "runtime/missing_value.h"
#include "tests/estimate/estimate_fixture.h"

namespace qrv::esttest {
namespace {

class StartingValues : public EstimationStep {};

// Without RANDOM effects sigma2 is the residual mean square: 52.25 / 11 for the one-way responses.
TEST_F(StartingValues, MomentsWithoutRandomEffects) {
  writeFile("f.csv", kOneWay);
  double sigma2 = 0, residual = 0;
  EXPECT_EQ(fitGroups("quorvel data=f; model y = ;", 1,
                      [&](QrvContext& ctx, int) {
                        QrvSolve(&ctx);
                        ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                        sigma2 = ctx.sigma2;
                        residual = ctx.theta[ctx.nCovParms - 1];
                      }),
            0);
  EXPECT_NEAR(sigma2, 52.25 / 11, 1e-12);
  EXPECT_DOUBLE_EQ(residual, sigma2);
}

// The UN model starts from the EM steps of its VC version: the root's diagonal is the square root
// of the VC ratios, the rest 1e-6 in the row's units (days: the root mean square of 1..9); the VC
// model's own starting values are those ratios.
TEST_F(StartingValues, UnStartsFromItsVarianceComponentsVersion) {
  useReferenceData("sleepstudy");
  const std::string model = "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject";
  struct Seen {
    std::vector<double> theta;
    double sigma2 = 0;
    std::int16_t hessianUnavailable = -1, gPositiveDefinite = -1;
    bool denseBlock = false;
  };
  auto start = [&](const std::string& type) {
    Seen s;
    EXPECT_EQ(fitGroups(model + type + ";", 2,
                        [&](QrvContext& ctx, int) {
                          ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                          s.theta.assign(ctx.theta, ctx.theta + ctx.nCovParms);
                          s.sigma2 = ctx.sigma2;
                          s.hessianUnavailable = ctx.hessianUnavailable;
                          s.gPositiveDefinite = ctx.gPositiveDefinite;
                          s.denseBlock = ctx.randomSpecs[0].blockObjects[0]->kind() == MatrixKind::dense;
                        }),
              0);
    return s;
  };
  const Seen vc = start(""), un = start(" type=un");
  ASSERT_EQ(vc.theta.size(), 3u);
  ASSERT_EQ(un.theta.size(), 4u);
  EXPECT_GT(vc.theta[0], 0.0);
  EXPECT_GT(vc.theta[1], 0.0);
  EXPECT_DOUBLE_EQ(un.sigma2, vc.sigma2);
  EXPECT_DOUBLE_EQ(un.theta[0], std::sqrt(vc.theta[0]));
  EXPECT_DOUBLE_EQ(un.theta[1], 1e-6 / std::sqrt(285.0 / 9.0));
  EXPECT_DOUBLE_EQ(un.theta[2], std::sqrt(vc.theta[1]));
  EXPECT_DOUBLE_EQ(un.theta[3], vc.sigma2);
  EXPECT_EQ(vc.hessianUnavailable, 0);
  EXPECT_EQ(un.hessianUnavailable, 1);
  EXPECT_EQ(un.gPositiveDefinite, 1);
  EXPECT_TRUE(un.denseBlock);
  EXPECT_FALSE(vc.denseBlock);
}

// CS over three effects has fewer parameters than its VC version (2 + residual against 3 +
// residual): the EM steps run on the larger layout and CS starts at the mean of the three ratios.
TEST_F(StartingValues, CsStartsFromTheMeanOfItsEffects) {
  writeFile("c.csv",
            "y,a,b,c\n"
            "3,1,1,1\n5,1,1,2\n4,1,2,1\n8,1,2,2\n6,2,1,1\n9,2,1,2\n7,2,2,1\n12,2,2,2\n"
            "4,1,1,1\n6,1,1,2\n3,1,2,1\n9,1,2,2\n5,2,1,1\n10,2,1,2\n8,2,2,1\n11,2,2,2\n");
  auto start = [&](const std::string& type) {
    std::vector<double> theta;
    EXPECT_EQ(fitGroups("quorvel data=c; class a b c; model y = ; random a b c" + type + ";", 1,
                        [&](QrvContext& ctx, int) {
                          ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                          theta.assign(ctx.theta, ctx.theta + ctx.nCovParms);
                        }),
              0);
    return theta;
  };
  const std::vector<double> vc = start(""), cs = start(" / type=cs");
  ASSERT_EQ(vc.size(), 4u);
  ASSERT_EQ(cs.size(), 3u);
  // The two models' equations differ in their stored zeros only: equal up to rounding.
  EXPECT_NEAR(cs[0], (vc[0] + vc[1] + vc[2]) / 3, 1e-12 * cs[0]);
  EXPECT_DOUBLE_EQ(cs[1], 0.0);
  EXPECT_NEAR(cs[2], vc[3], 1e-12 * vc[3]);
}

// PARMSDATA= with the BY variable: each group reads its own sets; a PARMSDATA= data set without
// the BY variables gets message 92.
TEST_F(StartingValues, ParmsDataByGroup) {
  writeFile("f.csv",
            "b,y,g\n"
            "1,1,1\n1,2,1\n1,3,1\n1,4,2\n1,5,2\n1,6,2\n1,2,3\n1,3,3\n1,4,3\n1,6,4\n1,7,4\n1,8,4\n"
            "2,1,1\n2,2,1\n2,3,1\n2,4,2\n2,5,2\n2,6,2\n2,2,3\n2,3,3\n2,4,3\n2,6,4\n2,7,4\n2,8,4\n");
  writeFile("p.csv", "b,Estimate\n1,10\n1,1\n2,4.583333333333333\n2,1\n2,20\n2,2\n");
  std::vector<double> first;
  EXPECT_EQ(fitGroups("quorvel data=f; by b; class g; model y = ; random g; parms / parmsdata=p;", 1,
                      [&](QrvContext& ctx, int) {
                        ASSERT_EQ(QrvThetaParms(&ctx), 0);
                        first.push_back(ctx.theta[0]);
                      }),
            0);
  EXPECT_EQ(first, (std::vector<double>{10.0, 13.75 / 3.0}));

  writeFile("q.csv", "Estimate\n1\n1\n");
  EXPECT_EQ(fitGroups("quorvel data=f; by b; class g; model y = ; random g; parms / parmsdata=q;", 1,
                      [&](QrvContext& ctx, int) { QrvThetaParms(&ctx); }),
            1012);
  EXPECT_TRUE(logged(92));
}

// The Timing row of the starting values is their time over every BY group: a first group that
// spent 1000 seconds still counts after the second.
TEST_F(StartingValues, SecondsAddUpOverGroups) {
  writeFile("f.csv",
            "b,y,g\n"
            "1,1,1\n1,2,1\n1,3,1\n1,4,2\n1,5,2\n1,6,2\n1,2,3\n1,3,3\n1,4,3\n1,6,4\n1,7,4\n1,8,4\n"
            "2,1,1\n2,2,1\n2,3,1\n2,4,2\n2,5,2\n2,6,2\n2,2,3\n2,3,3\n2,4,3\n2,6,4\n2,7,4\n2,8,4\n");
  std::vector<double> seconds;
  EXPECT_EQ(fitGroups("quorvel data=f; by b; class g; model y = ; random g; performance details;", 1,
                      [&](QrvContext& ctx, int group) {
                        ASSERT_NE(ctx.perform, nullptr);
                        if (group == 0) ctx.perform->secStartValues = 1000;
                        QrvSolve(&ctx);
                        ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                        seconds.push_back(ctx.perform->secStartValues);
                      }),
            0);
  ASSERT_EQ(seconds.size(), 2u);
  EXPECT_GE(seconds[0], 1000.0);
  EXPECT_GE(seconds[1], seconds[0]);
}

}  // namespace
}  // namespace qrv::esttest
