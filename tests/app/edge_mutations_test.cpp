// Fits at the edge of the parameter space whose outcome rests on a scale or a guard that ordinary
// data never put to the test: the zero of EM-REML and the on-bound test, each in the units of
// its own parameter, and a G block too ill-conditioned for the equations. Through the program
// against R (lme4, and -2 l_R computed directly from the marginal variance of the data).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/app/program_run.h"

namespace {

class EdgeOfTheParameterSpace : public test::ProgramRun {
 protected:
  // sleepstudy (Reaction, Days, Subject) with the covariate in microdays (dl = days x 1e6) and
  // the response in 1e-8 of its units (tiny) appended.
  void sleepInOtherUnits() {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
    std::string line;
    std::getline(in, line);
    std::string csv = line + ",dl,tiny\n";
    while (std::getline(in, line)) {
      double reaction = 0, days = 0;
      std::sscanf(line.c_str(), "%lf,%lf", &reaction, &days);
      char extra[64];
      std::snprintf(extra, sizeof extra, ",%.17g,%.17g\n", days * 1e6, reaction * 1e-8);
      csv += line + extra;
    }
    data("sleep", csv);
  }
  void oats() {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/examples/oats.csv");
    data("oats", std::string(std::istreambuf_iterator<char>(in), {}));
  }
  static double minus2(const nlohmann::json& t, std::size_t k) { return cell(t["FitStatistics"][k], 0, "Value"); }
  static double pdG(const nlohmann::json& t, std::size_t k) { return cell(t["ConvergenceStatus"][k], 0, "pdG"); }
  static double estimate(const nlohmann::json& t, std::size_t k, std::size_t row) {
    return cell(t["CovParms"][k], row, "Estimate");
  }
};

// EM-REML takes a variance for a zero only at SINGRES= of that variance's own scale: sleepstudy's
// independent intercept and slope with the covariate in microdays, where the slope's variance is
// 3.6e-11, and with the response in 1e-8 of its units too, where every variance is below 1e-13.
// lme4 1.1-31, (1|Subject) + (0+Days|Subject): -2 l_R 1743.66929358131, variances 627.5691167284,
// 35.8582017808 and 653.5838049454; the covariate's units add 2 ln 1e6 (one fixed column) and
// divide the slope's variance by 1e12, the response's add 178 ln 1e-16 (n - rank X) and multiply
// every variance by 1e-16.
TEST_F(EdgeOfTheParameterSpace, EmRemlJudgesAZeroInTheUnitsOfEachVariance) {
  sleepInOtherUnits();
  const auto t = run(
      "quorvel data=sleep method=emreml; class subject; model reaction = dl; random intercept dl / subject=subject; run;"
      "quorvel data=sleep method=emreml; class subject; model tiny = dl; random intercept dl / subject=subject; run;",
      true);
  ASSERT_EQ(t["FitStatistics"].size(), 2u) << log();
  const double lme4 = 1743.66929358131, variances[] = {627.5691167284, 35.8582017808e-12, 653.5838049454};
  const double response[] = {1, 1e-8};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "reaction" : "tiny");
    const double c2 = response[k] * response[k];
    EXPECT_NEAR(minus2(t, k), lme4 + 2 * std::log(1e6) + 178 * std::log(c2), 1e-5);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(estimate(t, k, i) / (variances[i] * c2), 1, 1e-4) << i;
    EXPECT_EQ(pdG(t, k), 1);
  }
}

// A parameter is on a bound when it lies within rounding of it on the parameter's own scale.
// A variance far from its bound in its own units but below 1e-11 in the data's is not: sleepstudy
// with the covariate in microdays, the slope's variance 3.6e-11 as VC and as CSH (lme4 1.1-31:
// (1|Subject) + (0+Days|Subject) 1743.66929358131, (Days|Subject) 1743.62827195995, correlation
// 0.0655512382; the units add 2 ln 1e6), G positive definite, and no note. Oats' CS variance at
// its bound, 1.0536712e-8 residual variances, given back under NOITER as the listing prints it
// (2.6787E-6 beside a residual variance of 254.22: 2.2e-13 residual variances above the bound) is
// on that bound, and G is singular there, as in the fit it comes from (lme4 with the CS variance
// 0: 536.689966695908).
TEST_F(EdgeOfTheParameterSpace, OnABoundMeansWithinRoundingInTheParametersOwnUnits) {
  sleepInOtherUnits();
  oats();
  const auto t = run(
      "quorvel data=sleep; class subject; model reaction = dl; random intercept dl / subject=subject; run;"
      "quorvel data=sleep; class subject; model reaction = dl; random intercept dl / subject=subject type=csh; run;"
      "quorvel data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro;"
      "random nitro / subject=Block type=cs; parms (2.6787E-6) (243.40) (254.22) / noiter; run;",
      true);
  ASSERT_EQ(t["FitStatistics"].size(), 3u) << log();
  EXPECT_NEAR(minus2(t, 0), 1743.66929358131 + 2 * std::log(1e6), 1e-6);
  EXPECT_NEAR(minus2(t, 1), 1743.62827195995 + 2 * std::log(1e6), 1e-6);
  EXPECT_NEAR(estimate(t, 1, 2), 0.0655512382, 1e-4);
  EXPECT_EQ(pdG(t, 0), 1);
  EXPECT_EQ(pdG(t, 1), 1);
  EXPECT_FALSE(logged(856, 1487, {qrv::MsgArg("dl")}, true)) << log();
  EXPECT_FALSE(logged(856, 1487, {qrv::MsgArg("Var(2)")}, true)) << log();
  EXPECT_NEAR(minus2(t, 2), 536.689966695908, 1e-6);
  EXPECT_EQ(pdG(t, 2), 0);
  EXPECT_TRUE(logged(856, 1487, {qrv::MsgArg("Variance"), qrv::MsgArg("nitro / SUBJECT=Block")})) << log();
}

// A G block far more ill-conditioned than C's factorization resolves gets no -2 Res Log Like
// rather than a wrong one. Oats' four nitro levels as a CHOL root with a first column near 15,
// diagonals 0.1 below it and the other entries 15 (a condition of about 4e13 on the data's
// scale): -2 l_R is 544.6253964719 (R: from V = ZGZ' + sigma^2 I, and from the root form with
// I + L'Z'ZL, which agree to 1e-10), where G^-1 in the equations gives 597.4. The other point of
// the PARMSDATA= set, with diagonals 5 and the first column alone, is evaluated as usual
// (538.1559084802, R both ways) and held.
TEST_F(EdgeOfTheParameterSpace, AGBlockBeyondWhatTheEquationsResolveGetsNoValueRatherThanAWrongOne) {
  oats();
  data("roots",
       "CovP1,CovP2,CovP3,CovP4,CovP5,CovP6,CovP7,CovP8,CovP9,CovP10,CovP11\n"
       "14.5,15.5,0.1,15,15,0.1,17.3,15,15,0.1,253\n"
       "14.5,15.5,5,15,0,5,17.3,0,0,5,253\n");
  const auto t = run(
      "quorvel data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro;"
      "random nitro / subject=Block type=chol; parms / parmsdata=roots hold=1 2 3 4 5 6 7 8 9 10 11; run;",
      true);
  ASSERT_EQ(t["ParmSearch"].size(), 1u) << log();
  const auto& search = t["ParmSearch"][0];
  ASSERT_EQ(search["rows"].size(), 2u);
  // Either no value (the point cannot start the estimation) or the right one.
  if (const double illConditioned = cell(search, 0, "Objective"); !std::isnan(illConditioned)) {
    EXPECT_NEAR(illConditioned, 544.6253964719, 1e-6);
  }
  EXPECT_NEAR(cell(search, 1, "Objective"), 538.1559084802, 1e-6);
  EXPECT_NEAR(minus2(t, 0), 538.1559084802, 1e-6);
}

}  // namespace
