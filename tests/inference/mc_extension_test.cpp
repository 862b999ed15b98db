// Adjusted p-values of the built-in "jzmclsm" extension on the one-way fixture (means 2, 6, 10
// of 2, 3 and 1 observations, sigma^2 = 10/3 on 3 df). Reference values computed once with R 4.2
// (ptukey for Tukey-Kramer, p.adjust/pf for Bonferroni, Sidak and Scheffe, mvtnorm's TVPACK for
// Dunnett, GenzBretz at 1e-12 for GT-2, multcomp's single-step p-values for the simulation).
// R's ptukey is good to about 1e-6 here; the Tukey-Kramer values are also checked against the
// integral of the studentized range evaluated with mpmath at 20 digits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/mc_driver.h"
#include "numerics/prob_range.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

struct OneWay {
  std::vector<double> est{2, 6, 10};
  std::vector<double> V{0.5, 0, 1.0 / 3, 0, 0, 1};
  McRequest r{};
  OneWay(std::int32_t method, std::int32_t adjustment) {
    r.K = 3;
    r.estimates = est.data();
    r.V = V.data();
    r.sigma = std::sqrt(10.0 / 3);
    r.valueH = 3;  // degrees of freedom
    r.alpha = 0.05;
    r.requestedMethod = method;
    r.valueA = adjustment;
  }
};

std::vector<double> adjusted(OneWay& f, int stepCode = 0) {
  std::vector<double> p;
  EXPECT_EQ(runStep([&] {
    zmclsm(&f.r);
    if (f.r.adjustedP) p.assign(f.r.adjustedP, f.r.adjustedP + f.r.nComparisons);
  }), stepCode);
  return p;
}

TEST(McExtension, AllPairsAgainstR) {
  struct Case {
    std::int32_t adjustment;
    std::vector<double> p;
    double tol;
  };
  const std::vector<Case> cases{
      {0, {0.182860883330477564, 0.074075412436481192, 0.283673158156113936}, 2e-6},  // Tukey-Kramer (R)
      {0, {0.1828604263510963117, 0.074074381851636254654, 0.28367287381379139981}, 1e-12},  // (mpmath)
      {1, {0.28762344681549290, 0.11204115750949820, 0.46209270900280786}, 1e-12},    // Bonferroni
      {2, {0.26092896798404563, 0.10790884227335062, 0.39457061489290457}, 1e-12},    // Sidak
      {3, {0.200412923281045430, 0.082736329809606546, 0.306454482937837114}, 1e-12},  // Scheffe
      {4, {0.2131356676059813, 0.08631121786393692, 0.3300269624892737}, 1e-8},       // GT-2
      {5, {0.095874482271830971, 0.037347052503166063, 0.154030903000935943}, 1e-12},  // unadjusted
  };
  for (const Case& c : cases) {
    OneWay f(kMcAllPairs, c.adjustment);
    const std::vector<double> p = adjusted(f);
    ASSERT_EQ(p.size(), 3u) << c.adjustment;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[j], c.p[j], c.tol) << c.adjustment << " " << j;
    EXPECT_EQ(f.r.returnCode, 0);
    EXPECT_EQ(f.r.method, kMcAllPairs);
    EXPECT_EQ(f.r.side, 'B');
    EXPECT_EQ(f.r.exact, c.adjustment != 0);  // unbalanced: Tukey-Kramer is not exact
  }
  // Infinitely many degrees of freedom: the studentized range of normal means.
  OneWay f(kMcAllPairs, 0);
  f.r.valueH = missingValue();
  const std::vector<double> p = adjusted(f);
  const double normal[] = {0.0432891068879233121, 0.0010102452106870441, 0.1394046428889692546};
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[j], normal[j], 1e-9) << j;
}

TEST(McExtension, ComparisonsWithAControlAgainstR) {
  struct Case {
    std::int32_t method;
    char side;
    double p[2];
  };
  for (const Case& c : {Case{kMcControl, 'B', {0.1551948630014589, 0.06168076083854401}},
                        Case{kMcControlUpper, 'U', {0.07980760582011981, 0.03155851338275051}},
                        Case{kMcControlLower, 'L', {0.983933123548289, 0.994211460879584}}}) {
    OneWay f(c.method, 0);
    f.r.control = 0;
    const std::vector<double> p = adjusted(f);
    ASSERT_EQ(p.size(), 2u);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(p[j], c.p[j], 1e-8) << c.method << " " << j;
    EXPECT_EQ(f.r.side, c.side);
    EXPECT_EQ(f.r.exact, 1);
  }
}

TEST(McExtension, SimulationAgreesWithTheExactSingleStepValues) {
  OneWay f(kMcAverage, 0);
  f.r.valueB = kMcAllPairs;
  f.r.valueC = 7;  // seed
  const std::vector<double> p = adjusted(f);
  ASSERT_EQ(p.size(), 3u);
  // alpha (1 - alpha) (z_0.995 / 0.005)^2 samples by default: 12607.
  EXPECT_EQ(f.r.accuracy, 0.005);
  EXPECT_EQ(f.r.gamma, 0.01);
  const double n = 12607;
  // multcomp's single-step (multivariate t) p-values; 4 standard errors of the simulation.
  const double exact[] = {0.181146352573281932, 0.073459887996592865, 0.281497742648845084};
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[j], exact[j], 4 * std::sqrt(exact[j] * (1 - exact[j]) / n) + 6e-4) << j;
  EXPECT_EQ(f.r.exact, 0);
  EXPECT_EQ(f.r.returnCode, 0);

  // The same seed gives the same samples.
  OneWay g(kMcAverage, 0);
  g.r.valueB = kMcAllPairs;
  g.r.valueC = 7;
  EXPECT_EQ(adjusted(g), p);

  // No pair differs at 5%: one line joins the three means.
  McLines lines{};
  f.r.copyPool = nullptr;  // the previous step's pool is gone
  ASSERT_EQ(runStep([&] {
    zmclsm(&f.r);
    ASSERT_EQ(zmclsml(&f.r, &lines), 0);
    EXPECT_EQ(lines.nLines, 1);
  }), 0);
}

TEST(McExtension, BadRequestsFailWithSeverityFour) {
  LogCapture log;
  OneWay f(kMcControl, 0);
  f.r.control = 5;
  EXPECT_TRUE(adjusted(f, kLoggedTroubleCode).empty());
  EXPECT_EQ(f.r.returnCode, 1012);
  bool noted = false;
  for (const std::string& line : log.lines()) noted = noted || line.find("control LS-mean 6") != std::string::npos;
  EXPECT_TRUE(noted);
}

TEST(McDistributions, StudentizedRangeAgainstR) {
  // R's qtukey at 0.95 (as good as its ptukey).
  EXPECT_NEAR(zprange(5.909663248561702, 3, 3), 0.95, 2e-6);
  EXPECT_NEAR(zprange(3.3144931575530054, 3, missingValue()), 0.95, 1e-9);
  EXPECT_NEAR(zprange(4.5077099196570387, 5, 12), 0.95, 2e-6);
  EXPECT_NEAR(zprange(2, 10, 50), 0.083028190852668082357, 1e-10);  // mpmath; R: 0.083028190979572841
  EXPECT_NEAR(zprange(4, 3, 1000), 0.98677169238346946292, 1e-10);
  EXPECT_EQ(zprange(0, 3, 3), 0);
  EXPECT_TRUE(isMissing(zprange(1, 1, 3)));
  // lambda = 0: the studentized maximum modulus equals the independent product.
  const double zero[2] = {0, 0};
  EXPECT_NEAR(zpmaxt(2, zero, 2, missingValue(), true), std::pow(0.9544997361036416, 2), 1e-12);
}

}  // namespace
}  // namespace qrv
