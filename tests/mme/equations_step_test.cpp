// The equations of a step that went through the parser, the BY-group set-up and the data pass.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mme/data_pass.h"
#include "mme/equations.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

// A balanced one-way layout: four groups of three, at times 1..3.
constexpr const char* kStepData =
    "y,g,t\n"
    "1,1,1\n2,1,2\n3,1,3\n"
    "4,2,1\n5,2,2\n6,2,3\n"
    "2,3,1\n3,3,2\n4,3,3\n"
    "6,4,1\n7,4,2\n8,4,3\n";

class StepEquations : public ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("f.csv", kStepData);
  }
  // M (upper rows, dense) and rhs of the group.
  static std::vector<std::vector<double>> upper(QrvContext& ctx) {
    std::vector<std::vector<double>> m(ctx.mmeOrder, std::vector<double>(ctx.mmeOrder, 0.0));
    for (std::int64_t i = 0; i < ctx.mmeOrder; ++i)
      for (std::int64_t j = i; j < ctx.mmeOrder; ++j) ctx.mmeMatrix->get(i, j, &m[i][j]);
    return m;
  }
};

// Intercept and a random group effect with variance ratio theta: M = [[12, 3 3 3 3],
// [3, 3 + 1/theta (diagonal)]], X'X = 12, and the right-hand side of the response less its mean
// 4.25: (51; 6, 15, 9, 21) less 4.25 (12; 3, 3, 3, 3). The R side with R = I gives the same
// equations, and y'y about the mean, 269 - 12 4.25^2.
TEST_F(StepEquations, OneWayRandomModelByHand) {
  for (const char* repeated : {"", "repeated t / subject=g;"}) {
    SCOPED_TRACE(repeated);
    const double ratio = 13.75 / 3.0;
    std::vector<std::vector<double>> m;
    std::vector<double> rhs;
    double xx = 0;
    EXPECT_EQ(runGroups(std::string("quorvel data=f; class g t; model y = ; random g; ") + repeated,
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          ASSERT_EQ(QrvData(&ctx), 0);
                          ctx.theta[0] = ratio;
                          ctx.theta[ctx.nCovParms - 1] = 1.0;
                          QrvBuildXX(&ctx);
                          ctx.xxMatrix->get(0, 0, &xx);
                          if (ctx.repeated == nullptr) {
                            ASSERT_EQ(QrvSetUpMMEq(&ctx, kMmePattern), 0);
                            ASSERT_EQ(QrvBuildGinv(&ctx, 1), 0);
                            ASSERT_EQ(QrvUpdateMMEq(&ctx), 0);
                          } else {
                            ctx.gPositiveDefinite = 1;
                            ASSERT_EQ(QrvSetUpMMEq(&ctx, kMmeRSide), 0);
                            EXPECT_EQ(ctx.rankR, 12);
                            EXPECT_NEAR(ctx.logDetR, 0.0, 1e-14);
                            EXPECT_NEAR(ctx.yy, 269 - 12 * 4.25 * 4.25, 1e-12);
                          }
                          m = upper(ctx);
                          rhs.assign(ctx.rhs, ctx.rhs + ctx.mmeOrder);
                          EXPECT_NEAR(ctx.logDetG, 4 * std::log(ratio), 1e-12);
                        }),
              0);
    EXPECT_EQ(xx, 12.0);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(rhs, (std::vector<double>{0, 6 - 12.75, 15 - 12.75, 9 - 12.75, 21 - 12.75}));
    EXPECT_EQ(m[0][0], 12.0);
    for (int i = 1; i < 5; ++i) {
      EXPECT_EQ(m[0][i], 3.0);
      EXPECT_NEAR(m[i][i], 3.0 + 1.0 / ratio, 1e-14);
      for (int j = i + 1; j < 5; ++j) EXPECT_EQ(m[i][j], 0.0);
    }
  }
}

}  // namespace
}  // namespace qrv::mmetest
