// Covariance fits whose result does not depend on the units of the data, and that reach a
// singular G: through the program against R (lme4, nlme) and the exact change of -2 Res Log Like
// with the units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class CovarianceUnits : public test::ProgramRun {
 protected:
  // A data set of R's (tests/data/r-exports or reference-fits) with a column appended by `extra`,
  // which maps the fields of a row to the text of the new fields.
  void derive(const std::string& from, const std::string& name, const std::string& header,
              const std::function<std::string(const std::vector<std::string>&)>& extra) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + from);
    std::string line, csv;
    std::getline(in, line);
    csv = line + "," + header + "\n";
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream s(line);
      for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
      csv += line + "," + extra(fields) + "\n";
    }
    data(name, csv);
  }
  static double number(const std::string& field) { return std::stod(field); }
  static std::string text(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
  }
  static double cell(const nlohmann::json& table, std::size_t row, const char* column) {
    const auto& cols = table["columns"];
    for (std::size_t c = 0; c < cols.size(); ++c)
      if (cols[c]["name"] == column) return table["rows"][row][c].get<double>();
    ADD_FAILURE() << "no column " << column;
    return NAN;
  }
  static double m2(const nlohmann::json& t, std::size_t k) { return cell(t["FitStatistics"][k], 0, "Value"); }
  static int pdG(const nlohmann::json& t, std::size_t k) {
    return static_cast<int>(cell(t["ConvergenceStatus"][k], 0, "pdG"));
  }
  static std::vector<double> covParms(const nlohmann::json& t, std::size_t k) {
    std::vector<double> out;
    const auto& table = t["CovParms"][k];
    for (std::size_t r = 0; r < table["rows"].size(); ++r) out.push_back(cell(table, r, "Estimate"));
    return out;
  }
  static double slopeT(const nlohmann::json& t, std::size_t k, const char* effect) {
    const auto& table = t["ParameterEstimates"][k];
    for (std::size_t r = 0; r < table["rows"].size(); ++r)
      if (table["rows"][r][0] == effect) return cell(table, r, "tValue");
    ADD_FAILURE() << "no row " << effect;
    return NAN;
  }
};

// ChickWeight's random intercept and slope (lme4: weight ~ Time*Diet + (Time|Chick), Diet's last
// level the reference): the same fit with time in days, hours and minutes. A change of the
// covariate's units by c changes -2 l_R by exactly 8 ln c (2 ln c for each of the four fixed
// columns it scales: Time and Time*Diet), and no test statistic.
TEST_F(CovarianceUnits, ARandomSlopeInAnyUnitsOfItsCovariate) {
  derive("r-exports/chickweight.csv", "chick", "hours,minutes", [](const std::vector<std::string>& f) {
    return text(number(f[1]) * 24) + "," + text(number(f[1]) * 1440);
  });
  const double lme4 = 4781.5205668227, lme4T = 8.99220975;
  const struct {
    const char* time;
    double per;
  } units[] = {{"time", 1}, {"hours", 24}, {"minutes", 1440}};
  std::string program;
  for (const auto& u : units)
    program += std::string("quorvel data=chick; class chick diet; model weight = ") + u.time + " diet " + u.time +
               "*diet / solution; random intercept " + u.time + " / subject=chick type=un; run;";
  const auto t = run(program, true);
  ASSERT_EQ(t["FitStatistics"].size(), 3u) << log();
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(units[k].time);
    EXPECT_NEAR(m2(t, k) / (lme4 + 8 * std::log(units[k].per)), 1, 1e-8);
    EXPECT_NEAR(slopeT(t, k, units[k].time == std::string("time") ? "Time" : units[k].time) / lme4T, 1, 1e-4);
    EXPECT_EQ(pdG(t, k), 1);
    const std::vector<double> g = covParms(t, k);
    // UN(2,2) in the covariate's units: the days fit's over c^2.
    EXPECT_NEAR(g[2] * units[k].per * units[k].per / covParms(t, 0)[2], 1, 1e-4);
  }
  EXPECT_FALSE(logged(856, 106));
}

// Where the REML optimum has G singular (a correlation of -1), the fit ends there: lme4's
// -2 l_R within 1e-5 (its optimum with the slope's root diagonal 0), G not positive definite in
// the Convergence Status table and the G note in the log. Orange with age as recorded and
// centred on 1000 days (the same optimum), IGF's random intercept and slope by lot.
TEST_F(CovarianceUnits, ASingularGIsReachedAndSaid) {
  derive("r-exports/orange.csv", "orange", "agec", [](const std::vector<std::string>& f) { return text(number(f[1]) - 1000); });
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/r-exports/igf.csv");
  data("igf", std::string(std::istreambuf_iterator<char>(in), {}));
  const auto t = run(
      "quorvel data=orange; class tree; model circumference = age; random intercept age / subject=tree type=un; run;"
      "quorvel data=orange; class tree; model circumference = agec; random intercept agec / subject=tree type=un; run;"
      "quorvel data=igf; class lot; model conc = age; random intercept age / subject=lot type=un; run;",
      true);
  const double lme4[] = {279.8121397688, 279.8121397688, 594.3661753109};
  ASSERT_EQ(t["FitStatistics"].size(), 3u) << log();
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(m2(t, k), lme4[k], 1e-5);
    EXPECT_EQ(pdG(t, k), 0);
    const std::vector<double> g = covParms(t, k);
    EXPECT_NEAR(std::fabs(g[1]) / std::sqrt(g[0] * g[2]), 1, 1e-6);
  }
  EXPECT_TRUE(logged(856, 106));
  EXPECT_FALSE(logged(856, 1400));
}

// A random intercept and slope whose optimum has an intercept variance near 0 wholly correlated
// with the slope (tests/data/r-exports/slope_face.csv: 100 groups of 20, y = 2 + 0.3x + u x + e,
// no intercept deviation): the root's first diagonal goes small at once, and from there the
// optimum lies a quarter turn of the slope's row away, along which -2 l_R barely changes. The fit
// takes the turn and reaches it; under MAXITER= every run of the fit together stays within it.
TEST_F(CovarianceUnits, AnOptimumAcrossTheFaceOfARootIsReached) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/r-exports/slope_face.csv");
  data("face", std::string(std::istreambuf_iterator<char>(in), {}));
  const std::string step = "quorvel data=face; class g; model y = x; random intercept x / subject=g type=un;";
  auto t = run(step + " run;", true);
  ASSERT_EQ(t["FitStatistics"].size(), 1u) << log();
  // lme4's deviance function minimised by Nelder-Mead from its optimum's neighbourhood:
  // theta (0.0043027, -0.17226, 3.3e-6).
  EXPECT_NEAR(m2(t, 0), 5916.43650705687, 1e-6);
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
  EXPECT_EQ(pdG(t, 0), 0);
  EXPECT_TRUE(logged(856, 1489, {"UN(2,1)", -1.0}, true));
  t = run(step + " nloptions maxiter=12; run;", true, 1);
  const auto& history = t["IterHistory"][0]["rows"];
  ASSERT_FALSE(history.empty());
  EXPECT_LE(history[history.size() - 1][0].get<int>(), 12);
}

// PARMS takes a covariance matrix that is semidefinite within rounding: the fit's own singular
// estimate held (HOLD=) gives its -2 l_R, to full precision from the JSON and to the rounding of
// the listing's four significant digits; CHOL with NOBOUND starts from any valid root.
TEST_F(CovarianceUnits, SingularEstimatesAreValidParmsValues) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/r-exports/igf.csv");
  data("igf", std::string(std::istreambuf_iterator<char>(in), {}));
  derive("r-exports/orange.csv", "orange", "agec", [](const std::vector<std::string>& f) { return text(number(f[1]) - 1000); });
  const std::string model = "quorvel data=igf; class lot; model conc = age; random intercept age / subject=lot type=un;";
  const auto fit = run(model + " run;", true);
  const std::vector<double> g = covParms(fit, 0);
  ASSERT_EQ(g.size(), 4u);
  const double reached = m2(fit, 0);
  std::string exact, rounded;
  for (double v : g) {
    char b[48];
    std::snprintf(b, sizeof b, "(%.17g) ", v);
    exact += b;
    std::snprintf(b, sizeof b, "(%.4g) ", v);
    rounded += b;
  }
  const auto t = run(model + " parms " + exact + "/ hold=1 2 3 4; run;" + model + " parms " + rounded +
                         "/ hold=1 2 3 4; run;"
                         "quorvel data=orange; class tree; model circumference = agec;"
                         "random intercept agec / subject=tree type=chol; parms (22) (0.02) (0.01) (100) / nobound; run;",
                     true);
  ASSERT_EQ(t["FitStatistics"].size(), 3u) << log();
  EXPECT_NEAR(m2(t, 0), reached, 1e-6);
  EXPECT_NEAR(m2(t, 1), reached, 1e-2);
  EXPECT_NEAR(m2(t, 2), 279.8121397688, 1e-5);
  EXPECT_FALSE(logged(856, 89));
}

// The R side in the units of the response: Orthodont's distance in millimetres and in metres.
// A change of the response's units by c changes -2 l_R by exactly 2 (n - p) ln c (n = 108,
// p = 2). Unstructured R (nlme: gls(distance ~ age, correlation = corSymm(form = ~1 | Subject),
// weights = varIdent(form = ~1 | age), method = "REML") gives 435.2492679079), AR(1) under
// NOPROFILE, and one variance for each sex (GROUP=).
TEST_F(CovarianceUnits, ResidualStructuresInAnyUnitsOfTheResponse) {
  derive("reference-fits/Orthodont.csv", "orth", "metres,agef", [](const std::vector<std::string>& f) {
    return text(number(f[0]) / 1000) + "," + f[1];
  });
  const std::string structures[] = {"repeated agef / subject=subject type=un;",
                                    "repeated agef / subject=subject type=ar(1);",
                                    "repeated agef / subject=subject group=sex;"};
  std::string program;
  for (const std::string& r : structures)
    for (const char* response : {"distance", "metres"})
      program += std::string("quorvel data=orth") + (r.find("ar(1)") != std::string::npos ? " noprofile" : "") +
                 "; class subject sex agef; model " + response + " = age; " + r + " run;";
  const auto t = run(program, true);
  ASSERT_EQ(t["FitStatistics"].size(), 6u) << log();
  EXPECT_NEAR(m2(t, 0), 435.2492679079, 1e-6);
  for (std::size_t k = 0; k < 6; k += 2) {
    SCOPED_TRACE(structures[k / 2]);
    EXPECT_NEAR(m2(t, k + 1) / (m2(t, k) + 212 * std::log(1e-3)), 1, 1e-8);
    const std::vector<double> mm = covParms(t, k), m = covParms(t, k + 1);
    ASSERT_EQ(mm.size(), m.size());
    for (std::size_t i = 0; i < mm.size(); ++i) {
      // Variances and covariances by 1e-6, a correlation unchanged.
      const bool correlation = structures[k / 2].find("ar(1)") != std::string::npos && i == 1;
      EXPECT_NEAR(m[i] / (mm[i] * (correlation ? 1 : 1e-6)), 1, 1e-4) << i;
    }
  }
  EXPECT_FALSE(logged(856, 1400));
}

// The R side in units far from 1 (Orthodont's distance times 1e-150 to 1e150): UN and CHOL, and
// AR(1) with a variance and a correlation for each sex (GROUP=, whose variances are parameters as
// UN's are), fit at the exact shift of -2 l_R, 212 ln c, from their values in millimetres: UN and
// CHOL nlme's 435.2492679079 (as above), AR(1) by sex 431.0463363797 (a dense REML of V over the
// four parameters, from two starts). They once ended with status 1, their objective or its
// gradient not finite, from 1e12 (UN) or 1e-80 (AR(1) with GROUP=) on.
TEST_F(CovarianceUnits, UnstructuredAndGroupedResidualsInUnitsFarFromOne) {
  const double scales[] = {1e-150, 1e-80, 1e12, 1e150};
  derive("reference-fits/Orthodont.csv", "orth", "agef,d1,d2,d3,d4", [&](const std::vector<std::string>& f) {
    std::string fields = f[1];
    for (const double c : scales) fields += "," + text(number(f[0]) * c);
    return fields;
  });
  const struct {
    const char* statement;
    double reference;
  } cases[] = {
      {"repeated agef / subject=subject type=un;", 435.2492679079},
      {"repeated agef / subject=subject type=chol;", 435.2492679079},
      {"repeated agef / subject=subject type=ar(1) group=sex;", 431.0463363797},
  };
  for (const auto& c : cases) {
    std::string program;
    for (int k = 1; k <= 4; ++k)
      program += "quorvel data=orth; class subject sex agef; model d" + std::to_string(k) + " = age; " + c.statement + " run;";
    const auto t = run(program, true);
    ASSERT_EQ(t["FitStatistics"].size(), 4u) << log();
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::string(c.statement) + " x " + text(scales[k]));
      EXPECT_EQ(cell(t["ConvergenceStatus"][k], 0, "Status"), 0);
      EXPECT_NEAR(m2(t, k) - 212 * std::log(scales[k]), c.reference, 1e-6);
    }
  }
}

// HOLD= on a random slope's block with the covariate rescaled: sleepstudy's days and minutes,
// the intercept's variance held at 600 in both (its units are the response's). Only the fixed
// column of the slope changes its units: -2 l_R by 2 ln 1440.
TEST_F(CovarianceUnits, AHeldParameterBesideARescaledCovariate) {
  derive("reference-fits/sleepstudy.csv", "sleep", "minutes", [](const std::vector<std::string>& f) {
    return text(number(f[1]) * 1440);
  });
  std::string program;
  for (const char* x : {"days", "minutes"})
    program += std::string("quorvel data=sleep; class subject; model reaction = ") + x + "; random intercept " + x +
               " / subject=subject type=un; parms (600) (0) (" + (x == std::string("days") ? "35" : "1.7e-5") +
               ") (650) / hold=1; run;";
  const auto t = run(program, true);
  ASSERT_EQ(t["FitStatistics"].size(), 2u) << log();
  EXPECT_NEAR(m2(t, 1) / (m2(t, 0) + 2 * std::log(1440.0)), 1, 1e-9);
  EXPECT_EQ(covParms(t, 0)[0], 600);
  EXPECT_EQ(covParms(t, 1)[0], 600);
  EXPECT_NEAR(covParms(t, 1)[2] * 1440 * 1440 / covParms(t, 0)[2], 1, 1e-4);
}

// A bound that the equations need and that binds is said, with the parameter: the AR(1)
// correlation of a series y = t + sin(3t) / 2, along which -2 l_R falls to the limit 1 (nlme's gls:
// 94.1716 at 0.999, 93.8970 at 1 - 1e-7), stops at 0.999999 (gls there: 93.8972034; R must stay
// invertible). Orange's intercept and slope are perfectly correlated: as CSH, with or without a
// REPEATED statement (its residual the same), the fit goes on in root form to the correlation 1
// itself and lme4's UN optimum, and no bound binds; G is singular there (pdG 0).
TEST_F(CovarianceUnits, AStructuralBoundThatBindsIsNamed) {
  std::string series = "s,t,y\n";
  for (int k = 1; k <= 30; ++k) series += "1," + std::to_string(k) + "," + text(k + 0.5 * std::sin(3.0 * k)) + "\n";
  data("series", series);
  const auto t = run("quorvel data=series; class s t; model y = ; repeated t / subject=s type=ar(1); run;", true);
  EXPECT_TRUE(logged(856, 1480, {qrv::MsgArg("AR(1)")}, true)) << log();
  EXPECT_NEAR(m2(t, 0), 93.8972034027, 1e-6);

  derive("r-exports/orange.csv", "orange", "agec,t",
         [](const std::vector<std::string>& f) { return text(number(f[1]) - 1000) + "," + f[1]; });
  const auto beside = run(
      "quorvel data=orange; class tree t; model circumference = agec; random intercept agec / subject=tree type=csh;"
      " repeated t / subject=tree; run;",
      true);
  EXPECT_FALSE(logged(856, 1480, {qrv::MsgArg("CSH")}, true)) << log();
  EXPECT_NEAR(m2(beside, 0), 279.8121397688, 1e-6);
  EXPECT_EQ(pdG(beside, 0), 0);
  EXPECT_TRUE(logged(856, 1487, {qrv::MsgArg("CSH")}, true)) << log();

  const auto free = run(
      "quorvel data=orange; class tree; model circumference = agec; random intercept agec / subject=tree type=csh; run;",
      true);
  EXPECT_FALSE(logged(856, 1480, {qrv::MsgArg("CSH")}, true)) << log();
  EXPECT_NEAR(m2(free, 0), 279.8121397688, 1e-6);
  EXPECT_EQ(covParms(free, 0)[2], 1.0);
  EXPECT_EQ(pdG(free, 0), 0);
  EXPECT_TRUE(logged(856, 1487, {qrv::MsgArg("CSH")}, true)) << log();
}

// Every TYPE says the same of a zero variance: Dyestuff2's batch variance is 0 at the optimum
// (lme4 1.1-31: boundary fit, -2 l_R 161.8282778123), as VC and as TOEP(1), whose one variance is its whole
// block; the note names the parameter and its statement.
TEST_F(CovarianceUnits, AZeroVarianceIsTheSameForEveryTypeThatHasIt) {
  const auto t = run("quorvel data=Dyestuff2; class Batch; model Yield = ; random Batch; run;"
                     "quorvel data=Dyestuff2; class Batch; model Yield = ; random Batch / type=toep(1); run;");
  ASSERT_EQ(t["FitStatistics"].size(), 2u) << log();
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pdG(t, k), 0);
    EXPECT_EQ(covParms(t, k)[0], 0);
    EXPECT_NEAR(m2(t, k), 161.8282778123, 1e-8);
  }
  EXPECT_TRUE(logged(856, 1487, {qrv::MsgArg("Batch"), qrv::MsgArg("Batch")})) << log();
}

// Fixed effects that dominate the response move no floor: the REML criterion of y + c x with x in
// MODEL is that of y (the fixed effects take up c x), so every such fit must end where the fit of
// y does. lme4 1.1-31: lmer(Reaction ~ Days + (1|Subject)) 1786.4650853949, the same without the
// intercept 1861.6882415327; nlme 3.1-162 gls(distance ~ Sex + age, corSymm(~1|Subject),
// varIdent(~1|factor(age)), REML) 428.6945212168; lme4 (Days|Subject) 1743.6282719600.
TEST_F(CovarianceUnits, FixedEffectsThatDominateTheResponseLeaveTheFitWhereItIs) {
  derive("reference-fits/sleepstudy.csv", "sleep", "big,steep,t30", [](const std::vector<std::string>& f) {
    const double y = number(f[0]), x = number(f[1]);
    return text(5 + 1e6 * x + y) + "," + text(1000 * x + y) + "," + text(y + 30 * x);
  });
  derive("reference-fits/Orthodont.csv", "orth", "agec,c300,c1000,c2000,c3000,c10000", [](const std::vector<std::string>& f) {
    std::string out = f[1];
    for (double c : {300.0, 1000.0, 2000.0, 3000.0, 1e4}) out += "," + text(number(f[0]) + c * number(f[1]));
    return out;
  });
  const struct {
    std::string program;
    double reference;
  } cases[] = {
      {"data=sleep; class subject; model big = days; random intercept / subject=subject;", 1786.4650853949},
      {"data=sleep; class subject; model steep = days / noint; random intercept / subject=subject;", 1861.6882415327},
      {"data=sleep noprofile; class subject; model t30 = days; random intercept days / subject=subject type=un;",
       1743.6282719600},
      {"data=orth; class Subject Sex age; model c300 = Sex agec; repeated age / subject=Subject type=un;", 428.6945212168},
      {"data=orth; class Subject Sex age; model c1000 = Sex agec; repeated age / subject=Subject type=un;", 428.6945212168},
      {"data=orth; class Subject Sex age; model c2000 = Sex agec; repeated age / subject=Subject type=un;", 428.6945212168},
      {"data=orth; class Subject Sex age; model c3000 = Sex agec; repeated age / subject=Subject type=un;", 428.6945212168},
      {"data=orth; class Subject Sex age; model c10000 = Sex agec; repeated age / subject=Subject type=un;", 428.6945212168},
  };
  std::string program;
  for (const auto& c : cases) program += "quorvel " + c.program + " run;";
  const auto t = run(program, true);
  ASSERT_EQ(t["FitStatistics"].size(), std::size(cases)) << log();
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].program);
    EXPECT_EQ(cell(t["ConvergenceStatus"][k], 0, "Status"), 0);
    EXPECT_NEAR(m2(t, k) / cases[k].reference, 1, 1e-8);
  }
}

// EM-REML starts each variance at its own scale and judges its change on it: sleepstudy's
// independent intercept and slope with the slope's covariate in millionths of a day, and with the
// response in 1e-8 of its units. lme4: (1|Subject) + (0+Days|Subject) 1743.6692935815; the
// covariate's units add 2 ln 1e-6 (one fixed column), the response's 178 ln 1e-16 (n - rank X).
TEST_F(CovarianceUnits, EmRemlInAnyUnits) {
  derive("reference-fits/sleepstudy.csv", "sleep", "ds,small", [](const std::vector<std::string>& f) {
    return text(number(f[1]) * 1e-6) + "," + text(number(f[0]) * 1e-8);
  });
  const auto t = run(
      "quorvel data=sleep method=emreml; class subject; model reaction = ds; random intercept ds / subject=subject; run;"
      "quorvel data=sleep method=emreml; class subject; model small = days; random intercept days / subject=subject; run;",
      true);
  ASSERT_EQ(t["FitStatistics"].size(), 2u) << log();
  const double lme4 = 1743.6692935815;
  EXPECT_NEAR(m2(t, 0), lme4 + 2 * std::log(1e-6), 1e-5);
  EXPECT_NEAR(m2(t, 1), lme4 + 178 * std::log(1e-16), 1e-5);
  for (std::size_t k = 0; k < 2; ++k)
    for (double v : covParms(t, k)) EXPECT_GT(v, 0) << k;
}

// A RANDOM effect that the fixed effects span cannot be estimated: REML sees the data only through
// the residual of the fixed-effects projection, so -2 l_R is flat in its variance (lme4 gives
// 265.0701581287 at any value of it, the REML criterion of the fixed-effects model, nlme gls).
// The program says so, naming the parameter, and sets the variance to 0.
TEST_F(CovarianceUnits, AVarianceTheFixedEffectsSpanIsSaidAndSetToZero) {
  const auto t = run("quorvel data=Dyestuff; class Batch; model Yield = Batch; random intercept / subject=Batch; run;",
                     false, 1);
  ASSERT_EQ(t["FitStatistics"].size(), 1u) << log();
  EXPECT_TRUE(logged(856, 1485, {qrv::MsgArg("Intercept"), qrv::MsgArg("Intercept")})) << log();
  EXPECT_NEAR(m2(t, 0), 265.0701581287, 1e-8);
  EXPECT_EQ(covParms(t, 0)[0], 0);
  EXPECT_NEAR(covParms(t, 0)[1], 2451.25, 1e-8);
  EXPECT_EQ(pdG(t, 0), 0);
}

// nlme's BodyWeight with the time of each weighing in days (Time), as a calendar year
// (Tyear = 2000 + Time / 365.25) and in seconds since 1970 (Tsec): the same random intercept and
// slope, with the covariate far from zero.
class CovariateOrigin : public CovarianceUnits {
 protected:
  static constexpr double kYear = 365.25, kYearOrigin = 2000.0;
  void bodyWeight() {
    derive("r-exports/bodyweight.csv", "bw", "Tyear,Tsec", [](const std::vector<std::string>& f) {
      return text(kYearOrigin + number(f[1]) / kYear) + "," + text(946684800.0 + number(f[1]) * 86400.0);
    });
  }
  static double at(const nlohmann::json& table, std::size_t row, const char* column) { return cell(table, row, column); }
};

// A calendar year as the slope's covariate reaches the REML optimum of the same model in days:
// lme4's -2 l_R (lmer(weight ~ Time*Diet + (Time|Rat)), REML: 1151.71974882) less 6 ln 365.25, for
// the three fixed columns the covariate scales.
TEST_F(CovariateOrigin, ARandomCovariateFarFromZeroReachesTheOptimum) {
  bodyWeight();
  const double lme4 = 1151.71974882;
  const auto t = run(
      "quorvel data=bw; class Rat Diet; model weight = Time Diet Time*Diet; random intercept Time / subject=Rat type=un; run;"
      "quorvel data=bw; class Rat Diet; model weight = Tyear Diet Tyear*Diet; random intercept Tyear / subject=Rat type=un; run;",
      true);
  ASSERT_EQ(t["FitStatistics"].size(), 2u) << log();
  EXPECT_NEAR(m2(t, 0) / lme4, 1, 1e-8);
  EXPECT_NEAR(m2(t, 1) / (lme4 - 6 * std::log(kYear)), 1, 1e-6);
  EXPECT_EQ(pdG(t, 1), 1);
  EXPECT_FALSE(logged(856, 1400));
}

// With the covariate out of the fixed part, V and X are the same in every unit and origin of the
// covariate, so -2 l_R is too (lme4: lmer(weight ~ Diet + (Time|Rat)), REML: 1178.20119473), and
// whatever a fit reports is the days fit's through b0 + b1 Time = (b0 - c o b1) + c b1 T for
// T = o + Time / c: G through B = [1 -co; 0 c], UN and CHOL alike; the solutions for the random
// effects and their prediction errors; ESTIMATE rows with random coefficients; conditional
// predictions with their standard errors.
TEST_F(CovariateOrigin, AFitReportsItsCentredCovariateAsRead) {
  bodyWeight();
  const std::string head = "quorvel data=bw; class Rat Diet; model weight = Diet; random intercept ";
  const auto t = run(head +
                         "Time / subject=Rat type=un solution;"
                         "estimate 'b0 at 2000' | intercept 1 Time -730500 / subject 1;"
                         "estimate 'rat 1 at day 8' intercept 1 | intercept 1 Time 8 / subject 1;"
                         "output out=days pred=p stderr=se variance=v; run;" +
                         head +
                         "Tyear / subject=Rat type=un solution;"
                         "estimate 'b0 at 2000' | intercept 1 / subject 1;"
                         "estimate 'rat 1 at day 8' intercept 1 | intercept 1 Tyear " + text(kYearOrigin + 8 / kYear) +
                         " / subject 1 e;"
                         "output out=years pred=p stderr=se variance=v; run;" +
                         head + "Tyear / subject=Rat type=chol; run;" + head + "Tsec / subject=Rat type=un; run;",
                     true);
  ASSERT_EQ(t["FitStatistics"].size(), 4u) << log();
  const double lme4 = 1178.20119473;
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(m2(t, k) / lme4, 1, 1e-9);
    EXPECT_EQ(pdG(t, k), 1);
  }
  EXPECT_FALSE(logged(856, 1400));

  // G through B, for years (c = 365.25, o = 2000) and seconds (c = 1 / 86400, o = 946684800).
  const std::vector<double> days = covParms(t, 0);
  const auto mapped = [&](double c, double o) {
    const double co = c * o;
    return std::vector<double>{days[0] - 2 * co * days[1] + co * co * days[2], c * (days[1] - co * days[2]),
                               c * c * days[2]};
  };
  const struct {
    std::size_t fit;
    double c, o;
  } origins[] = {{1, kYear, kYearOrigin}, {3, 1 / 86400.0, 946684800.0}};
  for (const auto& u : origins) {
    SCOPED_TRACE(u.fit);
    const std::vector<double> g = covParms(t, u.fit), want = mapped(u.c, u.o);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(g[i] / want[i], 1, 1e-6) << i;
  }
  // CHOL's rows are the root of the same G: L11^2, L21 L11 and the determinant.
  const std::vector<double> un = covParms(t, 1), chol = covParms(t, 2);
  EXPECT_NEAR(chol[0] * chol[0] / un[0], 1, 1e-9);
  EXPECT_NEAR(chol[1] * chol[0] / un[1], 1, 1e-9);
  const double detDays = days[0] * days[2] - days[1] * days[1];
  EXPECT_NEAR(chol[0] * chol[2] / (kYear * std::sqrt(detDays)), 1, 1e-5);

  // Rat 1's intercept and slope: the slope c b1 with c times its prediction error, the intercept
  // the days fit's ESTIMATE of b0 - 730500 b1 with its standard error.
  const auto& solDays = t["SolutionR"][0];
  const auto& solYears = t["SolutionR"][1];
  EXPECT_NEAR(at(solYears, 1, "Estimate") / (kYear * at(solDays, 1, "Estimate")), 1, 1e-6);
  EXPECT_NEAR(at(solYears, 1, "StdErrPred") / (kYear * at(solDays, 1, "StdErrPred")), 1, 1e-6);
  const auto& estDays = t["Estimates"][0];
  const auto& estYears = t["Estimates"][1];
  EXPECT_NEAR(at(solYears, 0, "Estimate") / at(estDays, 0, "Estimate"), 1, 1e-6);
  EXPECT_NEAR(at(solYears, 0, "StdErrPred") / at(estDays, 0, "StdErr"), 1, 1e-6);
  EXPECT_NEAR(at(estYears, 0, "StdErr") / at(estDays, 0, "StdErr"), 1, 1e-6);
  for (const char* column : {"Estimate", "StdErr"})
    EXPECT_NEAR(at(estYears, 1, column) / at(estDays, 1, column), 1, 1e-6) << column;
  // The E option prints the coefficients as given.
  const auto& coef = t["Coef"][0];
  bool printed = false;
  for (std::size_t r = 0; r < coef["rows"].size(); ++r)
    if (test::ProgramRun::text(coef, r, "Effect") == "Tyear" && test::ProgramRun::text(coef, r, "Subject") == "Rat 1") {
      EXPECT_EQ(at(coef, r, "Row1"), kYearOrigin + 8 / kYear);
      printed = true;
    }
  EXPECT_TRUE(printed);

  const auto a = dataSet("days"), b = dataSet("years");
  ASSERT_EQ(a.size(), 177u);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t r = 1; r < a.size(); ++r)
    for (std::size_t c = 6; c < 9; ++c) EXPECT_NEAR(number(b[r][c]) / number(a[r][c]), 1, 1e-8) << r << " " << a[0][c];
}

// The MMEQ table gives the equations of the covariate as read: the same table as a fit that
// takes the covariate as read (PARMS values are given so, and such a fit does not centre it)
// at the centred fit's estimates, held.
TEST_F(CovariateOrigin, TheEquationsArePrintedForTheCovariateAsRead) {
  bodyWeight();
  const std::string model =
      "quorvel data=bw mmeq; class Rat Diet; model weight = Diet; random intercept Tyear / subject=Rat type=un;";
  const auto fit = run(model + " run;", true);
  std::string parms;
  for (double v : covParms(fit, 0)) parms += "(" + text(v) + ") ";
  const auto held = run(model + " parms " + parms + "/ hold=1 2 3 4; run;", true);
  const auto& a = fit["MMEq"][0]["rows"];
  const auto& b = held["MMEq"][0]["rows"];
  ASSERT_EQ(a.size(), 36u);
  ASSERT_EQ(b.size(), a.size());
  for (std::size_t r = 0; r < a.size(); ++r)
    for (std::size_t c = 0; c < a[r].size(); ++c) {
      if (!a[r][c].is_number_float()) continue;
      const double x = a[r][c].get<double>(), y = b[r][c].get<double>();
      EXPECT_NEAR(x, y, 1e-8 * std::max(std::fabs(x), std::fabs(y))) << r << " " << c;
    }
}

// The BLUP option solves with a VC variance of 0 as given: its columns leave the equations, so the
// intercept is Dyestuff's mean yield, 1527.5, and every batch's BLUP is 0.
TEST_F(CovarianceUnits, TheBlupOptionTakesAVarianceOfZero) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/Dyestuff.csv");
  data("dye", std::string(std::istreambuf_iterator<char>(in), {}));
  run("quorvel data=dye blup(method=direct)=bo; class Batch; model Yield = ; random Batch; parms (0) (2451.25); run;",
      true);
  const auto rows = dataSet("bo");
  ASSERT_EQ(rows.size(), 8u) << log();
  EXPECT_EQ(rows[1][0], "BLUE");
  EXPECT_NEAR(std::stod(rows[1][3]), 1527.5, 1e-9);
  for (std::size_t r = 2; r < rows.size(); ++r) EXPECT_EQ(std::stod(rows[r][3]), 0) << r;
}

}  // namespace
