// Fits whose judgments of rank and span, and whose working scale, do not depend on where the data
// sit: a random slope on a covariate far from zero, fixed effects that dominate the response, and
// a fixed covariate far from zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class LocationFree : public test::ProgramRun {
 protected:
  // The test's data sets (tests/data/location) in its own library.
  void useData(const char* folder, const char* file, const char* name) {
    std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/" + folder + "/" + file,
                               dir_ / (std::string(name) + ".csv"));
  }
  static double m2(const nlohmann::json& t, std::size_t k) { return cell(t["FitStatistics"][k], 0, "Value"); }
};

// model y = a; random t / subject=a, with t = c + days: c times a's indicator lies in the fixed
// effects' span, so the model, -2 l_R and the slope variance are the same at every c. lme4 at
// c = 0: y ~ a + (0 + t | a), REML 235.0088492659, slope variance 0.3050546726 (1e3 gives the
// same; at 1e5 lme4 itself misses by 2e-6 and at 1e7 by 4e-3). The slope's residual on the fixed
// effects is days about each group's mean, however far t sits from zero: it is not spanned
// (856/1485 would hold it at 0), and the rank judgment of the equations takes the slope by that
// part, not by its size as read, so that at c = 1e7 (where the equations keep about two digits of
// it) the fit still reaches the optimum. At c = 1e9 the equations keep none of it: said
// (856/1662), never a fit of 0.
TEST_F(LocationFree, ARandomSlopeOnAFarCovariateIsNotSpanned) {
  useData("location", "slope_far.csv", "slope");
  const char* far[] = {"t0", "t3", "t5", "t7"};
  std::string program;
  for (const char* t : far)
    program += std::string("quorvel data=slope; class a; model y = a; random ") + t + " / subject=a; run;";
  const auto tables = run(program, true);
  ASSERT_EQ(tables["FitStatistics"].size(), std::size(far)) << log();
  for (std::size_t k = 0; k < std::size(far); ++k) {
    EXPECT_EQ(cell(tables["ConvergenceStatus"][k], 0, "Status"), 0) << far[k];
    EXPECT_NEAR(m2(tables, k), 235.0088492659, 1e-6) << far[k];
    EXPECT_NEAR(cell(tables["CovParms"][k], 0, "Estimate"), 0.3050546726, 1e-5) << far[k];
  }
  EXPECT_FALSE(logged(856, 1662, {}, true)) << log();
  EXPECT_FALSE(logged(856, 1485, {qrv::MsgArg("t7"), qrv::MsgArg("t7")})) << log();
  run("quorvel data=slope; class a; model y = a; random t9 / subject=a; run;", true, 1);
  EXPECT_TRUE(logged(856, 1662, {qrv::MsgArg("t9"), qrv::MsgArg(std::int64_t{0})})) << log();
  EXPECT_FALSE(logged(856, 1485, {qrv::MsgArg("t9"), qrv::MsgArg("t9")})) << log();
}

// y = 5 + beta x + e with a random intercept: the same fit for every beta, since x is a fixed
// column (the responses are exact in binary). lme4 of y0 ~ x + (1 | s): 276.1843996854; of
// y0 ~ 0 + c + (1 | s): 273.1173426434. Taken as y'y - b'X'y the residual is rounding from
// beta = 1e7 on, and the floors stood on the response's spread (1e9 times the noise).
TEST_F(LocationFree, FixedEffectsThatDominateTheResponse) {
  useData("location", "dominated.csv", "dom");
  const struct {
    const char* model;
    double reference;
  } cases[] = {
      {"class s; model y0 = x", 276.1843996854},
      {"class s; model y7 = x", 276.1843996854},
      {"class s; model y9 = x", 276.1843996854},
      {"class s c; model yc = c / noint", 273.1173426434},
  };
  std::string program;
  for (const auto& c : cases) program += std::string("quorvel data=dom; ") + c.model + "; random intercept / subject=s; run;";
  const auto tables = run(program, true);
  ASSERT_EQ(tables["FitStatistics"].size(), std::size(cases)) << log();
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_NEAR(m2(tables, k), cases[k].reference, 1e-6) << cases[k].model;
}

// A fixed covariate far from zero is a column of its own: 1000 + x/1000 keeps the slope that x
// has (times 1000) to the digits its values carry, although its pivot after the intercept is
// 4e-13 of its diagonal in X'X as read: the fit takes it about its mean, so no warning on that
// pivot (856/1450) says otherwise. A column that is a combination of those before it is dropped
// and said (856/1661).
TEST_F(LocationFree, AFarFixedCovariateIsKeptAndACollinearOneSaid) {
  std::string csv = "x,far,twice,y\n";
  const double y[] = {1.5, 2.25, 2.5, 4.0, 4.75, 5.5, 7.25, 7.5, 9.0, 9.75};
  for (int i = 0; i < 10; ++i) {
    const double x = 0.1 * i - 0.45;
    char row[120];
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", x, 1000 + x / 1000, 2 * x + 3, y[i]);
    csv += row;
  }
  data("d", csv);
  const auto tables = run("quorvel data=d; model y = x / solution; run;"
                          "quorvel data=d; model y = far / solution; run;"
                          "quorvel data=d; model y = x twice / solution; run;",
                          true);
  ASSERT_EQ(tables["ParameterEstimates"].size(), 3u) << log();
  const double slope = cell(tables["ParameterEstimates"][0], 1, "Estimate");
  // far's values carry x to about 1e-9 of its spread.
  EXPECT_NEAR(cell(tables["ParameterEstimates"][1], 1, "Estimate"), 1000 * slope, 1e-7 * std::fabs(1000 * slope));
  EXPECT_FALSE(logged(856, 1450, {qrv::MsgArg("far"), qrv::MsgArg(std::int64_t{2})})) << log();
  EXPECT_EQ(cell(tables["ParameterEstimates"][2], 2, "Estimate"), 0.0);
  EXPECT_TRUE(logged(856, 1661, {qrv::MsgArg("twice")})) << log();
  EXPECT_FALSE(logged(856, 1661, {qrv::MsgArg("far")})) << log();
}

// A fixed covariate far from zero costs the fit no digits, and no warning says it does: Oxboys with age as 1000 + age/1000
// and as 2.4e6 + 365.25 age (a day count). References: lme4 REML of height ~ x + (1 + x | Subject)
// with x the age recovered from the same doubles, -2 l_R less 2 log 1000 or plus 2 log 365.25;
// fixed effects and standard errors from that fit mapped to the units.
TEST_F(LocationFree, AFarFixedCovariateCostsNoDigits) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/location/oxboys.csv");
  std::string line, csv = "Subject,agek,agej,height\n";
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string subject, age, height;
    std::getline(fields, subject, ',');
    std::getline(fields, age, ',');
    std::getline(fields, height, ',');
    const double a = std::stod(age);
    char row[160];
    std::snprintf(row, sizeof row, "%s,%.17g,%.17g,%s\n", subject.c_str(), 1000 + a / 1000, 2.4e6 + 365.25 * a, height.c_str());
    csv += row;
  }
  data("ox", csv);
  const struct {
    const char* x;
    double per, origin;  // x = origin + age / per
    double m2, intercept, slope, interceptSe, slopeSe;  // lme4, for age in years
  } cases[] = {
      {"agek", 1000, 1000, 724.0909505062 - 13.815510557964, 149.371752907033, 6.525468662569, 1.5854169866, 0.3363002722},
      {"agej", 1 / 365.25, 2.4e6, 724.0909505640 + 11.801164101262, 149.371752907181, 6.525468662585, 1.5854170740, 0.3363002621},
  };
  for (const auto& c : cases) {
    const std::string x = c.x;
    const auto tables = run("quorvel data=ox; class Subject; model height = " + x + " / solution; random intercept " + x +
                                " / subject=Subject type=un; estimate 'age 0' intercept 1 " + x + " " + std::to_string(c.origin) +
                                "; run;",
                            true);
    ASSERT_EQ(tables["ConvergenceStatus"].size(), 1u) << log();
    EXPECT_EQ(cell(tables["ConvergenceStatus"][0], 0, "Status"), 0) << x << log();
    EXPECT_NEAR(m2LogLike(tables), c.m2, 1e-8) << x;
    const auto& solution = tables["ParameterEstimates"][0];
    const double slope = c.slope * c.per;
    EXPECT_NEAR(cell(solution, 1, "Estimate"), slope, 1e-10 * std::fabs(slope)) << x;
    EXPECT_NEAR(cell(solution, 1, "StdErr"), c.slopeSe * std::fabs(c.per), 1e-6 * c.slopeSe * std::fabs(c.per)) << x;
    const double intercept = c.intercept - slope * c.origin;
    EXPECT_NEAR(cell(solution, 0, "Estimate"), intercept, 1e-10 * std::fabs(intercept)) << x;
    // The intercept at age 0, through rows for the covariate as read.
    const auto& estimate = tables["Estimates"][0];
    EXPECT_NEAR(cell(estimate, 0, "Estimate"), c.intercept, 1e-9) << x;
    EXPECT_NEAR(cell(estimate, 0, "StdErr"), c.interceptSe, 1e-6 * c.interceptSe) << x;
  }
  // Predictions of the fixed-effects fit and their standard errors, first and last row. numpy
  // least squares of height on the recovered age.
  run("quorvel data=ox; model height = agek; output out=p pred stderr; run;", true);
  const auto rows = dataSet("p");
  ASSERT_EQ(rows.size(), 235u);
  const auto at = [&](std::size_t r, const char* name) {
    const auto& header = rows[0];
    const auto c = std::find(header.begin(), header.end(), name) - header.begin();
    return rows[r][static_cast<std::size_t>(c)].empty() ? NAN : std::stod(rows[r][static_cast<std::size_t>(c)]);
  };
  EXPECT_NEAR(at(1, "Pred"), 142.8507788094137, 1e-9);
  EXPECT_NEAR(at(1, "StdErr"), 0.9884653651118164, 1e-12);
  EXPECT_NEAR(at(234, "Pred"), 155.92868857782568, 1e-9);
  EXPECT_NEAR(at(234, "StdErr"), 0.9611599539922977, 1e-12);
}

// The rank of X is judged on the columns as the fit takes them: the days of the sleep data moved
// to c = Days + origin are the same model at every origin up to 1e8, where values with the spread
// of Days keep 8 digits of it. At 4e7 and beyond the pivot of c in X'X as read is rounding, and a
// judgment there would drop c from the rank while the fit estimates it. Reference: lme4 REML of
// Reaction ~ Days + (1 | Subject) (tests/data/reference-fits/README.md).
TEST_F(LocationFree, AFixedColumnIsJudgedAsTheFitTakesIt) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  for (const double origin : {0.0, 1e4, 4e7, 1e8, 1e15}) {
    std::string csv = "Reaction,c,Subject\n";
    for (const std::string& row : rows) {
      std::stringstream fields(row);
      std::string reaction, days, subject;
      std::getline(fields, reaction, ',');
      std::getline(fields, days, ',');
      std::getline(fields, subject, ',');
      char text[160];
      std::snprintf(text, sizeof text, "%s,%.17g,%s\n", reaction.c_str(), std::stod(days) + origin, subject.c_str());
      csv += text;
    }
    data("sleep", csv);
    // At 1e15 the values of c leave no more than 1 digit of their spread, as far as the data
    // show: said.
    const bool beyond = origin > 1e12;
    const auto tables = run("quorvel data=sleep; class Subject; model Reaction = c / solution; random intercept / subject=Subject; run;", true,
                            beyond ? 1 : 0);
    EXPECT_EQ(logged(856, 1450, {qrv::MsgArg("c"), qrv::MsgArg(std::int64_t{1})}), beyond) << origin << log();
    if (beyond) continue;
    ASSERT_EQ(tables["FitStatistics"].size(), 1u) << log();
    EXPECT_NEAR(m2(tables, 0), 1786.46508539492, 1e-8 * 1786.46508539492) << origin;
    EXPECT_FALSE(logged(856, 1661, {qrv::MsgArg("c")})) << origin << log();
    const auto& solution = tables["ParameterEstimates"][0];
    EXPECT_NEAR(cell(solution, 1, "Estimate"), 10.467285959596, 1e-8) << origin;
    EXPECT_NEAR(cell(solution, 1, "StdErr"), 0.804221428229, 1e-6) << origin;
    EXPECT_EQ(cell(solution, 1, "DF"), 178) << origin;
    EXPECT_NEAR(cell(tables["CovParms"][0], 0, "Estimate"), 1378.178538866224, 1e-6 * 1378.178538866224) << origin;
    EXPECT_NEAR(cell(tables["CovParms"][0], 1, "Estimate"), 960.456576848513, 1e-6 * 960.456576848513) << origin;
  }
}

// A CLASS effect's interaction with a far covariate is judged and fitted as the fit takes it, each
// level's column about its own mean: t = hours + origin gives the same fit at every origin, with
// and without RANDOM. At 1.7e6 the interaction's pivot in X'X as read is below SINGULAR= times
// its spread about the mean, and a judgment there drops it. References: lme4 REML of
// phos ~ group * hours + (1 + hours | id) and R lm of phos ~ group * hours (-2 l_R from
// logLik(REML = TRUE)), obese the reference level (tests/data/location/README.md).
TEST_F(LocationFree, AnInteractionWithAFarCovariateIsKept) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/location/phosphate.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  const struct {
    const char* random;
    double m2, slope, slopeSe;  // slope: t*group at control
    double meanSe;               // of control's LS-mean, 3.29875 in both
  } fits[] = {
      {" random intercept t / subject=id type=un;", 182.374472533442, -0.125672514619883, 0.043083437128, 0.204097146771},
      {"", 350.932229322152, -0.125672514620, 0.0677137908818, 0.0782654701324},
  };
  for (const double origin : {0.0, 1e6, 1.7e6}) {
    std::string csv = "id,group,t,phos\n";
    for (const std::string& row : rows) {
      std::stringstream fields(row);
      std::string id, group, hours, phos;
      std::getline(fields, id, ',');
      std::getline(fields, group, ',');
      std::getline(fields, hours, ',');
      std::getline(fields, phos, ',');
      char text[160];
      std::snprintf(text, sizeof text, "%s,%s,%.17g,%s\n", id.c_str(), group.c_str(), std::stod(hours) + origin, phos.c_str());
      csv += text;
    }
    data("phos", csv);
    for (const auto& f : fits) {
      const auto tables =
          run(std::string("quorvel data=phos; class group id; model phos = group t group*t / solution;") + f.random + " lsmeans group; run;", true);
      ASSERT_EQ(tables["FitStatistics"].size(), 1u) << log();
      EXPECT_NEAR(m2(tables, 0), f.m2, 1e-8 * f.m2) << origin << f.random;
      EXPECT_FALSE(logged(856, 1661)) << origin << log();
      const auto& solution = tables["ParameterEstimates"][0];
      EXPECT_NEAR(cell(solution, 4, "Estimate"), f.slope, 1e-7) << origin << f.random;
      EXPECT_NEAR(cell(solution, 4, "StdErr"), f.slopeSe, 1e-6 * f.slopeSe) << origin << f.random;
      EXPECT_EQ(cell(solution, 4, "DF"), 156) << origin << f.random;
      // At the covariate's mean, far from its origin: its variance is judged as C takes the row.
      EXPECT_NEAR(cell(tables["LSMeans"][0], 0, "Estimate"), 3.29875, 1e-8) << origin << f.random;
      EXPECT_NEAR(cell(tables["LSMeans"][0], 0, "StdErr"), f.meanSe, 1e-6 * f.meanSe) << origin << f.random;
    }
  }
}

// Without the covariate's main effect (model y = a a*t) the last level's indicator depends on the
// intercept and the other levels and is dropped, while its slope is kept: each level's column
// is taken about its mean still, that mean carried by the kept columns the indicator equals. t =
// age + origin gives the same fit at every origin; taken as read, t at 3e5 left the end
// uncertified and at 1.7e6 kept 3 digits of the slopes' pivots. The intercept and the levels'
// columns as read hold the lines at t = 0, the dropped level 0. The same model under NOINT with t
// first. References: the REML optimum in closed form (tests/data/fixed_carrier/README.md).
TEST_F(LocationFree, AClassSlopeOnAFarCovariateWithoutItsMainEffect) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/fixed_carrier/orthodont.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  const struct {
    const char* effect;
    double m2, subject;
    std::vector<double> intercept, slope, slopeSe;  // by level, at t = 0
  } cases[] = {
      {"Sex", 433.75724920113623, 3.2986340261795166, {1911.0 / 110, 5229.0 / 320}, {211.0 / 440, 251.0 / 320},
       {0.09346984940155452, 0.0775011049189954}},
      {"grp", 444.95847975627913, 4.845092676059473, {157.0 / 10, 3307.0 / 200, 808.0 / 45},
       {241.0 / 320, 281.0 / 400, 191.0 / 360}, {0.11294131103869026, 0.10101777958018351, 0.10648208921540928}},
  };
  for (const double origin : {0.0, 3e5, 1.7e6}) {
    std::string csv = "distance,t,Subject,Sex,grp\n";
    for (const std::string& row : rows) {
      std::stringstream fields(row);
      std::string distance, age, subject, sex, grp;
      for (std::string* f : {&distance, &age, &subject, &sex, &grp}) std::getline(fields, *f, ',');
      char text[160];
      std::snprintf(text, sizeof text, "%s,%.17g,%s,%s,%s\n", distance.c_str(), std::stod(age) + origin, subject.c_str(), sex.c_str(),
                    grp.c_str());
      csv += text;
    }
    data("orth", csv);
    for (const auto& c : cases) {
      const std::string a = c.effect;
      SCOPED_TRACE(a + " at " + std::to_string(origin));
      const auto tables = run("quorvel data=orth; class Subject " + a + "; model distance = " + a + " " + a +
                                  "*t / solution; random intercept / subject=Subject; run;",
                              true);
      ASSERT_EQ(tables["FitStatistics"].size(), 1u) << log();
      EXPECT_TRUE(stepEndedWith(0)) << log();
      EXPECT_EQ(cell(tables["ConvergenceStatus"][0], 0, "Status"), 0);
      EXPECT_NEAR(m2(tables, 0), c.m2, 1e-8 * c.m2);
      EXPECT_NEAR(cell(tables["CovParms"][0], 0, "Estimate"), c.subject, 1e-6 * c.subject);
      const auto& solution = tables["ParameterEstimates"][0];
      const std::size_t levels = c.slope.size(), last = levels - 1;
      ASSERT_EQ(solution["rows"].size(), 2 * levels + 1);
      const double lastAtOrigin = c.intercept[last] - c.slope[last] * origin;
      EXPECT_NEAR(cell(solution, 0, "Estimate"), lastAtOrigin, 1e-8 * std::max(1.0, std::fabs(lastAtOrigin)));
      for (std::size_t l = 0; l < levels; ++l) {
        const double level = l == last ? 0.0 : c.intercept[l] - c.slope[l] * origin - lastAtOrigin;
        EXPECT_NEAR(cell(solution, 1 + l, "Estimate"), level, 1e-8 * std::max(1.0, std::fabs(level))) << l;
        EXPECT_NEAR(cell(solution, 1 + levels + l, "Estimate"), c.slope[l], 1e-8 * c.slope[l]) << l;
        EXPECT_NEAR(cell(solution, 1 + levels + l, "StdErr"), c.slopeSe[l], 1e-6 * c.slopeSe[l]) << l;
        EXPECT_EQ(cell(solution, 1 + levels + l, "DF"), 108 - 2 * static_cast<double>(levels)) << l;  // n - rank X
      }
      EXPECT_TRUE(std::isnan(cell(solution, 1 + last, "StdErr")));
    }
    // Under NOINT with the covariate listed first, the constant lies in the levels' columns after
    // it; taken as read, t at 3e5 ended 5.9e-5 off the optimum with status 0. t's own coefficient
    // is the last level's slope.
    SCOPED_TRACE("NOINT at " + std::to_string(origin));
    const auto noint = run("quorvel data=orth; class Subject Sex; model distance = t Sex Sex*t / noint solution;"
                           " random intercept / subject=Subject; run;",
                           true);
    EXPECT_TRUE(stepEndedWith(0)) << log();
    EXPECT_NEAR(m2(noint, 0), cases[0].m2, 1e-8 * cases[0].m2);
    EXPECT_NEAR(cell(noint["ParameterEstimates"][0], 0, "Estimate"), cases[0].slope[1], 1e-8 * cases[0].slope[1]);
  }
}

}  // namespace
