// Fits whose fixed-effect columns depend on one another exactly, but only within the rounding of
// X'X: the B-splines of a wide knot range sum to the intercept, and the last of them is tiny on the
// data. x = 0..10 three times; a spline of EQUAL(3) knots of degree 6 has 10 columns beside the
// intercept (rank 10), of degree 7 11 (rank 11), of degree 16 20 (rank 11: 11 distinct values).
//
// Reference values: the same columns (the B-spline basis of these knots by de Boor's recurrence,
// values below 1e-13 not stored, as the data pass stores them), written out and fitted in R 4.2:
// lm(y ~ B), which drops the same columns, the later one of each dependency (rank, residual DF,
// sigma^2, -2 logLik(REML = TRUE), estimates and standard errors); and lmer(y ~ 0 + X[, kept] +
// (1 | g), REML = TRUE) with bobyqa (rhoend 1e-12) for the random intercept.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numerics/qr_bspline.h"
#include "tests/app/program_run.h"

namespace {

constexpr const char* kY =
    "1.2882 1.7494 0.6663 0.1355 0.1078 1.5313 0.7779 0.6632 2.5993 2.8334 3.5465 "
    "-0.914 0.305 0.5353 -0.6058 1.738 1.8207 4.1891 2.303 2.2553 3.9328 3.1988 "
    "0.909 -0.0655 0.8182 1.9243 1.8962 1.6285 0.7177 2.5452 2.4769 3.4205 3.2162";

// Three groups of x = 0..10 with a group effect in y (the fit with a random intercept).
constexpr const char* kGroupedY =
    "1.3447 -0.7189 -0.157 1.3995 0.6339 -0.2752 2.2482 3.0246 3.6463 2.7127 1.605 "
    "-1.1704 0.3393 -0.958 -0.3154 -1.7085 -1.4134 1.8868 1.8476 2.2157 1.396 1.6836 "
    "0.2828 0.7619 -1.0429 1.6035 0.3298 2.8292 0.5364 1.7707 3.4458 3.7219 2.9758";

// The degree-6 basis at x, as the spline effect builds it: equally spaced knots g = 2.5 apart
// continued beyond 0 and 10, the two nearest the data moved to just outside it.
std::vector<double> degreeSixBasis(double x) {
  const int d = 6;
  const double e = 1.110223024625157e-13;
  std::vector<double> knots;
  for (int i = d - 1; i >= 1; --i) knots.push_back(-2.5 * i);
  knots.push_back(-e);
  for (double k : {2.5, 5.0, 7.5, 10.0 + e, 12.5, 15.0, 17.5, 20.0, 22.5}) knots.push_back(k);
  const int nk = static_cast<int>(knots.size());
  std::vector<double> b(d + 1), scratch(2 * d), out(nk - d + 1, 0.0);
  std::int32_t pos = d;
  qrv::zmaopb(d, nk, &pos, knots.data(), b.data(), scratch.data(), x, scratch.data() + d);
  for (int i = 0; i <= d; ++i) out[pos - d + i] = b[i];
  return out;
}

class CollinearFit : public test::ProgramRun {
 protected:
  // x, y (and the group g, and the degree-6 basis as b1-b10) in data set "d".
  void writeData(const char* ys, bool basisColumns) {
    std::string csv = basisColumns ? "g,x,y,b1,b2,b3,b4,b5,b6,b7,b8,b9,b10\n" : "g,x,y\n";
    std::istringstream values(ys);
    for (int g = 0; g < 3; ++g)
      for (int x = 0; x <= 10; ++x) {
        std::string y;
        values >> y;
        csv += std::to_string(g) + "," + std::to_string(x) + "," + y;
        if (basisColumns)
          for (double v : degreeSixBasis(x)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, ",%.17g", v);
            csv += buf;
          }
        csv += "\n";
      }
    data("d", csv);
  }
  static void expectRelative(double value, double reference, double tolerance, const char* what) {
    EXPECT_NEAR(value, reference, tolerance * std::fabs(reference)) << what;
  }
};

struct Case {
  const char* name;
  std::string model;
  bool basisColumns;
  bool warns;  // that its columns are nearly dependent beyond the digits of X'X (a step code of 4)
  double df, sigma2, m2ll, intercept, interceptSe;
  std::vector<int> dropped;  // rows of the solution, after the intercept
  double tolerance;          // relative, of sigma^2, -2 log likelihood and estimates
};

// Before, degree 6 kept its dependent column (residual DF 22, standard errors near 1e7), and so did
// the same columns given as covariates; degree 7 kept both of its last columns in some orders of
// the rows (DF 21); degree 16 ended with "not positive semidefinite". Now each drops what lm drops
// and reaches its values. Degrees 7 and 16 keep a column whose pivot in X'X stands only 2 or 3
// digits above rounding: they warn, and agree with lm to what those digits allow.
TEST_F(CollinearFit, DependentColumnsWithinTheRoundingOfXpxAreDropped) {
  const std::string spline = "quorvel data=d; effect s = spline(x / degree=";
  const std::vector<Case> cases = {
      {"degree 6", spline + "6); model y = s / solution;", false, false, 23, 0.905884543190249, 4.41650312279705,
       -430.223054953495, 15005.051839299, {10}, 1e-6},
      {"degree 6 as covariates", "quorvel data=d; model y = b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 / solution;", true, false, 23,
       0.905884543190249, 4.41650312279705, -430.223054953495, 15005.051839299, {10}, 1e-6},
      {"degree 7", spline + "7); model y = s / solution;", false, true, 22, 0.944317030009536, -27.5384243699079,
       100346.781763694, 449656.071638897, {11}, 1e-3},
      {"degree 16", spline + "16); model y = s / solution;", false, true, 22, 0.944317029999852, -129.222162598268,
       -7.51447155144249, 51.3108886166236, {1, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeData(kY, c.basisColumns);
    const auto t = run(c.model, true, c.warns);
    EXPECT_EQ(log().find("WARNING") != std::string::npos, c.warns);
    const auto& anova = t["OverallANOVA"][0];
    EXPECT_EQ(cell(anova, 1, "DF"), c.df);
    expectRelative(t["CovParms"][0]["rows"][0][1].get<double>(), c.sigma2, c.tolerance, "sigma^2");
    expectRelative(cell(t["FitStatistics"][0], 0, "Value"), c.m2ll, c.tolerance, "-2 Res Log Like");
    const auto& solution = t["ParameterEstimates"][0];
    expectRelative(cell(solution, 0, "Estimate"), c.intercept, 10 * c.tolerance, "intercept");
    expectRelative(cell(solution, 0, "StdErr"), c.interceptSe, 10 * c.tolerance, "its standard error");
    for (int row : c.dropped) {
      EXPECT_EQ(cell(solution, row, "Estimate"), 0.0) << row;
      EXPECT_TRUE(std::isnan(cell(solution, row, "StdErr"))) << row;
    }
    EXPECT_EQ(static_cast<int>(solution["rows"].size()) - static_cast<int>(c.dropped.size()), 33 - c.df);
  }
}

// With a random intercept the degree-6 fit converges to lme4's REML fit (before, its line search
// failed on an objective that the kept dependent column made rough). The default criterion: X'X is
// so ill-conditioned (the intercept's standard error is 1.5e4) that -2 Res Log Like keeps only
// about 6 digits, and a GCONV= far below that asks the line search for decreases within rounding.
TEST_F(CollinearFit, TheSameSplineBesideARandomIntercept) {
  writeData(kGroupedY, false);
  const auto t = run("quorvel data=d; class g; effect s = spline(x / degree=6); model y = s / solution;"
                     "random int / subject=g;",
                     true);
  const auto& covParms = t["CovParms"][0];
  expectRelative(cell(covParms, 0, "Estimate"), 0.360667612702, 1e-3, "intercept variance");
  expectRelative(cell(covParms, 1, "Estimate"), 0.864247025542, 1e-4, "residual");
  expectRelative(cell(t["FitStatistics"][0], 0, "Value"), 6.77642469394354, 1e-6, "-2 Res Log Like");
  const auto& solution = t["ParameterEstimates"][0];
  expectRelative(cell(solution, 0, "Estimate"), 17750.4976172, 1e-5, "intercept");
  expectRelative(cell(solution, 0, "StdErr"), 14656.1472425, 1e-5, "its standard error");
  EXPECT_EQ(cell(solution, 10, "Estimate"), 0.0);
}

}  // namespace
