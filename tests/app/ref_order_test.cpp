// REF= chooses the reference level of the fixed-effects coding; the positions of a covariance
// structure keep the variable's own level order. Seizure counts of 20 patients at four periods
// (tests/data/ref-order, with its nlme references): an AR(1) or UN structure over period fits the
// same model whichever level of period is the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

namespace fs = std::filesystem;

class RefOrder : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    std::stringstream csv;
    csv << std::ifstream(fs::path(QRV_SOURCE_DIR) / "tests/data/ref-order/epilepsy20.csv").rdbuf();
    data("epilepsy20", csv.str());
  }
  // The estimate of the covariance parameter named `name`.
  static double covParm(const nlohmann::json& t, const std::string& name) {
    const auto& table = t["CovParms"][0];
    for (std::size_t r = 0; r < table["rows"].size(); ++r)
      if (text(table, r, "CovParm") == name) return cell(table, r, "Estimate");
    ADD_FAILURE() << "no covariance parameter " << name;
    return NAN;
  }
};

constexpr const char* kModel = " model seizure_rate = treatment period base age / solution;";

// The class statements by which the reference of period (and of the other variables) differs.
const char* const kClassStatements[] = {
    "class subject treatment period;",
    "class subject treatment period / ref=first;",
    "class subject treatment period(ref=first);",
    "class subject treatment period(ref='2');",
};

// Each covariance structure reaches nlme's REML optimum with its parameters in the order of the
// periods, whatever REF= says. References (nlme 3.1-162, REML, opt = "optim" at tolerance 1e-12):
// lme(seizure_rate ~ treatment + period + base + age, random = ~1 | subject, correlation =
// corAR1(form = ~1 | subject)); gls(the same fixed part, correlation = corSymm(form = ~1 | subject),
// weights = varIdent(form = ~1 | period)), whose covariance matrix gives UN(i,j), i and j the
// periods 1 to 4.
TEST_F(RefOrder, CovarianceStructuresKeepThePeriodsInTheirOwnOrder) {
  const struct {
    const char* statements;
    double m2rll;
    std::vector<std::pair<const char*, double>> parms;
  } cases[] = {
      {"random intercept / subject=subject; repeated period / subject=subject type=ar(1);",
       460.1627507889,
       {{"Intercept", 11.56994799}, {"AR(1)", 0.2174058047}, {"Residual", 16.75145468}}},
      {"repeated period / subject=subject type=un;",
       428.7432663981,
       {{"UN(1,1)", 65.767896470}, {"UN(2,1)", 25.172828602}, {"UN(2,2)", 18.577726401},
        {"UN(4,1)", 8.592660233}, {"UN(4,4)", 16.217369301}}},
  };
  for (const auto& c : cases) {
    for (const char* cls : kClassStatements) {
      SCOPED_TRACE(std::string(cls) + " " + c.statements);
      const auto t = run(std::string("quorvel data=epilepsy20; ") + cls + kModel + " " + c.statements + " run;", true, 0);
      EXPECT_NEAR(m2LogLike(t), c.m2rll, 1e-6);
      for (const auto& [name, value] : c.parms) EXPECT_NEAR(covParm(t, name), value, 1e-5 * std::fabs(value)) << name;
    }
  }
}

// Under REF=FIRST the solution holds R's treatment-contrast coefficients (the first level the
// reference, listed last with the estimate 0), and ESTIMATE and CONTRAST coefficients follow the
// ClassLevels order, in which period 1 comes last: `period 0 1 0 -1` is period 3 less period 1, as
// `period -1 0 1 0` is in the default order. References: the lme fit above, summary()$tTable.
TEST_F(RefOrder, FixedEffectsAndTheirFunctionsFollowTheReference) {
  const std::string random = " random intercept / subject=subject; repeated period / subject=subject type=ar(1);";
  const struct {
    const char* classStatement;
    const char* coefficients;
  } cases[] = {
      {"class subject treatment period;", "period -1 0 1 0"},
      {"class subject treatment period / ref=first;", "period 0 1 0 -1"},
  };
  const double se3 = 1.263316762392;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classStatement);
    const auto t = run(std::string("quorvel data=epilepsy20; ") + c.classStatement + kModel + random +
                           " estimate 'p3 - p1' " + c.coefficients + "; contrast 'p3 - p1' " + c.coefficients + "; run;",
                       true, 0);
    EXPECT_NEAR(cell(t["Estimates"][0], 0, "Estimate"), -1.45, 1e-6);
    EXPECT_NEAR(cell(t["Estimates"][0], 0, "StdErr"), se3, 1e-5 * se3);
    EXPECT_NEAR(cell(t["Contrasts"][0], 0, "FValue"), (1.45 / se3) * (1.45 / se3), 1e-4);
    const auto& solution = t["ParameterEstimates"][0];
    EXPECT_NEAR(cell(solution, 7, "Estimate"), 0.19942838493, 1e-6);  // base
    EXPECT_NEAR(cell(solution, 8, "Estimate"), 0.43746076941, 1e-6);  // age
  }
  // The rows of REF=FIRST: Intercept; treatment placebo, Progabide; period 2, 3, 4, 1; base; age.
  const auto t = run(std::string("quorvel data=epilepsy20; class subject treatment period / ref=first;") + kModel + random + " run;",
                     true, 0);
  const auto& solution = t["ParameterEstimates"][0];
  const struct {
    std::size_t row;
    double estimate, stdErr;
  } rows[] = {{0, -10.317747297, 5.037332788580}, {1, 0.34954252920, 2.079725069948}, {2, 0, NAN},
              {3, 0, 1.144971230986},               {4, -1.45, 1.263316762392},          {5, -1.8, 1.287607120645},
              {6, 0, NAN}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    EXPECT_NEAR(cell(solution, r.row, "Estimate"), r.estimate, 1e-5 * std::max(1.0, std::fabs(r.estimate)));
    if (!std::isnan(r.stdErr)) {
      EXPECT_NEAR(cell(solution, r.row, "StdErr"), r.stdErr, 1e-5 * r.stdErr);
    }
  }
  EXPECT_EQ(text(solution, 1, "treatment"), "placebo");
  EXPECT_EQ(cell(solution, 6, "period"), 1);
}

}  // namespace
