// Standard errors, t, p and limits in any units of the data: a variance of an estimate or a
// prediction far below SINGRES= is not zero. Through the program against lm and nlme, and against
// the exact invariance of every t and p under a change of units of the response or a covariate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class InferenceUnits : public test::ProgramRun {
 protected:
  static std::string text(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
  }
  // tests/data/<from> with a column appended: the third field (the response) times `factor`.
  void scaledResponse(const std::string& from, const std::string& name, double factor) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + from);
    std::string line, csv;
    std::getline(in, line);
    csv = line + ",small\n";
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream s(line);
      for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
      csv += line + "," + text(std::stod(fields[2]) * factor) + "\n";
    }
    data(name, csv);
  }
  // Every cell of `column` in two tables: `scaled` is `original` times `factor` to `relative`
  // (and to `relative` times `floor` near 0, where a t of a solution that is 0 within rounding
  // holds rounding alone); missing exactly where the original is (an aliased column).
  static void expectScaled(const nlohmann::json& original, const nlohmann::json& scaled, const std::string& column,
                           double factor, double relative = 1e-9, double floor = 0) {
    ASSERT_EQ(original["rows"].size(), scaled["rows"].size());
    for (std::size_t r = 0; r < original["rows"].size(); ++r) {
      const double a = cell(original, r, column) * factor, b = cell(scaled, r, column);
      EXPECT_EQ(std::isnan(a), std::isnan(b)) << column << " row " << r;
      if (!std::isnan(a)) {
        EXPECT_NEAR(b, a, relative * std::max(std::fabs(a), floor)) << column << " row " << r;
      }
    }
  }
};

// lm(y ~ x) with x = 0, 1e5, ..., 4e5: var(slope) = 3.03e-13, below SINGRES=. By hand: Sxx = 1e11,
// Sxy = 9.7e5, slope 9.7e-6, SSE = 0.091 on 3 DF, SE = sqrt(0.091 / 3 / 1e11); R's lm gives the
// same (SE 5.50757054729e-07, t 17.61212120066, p 0.000399041629937, limits 7.94724524607e-06 and
// 1.14527547539e-05). The solution, ESTIMATE and OUTPUT's standard error and limits of a
// prediction; the same fit with x in units of 1e5 gives the same t and p.
TEST_F(InferenceUnits, AnOrdinaryRegressionOnALargeCovariate) {
  data("ols", "x,y,xs\n0,1.0,0\n100000,2.1,1\n200000,2.9,2\n300000,4.2,3\n400000,4.8,4\n");
  const auto t = run(
      "quorvel data=ols; model y = x / solution cl; estimate 'slope' x 1 / cl;"
      " estimate 'at 4e5' intercept 1 x 400000 / cl; output out=o pred stderr lcl ucl; run;"
      "quorvel data=ols; model y = xs / solution cl; estimate 'slope' xs 1 / cl; run;",
      true);
  ASSERT_EQ(t["ParameterEstimates"].size(), 2u) << log();
  const double se = std::sqrt(0.091 / 3 / 1e11), tValue = 9.7e-6 / se;
  for (const nlohmann::json& table : {t["ParameterEstimates"][0], t["Estimates"][0]}) {
    const std::size_t row = table["name"] == "ParameterEstimates" ? 1 : 0;
    EXPECT_NEAR(cell(table, row, "StdErr") / se, 1, 1e-10);
    EXPECT_NEAR(cell(table, row, "tValue") / tValue, 1, 1e-10);
    EXPECT_NEAR(cell(table, row, "Probt") / 0.000399041629937, 1, 1e-9);
    EXPECT_NEAR(cell(table, row, "Lower") / 7.94724524607e-06, 1, 1e-9);
    EXPECT_NEAR(cell(table, row, "Upper") / 1.14527547539e-05, 1, 1e-9);
    EXPECT_NEAR(cell(t["ParameterEstimates"][1], 1, "tValue") / cell(table, row, "tValue"), 1, 1e-12);
    EXPECT_NEAR(cell(t["ParameterEstimates"][1], 1, "Probt") / cell(table, row, "Probt"), 1, 1e-10);
  }
  // The prediction at x = 4e5 through ESTIMATE and OUTPUT: 4.94, SE sqrt(s2 (1/5 + 4/10)).
  const double predSe = std::sqrt(0.091 / 3 * 0.6);
  EXPECT_NEAR(cell(t["Estimates"][0], 1, "StdErr") / predSe, 1, 1e-10);
  const auto o = dataSet("o");
  ASSERT_EQ(o.size(), 6u);
  ASSERT_EQ(o[0][4], "StdErr");
  EXPECT_NEAR(std::stod(o[5][4]) / predSe, 1, 1e-10);
  EXPECT_NEAR(std::stod(o[5][5]) / cell(t["Estimates"][0], 1, "Lower"), 1, 1e-10);
  EXPECT_NEAR(std::stod(o[5][6]) / cell(t["Estimates"][0], 1, "Upper"), 1, 1e-10);
}

// nlme's ergoStool, lme(effort ~ Type, random = ~1 | Subject) by REML, with the effort in its own
// units and times 1e-6 (residual variance 1.2e-12, every variance of an estimate below SINGRES=).
// nlme's t of T2, T3, T4 against T1: 7.49760956982, 4.28434832561, 1.28530449768, and of T1's
// mean 14.85307889411. In the small units every standard error, prediction error and limit is
// the original's times 1e-6, and every t, p, F and correlation the same: the solution of both
// kinds, ESTIMATE, CONTRAST, LSMEANS with its differences and correlations, and OUTPUT.
TEST_F(InferenceUnits, AMixedModelInAnyUnitsOfTheResponse) {
  scaledResponse("r-exports/ergostool.csv", "ergo", 1e-6);
  const std::string requests =
      " / solution cl; random intercept / subject=subject solution cl;"
      " estimate 'T2-T1' type -1 1 0 0 / cl; estimate 'T3-T1' type -1 0 1 0; estimate 'T4-T1' type -1 0 0 1;"
      " contrast 'T2-T1' type -1 1 0 0; contrast 'all' type -1 1 0 0, type -1 0 1 0, type -1 0 0 1;"
      " lsmeans type / diff cl corr;";
  const auto t = run("quorvel data=ergo; class subject type; model effort = type" + requests +
                         " output out=o1 stderr lcl ucl student pearson stderr(noblup) lcl(noblup) ucl(noblup)"
                         " student(noblup) pearson(noblup); run;"
                         "quorvel data=ergo; class subject type; model small = type" + requests +
                         " output out=o2 stderr lcl ucl student pearson stderr(noblup) lcl(noblup) ucl(noblup)"
                         " student(noblup) pearson(noblup); run;",
                     true);
  ASSERT_EQ(t["Estimates"].size(), 2u) << log();
  const double nlme[] = {7.49760956982, 4.28434832561, 1.28530449768};
  for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(cell(t["Estimates"][0], r, "tValue") / nlme[r], 1, 1e-8) << r;
  EXPECT_NEAR(cell(t["LSMeans"][0], 0, "tValue") / 14.85307889411, 1, 1e-8);

  for (const char* name : {"ParameterEstimates", "SolutionR", "LSMeans", "Diffs"}) {
    SCOPED_TRACE(name);
    const auto &a = t[name][0], &b = t[name][1];
    for (const char* c : {"StdErr", "Lower", "Upper"})
      expectScaled(a, b, std::string(name) == "SolutionR" && c == std::string("StdErr") ? "StdErrPred" : c, 1e-6);
    // Subject 6's prediction is 0 within rounding: its t is rounding alone.
    expectScaled(a, b, "tValue", 1, 1e-6, 1e-6);
    expectScaled(a, b, "Probt", 1, 1e-6);
  }
  expectScaled(t["Estimates"][0], t["Estimates"][1], "StdErr", 1e-6);
  expectScaled(t["Estimates"][0], t["Estimates"][1], "tValue", 1, 1e-6);
  for (const char* c : {"Corr1", "Corr2", "Corr3", "Corr4"}) expectScaled(t["LSMeans"][0], t["LSMeans"][1], c, 1);
  // F is judged on L C L' against its own diagonal: the same in both units.
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_NEAR(cell(t["Contrasts"][1], r, "FValue") / cell(t["Contrasts"][0], r, "FValue"), 1, 1e-6);
    EXPECT_EQ(cell(t["Contrasts"][1], r, "NumDF"), cell(t["Contrasts"][0], r, "NumDF"));
  }

  const auto o1 = dataSet("o1"), o2 = dataSet("o2");
  ASSERT_EQ(o1.size(), 37u);
  ASSERT_EQ(o2.size(), 37u);
  const std::size_t first = 4;  // subject, type, effort, small, then the statistics
  for (std::size_t r = 1; r < o1.size(); ++r)
    for (std::size_t c = first; c < o1[0].size(); ++c) {
      SCOPED_TRACE(o1[0][c] + " row " + std::to_string(r));
      ASSERT_FALSE(o2[r][c].empty());
      const bool studentized = o1[0][c].rfind("Student", 0) == 0 || o1[0][c].rfind("Pearson", 0) == 0;
      const double a = std::stod(o1[r][c]) * (studentized ? 1 : 1e-6), b = std::stod(o2[r][c]);
      EXPECT_NEAR(b, a, 1e-8 * std::fabs(a));
    }
}

// sleepstudy's Days in microseconds (times 8.64e10): the slope's variance falls to 1e-22. The
// random intercept model's t and p are those in days (lme4, lmer(Reaction ~ Days + (1 | Subject)):
// t of Days 13.01542781983), the standard error the days' over 8.64e10.
TEST_F(InferenceUnits, AMixedModelInAnyUnitsOfACovariate) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
  std::string line, csv;
  std::getline(in, line);
  csv = line + ",micro\n";
  while (std::getline(in, line)) {
    std::stringstream s(line);
    std::string reaction, days;
    std::getline(s, reaction, ',');
    std::getline(s, days, ',');
    csv += line + "," + text(std::stod(days) * 8.64e10) + "\n";
  }
  data("sleep", csv);
  const auto t = run(
      "quorvel data=sleep; class subject; model reaction = days / solution cl; random intercept / subject=subject;"
      " estimate 'day 5' intercept 1 days 5 / cl; run;"
      "quorvel data=sleep; class subject; model reaction = micro / solution cl; random intercept / subject=subject;"
      " estimate 'day 5' intercept 1 micro 432000000000 / cl; run;",
      true);
  ASSERT_EQ(t["ParameterEstimates"].size(), 2u) << log();
  const auto &days = t["ParameterEstimates"][0], &micro = t["ParameterEstimates"][1];
  EXPECT_NEAR(cell(micro, 1, "StdErr") * 8.64e10 / cell(days, 1, "StdErr"), 1, 1e-6);
  for (const char* c : {"tValue", "Probt"}) {
    for (std::size_t r = 0; r < 2; ++r) EXPECT_NEAR(cell(micro, r, c) / cell(days, r, c), 1, 1e-6) << c << r;
    EXPECT_NEAR(cell(t["Estimates"][1], 0, c) / cell(t["Estimates"][0], 0, c), 1, 1e-6) << c;
  }
  EXPECT_NEAR(cell(days, 1, "tValue") / 13.01542781983, 1, 1e-6);
}

}  // namespace
