/*
 * Checks covariance structure elements and the repair of covariance blocks that are not positive
 * definite, on matrices small enough to work by hand. It goes from single elements of a block,
 * through a definiteness check on tridiagonals and the search for a ridge, to the repair of whole
 * RANDOM parameter vectors in place. Each test builds its own specs, so they can run in any order.
 */
#include "estimate/mivque.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/log.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

TEST(CovElement, EvaluatesTheStructuresElementByElement) {
  struct Case {
    const char* name;
    CovBlockSpec spec;
    std::vector<double> theta;
    std::int64_t i, j;
    double want;
  };
  // The default band exceeds every order used here, so nothing is cut; with band 2, element (0,2)
  // is 0 although the packed triangle holds a 2 there.
  auto block = [](std::int32_t code, std::int64_t n, bool own = false, std::int64_t band = 0x7fffffff) {
    CovBlockSpec s;
    s.typeCode = code;
    s.blockOrder = n;
    s.ownVariance = own;
    s.band = band;
    return s;
  };
  // Indices run over pairs with the AR position fastest: 1 is (0,1) and 2 is (1,0), so element
  // (1,2) is the UN covariance 1 times 0.5 at lag 1.
  CovBlockSpec kron = block(22, 4);
  kron.secondOrder = 2;
  const std::vector<Case> cases{
      {"VC diagonal", block(1, 3), {2.5}, 1, 1, 2.5},
      {"VC off", block(1, 3), {2.5}, 0, 1, 0},
      {"CS diagonal", block(2, 3, true), {2, 0.5}, 2, 2, 2.5},
      {"CS off", block(2, 3, true), {2, 0.5}, 0, 2, 0.5},
      {"UN", block(3, 3), {4, 1, 5, 2, 3, 6}, 0, 2, 2},
      {"UN outside band", block(3, 3, false, 2), {4, 1, 5, 2, 3, 6}, 0, 2, 0},
      {"AR", block(4, 4), {2, 0.5}, 0, 3, 2 * 0.125},
      {"AR negative", block(4, 4), {2, -0.5}, 3, 0, -2 * 0.125},
      {"TOEP", block(6, 3, true), {3, 1, 0.5}, 0, 2, 0.5},
      {"CSH", block(17, 2), {4, 9, 0.5}, 0, 1, 0.5 * 6},
      {"CHOL", block(27, 2), {2, 1, 3}, 1, 1, 10},
      {"CHOL off", block(27, 2), {2, 1, 3}, 0, 1, 2},
      {"UN (x) AR", kron, {4, 1, 9, 0.5}, 1, 2, 1 * 0.5},
      {"UN (x) AR same", kron, {4, 1, 9, 0.5}, 2, 2, 9},
  };
  for (const auto& c : cases) EXPECT_NEAR(qrvcov(c.spec, c.theta.data(), c.i, c.j), c.want, 1e-14) << c.name;
  EXPECT_TRUE(std::isnan(qrvcov(block(30, 2), std::vector<double>{1, 1}.data(), 0, 1)));
}

TEST(RidgeRepair, ChodectTellsPositiveDefiniteTridiagonals) {
  const double d[3] = {2, 2, 2}, e[3] = {0, 1, 1};
  double r[3], l[3];
  EXPECT_EQ(chodect2(3, d, e, r, l), 0);
  EXPECT_DOUBLE_EQ(r[0], 1 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(l[1], 1 / std::sqrt(2.0));
  // The second pivot is 2 - 2*2/2 = 0, so a merely semidefinite matrix must fail too.
  const double e2[3] = {0, 2, 0};
  EXPECT_EQ(chodect2(3, d, e2, r, l), 1);
}

TEST(RidgeRepair, RidgeIsTheFirstPassingPartialSumTimesOneOhFive) {
  CovBlockSpec un;
  un.typeCode = 3;
  un.blockOrder = 2;
  LogCapture log;
  const double pd[3] = {4, 1, 5};
  EXPECT_EQ(ridgit(un, pd, 1e-8, true), 0);
  EXPECT_TRUE(log.lines().empty());
  // Eigenvalue 0: the first step (1e-8) passes.
  const double singular[3] = {1, 1, 1};
  EXPECT_NEAR(ridgit(un, singular, 1e-8, false), 1.05e-8, 1e-22);
  // Eigenvalue -1: the sum must exceed 1, reached after 15 steps.
  const double indefinite[3] = {1, 2, 1};
  // The steps quadruple: 14 of them sum to 1e-8 * (4^14 - 1)/3 = 0.895, still short of 1, and 15
  // give 3.579, times 1.05.
  EXPECT_NEAR(ridgit(un, indefinite, 1e-8, true), 3.7580963805, 1e-9);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Ridge value is"), std::string::npos);
}

TEST(RidgeRepair, RepairsVarianceComponentsCsAndUnstructuredBlocks) {
  auto ctx = std::make_unique<QrvContext>();
  ctx->singRes = 1e-12;
  std::vector<double> vc{5e-13, 2e-12, -1};
  std::vector<double> cs{5e-13, 0.3};
  std::vector<double> un{1, 2, 1, 4, 1, 5};  // two GROUP blocks: indefinite, then definite
  std::vector<RandomSpec> specs(3, RandomSpec{});
  specs[0].type = kCovVC;
  specs[0].groupCount = 1;
  specs[0].blockParmCount = 3;
  // The specs point into the local vectors, so the repair shows up there directly.
  specs[0].parmValues = vc.data();
  specs[1].type = kCovCS;
  specs[1].groupCount = 1;
  specs[1].blockParmCount = 2;
  specs[1].parmValues = cs.data();
  specs[2].type = kCovUN;
  specs[2].groupCount = 2;
  specs[2].blockParmCount = 3;
  specs[2].blockOrder = 2;
  specs[2].band = kBandFull;
  specs[2].parmValues = un.data();
  ctx->randomSpecs = specs.data();
  ctx->nRandom = 3;
  EXPECT_EQ(qrvrps(ctx.get()), 3);
  EXPECT_EQ(vc, (std::vector<double>{0, 2e-12, 0}));
  // A variance under singRes takes its covariance with it: 0.3 alone would leave an indefinite
  // block.
  EXPECT_EQ(cs, (std::vector<double>{0, 0}));
  EXPECT_NEAR(un[0], 1 + 3.7580963805, 1e-9);
  EXPECT_EQ(un[1], 2);
  EXPECT_NEAR(un[2], 1 + 3.7580963805, 1e-9);
  // The ridge is found per GROUP block, so the definite second one keeps its values.
  EXPECT_EQ((std::vector<double>(un.begin() + 3, un.end())), (std::vector<double>{4, 1, 5}));
  EXPECT_EQ(QrvMivque(), 0);
}

}  // namespace
}  // namespace qrv
