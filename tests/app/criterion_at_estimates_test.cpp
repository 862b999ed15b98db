// Every -2 Res Log Likelihood printed is the criterion at the estimates printed beside it: a fit's
// own estimates, at full precision, held with PARMS give its -2 Res Log Likelihood again,
// whatever path the fit took (REML, EM-REML, NOPROFILE, a singular G, a covariate far from 0,
// weights, variance ratios of 2e11, a variance far below the largest one's scale), and PARMS values for a covariate far from 0 are taken in the
// fit's coordinates without losing their digits. References: -2 l_R computed directly from the
// marginal variance of the data at 50 digits (tests/data/criterion-at-estimates/README.md), and
// the fits of tests/data/reference-fits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

class CriterionAtEstimates : public test::ProgramRun {
 protected:
  // A file of the source tree copied to the test's own library as data set `name`.
  void fixture(const std::string& name, const std::string& path) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/" + path);
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // sleepstudy with far = Days + shift and g, the subject's parity (for GROUP=); with `drop`, the
  // response of every seventh row from the third is missing (26 of 180).
  void sleepFar(double shift, bool drop) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
    std::string line;
    std::getline(in, line);
    std::string csv = line + ",far,g\n";
    for (int row = 1; std::getline(in, line); ++row) {
      double reaction = 0, days = 0;
      int subject = 0;
      std::sscanf(line.c_str(), "%lf,%lf,%d", &reaction, &days, &subject);
      char text[128];
      std::snprintf(text, sizeof text, "%.17g,%.17g,%d,%.17g,%d\n", reaction, days, subject, days + shift, subject % 2);
      csv += drop && row % 7 == 3 ? std::string(text).substr(std::string(text).find(',')) : std::string(text);
    }
    data("sleepfar", csv);
  }
  // PARMS with each value written with `digits` significant digits.
  static std::string parms(const std::vector<double>& values, int digits, const std::string& options) {
    std::string out = " parms";
    for (const double v : values) {
      char text[48];
      std::snprintf(text, sizeof text, " (%.*g)", digits, v);
      out += text;
    }
    return out + (options.empty() ? "" : " / " + options) + ";";
  }
  // The fit's -2 Res Log Likelihood against the criterion at its estimates held with PARMS.
  void expectHeldCriterion(const std::string& program, const std::string& statements) {
    const auto fit = run(program + statements + " run;", true);
    ASSERT_TRUE(fit.contains("FitStatistics") && fit.contains("CovParms")) << log();
    const double printed = m2LogLike(fit);
    const std::vector<double> e = estimates(fit);
    for (const char* options : {"hold", "hold noiter"}) {
      const auto held = run(program + statements + parms(e, 17, options) + " run;", true);
      ASSERT_TRUE(held.contains("FitStatistics")) << options << "\n" << log();
      EXPECT_NEAR(m2LogLike(held), printed, 1e-8 * std::fabs(printed)) << options << "\n" << log();
    }
  }
};

// The bundled sleep fit's optimum as printed (612.0899, 9.6043, 35.0717, 654.9410), mapped exactly
// to far = Days + m (G' = A G A'), held: the criterion there is that of the Days fit at that point,
// 1743.6282719585. As starting values the same numbers lead to lme4's optimum, 1743.6282719585.
TEST_F(CriterionAtEstimates, PrintedOptimumMappedToAFarCovariateGivesItsCriterion) {
  struct Case {
    double shift;
    const char* values;
  } cases[] = {
      {1e5, "(350715079752.0899) (-3507160.3957) (35.0717) (654.9410)"},
      {1e6, "(35071680792012.09) (-35071690.3957) (35.0717) (654.9410)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    sleepFar(c.shift, false);
    for (const char* options : {" / hold", " / hold noiter", ""}) {
      const auto t = run(std::string("quorvel data=sleepfar; class subject; model reaction = days;"
                                     " random intercept far / subject=subject type=un; parms ") +
                             c.values + options + "; run;",
                         true);
      ASSERT_TRUE(t.contains("FitStatistics")) << log();
      EXPECT_NEAR(m2LogLike(t), 1743.6282719585, 1e-6) << options << "\n" << log();
    }
  }
}

// A UN block of a covariate 1e7 from 0 is printed for the covariate as read, where the doubles of
// its covariances (3.5e15 for the intercept's) fix those about the mean to within about 1 of 612:
// -2 l_R at the estimates as printed (1743.6282758012 for the profiled fit's, 50 digits, reml.py)
// lies 3.8e-6 above the optimum the fit reaches and prints, 1743.6282719585. The fit says so, and
// PARMS of those estimates held gives that value. The roots CHOL prints, and the covariances of a
// covariate 1e5 from 0, keep the digits: no note.
TEST_F(CriterionAtEstimates, AFarUnBlockSaysHowManyDigitsItsPrintedEstimatesKeep) {
  struct Case {
    double shift;
    const char* options;
    const char* type;
    bool noted;
  } cases[] = {
      {1e7, "", "un", true}, {1e7, " noprofile", "un", true}, {1e7, "", "chol", false}, {1e5, "", "un", false}};
  for (const Case& c : cases) {
    const std::string program = std::string("quorvel data=sleepfar") + c.options +
                                "; class subject; model reaction = days; random intercept far / subject=subject type=" + c.type + ";";
    SCOPED_TRACE(program + " " + std::to_string(c.shift));
    sleepFar(c.shift, false);
    const auto fit = run(program + " run;", true);
    ASSERT_TRUE(fit.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(fit), 1743.6282719585, 1e-6) << log();
    EXPECT_EQ(logged(856, 1694, {std::string("Intercept far / SUBJECT=Subject")}, true), c.noted) << log();
    const auto held = run(program + parms(estimates(fit), 17, "hold") + " run;", true);
    ASSERT_TRUE(held.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(held), m2LogLike(fit), 1e-8 * m2LogLike(fit)) << log();
    if (c.noted) {
      EXPECT_GT(std::fabs(m2LogLike(held) - m2LogLike(fit)), 1e-6) << log();
    }
  }
}

// The BLUP option takes the same values as they are: its solutions are those of the Days fit at
// the printed optimum, mapped to far (50 digits): the fixed effects 251.40510484848485 and
// 10.46728595959596, and subject 308's slope 9.1989739443953943 and intercept at far = 0,
// 2.2585560907762319 - 1e6 x 9.1989739443953943.
TEST_F(CriterionAtEstimates, TheBlupOptionTakesValuesForAFarCovariateWithTheirDigits) {
  sleepFar(1e6, false);
  run("quorvel data=sleepfar blup(method=direct)=solutions; class subject; model reaction = days;"
      " random intercept far / subject=subject type=un;"
      " parms (35071680792012.09) (-35071690.3957) (35.0717) (654.9410); run;",
      true);
  const auto rows = dataSet("solutions");
  ASSERT_GE(rows.size(), 5u) << log();
  const double expected[] = {251.40510484848485, 10.46728595959596, -9198971.6858393036, 9.1989739443953943};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(std::stod(rows[i + 1].back()), expected[i], 1e-8 * std::fabs(expected[i])) << rows[i + 1][1];
}

// LOWERB=, UPPERB= and HOLD= of a part bound the root for the covariate as read; the fit keeps
// them and the digits of the centred fit: a bound that does not bind leaves the optimum where it
// is, sleepstudy's 1743.6282719585 with far = Days + 1e5 or 1e6 (UN and CHOL, the intercept first
// or last, a bound on its root or on the slope's), and HOLD of the intercept's root or of the
// slope's at the mapped printed optimum has its held optimum there too (to 1e-12, 50 digits). Where bounds leave no free entry to carry the intercept's centred one (a bound on the
// slope's entry of the intercept's column), the fit takes the covariate as read: held at 0 it
// has its optimum at 1786.4605145620 (50 digits). A UN block of the intercept and two far
// covariates (far3.csv) keeps its optimum, 991.959064233422 (50 digits), under bounds on each
// row of its root. These fits ended with status 1 and no estimates, or "converged" at
// 1786.46 with the slope variance at 0 (and at 2305.25 for slope_far.csv).
TEST_F(CriterionAtEstimates, BoundsOnTheRootOfAFarCovariatesBlockKeepTheCentredFitsDigits) {
  struct Case {
    const char* random;
    const char* parms;
  } cases[] = {
      {"intercept far / subject=subject type=un", "/ upperb=1e12"},
      {"intercept far / subject=subject type=un", "/ lowerb=. . 1e-12"},
      {"intercept far / subject=subject type=chol", "/ upperb=1e12"},
      {"far intercept / subject=subject type=un", "/ upperb=. . 1e12"},
      {"intercept far / subject=subject type=un", "%s / hold=1"},
      {"intercept far / subject=subject type=un", "%s / hold=3"},
  };
  for (const double shift : {1e5, 1e6}) {
    sleepFar(shift, false);
    // The printed optimum mapped to far.
    char values[160];
    std::snprintf(values, sizeof values, "(%.17g) (%.17g) (35.0717) (654.9410)",
                  612.0899 - 2 * shift * 9.6043 + shift * shift * 35.0717, 9.6043 - shift * 35.0717);
    for (const Case& c : cases) {
      char parms[256];
      std::snprintf(parms, sizeof parms, c.parms, values);
      SCOPED_TRACE(std::to_string(shift) + " " + c.random + " " + parms);
      const auto t = run(std::string("quorvel data=sleepfar; class subject; model reaction = days; random ") + c.random +
                             "; parms " + parms + "; run;",
                         true);
      ASSERT_TRUE(t.contains("FitStatistics")) << log();
      EXPECT_NEAR(m2LogLike(t), 1743.6282719585, 1e-6) << log();
    }
  }
  // At 1e7 the hold of the slope's root as read binds: 1743.6282732869 (50 digits), where a hold
  // of the centred root's entry would give the optimum.
  sleepFar(1e7, false);
  char parms[256];
  std::snprintf(parms, sizeof parms, " parms (%.17g) (%.17g) (35.0717) (654.9410) / hold=3;",
                612.0899 - 2 * 1e7 * 9.6043 + 1e7 * 1e7 * 35.0717, 9.6043 - 1e7 * 35.0717);
  const auto slope = run(std::string("quorvel data=sleepfar; class subject; model reaction = days;"
                                     " random intercept far / subject=subject type=un;") +
                             parms + " run;",
                         true);
  ASSERT_TRUE(slope.contains("FitStatistics")) << log();
  EXPECT_NEAR(m2LogLike(slope), 1743.6282732869, 1e-8) << log();

  sleepFar(1e5, false);
  const auto held = run("quorvel data=sleepfar; class subject; model reaction = days;"
                        " random intercept far / subject=subject type=un; parms / lowerb=. 1e-300; run;",
                        true);
  ASSERT_TRUE(held.contains("FitStatistics")) << log();
  EXPECT_NEAR(m2LogLike(held), 1786.4605145620, 1e-6) << log();

  // A bounded block whose optimum has G of rank 1 reaches it in root form, the intercept first or
  // last: 1561.67424976431.
  fixture("slope_far", "tests/data/criterion-at-estimates/slope_far.csv");
  for (const char* random : {"intercept x", "x intercept"}) {
    SCOPED_TRACE(random);
    const auto t = run(std::string("quorvel data=slope_far; class g; model y = x; random ") + random +
                           " / subject=g type=un; parms / upperb=1e12; run;",
                       true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), 1561.67424976431, 1e-6) << log();
  }

  fixture("far3", "tests/data/criterion-at-estimates/far3.csv");
  for (const char* parms : {"", " parms / upperb=1e12;", " parms / lowerb=. . 1e-12;", " parms / upperb=. . . 1e12;",
                            " parms / lowerb=. . . . . 1e-12;"}) {
    SCOPED_TRACE(parms);
    const auto t = run(std::string("quorvel data=far3; class g; model y = x1 x2; random intercept x1 x2 / subject=g type=un;") +
                           parms + " run;",
                       true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), 991.959064233422, 1e-6) << log();
  }
}

// UN fits of a covariate with mean 5e4 (sleepstudy's days + 5e4, 26 of 180 responses missing),
// with and without GROUP=: their printed estimates (four decimals) are valid PARMS values, and
// their full-precision estimates held give their -2 Res Log Likelihood.
TEST_F(CriterionAtEstimates, TheEstimatesOfAFitOnAFarCovariateAreValidParmsValues) {
  sleepFar(5e4, true);
  for (const char* random : {"random intercept far / subject=subject type=un;",
                             "random intercept far / subject=subject type=un group=g;",
                             "random intercept far / subject=subject type=chol;"}) {
    SCOPED_TRACE(random);
    const std::string model = std::string("quorvel data=sleepfar; class subject g; model reaction = days;") + random;
    const auto fit = run(model + " run;", true);
    ASSERT_TRUE(fit.contains("CovParms")) << log();
    std::vector<double> printed = estimates(fit);
    for (double& v : printed) v = std::round(v * 1e4) / 1e4;
    std::string values = " parms";
    for (const double v : printed) {
      char text[48];
      std::snprintf(text, sizeof text, " (%.4f)", v);
      values += text;
    }
    run(model + values + "; run;", true);
    EXPECT_FALSE(logged(856, 1503, {}, true)) << log();
    expectHeldCriterion(model, "");
  }
}

// A fit's printed -2 Res Log Likelihood is the criterion at its full-precision estimates, for the
// reference fits of classic data and the fits at the edges this suite checks elsewhere.
TEST_F(CriterionAtEstimates, EveryFitsCriterionIsThatOfItsEstimatesHeld) {
  struct Case {
    const char* data;  // data set name
    const char* path;  // its file in the source tree
    const char* program;
  } cases[] = {
      {"dyestuff", "tests/data/reference-fits/Dyestuff.csv", "quorvel data=dyestuff; class batch; model yield = ; random batch;"},
      {"dyestuff2", "tests/data/reference-fits/Dyestuff2.csv", "quorvel data=dyestuff2; class batch; model yield = ; random batch;"},
      {"penicillin", "tests/data/reference-fits/Penicillin.csv",
       "quorvel data=penicillin; class plate sample; model diameter = ; random plate sample;"},
      {"pastes", "tests/data/reference-fits/Pastes.csv",
       "quorvel data=pastes; class batch cask; model strength = ; random batch cask(batch);"},
      {"sleepstudy", "tests/data/reference-fits/sleepstudy.csv",
       "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject type=un;"},
      {"sleepstudy", "tests/data/reference-fits/sleepstudy.csv",
       "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject;"},
      {"machines", "tests/data/reference-fits/Machines.csv",
       "quorvel data=machines; class worker machine; model score = machine; random worker worker*machine;"},
      {"orthodont", "tests/data/reference-fits/Orthodont.csv",
       "quorvel data=orthodont; class subject sex; model distance = age sex age*sex; random intercept / subject=subject;"},
      // NOPROFILE, EM-REML, CHOL.
      {"sleepstudy", "tests/data/reference-fits/sleepstudy.csv",
       "quorvel data=sleepstudy noprofile; class subject; model reaction = days; random intercept days / subject=subject type=un;"},
      {"penicillin", "tests/data/reference-fits/Penicillin.csv",
       "quorvel data=penicillin method=emreml; class plate sample; model diameter = ; random plate sample;"},
      {"sleepstudy", "tests/data/reference-fits/sleepstudy.csv",
       "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject type=chol;"},
      // Singular UN blocks (the root in root form).
      {"poly3", "tests/data/parms-rounding/poly3.csv",
       "quorvel data=poly3; class s; model y = t1; random intercept t1 t2 / subject=s type=un;"},
      {"poly4", "tests/data/parms-rounding/poly4.csv",
       "quorvel data=poly4; class s; model y = t1; random intercept t1 t2 t3 / subject=s type=un;"},
      // Variance ratios of 2e11: one-way by REML, EM-REML, NOPROFILE and with weights; crossed
      // effects at 1e10 and near 0.
      {"oneway", "tests/data/criterion-at-estimates/oneway.csv", "quorvel data=oneway; class grp; model y = ; random grp;"},
      {"oneway", "tests/data/criterion-at-estimates/oneway.csv",
       "quorvel data=oneway method=emreml; class grp; model y = ; random grp;"},
      {"oneway", "tests/data/criterion-at-estimates/oneway.csv",
       "quorvel data=oneway noprofile; class grp; model y = ; random grp;"},
      {"oneway", "tests/data/criterion-at-estimates/oneway.csv",
       "quorvel data=oneway; class grp; model y = ; random grp; weight w;"},
      {"crossed", "tests/data/criterion-at-estimates/crossed.csv", "quorvel data=crossed; class a b; model y = ; random a b;"},
      {"crossed", "tests/data/criterion-at-estimates/crossed.csv",
       "quorvel data=crossed method=emreml; class a b; model y = ; random a b;"},
      {"smallb", "tests/data/criterion-at-estimates/crossed-small-b.csv",
       "quorvel data=smallb noprofile; class a b; model y = ; random a b;"},
      {"smallb", "tests/data/criterion-at-estimates/crossed-small-b.csv",
       "quorvel data=smallb method=emreml; class a b; model y = ; random a b;"},
      // The ends of fits at the edge: a root in root form, a covariate far from 0, a CSH variance
      // at 0 with the correlation at its limit -0.5.
      {"slope_interior", "tests/data/cases/slope_interior.csv",
       "quorvel data=slope_interior; class g; model y = x; random intercept x / subject=g type=un;"},
      {"nested_dominant", "tests/data/cases/nested_dominant.csv",
       "quorvel data=nested_dominant method=emreml; class a b; model y = ; random a b(a);"},
      {"vc_far_floor", "tests/data/cases/vc_far_floor.csv",
       "quorvel data=vc_far_floor noprofile; class g; model y = x; random intercept x / subject=g;"},
      {"grunfeld", "tests/data/cases/grunfeld.csv",
       "quorvel data=grunfeld; class firm; model inv = year; random intercept year / subject=firm;"},
      {"csh_small_turn", "tests/data/cases/csh_small_turn.csv",
       "quorvel data=csh_small_turn; class g; model y = x1 x2; random intercept x1 x2 / subject=g type=csh;"},
      {"csh_local", "tests/data/cases/csh_local.csv",
       "quorvel data=csh_local; class g; model y = x1 x2; random intercept x1 x2 / subject=g type=csh;"},
      {"csh_local", "tests/data/cases/csh_local.csv",
       "quorvel data=csh_local noprofile; class g; model y = x1 x2; random intercept x1 x2 / subject=g type=csh;"},
      // A UN root diagonal at 0 over 1,200 subjects, whose G^-1 form at the floor read -2 l_R 1.4e-5
      // low: the end and its estimates held are both read in root form.
      {"un_floor_digits", "tests/data/cases/un_floor_digits.csv",
       "quorvel data=un_floor_digits; class g; model y = x; random intercept x / subject=g type=un;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    fixture(c.data, c.path);
    expectHeldCriterion(c.program, "");
  }
}

// The one-way data, balanced, with a group variance 1.9e11 times the residual's: REML and EM-REML
// reach the closed-form estimates (the ANOVA ones) and print the criterion there, 249.567007561437.
TEST_F(CriterionAtEstimates, EmRemlPrintsTheCriterionAtARatioOf2e11) {
  fixture("oneway", "tests/data/criterion-at-estimates/oneway.csv");
  for (const char* method : {"", " method=emreml"}) {
    const auto t = run(std::string("quorvel data=oneway") + method + "; class grp; model y = ; random grp; run;", true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), 249.567007561437, 1e-6) << method << "\n" << log();
    // EM-REML stops at XCONV=1e-6 of the parameters' change.
    const double digits = *method ? 1e-4 : 1e-6;
    const std::vector<double> e = estimates(t);
    EXPECT_NEAR(e[0], 1320000329998.3468, digits * 1320000329998.3468);
    EXPECT_NEAR(e[1], 6.8524999999749465, digits * 6.8524999999749465);
  }
}

// Crossed effects with a variance ratio of 1e10 and one of 0: the fit takes the second out of the
// equations, and the criterion at its estimates (8856676797.756151, 0, 0.8790992610000985) is
// 256.758804664565 (the fixed block keeps its digits with the zero variance's columns left out).
// With the residual variance a parameter (NOPROFILE, EM-REML) the second variance's floor was
// SINGRES= of the fixed-effects fit's residual, which holds the first variance: 1% of the residual
// variance, and the fit ended there, 2e-4 above the optimum with status 0.
TEST_F(CriterionAtEstimates, CrossedEffectsAtRatiosOf1e10AndZero) {
  fixture("crossed", "tests/data/criterion-at-estimates/crossed.csv");
  for (const char* method : {"", " noprofile", " method=emreml"}) {
    SCOPED_TRACE(method);
    const auto t = run(std::string("quorvel data=crossed") + method + "; class a b; model y = ; random a b; run;", true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), 256.758804664565, 1e-6) << log();
    const std::vector<double> e = estimates(t);
    EXPECT_NEAR(e[0], 8856676797.756151, 1e-6 * 8856676797.756151);
    EXPECT_EQ(e[1], 0.0);
    EXPECT_NEAR(e[2], 0.8790992610000985, 1e-6);
  }
}

// Crossed effects where a's variance is 1e10 times the residual's and b's 0.015 of it: the fit
// reads a variance as 0, or as on its bound, only where -2 l_R and its digits say so, however far
// below a's scale the variance lies. Each path reports the optimum, 819.132585981761 (mixed-model
// equations at 50 digits, tests/data/criterion-at-estimates/gen.py; lme4 REML ends 1.4e-3 above
// it), held values the criterion there, 819.1325859817609 (b at 0 gives 819.5057419272216), and
// AIC counts the parameters neither held nor on a bound: -2 l_R + 6 for a fit, -2 l_R held.
TEST_F(CriterionAtEstimates, AVarianceFarBelowTheLargestsScaleIsAnEstimateWhereTheCriterionSaysSo) {
  fixture("smallb", "tests/data/criterion-at-estimates/crossed-small-b.csv");
  struct Case {
    const char* options;
    const char* parms;
    double m2LogLike;
    double tolerance;  // of the estimates, relative: EM-REML's end keeps -2 l_R to 1e-6
    double counted;    // parameters AIC counts
  } cases[] = {
      {"", "", 819.132585981761, 1e-6, 3},
      {" noprofile", "", 819.132585981761, 1e-6, 3},
      {" method=emreml", "", 819.132585981761, 1e-4, 3},
      {" noprofile", " parms (8774937804) (0.01409621785) (0.9320185114) / hold;", 819.1325859817609, 1e-6, 0},
      {"", " parms (8774937804) (0.01409621785) (0.9320185114) / hold;", 819.1325859817609, 1e-6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + c.parms);
    const auto t = run(std::string("quorvel data=smallb") + c.options + "; class a b; model y = ; random a b;" + c.parms + " run;", true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), c.m2LogLike, 1e-6) << log();
    const std::vector<double> e = estimates(t);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(e[1], 0.0140962221367, c.tolerance * 0.0140962221367) << log();
    EXPECT_NEAR(e[2], 0.932018497769, c.tolerance * 0.932018497769) << log();
    // G is positive definite there, and no parameter is on a bound.
    EXPECT_FALSE(logged(856, 106, {}, true)) << log();
    EXPECT_NEAR(cell(t["FitStatistics"][0], 1, "Value"), m2LogLike(t) + 2 * c.counted, 1e-9) << log();
  }
}

// The weights enter the digits kept at a ratio of 2e11: the weighted one-way data held at a group
// variance of 1.3e12 and a residual variance of 7 give 250.041961272074.
TEST_F(CriterionAtEstimates, WeightsEnterTheCriterionAtAnExtremeRatio) {
  fixture("oneway", "tests/data/criterion-at-estimates/oneway.csv");
  for (const char* options : {"hold", "hold noiter"}) {
    const auto t =
        run(std::string("quorvel data=oneway; class grp; model y = ; random grp; weight w; parms (1.3e12) (7) / ") +
                options + "; run;",
            true);
    ASSERT_TRUE(t.contains("FitStatistics")) << log();
    EXPECT_NEAR(m2LogLike(t), 250.041961272074, 1e-6) << options << "\n" << log();
  }
}

}  // namespace
