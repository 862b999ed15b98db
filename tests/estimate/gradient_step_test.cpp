// The gradient of steps that went through the parser, the BY-group set-up and the data pass,
// against central differences of the step's own -2 restricted log likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimate/gradient.h"
#include "estimate/likelihood.h"
#include "mme/data_pass.h"
#include "mme/equations.h"
#include "mme/solve.h"
#include "tests/estimate/estimate_fixture.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

// Twelve rows in four groups of three. Every group holds both levels of s, one of them twice, so
// the s / subject=g blocks have repeated and unequal counts.
constexpr const char* kData =
    "y,x,g,s\n"
    "1.2,0.5,1,1\n2.3,1.5,1,2\n3.1,0.2,1,1\n"
    "4.4,2.0,2,2\n5.0,0.7,2,1\n6.8,1.1,2,2\n"
    "2.2,0.9,3,1\n3.9,1.8,3,2\n4.1,0.4,3,1\n"
    "6.3,1.6,4,2\n7.7,0.3,4,1\n8.2,1.2,4,2\n";

class GradientStep : public ByGroupSetUp {
 protected:
  // -2 l_R at theta: the equations built and solved, the profiled residual variance put in.
  static double evaluate(QrvContext& ctx) {
    // EXPECT is used here because the ASSERT macros return void and cannot stand in a function
    // that returns a double.
    EXPECT_EQ(QrvSetUpMMEq(&ctx, kMmeActiveColumns), 0);
    EXPECT_EQ(QrvBLUP(&ctx), 0);
    // With a profiled residual, sigma2 comes from the yPy of this solve: 12 used rows and rank 2
    // give yPy / 10. The likelihood is then taken again at that value. Under NOPROFILE the caller
    // has already set sigma2 from theta.
    if (!ctx.noProfile) {
      ctx.sigma2 = ctx.yPy / static_cast<double>(ctx.nUsed - ctx.rankX);
      ctx.theta[ctx.residualParmIndex] = ctx.sigma2;
      QrvM2LogLike(&ctx);
    }
    return ctx.m2LogLike;
  }
};

TEST_F(GradientStep, AnalyticGradientEqualsDifferencesOfTheLikelihood) {
  writeFile("f.csv", kData);
  writeFile("ped.csv", esttest::readSourceFile("tests/data/pedigree/ped.csv"));
  writeFile("an.csv", esttest::readSourceFile("tests/data/pedigree/animals.csv"));
  struct Case {
    std::string program;
    std::vector<double> parms;  // every parameter but a profiled residual
    bool pedigree = false;      // with the pedigree request of ped
  } cases[] = {
      {"quorvel data=f; class g; model y = x; random g;", {1.3}},
      {"quorvel data=f noprofile; class g; model y = x; random g;", {2.1, 0.8}},
      {"quorvel data=f noprofile; class g s; model y = x; random s / subject=g type=cs;", {0.9, 0.4, 0.7}},
      {"quorvel data=f; class g s; model y = x; random s / subject=g type=un;", {1.1, 0.3, 0.8}},
      // The animal effect of the pedigree read by the BY-group set-up.
      {"quorvel data=an; class individual sex; model y = sex; random individual;", {0.7}, true},
      {"quorvel data=an noprofile; class individual sex; model y = sex; random individual;", {0.4, 0.6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<double> grad, fd;
    PedigreeRequest request("ped");
    const int code = runGroups(
        c.program,
        [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      // Has to be set before the first evaluation, which divides by nUsed - rankX.
      ctx.rankX = 2;
      ctx.gPositiveDefinite = 1;
      ctx.sigma2 = 1.0;
      const std::int64_t f = ctx.nOptimized;
      ASSERT_EQ(static_cast<std::size_t>(f), c.parms.size());
      for (std::int64_t i = 0; i < f; ++i) ctx.theta[i] = c.parms[i];
      // Rebuilds theta from c.parms on each call, so steps never accumulate. An i of -1 matches no
      // parameter and gives the unshifted point.
      auto at = [&](std::int64_t i, double h) {
        for (std::int64_t j = 0; j < f; ++j) ctx.theta[j] = c.parms[j] + (j == i ? h : 0.0);
        if (ctx.noProfile) ctx.sigma2 = ctx.theta[ctx.residualParmIndex];
        return evaluate(ctx);
      };
      for (std::int64_t i = 0; i < f; ++i) {
        // The step grows with parameters above 1 in size: 2.1 is moved by 2.1e-5, 0.8 by 1e-5.
        const double h = 1e-5 * std::max(1.0, std::fabs(c.parms[i]));
        fd.push_back((at(i, h) - at(i, -h)) / (2 * h));
      }
      // The last difference left the equations solved at a shifted theta. Solving once more at
      // c.parms makes the gradient belong to the point the differences are centred on.
      at(-1, 0.0);
      // The information matrix is a packed triangle, so three parameters need 6 entries.
      std::vector<double> gradient(f), information(f * (f + 1) / 2);
      GradientStore store{gradient.data(), information.data()};
      ctx.gradientStore = &store;
      ASSERT_EQ(QrvGradient(&ctx), 0);
      grad = gradient;
      // The store points into vectors local to this callback, so it is detached before they are
      // destroyed.
      ctx.gradientStore = nullptr;
        },
        c.pedigree ? request.before() : std::function<void(QrvContext&, int)>{});
    ASSERT_EQ(code, 0);
    ASSERT_EQ(grad.size(), fd.size());
    for (std::size_t i = 0; i < fd.size(); ++i)
      EXPECT_NEAR(grad[i], fd[i], 1e-5 * std::max(1.0, std::fabs(fd[i]))) << "parameter " << i;
  }
}

}  // namespace
}  // namespace qrv::mmetest
