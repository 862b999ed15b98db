// Log gamma, log beta, small special functions and the normal distribution.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/prob_normal.h"
#include "numerics/prob_lgamma.h"
#include "numerics/prob_reference.inc"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Relative error, or absolute error near zero.
void expectClose(double got, double want, double rtol, double atol = 0.0) {
  // The larger of the two bounds applies, so a want of 0 needs an atol unless an exact match is
  // meant.
  EXPECT_LE(std::fabs(got - want), std::fmax(rtol * std::fabs(want), atol)) << "got " << got << " want " << want;
}

TEST(ProbSpecial, LogGammaAgainstReference) {
  for (const auto& r : probref::kLgammaRef) {
    SCOPED_TRACE(r[0]);
    // The rationals are good to about 6e-14 relative near the zeros at 1 and 2.
    expectClose(zlgamma(r[0]), r[1], 1e-13, 1e-15);
  }
}

TEST(ProbSpecial, LogGammaExactValuesAndSentinels) {
  EXPECT_EQ(zlgamma(1.0), 0.0);
  EXPECT_EQ(zlgamma(2.0), 0.0);
  // The true value is about 6e-17; arguments this close to 1 give exactly 0.
  EXPECT_EQ(zlgamma(std::nextafter(1.0, 0.0)), 0.0);
  // −99 marks bad input and cannot be mistaken for a result, as log gamma never falls below about
  // −0.1215 for positive x. The subnormal 1e-320 is refused along with zero.
  for (double x : {0.0, -3.0, 1e-320, std::nan("")}) EXPECT_EQ(zlgamma(x), -99.0) << x;
  // zlgbern is what remains of log gamma after Stirling's main terms, about 1/(12 · 20) = 0.0042
  // at 20.
  EXPECT_NEAR(zlgbern(20.0), std::lgamma(20.0) - ((20.0 - 0.5) * std::log(20.0) + (0.9189385332046728 - 20.0)), 1e-14);
}

TEST(ProbSpecial, LogBetaAndMultivariateForms) {
  for (const auto& r : probref::kLbetaRef) {
    SCOPED_TRACE(r[0]);
    expectClose(zlbeta(r[0], r[1]), r[2], 1e-13, 1e-14);
    EXPECT_EQ(zlbeta(r[0], r[1]), zlbeta(r[1], r[0]));
  }
  // The log beta sentinel is +99, opposite in sign to that of zlgamma.
  EXPECT_EQ(zlbeta(0.0, 1.0), 99.0);
  EXPECT_EQ(zlbeta(1.0, -2.0), 99.0);

  double out = 0;
  EXPECT_EQ(zlgammaMV(1, &out, 3.7), 0);
  EXPECT_EQ(out, zlgamma(3.7));
  EXPECT_EQ(zlgammaMV(3, &out, 5.0), 0);
  expectClose(out, 9.1406446991925431, 1e-14);  // 3/2·log π + log Γ(5) + log Γ(4.5) + log Γ(4)
  EXPECT_EQ(zlgammaMV(5, &out, 7.5), 0);
  double want = 5.0 * 4.0 / 4.0 * std::log(M_PI);
  // The arguments run 5.5, 6, 6.5, 7, 7.5, and the factor p(p − 1)/4 above is 5 for p = 5.
  for (int k = 0; k < 5; ++k) want += std::lgamma(7.5 - 2.0 + k / 2.0);
  expectClose(out, want, 1e-13);
  // Order 2 needs an argument strictly above 0.5, so the boundary itself fails.
  EXPECT_EQ(zlgammaMV(2, &out, 0.5), 1);
  EXPECT_TRUE(isMissing(out));
  EXPECT_EQ(zlbetaMV(1, &out, 2.0, 3.0), 0);
  EXPECT_EQ(out, zlbeta(2.0, 3.0));
  EXPECT_EQ(zlbetaMV(2, &out, 3.0, 4.0), 0);
  double ga, gb, gab;
  zlgammaMV(2, &ga, 3.0);
  zlgammaMV(2, &gb, 4.0);
  zlgammaMV(2, &gab, 7.0);
  EXPECT_DOUBLE_EQ(out, ga + gb - gab);
  out = 42.0;
  EXPECT_EQ(zlbetaMV(3, &out, 1.0, 4.0), 1);  // a ≤ (p − 1)/2
  // A refused zlbetaMV leaves its output untouched, whereas zlgammaMV writes a missing value.
  EXPECT_EQ(out, 42.0);
}

TEST(ProbSpecial, Log1pExpm1AndLogSumOfExp) {
  for (double x : {1e-10, -0.02, 0.03125, -0.03125, 0.0313, 0.5, -0.9}) {
    expectClose(zln1px(x), std::log1p(x), 4e-15);
  }
  for (double x : {1e-12, 0.01, -0.01, 0.0100001, 2.0, -3.0}) expectClose(zexpm1(x), std::expm1(x), 4e-15);
  // e^1000 would overflow, so the larger exponent must be factored out, leaving 1000 + log 2.
  EXPECT_EQ(zlnSumOfExp(1000.0, 1000.0), 1000.0 + 0.6931471805599453);
  expectClose(zlnSumOfExp(-1000.0, 0.0), 0.0, 0.0, 1e-300);
  expectClose(zlnSumOfExp(3.0, 1.0), std::log(std::exp(3.0) + std::exp(1.0)), 1e-15);
  expectClose(zlnSumOfExp(-2.0, 5.0), std::log(std::exp(-2.0) + std::exp(5.0)), 1e-15);
}

TEST(ProbNormal, ErfAndErfcAgainstReference) {
  for (const auto& r : probref::kErfRef) {
    SCOPED_TRACE(r[0]);
    expectClose(zferf(r[0]), r[1], 3e-16, 1e-300);
    expectClose(zferfc(r[0]), r[2], 2e-15, 1e-320);
    double v;
    calerf(&v, 0, r[0]);
    EXPECT_EQ(v, zferf(r[0]));
  }
  // 26.6² = 707.56 is just inside the cutoff and erfc is near 1e-309; 27² = 729 is past it.
  EXPECT_GT(zferfc(26.6), 0.0);  // subnormal, not flushed
  EXPECT_EQ(zferfc(27.0), 0.0);  // y² beyond 708.3964185
}

TEST(ProbNormal, CdfLogTailsAndMills) {
  for (const auto& r : probref::kNormalRef) {
    SCOPED_TRACE(r[0]);
    // e^(−y²) in one call carries the rounding of y² into the deep lower tail.
    if (r[0] > -38) expectClose(zprbnrm(r[0]), r[1], 5e-16 * std::fmax(1.0, r[0] * r[0]), 1e-320);
    double lc, ls, lp;
    ASSERT_EQ(zlognrm(&lc, &ls, &lp, r[0]), 0);
    expectClose(lc, r[2], 2e-15, 1e-16);
    expectClose(ls, r[3], 2e-15, 1e-16);
    expectClose(lp, -0.5 * r[0] * r[0] - 0.9189385332046728, 1e-16, 1e-16);
  }
  EXPECT_EQ(zprbnrm(0.0), 0.5);
  // zprbnrm already returns 0 here, so tails this deep need the logs from zlognrm.
  EXPECT_EQ(zprbnrm(-38.0), 0.0);
  double m;
  ASSERT_EQ(zmillsr(&m, 5.0), 0);
  expectClose(m, 0.19280810471531576, 1e-15);
  ASSERT_EQ(zmillsr(&m, 4.999), 0);
  expectClose(m, std::erfc(4.999 / std::sqrt(2.0)) / 2.0 / (std::exp(-4.999 * 4.999 / 2) / std::sqrt(2 * M_PI)), 1e-14);
  // The upper tail is 1 to double precision at −11, so the ratio reduces to the reciprocal of the
  // density.
  ASSERT_EQ(zmillsr(&m, -11.0), 0);
  expectClose(m, std::exp(60.5 + 0.9189385332046728), 1e-15);
  ASSERT_EQ(zcnfmill(&m, 8.0), 0);
  expectClose(m, std::erfc(8.0 / std::sqrt(2.0)) / 2.0 / (std::exp(-32.0) / std::sqrt(2 * M_PI)), 1e-13);
}

TEST(ProbNormal, ProbitAgainstReferenceAndFixedValues) {
  for (const auto& r : probref::kProbitRef) {
    SCOPED_TRACE(r[0]);
    // The error is absolute for quantiles within 1 of the centre and relative beyond, because near
    // p = 0.5 the quantile itself vanishes.
    expectClose(zprobit(r[0]), r[1], 0.0, 4e-15 * std::fmax(1.0, std::fabs(r[1])));
  }
  // The end points give fixed finite values, not infinities, and the two are not mirror images.
  EXPECT_EQ(zprobit(0.0), -37.64030867301702);
  EXPECT_EQ(zprobit(1.0), 7.941345326170997);
  EXPECT_EQ(zprobit(0.25), -zprobit(0.75));
  EXPECT_EQ(zprobit(0.5), 0.0);
  // The centre yields −0.0, which passes the equality check above, so the sign is tested
  // separately.
  EXPECT_TRUE(std::signbit(zprobit(0.5)));
  expectClose(szprobit(1e-20), -9.262340089798408, 1e-12);
}

TEST(ProbNormal, InverseGaussianAndDifference) {
  // Inverse Gaussian (mean 1, shape λ): Φ((x − 1)√(λ/x)) + e^(2λ) Φ(−(x + 1)√(λ/x)).
  for (double x : {0.3, 1.0, 2.5}) {
    for (double lam : {0.5, 4.0, 30.0}) {
      double s = std::sqrt(lam / x);
      double want = 0.5 * std::erfc(-(x - 1) * s / std::sqrt(2.0)) +
                    std::exp(2 * lam) * 0.5 * std::erfc((x + 1) * s / std::sqrt(2.0));
      expectClose(zprbigs(x, lam), want, 1e-12);
    }
  }
  EXPECT_EQ(zprbigs(0.0, 2.0), 0.0);
  auto phi = [](double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); };
  // The third argument is the caller's own a − b, here −5e-5. The reference subtracts two nearly
  // equal values to get about 1.2e-5, which costs it digits and explains the looser 1e-10.
  expectClose(DiffNormal(1.0, 1.0 + 5e-5, -5e-5), phi(1.0) - phi(1.0 + 5e-5), 1e-10);
  expectClose(DiffNormal(3.0, 2.0, 1.0), phi(3.0) - phi(2.0), 1e-14);
  expectClose(DiffNormal(-1.0, 0.5, -1.5), phi(-1.0) - phi(0.5), 1e-14);
}

}  // namespace
}  // namespace qrv
