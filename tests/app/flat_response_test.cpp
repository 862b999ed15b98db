// A response nearly constant within subjects: a random intercept whose variance is 1e6 to 1e13
// times the residual's. Eliminating the subjects' columns then leaves the intercept's pivot and
// y'Py as differences of numbers 1e12 times larger; they are taken again from the data, and
// -2 l_R keeps its digits. The references are the one-way model's closed form, from the subject
// means and within sums of squares of the same data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

// y = mean + spread a_s + sd e, a and e standard normal (sums of twelve uniforms of a 64-bit LCG,
// less 6), written with 17 digits so that they read back exactly: by default 24 subjects of 6 rows
// about 20 with a subject SD of 4.
struct FlatData {
  std::string csv = "s,y\n";
  std::vector<std::vector<double>> subjects;
  explicit FlatData(double sd, std::uint64_t seed = 3, int count = 24, int rows = 6, double mean = 20,
                    double spread = 4) {
    std::uint64_t state = seed;
    auto uniform = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    auto normal = [&] {
      double s = 0;
      for (int i = 0; i < 12; ++i) s += uniform();
      return s - 6;
    };
    for (int s = 0; s < count; ++s) {
      const double a = normal();
      subjects.emplace_back();
      for (int r = 0; r < rows; ++r) {
        char b[64];
        std::snprintf(b, sizeof b, "%d,%.17g\n", s + 1, mean + spread * a + sd * normal());
        csv += b;
        subjects.back().push_back(std::strtod(std::strchr(b, ',') + 1, nullptr));
      }
    }
  }
};

// The one-way model y = mu + a_s + e at variances vb (subjects) and ve (residual), or profiled over
// the residual variance at the ratio vb (ve < 0): from each subject's size n, mean m and within
// sum of squares w, with r = vb / ve, h = n / (1 + n r), mu = sum h m / sum h,
// q = sum w + sum h (m - mu)^2 and s2 = ve (or q / (N - 1) profiled),
//   -2 l_R = (N - 1) log 2 pi + (N - 1) log s2 + sum log(1 + n r) + log sum h + q / s2,
// and mu has variance s2 / sum h.
struct OneWay {
  long double m2, mu, muVariance;
};

OneWay closedForm(const FlatData& d, long double vb, long double ve) {
  long double n = 0, sumH = 0, sumHM = 0, within = 0;
  std::vector<long double> means;
  for (const auto& s : d.subjects) {
    long double m = 0;
    for (double y : s) m += y;
    m /= s.size();
    for (double y : s) within += (y - m) * (y - m);
    means.push_back(m);
    n += s.size();
  }
  const bool profiled = ve < 0;
  const long double ratio = profiled ? vb : vb / ve;
  long double logDet = 0, between = 0;
  for (std::size_t k = 0; k < means.size(); ++k) {
    const long double size = d.subjects[k].size(), h = size / (1 + size * ratio);
    sumH += h;
    sumHM += h * means[k];
    logDet += std::log(1 + size * ratio);
  }
  const long double mu = sumHM / sumH;
  for (std::size_t k = 0; k < means.size(); ++k) {
    const long double size = d.subjects[k].size();
    between += size / (1 + size * ratio) * (means[k] - mu) * (means[k] - mu);
  }
  const long double q = within + between, s2 = profiled ? q / (n - 1) : ve;
  return {(n - 1) * std::log(2 * 3.14159265358979323846L) + (n - 1) * std::log(s2) + logDet + std::log(sumH) + q / s2,
          mu, s2 / sumH};
}

// The profiled closed form's minimum over the variance ratio, by golden sections on its log
// between 1e6 and 1e17.
double profiledOptimum(const FlatData& d) {
  long double lo = std::log(1e6L), hi = std::log(1e17L);
  const long double g = (std::sqrt(5.0L) - 1) / 2;
  auto f = [&](long double x) { return closedForm(d, std::exp(x), -1).m2; };
  long double a = hi - g * (hi - lo), b = lo + g * (hi - lo), fa = f(a), fb = f(b);
  for (int i = 0; i < 200; ++i) {
    if (fa < fb) {
      hi = b, b = a, fb = fa, a = hi - g * (hi - lo), fa = f(a);
    } else {
      lo = a, a = b, fa = fb, b = lo + g * (hi - lo), fb = f(b);
    }
  }
  return static_cast<double>(std::min(fa, fb));
}

class FlatResponse : public test::ProgramRun {};

// Held at ratios of 1e6, 1e10 and 1e13. Before, -2 l_R was off by 1e-2 at 1e11 and by 6e-2 at
// 1e13, y'Py by 0.4 %; at 1e13 the intercept and the first subject's BLUP were 0.009 off and their
// standard errors 0.3 %. The default SINGULAR= takes a random column whose G^-1 lies below 1.1e-12
// of its Z'Z as spanned by the intercept; SINGULAR=1e-16 keeps it. The solutions are checked
// against their closed forms too: mu and its standard error, and the first subject's BLUP
// k (m - mu), k = n vb / (ve + n vb), whose prediction error variance is vb (1 - k) + k^2 var(mu).
TEST_F(FlatResponse, HeldVarianceRatiosUpTo1e13KeepTheLikelihoodsDigits) {
  const FlatData d(1e-6);
  data("flat", d.csv);
  const double ve = 1e-12;
  std::string program;
  for (const double ratio : {1e6, 1e10, 1e13}) {
    char b[256];
    std::snprintf(b, sizeof b,
                  "quorvel data=flat singular=1e-16 singres=1e-16; class s; model y = / solution;"
                  " random intercept / subject=s solution; parms (%.17g) (%.17g) / hold=1 2; run;\n",
                  ratio * ve, ve);
    program += b;
  }
  const auto t = run(program, true);
  ASSERT_EQ(t["FitStatistics"].size(), 3u) << log();
  int k = 0;
  for (const double ratio : {1e6, 1e10, 1e13}) {
    SCOPED_TRACE(ratio);
    const long double vb = ratio * ve;
    const OneWay reference = closedForm(d, vb, ve);
    const double m2 = static_cast<double>(reference.m2), se = static_cast<double>(std::sqrt(reference.muVariance));
    EXPECT_NEAR(cell(t["FitStatistics"][k], 0, "Value"), m2, 1e-9 * std::fabs(m2));
    EXPECT_NEAR(cell(t["ParameterEstimates"][k], 0, "Estimate"), static_cast<double>(reference.mu), 1e-12 * 20);
    EXPECT_NEAR(cell(t["ParameterEstimates"][k], 0, "StdErr"), se, 1e-9 * se);
    long double m1 = 0;
    for (double y : d.subjects[0]) m1 += y;
    const long double n1 = d.subjects[0].size(), k1 = n1 * vb / (ve + n1 * vb);
    const double blup = static_cast<double>(k1 * (m1 / n1 - reference.mu));
    const double pev = static_cast<double>(vb * (1 - k1) + k1 * k1 * reference.muVariance);
    EXPECT_NEAR(cell(t["SolutionR"][k], 0, "Estimate"), blup, 1e-9 * std::fabs(blup));
    EXPECT_NEAR(cell(t["SolutionR"][k], 0, "StdErrPred"), std::sqrt(pev), 1e-9 * std::sqrt(pev));
    ++k;
  }
}

// The optimum of the closed form, found by golden section on log ratio, to 1e-6: at the default
// settings with a residual SD of 1e-5 (a ratio of 1.4e11), and with SINGULAR= and SINGRES= at
// 1e-16 for an SD of 1e-6 (the optimum's residual variance, 9.4e-13, lies below the default
// SINGRES= floor), each profiled and NOPROFILE. Before, the first three ended "converged" below
// the optimum, by 5.5e-3, 5.2e-3 and 0.79, and the last with "line search failed".
TEST_F(FlatResponse, TheFitReachesTheClosedFormsOptimum) {
  const struct {
    double sd;
    const char* options;
  } cases[] = {{1e-5, ""},
               {1e-5, " noprofile"},
               {1e-6, " singular=1e-16 singres=1e-16"},
               {1e-6, " noprofile singular=1e-16 singres=1e-16"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sd) + c.options);
    const FlatData d(c.sd);
    data("flat", d.csv);
    const double optimum = profiledOptimum(d);
    const auto t = run(std::string("quorvel data=flat") + c.options +
                           "; class s; model y = ; random intercept / subject=s; run;",
                       true);
    ASSERT_EQ(t["FitStatistics"].size(), 1u) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), optimum, 1e-6);
  }
}

// At the default SINGRES= the optimum's residual variance, 9.4e-13, lay below the floor when that
// was SINGRES= times the variance of the fixed-effects fit's residual (1.4e-11 here, the subjects'
// variance): the fit could not reach it. The floor is now SINGRES= times the residual variance
// beyond every model column where that is smaller, and the optimum is reached; no trial point
// meets the floor (856/1407). The second data set has 20 subjects of 5 rows about 100 with a
// subject SD of 1. The references are the closed form's optimum, found as above.
TEST_F(FlatResponse, AtTheDefaultSettingsTheResidualFloorLiesBelowTheOptimum) {
  for (const FlatData& d : {FlatData(1e-6), FlatData(1e-6, 1, 20, 5, 100, 1)}) {
    data("flat", d.csv);
    const auto t = run("quorvel data=flat; class s; model y = ; random intercept / subject=s; run;", true);
    ASSERT_EQ(t["FitStatistics"].size(), 1u) << log();
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), profiledOptimum(d), 1e-6);
    EXPECT_FALSE(logged(856, 1407, {}, true)) << log();
  }
}

// A random intercept about 1e13 times the residual variance, one-way, crossed with a second
// factor and with a factor nested in it (tests/data/ratio). The fixed-effects fit's residual
// holds the intercept's variance, so SINGRES= of it lay above the residual variance, and the
// intercept's pivot, 2e-14 of its diagonal, fell below SINGULAR= although G^- makes it exactly.
// With the residual variance a parameter (NOPROFILE, and EM-REML, whose end the optimizer goes on
// from) the floor of the small variance beside the intercept was SINGRES= of that residual too,
// and held it 8e-3 (crossed) and 8.55 (nested) above the optimum with status 0; EM-REML's residual
// floor, as large, ended the one-way and nested fits with status 1.
// References: REML optimized in 50-digit arithmetic (-2 l_R from V itself, the one-way case also
// from the closed form above); lme4 misses the one-way optimum by 8e-3 and the nested one by 70.
TEST_F(FlatResponse, RandomInterceptsAbout1e13TimesTheResidualReachTheOptimum) {
  const struct {
    const char* file;
    const char* statements;
    double m2, residual;
  } cases[] = {
      {"oneway", "class a; model y = ; random a", 215.17367490224, 0.627720191754},
      {"crossed", "class a b; model y = ; random a b", 305.941909714709, 1.05055024993},
      {"nested", "class a b; model y = ; random a b(a)", 278.107961819679, 1.02741143817},
  };
  const char* methods[] = {"", " noprofile", " method=emreml"};
  std::string program;
  for (const auto& c : cases)
    std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/ratio/" + c.file + ".csv",
                               dir_ / (std::string(c.file) + ".csv"));
  for (const char* method : methods)
    for (const auto& c : cases) program += std::string("quorvel data=") + c.file + method + "; " + c.statements + "; run;";
  const auto t = run(program, true);
  ASSERT_EQ(t["ConvergenceStatus"].size(), std::size(methods) * std::size(cases)) << log();
  std::size_t step = 0, fit = 0;
  for (const char* method : methods)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.file) + method);
      // A fit that fails prints its parameters without values and no fit statistics.
      const auto& parms = t["CovParms"][step];
      const bool converged = cell(t["ConvergenceStatus"][step++], 0, "Status") == 0;
      EXPECT_TRUE(converged);
      if (!converged) continue;
      EXPECT_NEAR(cell(t["FitStatistics"][fit++], 0, "Value"), c.m2, 1e-6);
      EXPECT_NEAR(cell(parms, parms["rows"].size() - 1, "Estimate"), c.residual, 1e-6 * c.residual);
    }
}

// A UN intercept 1e10 times the residual beside a slope of 0.05 (60 subjects of 8 rows). Under
// NOPROFILE the roots' scale, and so their floor, stood on the variance of the fixed-effects fit's
// residual, which the intercept lifts: the slope's root diagonal had a floor above its optimum and
// the fit ended with status 1, 11.4 short. They stand on the residual basis now, as VC variances do.
// Reference: REML optimized in 50-digit arithmetic from V itself.
TEST_F(FlatResponse, AUnInterceptAbout1e10TimesTheResidualBesideASmallSlopeReachesTheOptimum) {
  std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/ratio/un_intercept.csv", dir_ / "un_intercept.csv");
  for (const char* option : {"", " noprofile"}) {
    SCOPED_TRACE(option);
    const auto t = run(std::string("quorvel data=un_intercept") + option +
                           "; class g; model y = x; random intercept x / subject=g type=un; run;",
                       true);
    EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0);
    EXPECT_NEAR(cell(t["FitStatistics"][0], 0, "Value"), 2927.1110754856, 1e-6);
    EXPECT_NEAR(cell(t["CovParms"][0], 2, "Estimate"), 0.0507, 5e-4);
  }
}

// At 1e13 times the residual (the slope's variance about 0.05), G's condition on the data's scale
// lies beyond what the equations with G^-1 evaluate from the start: the fit is refused, and the log
// says why, with the statement and the condition.
TEST_F(FlatResponse, AStartWhoseGIsBeyondItsConditionSaysSo) {
  std::filesystem::copy_file(std::string(QRV_SOURCE_DIR) + "/tests/data/ratio/un_intercept13.csv", dir_ / "un_intercept13.csv");
  run("quorvel data=un_intercept13; class g; model y = x; random intercept x / subject=g type=un; run;", true, 2);
  EXPECT_TRUE(logged(856, 1663, {qrv::MsgArg("Intercept x / SUBJECT=g")}, true)) << log();
  const std::string text = log();
  const std::size_t at = text.find("has a condition number of at least ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stod(text.substr(at + 35)), 1e12);
}

}  // namespace
