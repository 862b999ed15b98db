// PARMS in every layout of the covariance parameters: values that are to stand (held, or taken
// under NOITER where the residual variance is not profiled) give the REML criterion and the
// standard errors at those values; values that start an estimate give way to it; a wrong count
// of values, or a held parameter without a value, is an error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class ParmsLayouts : public test::ProgramRun {
 protected:
  static constexpr const char* kModel = "class subject sex age; model distance = sex age / solution;";
  static constexpr const char* kRepeated = " repeated age / subject=subject type=vc;";

  static double interceptStdErr(const nlohmann::json& t) { return cell(t["ParameterEstimates"][0], 0, "StdErr"); }
};

// Reference numbers for Orthodont, distance = sex age, computed in R: the REML criterion
// (n - p) log 2 pi + log|V| + log|X'V^-1 X| + r'V^-1 r by hand, and nlme::gls with the residual
// variance fixed (glsControl(sigma = sqrt(s2))); the standard error of the intercept with the
// last levels (Male, age 14) as reference, (X'V^-1 X)^-1 [1, 1].
struct AtValues {
  std::string procOptions, statements;
  std::vector<double> values;  // the CovParms estimates
  double m2LogLike, interceptStdErr;
};

TEST_F(ParmsLayouts, ValuesThatStandGiveTheCriterionAndStandardErrorsAtThem) {
  const std::string ri = " random intercept / subject=subject;";
  const std::string group = " repeated age / subject=subject type=vc group=sex;";
  const std::vector<AtValues> cases = {
      // V = 5 I: gls 479.5247603946, SE 0.4658474953 (grows as sqrt(5), not as 5).
      {"", " parms (5) / hold;", {5}, 479.5247603946, 0.4658474953},
      {"", " repeated age / subject=subject type=vc; parms (5) / hold;", {5}, 479.5247603946, 0.4658474953},
      {"", " repeated age / subject=subject type=vc; parms (5) / hold=1;", {5}, 479.5247603946, 0.4658474953},
      {" noprofile", " parms (5) / noiter;", {5}, 479.5247603946, 0.4658474953},
      {" noprofile", " repeated age / subject=subject type=vc; parms (5) / noiter;", {5}, 479.5247603946, 0.4658474953},
      // V = 2.5 I: 516.1376294164, SE 0.3294039229.
      {"", " repeated age / subject=subject type=vc; parms (2.5) / hold;", {2.5}, 516.1376294164, 0.3294039229},
      // V = diag(5 for girls, 3 for boys): 492.8072372779, SE 0.3826650260.
      {"", (group + " parms (5) (3) / hold;"), {5, 3}, 492.8072372779, 0.3826650260},
      {" noprofile", (group + " parms (5) (3) / noiter;"), {5, 3}, 492.8072372779, 0.3826650260},
      // V = 3 ZZ' + 2 I (Z the subjects): 433.8416376412, SE 0.5237418787.
      {"", (ri + " parms (3) (2) / hold;"), {3, 2}, 433.8416376412, 0.5237418787},
      {"", (ri + kRepeated + " parms (3) (2) / hold;"), {3, 2}, 433.8416376412, 0.5237418787},
      {" noprofile", (ri + kRepeated + " parms (3) (2) / noiter;"), {3, 2}, 433.8416376412, 0.5237418787},
  };
  for (const AtValues& c : cases) {
    SCOPED_TRACE(c.procOptions + c.statements);
    const auto t = run("quorvel data=orthodont" + c.procOptions + "; " + kModel + c.statements + " run;");
    ASSERT_TRUE(t.contains("ParmSearch") && t.contains("FitStatistics") && t.contains("ParameterEstimates")) << log();
    EXPECT_EQ(estimates(t), c.values);
    EXPECT_NEAR(m2LogLike(t), c.m2LogLike, 1e-7);
    EXPECT_NEAR(cell(t["ParmSearch"][0], 0, "Objective"), c.m2LogLike, 1e-7);
    EXPECT_NEAR(interceptStdErr(t), c.interceptStdErr, 1e-9);
  }
}

// The weights enter a REPEATED VC structure of one block as they enter the residual variance:
// V = 5 W^-1 with w = age / 8 gives 490.2084138049 and SE 0.3591215031 (by hand in R, and
// nlme::gls with varFixed(~ 8 / age) and the residual variance fixed at 5).
TEST_F(ParmsLayouts, AWeightedRepeatedVarianceHeldAsTheResidual) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Orthodont.csv");
  std::string line;
  std::getline(in, line);
  std::string csv = line + ",w\n";
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string distance, age;
    std::getline(fields, distance, ',');
    std::getline(fields, age, ',');
    csv += line + "," + std::to_string(std::stod(age) / 8) + "\n";
  }
  data("orthodont", csv);
  for (const char* repeated : {"", kRepeated}) {
    SCOPED_TRACE(repeated);
    const auto t = run(std::string("quorvel data=orthodont; ") + kModel + " weight w;" + repeated + " parms (5) / hold; run;",
                       true);
    EXPECT_NEAR(m2LogLike(t), 490.2084138049, 1e-7);
    EXPECT_NEAR(interceptStdErr(t), 0.3591215031, 1e-9);
  }
}

// Without random effects the residual variance has a closed form: values that only start the
// estimate are evaluated (one ParmSearch row) and then give way to it, SSE / (n - rank X) =
// 5.2430596417 with the REML criterion 479.4068653836 and SE 0.4770360076 (nlme::gls, REML).
// NOITER keeps the estimate where the residual variance is profiled.
TEST_F(ParmsLayouts, StartingValuesGiveWayToTheClosedForm) {
  for (const auto& [procOptions, statements] : std::vector<std::pair<std::string, std::string>>{
           {"", " parms (5);"},
           {"", " parms (5) / noiter;"},
           {" noprofile", " parms (5);"},
           {"", std::string(kRepeated) + " parms (5);"},
           {"", std::string(kRepeated) + " parms (5) / noiter;"},
           {" noprofile", std::string(kRepeated) + " parms (2.5);"},
       }) {
    SCOPED_TRACE(procOptions + statements);
    const auto t = run("quorvel data=orthodont" + procOptions + "; " + kModel + statements + " run;");
    ASSERT_TRUE(t.contains("ParmSearch")) << log();
    EXPECT_EQ(t["ParmSearch"][0]["rows"].size(), 1u);
    EXPECT_NEAR(estimates(t)[0], 5.2430596417, 1e-9);
    EXPECT_NEAR(m2LogLike(t), 479.4068653836, 1e-7);
    EXPECT_NEAR(interceptStdErr(t), 0.4770360076, 1e-9);
  }
}

// Where the residual variance is the one covariance parameter, one list of values is a grid over
// it. Held, the grid is evaluated at each value itself and the best point stands: 516.1376294164
// at 2.5 and 479.5247603946 at 5 (nlme::gls, above). Profiled, every point has the criterion at
// the closed form, and the estimate gives way to it.
TEST_F(ParmsLayouts, OneListIsAGridOverTheOneCovarianceParameter) {
  for (const std::string& statements : {std::string(" parms (2.5 5) / hold;"), std::string(" parms 2.5 5 / hold;"),
                                        std::string(kRepeated) + " parms (2.5 to 5 by 2.5) / hold;"}) {
    SCOPED_TRACE(statements);
    const auto t = run(std::string("quorvel data=orthodont; ") + kModel + statements + " run;");
    ASSERT_TRUE(t.contains("ParmSearch")) << log();
    const auto& grid = t["ParmSearch"][0];
    ASSERT_EQ(grid["rows"].size(), 2u);
    EXPECT_EQ(cell(grid, 0, "CovP1"), 2.5);
    EXPECT_NEAR(cell(grid, 0, "Objective"), 516.1376294164, 1e-7);
    EXPECT_EQ(cell(grid, 1, "CovP1"), 5);
    EXPECT_NEAR(cell(grid, 1, "Objective"), 479.5247603946, 1e-7);
    EXPECT_EQ(estimates(t), std::vector<double>{5});
    EXPECT_NEAR(m2LogLike(t), 479.5247603946, 1e-7);
  }
  const auto t = run(std::string("quorvel data=orthodont; ") + kModel + " parms (100 to 3000 by 100); run;");
  ASSERT_TRUE(t.contains("ParmSearch")) << log();
  const auto& grid = t["ParmSearch"][0];
  ASSERT_EQ(grid["rows"].size(), 30u);
  for (std::size_t r = 0; r < 30; ++r) {
    EXPECT_NEAR(cell(grid, r, "CovP1"), 100.0 * static_cast<double>(r + 1), 1e-9);
    EXPECT_NEAR(cell(grid, r, "Objective"), 479.4068653836, 1e-7);
  }
  EXPECT_NEAR(estimates(t)[0], 5.2430596417, 1e-9);
  EXPECT_NEAR(m2LogLike(t), 479.4068653836, 1e-7);
}

// LOWERB= and UPPERB= bound the closed form too; the criterion is unimodal in the residual
// variance, so the bounded estimate is the bound, which counts as one (AIC adds no parameter).
// At 6: 480.3027093078, SE 0.5103103631; at 4: 483.5427317641, SE 0.4166666667 (by hand in R).
TEST_F(ParmsLayouts, BoundsBoundTheClosedForm) {
  for (const auto& [statements, estimate, criterion, stdErr, parameters] :
       std::vector<std::tuple<std::string, double, double, double, int>>{
           {" parms / lowerb=6;", 6, 480.3027093078, 0.5103103631, 0},
           {std::string(kRepeated) + " parms (7) / lowerb=6;", 6, 480.3027093078, 0.5103103631, 0},
           {" parms / upperb=4;", 4, 483.5427317641, 0.4166666667, 0},
           {" parms / lowerb=5 upperb=6;", 5.2430596417, 479.4068653836, 0.4770360076, 1},
       }) {
    SCOPED_TRACE(statements);
    const auto t = run(std::string("quorvel data=orthodont; ") + kModel + statements + " run;");
    EXPECT_NEAR(estimates(t)[0], estimate, 1e-9);
    EXPECT_NEAR(m2LogLike(t), criterion, 1e-7);
    EXPECT_NEAR(interceptStdErr(t), stdErr, 1e-9);
    EXPECT_EQ(text(t["FitStatistics"][0], 1, "Descr").substr(0, 3), "AIC");
    EXPECT_NEAR(cell(t["FitStatistics"][0], 1, "Value"), criterion + 2 * parameters, 1e-7);
  }
  run(std::string("quorvel data=orthodont; ") + kModel + " parms / lowerb=6 upperb=5; run;", false, 2);
  EXPECT_TRUE(logged(856, 100, {MsgArg(std::int64_t{1}), MsgArg(6.0), MsgArg(5.0)})) << log();
}

// The number of PARMS values must be the number of covariance parameters in every layout.
TEST_F(ParmsLayouts, AWrongCountOfValuesIsAnError) {
  const std::string group = " repeated age / subject=subject type=vc group=sex;";
  const std::string ri = " random intercept / subject=subject;";
  for (const auto& [procOptions, statements, parameters, given] :
       std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t>>{
           {"", " parms (5) (6);", 1, 2},
           {" noprofile", " parms (5) (6) / noiter;", 1, 2},
           {"", std::string(kRepeated) + " parms (5) (6) (7);", 1, 3},
           {"", std::string(kRepeated) + " parms (5) (6) / hold;", 1, 2},
           {"", group + " parms (5);", 2, 1},
           {"", group + " parms (5 6 7);", 2, 3},
           {"", ri + " parms (3);", 2, 1},
           {"", ri + kRepeated + " parms (3) (2) (1) / hold;", 2, 3},
       }) {
    SCOPED_TRACE(procOptions + statements);
    const auto t = run("quorvel data=orthodont" + procOptions + "; " + kModel + statements + " run;", false, 2);
    EXPECT_TRUE(logged(856, 93, {MsgArg(parameters), MsgArg(given)})) << log();
    EXPECT_FALSE(t.contains("FitStatistics"));
  }
}

// A held parameter is held at a value the statement gives: HOLD without values is an error that
// names the first held parameter, never a criterion at values nobody gave.
TEST_F(ParmsLayouts, HoldWithoutValuesIsAnError) {
  const std::string ri = " random intercept / subject=subject;";
  for (const auto& [statements, parameter] : std::vector<std::pair<std::string, std::int64_t>>{
           {" parms / hold;", 1},
           {std::string(kRepeated) + " parms / hold=1;", 1},
           {ri + " parms / hold;", 1},
           {ri + " parms / hold=2;", 2},
       }) {
    SCOPED_TRACE(statements);
    const auto t = run(std::string("quorvel data=orthodont; ") + kModel + statements + " run;", false, 2);
    EXPECT_TRUE(logged(856, 94, {MsgArg(parameter)})) << log();
    EXPECT_FALSE(t.contains("FitStatistics"));
  }
}

}  // namespace
