// A CSH or UCH block of a random intercept and slope on a covariate far from 0 spans every 2x2
// covariance matrix, as UN does: it reaches the REML optimum (here where G is singular, its
// correlation as read -1 itself), prints its parameters for the covariate as read, and those
// printed at full precision, held with PARMS, give its -2 Res Log Likelihood again. References:
// dense REML at 40 digits and R lme4 (tests/data/far_block/README.md).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class FarBlock : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    for (const char* name : {"csh_far", "csh_e4"})
      std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/far_block/" + name + ".csv",
                                 dir_ / (std::string(name) + ".csv"));
  }
  static std::string program(const std::string& data, const std::string& random) {
    return "quorvel data=" + data + "; class g; model y = x; random " + random + ";";
  }
};

// The optimum of tests/data/far_block/README.md, with the variances in the order of the block's
// columns.
struct FarBlockOptimum {
  double m2ll, var1, var2, residual;
};
constexpr FarBlockOptimum kCshFar{516.311650107951, 1042364637.89861, 0.00104247966165266, 0.933805326441432};
constexpr FarBlockOptimum kCshE4{532.650283622896, 111533.080225454, 0.00109904200204787, 1.00537631234197};

// Fitted as read, the first ended at 517.7119 with the slope's variance at 1.9e-12, the third at
// 532.6568 with the correlation stopped at -0.999999; the last holds the covariate's variance at
// its optimum, which leaves the fit about the mean.
TEST_F(FarBlock, APairOnAFarCovariateReachesTheOptimumAndPrintsItAsRead) {
  const struct {
    const char* data;
    const char* random;
    const char* parms;
    FarBlockOptimum optimum;
  } cases[] = {
      {"csh_far", "intercept x / subject=g type=csh", "", kCshFar},
      {"csh_far", "x intercept / subject=g type=uch", "",
       {kCshFar.m2ll, kCshFar.var2, kCshFar.var1, kCshFar.residual}},
      {"csh_e4", "intercept x / subject=g type=csh", "", kCshE4},
      {"csh_e4", "intercept x / subject=g type=uch", "", kCshE4},
      {"csh_e4", "intercept x / subject=g type=csh", " parms (1e5) (0.00109904200204787) (-0.5) (1) / hold=2;", kCshE4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + ": " + c.random + c.parms);
    const auto t = run(program(c.data, c.random) + c.parms + " run;", true);
    ASSERT_TRUE(t.contains("FitStatistics") && t.contains("CovParms")) << log();
    EXPECT_TRUE(stepEndedWith(0)) << log();
    EXPECT_NEAR(m2LogLike(t), c.optimum.m2ll, 1e-6);
    const std::vector<double> e = estimates(t);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_NEAR(e[0], c.optimum.var1, 1e-6 * c.optimum.var1);
    EXPECT_NEAR(e[1], c.optimum.var2, 1e-6 * c.optimum.var2);
    EXPECT_NEAR(e[2], -1.0, 1e-12);
    EXPECT_NEAR(e[3], c.optimum.residual, 1e-6 * c.optimum.residual);
  }
}

// The fit's own estimates, at full precision, held (and under NOITER): as read they gave 532.6690
// for a fit that printed 532.6567.
TEST_F(FarBlock, ItsPrintedEstimatesHeldGiveItsCriterion) {
  const struct {
    const char* data;
    const char* random;
    double optimum;
  } cases[] = {
      {"csh_e4", "intercept x / subject=g type=csh", kCshE4.m2ll},
      {"csh_far", "intercept x / subject=g type=uch", kCshFar.m2ll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + ": " + c.random);
    const auto fit = run(program(c.data, c.random) + " run;", true);
    ASSERT_TRUE(fit.contains("FitStatistics") && fit.contains("CovParms")) << log();
    const double printed = m2LogLike(fit);
    EXPECT_NEAR(printed, c.optimum, 1e-6);
    std::string parms = " parms";
    for (const double v : estimates(fit)) {
      char text[48];
      std::snprintf(text, sizeof text, " (%.17g)", v);
      parms += text;
    }
    for (const char* options : {"hold", "hold noiter"}) {
      const auto held = run(program(c.data, c.random) + parms + " / " + options + "; run;", true);
      ASSERT_TRUE(held.contains("FitStatistics")) << options << "\n" << log();
      EXPECT_NEAR(m2LogLike(held), printed, 1e-8 * std::fabs(printed)) << options << "\n" << log();
    }
  }
}

// Beside a REPEATED statement the root form is not available: the correlation about the mean
// stops at its bound, within 1e-6 of the optimum on the face of a singular G (README), and the NOTE
// that says so gives the correlation as printed, for the covariate as read.
TEST_F(FarBlock, BesideARepeatedStatementTheBoundIsSaidAsPrinted) {
  const auto t = run("quorvel data=csh_e4; class g k; model y = x; random intercept x / subject=g type=csh;"
                     " repeated k / subject=g type=ar(1); run;",
                     true);
  ASSERT_TRUE(t.contains("FitStatistics") && t.contains("CovParms")) << log();
  EXPECT_TRUE(stepEndedWith(0)) << log();
  EXPECT_NEAR(m2LogLike(t), 531.221332284516, 1e-6);
  const std::vector<double> e = estimates(t);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_NEAR(e[3], -0.115757726229, 1e-6);
  EXPECT_NEAR(e[4], 0.979340975211, 1e-6);
  // The note's value is formed on the fit's scale, the table's on the data's: they may differ in
  // the last digit.
  qrv::Severity severity = qrv::Severity::Note;
  const std::vector<qrv::MsgArg> inserts = {qrv::MsgArg("CSH"), qrv::MsgArg("\x01")};
  std::string prefix = qrv::formatCatalogMessage(856, 1480, inserts, &severity);
  prefix.resize(prefix.find('\x01'));
  const std::string text = log();
  const std::size_t at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NEAR(std::strtod(text.c_str() + at + prefix.size(), nullptr), e[2], 1e-12) << text;
}

}  // namespace
