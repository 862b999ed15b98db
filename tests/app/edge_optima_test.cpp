// REML optima at the edge of the parameter space, reached at the default settings: a CS block at
// a variance of 0 or a correlation of -1, UN and CHOL blocks of three or four columns whose G is
// singular (with and without NOBOUND, NOPROFILE), covariates in small units, a REPEATED AR(1)
// correlation near 1, a REPEATED variance near 0, a PARMS start at a correlation of -1, a random
// intercept and slope whose correlation is +-1. Each fit must end converged (status 0), say
// whether G is singular (pdG) and reach the REML optimum that R finds (lme4 1.1-31, nlme 3.1-162)
// to 1e-6 in -2 Res Log Likelihood, root floors included: a singular UN or CHOL block of three or
// more columns ends at its zero, not at a floor that costs -2 l_R up to 1e-3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"

namespace {

// Draws of a 64-bit linear congruential generator: uniforms (state >> 11) / 2^53, normals as
// the sum of twelve uniforms less 6. No library function takes part, so every platform draws
// the same numbers, and the references were computed in R on the same data, written the same way.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  double uniform() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / 9007199254740992.0;
  }
  double normal() {
    double s = 0;
    for (int i = 0; i < 12; ++i) s += uniform();
    return s - 6;
  }

 private:
  std::uint64_t state_;
};

// CSV text, every value with 17 significant digits.
class Csv {
 public:
  explicit Csv(const char* header) : text_(std::string(header) + "\n") {}
  void row(std::initializer_list<double> values) {
    const char* sep = "";
    for (double v : values) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.17g", sep, v);
      text_ += b;
      sep = ",";
    }
    text_ += "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Two rows for each level k of x in each of 30 subjects: y = 1 + 0.5 k + loading[k] a + e, with
// one subject effect a. Loadings 1, 1, 1 put the CS variance's optimum at 0 (G = cJ); 1, -1 the
// CS correlation's at -1 (covariance -variance/2); 1, 1.5, 2 make a UN block of rank 1.
std::string oneEffectOverLevels(std::uint64_t seed, const std::vector<double>& loading) {
  Draws d(seed);
  Csv csv("s,x,y");
  for (int s = 0; s < 30; ++s) {
    const double a = d.normal();
    for (std::size_t k = 0; k < loading.size(); ++k)
      for (int r = 0; r < 2; ++r) csv.row({s + 1.0, k + 1.0, 1 + 0.5 * k + loading[k] * a + d.normal()});
  }
  return csv.text();
}

// Intercept, t and t^2 by subject (t = 0..5, and tk = t / 1000); the quadratic's SD sdQuadratic
// (0: G of rank 2).
std::string quadratic(std::uint64_t seed, int subjects, double sdQuadratic) {
  Draws d(seed);
  Csv csv("s,t,t2,tk,tk2,y");
  for (int s = 0; s < subjects; ++s) {
    const double z0 = d.normal();
    const double z1 = d.normal();
    const double z2 = d.normal();
    const double b0 = z0, b1 = 0.2 * z0 + 0.45 * z1, b2 = sdQuadratic > 0 ? sdQuadratic * z2 : 0.0;
    for (int t = 0; t < 6; ++t) {
      const double y = 5 + 0.8 * t - 0.05 * t * t + b0 + b1 * t + b2 * t * t + 0.5 * d.normal();
      const double tk = t * 1e-3;
      csv.row({s + 1.0, double(t), double(t * t), tk, tk * tk, y});
    }
  }
  return csv.text();
}

// Intercept, t, t^2 and t^3 by subject (t = 0..6), G of rank 2.
std::string cubic() {
  Draws d(5);
  Csv csv("s,t,t2,t3,y");
  for (int s = 0; s < 40; ++s) {
    const double z0 = d.normal();
    const double z1 = d.normal();
    const double b0 = z0, b1 = 0.2 * z0 + 0.45 * z1, b2 = 0.02 * z0 - 0.03 * z1;
    for (int t = 0; t < 7; ++t) {
      const double y = 5 + 0.8 * t - 0.05 * t * t + b0 + b1 * t + b2 * t * t + 0.5 * d.normal();
      csv.row({s + 1.0, double(t), double(t * t), double(t * t * t), y});
    }
  }
  return csv.text();
}

// Five times per subject, AR(1) with correlation 0.99999.
std::string ar1NearOne() {
  Draws d(1);
  Csv csv("s,t,y");
  const double rho = 0.99999, c = std::sqrt(1 - rho * rho);
  for (int s = 0; s < 300; ++s) {
    double e = d.normal();
    for (int t = 0; t < 5; ++t) {
      if (t > 0) e = rho * e + c * d.normal();
      csv.row({s + 1.0, t + 1.0, 10 + e});
    }
  }
  return csv.text();
}

// A random intercept; the residual SD 1 in group 1 (times 1 and 3) and 1e-3 in group 2 (times 2
// and 4), each subject's group-1 rows first.
std::string groupVarianceNearZero() {
  Draws d(1);
  Csv csv("s,t,grp,y");
  for (int s = 0; s < 40; ++s) {
    const double b = d.normal();
    double y[4];
    for (int t = 0; t < 4; ++t) y[t] = 3 + b + (t % 2 == 0 ? 1.0 : 1e-3) * d.normal();
    for (int t : {0, 2, 1, 3}) csv.row({s + 1.0, t + 1.0, 1.0 + t % 2, y[t]});
  }
  return csv.text();
}

// (x|g) on 100 groups of 30: a random slope of SD 0.2 and no random intercept; the optimum has a
// small intercept variance perfectly correlated with the slope.
std::string slopeOnly(std::uint64_t seed) {
  Draws d(seed);
  Csv csv("y,x,g");
  for (int g = 0; g < 100; ++g) {
    const double u1 = 0.2 * d.normal();
    for (int r = 0; r < 30; ++r) {
      const double x = -5 + 10 * d.uniform();
      csv.row({2 + 0.3 * x + u1 * x + d.normal(), x, g + 1.0});
    }
  }
  return csv.text();
}

class EdgeOptima : public test::ProgramRun {
 protected:
  void copy(const std::string& from, const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/" + from);
    data(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
};

// References: REML by lme4's deviance function (lmer(..., REML = TRUE, devFunOnly = TRUE))
// minimised from a dozen starts by bobyqa, nlminb and NLopt's BOBYQA on lme4's bounds and
// polished by bobyqa from the best; REPEATED-only and REPEATED with RANDOM by nlme (gls, lme with
// varIdent) polished on the dense -2 l_R. A CS block G = vI + cJ of two columns is lme4's
// (1|s) + (0 + d|s) with d = +-1 (var = (v + 2c)/2 and v/2), of three columns at v = 0 lme4's
// (1|s) + (1|s:x); both were also minimised by dense algebra over v >= 0, v + kc >= 0. In
// thousandths of t the optimum is the one in t, -2 l_R lower by exactly 2 ln 1e9 (the fixed
// columns tk and tk2). pdG 0 where the optimum has G singular (a root diagonal of 0 in lme4:
// the minimum with it held at 0 is the free minimum to 1e-9).
TEST_F(EdgeOptima, EveryOptimumAtTheEdgeIsReachedAtTheDefaultSettings) {
  data("cszero", oneEffectOverLevels(1, {1, 1, 1}));
  data("csneg", oneEffectOverLevels(2, {1, -1}));
  data("quad0", quadratic(6, 40, 0));
  data("quad1", quadratic(11, 40, 0.1));
  data("quad0big", quadratic(1, 200, 0));
  data("cubic", cubic());
  data("rankone", oneEffectOverLevels(2, {1, 1.5, 2}));
  data("ar1", ar1NearOne());
  data("groups", groupVarianceNearZero());
  for (int seed : {4, 22}) data("slope" + std::to_string(seed), slopeOnly(seed));
  copy("reference-fits/sleepstudy.csv", "sleepstudy");
  copy("r-exports/relaxin.csv", "relaxin");

  const std::string quad = "class s; model y = t t2; random intercept t t2 / subject=s ";
  const std::string cube = "class s; model y = t t2 t3; random intercept t t2 t3 / subject=s type=un;";
  const std::string byLevel = "class s x; model y = x; random x / subject=s ";
  const std::string slope = "class g; model y = x; random intercept x / subject=g type=un;";
  const struct {
    const char* what;
    std::string program;
    int pdG;
    double reference;
  } cases[] = {
      {"CS at a variance of 0", "data=cszero; " + byLevel + "type=cs;", 0, 538.6474618303},
      {"CS at a correlation of -1", "data=csneg; " + byLevel + "type=cs;", 0, 403.2763174222},
      {"UN of 3 columns, NOBOUND",
       "data=quad0; " + quad + "type=un; parms (1) (0) (0.25) (0) (0) (0.01) (0.25) / nobound;", 0, 570.6535269565},
      {"CHOL of 3 columns, NOBOUND",
       "data=quad0; " + quad + "type=chol; parms (1) (0) (0.5) (0) (0) (0.1) (0.25) / nobound;", 0, 570.6535269565},
      {"UN of 4 columns, NOBOUND",
       "data=cubic; " + cube + " parms (1) (0) (0.25) (0) (0) (0.01) (0) (0) (0) (0.0001) (0.25) / nobound;", 0,
       631.6018920199},
      {"UN by class level, NOBOUND",
       "data=rankone; " + byLevel + "type=un; parms (1) (0) (1) (0) (0) (1) (1) / nobound;", 0, 605.2704673013},
      {"CHOL by class level, NOBOUND",
       "data=rankone; " + byLevel + "type=chol; parms (1) (0) (1) (0) (0) (1) (1) / nobound;", 0, 605.2704673013},
      {"a quadratic slope in thousandths",
       "data=quad1; class s; model y = tk tk2; random intercept tk tk2 / subject=s type=un;", 1, 602.8574755041},
      {"a singular quadratic slope in thousandths",
       "data=quad0; class s; model y = tk tk2; random intercept tk tk2 / subject=s type=un;", 0, 529.2069952826},
      {"REPEATED AR(1) near 1", "data=ar1; class s t; model y = ; repeated t / subject=s type=ar(1);", 1,
       -8830.7733834510},
      {"a REPEATED GROUP= variance near 0",
       "data=groups; class s t grp; model y = ; random intercept / subject=s; repeated t / subject=s group=grp;", 1,
       -87.3931583954},
      {"PARMS at a correlation of -1",
       "data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject type=un;"
       " parms (600) (-144.9138) (35) (655);",
       1, 1743.6282719585},
      {"Relaxin", "data=relaxin; class Run; model cAMP = lconc; random intercept lconc / subject=Run type=un;", 0,
       1600.2558900734},
      {"(x|g) at a correlation of 1", "data=slope4; " + slope, 0, 8731.8698363319},
      {"(x|g) at a correlation of 1", "data=slope22; " + slope, 0, 8735.5450293906},
      {"UN of 3 columns", "data=quad0; " + quad + "type=un;", 0, 570.6535269565},
      {"CHOL of 3 columns", "data=quad0; " + quad + "type=chol;", 0, 570.6535269565},
      {"UN of 3 columns, NOPROFILE", "data=quad0 noprofile; " + quad + "type=un;", 0, 570.6535269565},
      {"UN of 3 columns, 200 subjects", "data=quad0big; " + quad + "type=un;", 0, 2858.6454264217},
      {"UN of 4 columns", "data=cubic; " + cube, 0, 631.6018920199},
      {"UN of 4 columns, NOPROFILE", "data=cubic noprofile; " + cube, 0, 631.6018920199},
      {"UN by class level", "data=rankone; " + byLevel + "type=un;", 0, 605.2704673013},
      {"UN by class level, NOPROFILE", "data=rankone noprofile; " + byLevel + "type=un;", 0, 605.2704673013},
  };
  std::string program;
  for (const auto& c : cases) program += "quorvel " + c.program + " run;\n";
  const auto t = run(program, true);

  // The tables of each step, which starts with its Model Information.
  std::vector<nlohmann::json> steps;
  std::size_t k = 0;
  std::map<std::string, std::size_t> seen;
  for (const auto& name : t[""]) {
    const std::string n = name.get<std::string>();
    if (n == "ModelInfo") steps.emplace_back();
    if (!steps.empty()) steps.back()[n] = t[n][seen[n]];
    ++seen[n];
  }
  ASSERT_EQ(steps.size(), std::size(cases)) << log();
  int singular = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.program);
    const nlohmann::json& step = steps[k++];
    singular += c.pdG == 0 ? 1 : 0;
    EXPECT_EQ(cell(step["ConvergenceStatus"], 0, "Status"), 0);
    EXPECT_EQ(cell(step["ConvergenceStatus"], 0, "pdG"), c.pdG);
    // A fit that fails prints no fit statistics.
    if (step.contains("FitStatistics"))
      EXPECT_NEAR(cell(step["FitStatistics"], 0, "Value"), c.reference, 1e-6);
    else
      ADD_FAILURE() << "no fit statistics";
  }
  // Each singular G is said once.
  const std::string note = "NOTE: " + qrv::formatCatalogMessage(856, 106, {}), all = log();
  int notes = 0;
  for (std::size_t at = all.find(note); at != std::string::npos; at = all.find(note, at + 1)) ++notes;
  EXPECT_EQ(notes, singular);
}

// CSH and UCH of two columns are UN in other coordinates: on Relaxin their intercept variance once
// ran to 0, where the correlation has no gradient and the fit looked converged 4.15 above the
// optimum. The fit reaches the correlation -1 itself: UN's optimum, lme4's 1600.2558900734.
TEST_F(EdgeOptima, ACshVarianceAtZeroIsTurnedToItsCorrelation) {
  copy("r-exports/relaxin.csv", "relaxin");
  std::string program;
  for (const char* type : {"csh", "uch"})
    program += std::string("quorvel data=relaxin; class Run; model cAMP = lconc; random intercept lconc / subject=Run type=") +
               type + "; run;\n";
  const auto t = run(program, true);
  ASSERT_EQ(t["FitStatistics"].size(), 2u) << log();
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(cell(t["ConvergenceStatus"][k], 0, "Status"), 0);
    EXPECT_EQ(cell(t["ConvergenceStatus"][k], 0, "pdG"), 0);
    EXPECT_NEAR(cell(t["FitStatistics"][k], 0, "Value"), 1600.2558900734, 1e-6);
    EXPECT_EQ(cell(t["CovParms"][k], 2, "Estimate"), -1.0);
  }
}

// A fit that ends in root form builds its equations again with G^-1 for the tables: the fixed
// effects, their standard errors and the random-effect solutions are those of the singular
// optimum. References: lme4 1.1-31 at its deviance function's minimum (L-BFGS-B from its own
// singular fit, every root diagonal bounded by 0; the last one ends at 0), fixef, the standard
// errors of summary() and ranef() of subject 1.
TEST_F(EdgeOptima, TheTablesOfASingularFitInRootFormAreThoseOfItsOptimum) {
  data("quad0", quadratic(6, 40, 0));
  const auto t = run(
      "quorvel data=quad0; class s; model y = t t2 / solution; random intercept t t2 / subject=s type=un solution; run;",
      true);
  ASSERT_TRUE(t.contains("ParameterEstimates") && t.contains("SolutionR")) << log();
  EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "pdG"), 0);
  EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 570.6535269565, 1e-6);
  const nlohmann::json& fixed = t["ParameterEstimates"][0];
  const double estimate[] = {4.8530929715151, 0.8248322130932, -0.0542809286234};
  const double stdErr[] = {0.1811063147479, 0.1206245003410, 0.0127296665131};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(cell(fixed, i, "Estimate"), estimate[i], 1e-8) << i;
    EXPECT_NEAR(cell(fixed, i, "StdErr"), stdErr[i], 1e-6 * stdErr[i]) << i;
  }
  const double blup[] = {1.30612709266, 0.628673865995, 0.0110571458689};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(cell(t["SolutionR"][0], i, "Estimate"), blup[i], 1e-6) << i;
}

}  // namespace
