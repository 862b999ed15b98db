// Incomplete beta and gamma functions, their log-scale request forms and the quadrature.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/prob_beta.h"
#include "numerics/prob_gamma.h"
#include "numerics/prob_quad.h"
#include "numerics/prob_lgamma.h"
#include "numerics/prob_reference.inc"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Passes when the error is within the larger of the relative and absolute bound. A NaN result
// fails, because the comparison is then false.
void expectIncompleteClose(double got, double want, double rtol, double atol = 0.0) {
  EXPECT_LE(std::fabs(got - want), std::fmax(rtol * std::fabs(want), atol)) << "got " << got << " want " << want;
}

TEST(ProbBeta, DirectFormAgainstReference) {
  // Rows hold x, a, b, the CDF and the density.
  for (const auto& r : probref::kIbetaRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    double p = -5, d = -5;
    ASSERT_EQ(zibeta(&p, &d, r[0], r[1], r[2]), 0);
    // Shapes in the thousands and beyond cost a few digits in log B(a, b).
    expectIncompleteClose(p, r[3], 5e-12, 1e-300);
    expectIncompleteClose(d, r[4], 5e-12);
  }
}

TEST(ProbBeta, DirectFormEdgesAndSentinels) {
  double p = 7, d = 7;
  EXPECT_EQ(zibeta(&p, &d, 0.0, 2, 3), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(zibeta(&p, &d, 1.0, 2, 3), 0);
  EXPECT_EQ(p, 1.0);
  // Arguments outside the domain return −1 and overwrite both outputs, p with −1 and d with 0.
  EXPECT_EQ(zibeta(&p, &d, 1.5, 2, 3), -1);
  EXPECT_EQ(p, -1.0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(zibeta(&p, &d, 0.5, 0.0, 3), -1);
  p = d = 7;
  // 9007199254740994 is the first double above 2^53. Such a shape returns 1, not −1, and leaves
  // the outputs alone, so the 7s must survive.
  EXPECT_EQ(zibeta(&p, &d, 0.5, 9007199254740994.0, 3), 1);
  EXPECT_EQ(p, 7.0);
  EXPECT_EQ(d, 7.0);
  EXPECT_EQ(zibeta(&p, &d, 0.01, 2000, 2000), 0);  // density underflows: answered from the side of the mean
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(d, 0.0);
  // 0.01^2000 is 1e-4000, far below any double, and 0.99 is its mirror image. With the mean at
  // 0.5, the first point gets a CDF of 0 and this one 1.
  EXPECT_EQ(zibeta(&p, &d, 0.99, 2000, 2000), 0);
  EXPECT_EQ(p, 1.0);
  // Only the added-back term uses the shifted shape: I at 0.5 of (0.5, 0.5) is one half.
  EXPECT_EQ(zibeta(&p, &d, 0.5, 0.5, 0.5), 0);
  expectIncompleteClose(p, 0.5, 1e-15);
}

TEST(ProbBeta, LogRequestMatchesReferenceAndRestoresBlock) {
  for (const auto& r : probref::kIbetaRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    BetaParms b{};
    b.x = r[0];
    b.a = r[1];
    b.b = r[2];
    ASSERT_EQ(zlogbet(&b), 0);
    // A request and a tolerance left at zero are filled in with defaults, and these stay in the
    // block after the call.
    EXPECT_EQ(b.request, 1);
    EXPECT_EQ(b.tolerance, 5.551115123125785e-16);
    // x, a and b must come back exactly as given, so a caller can reuse the block.
    EXPECT_EQ(b.x, r[0]);
    EXPECT_EQ(b.a, r[1]);
    EXPECT_EQ(b.b, r[2]);
    expectIncompleteClose(b.logCdf, std::log(r[3]), 5e-12, 1e-14);
    // 1 − r[3] loses leading digits as the CDF nears 1, so beyond 0.999 the reference could not
    // support this tolerance.
    if (r[3] < 0.999) expectIncompleteClose(b.logSdf, std::log1p(-r[3]), 5e-12, 1e-14);
    expectIncompleteClose(b.logDensity, std::log(r[4]), 5e-12, 1e-12);
  }
  BetaParms b{};
  b.x = 0.3;
  b.a = 2;
  b.b = 3;
  ASSERT_EQ(zlogbet(&b), 0);
  // By hand: I = 6x² − 8x³ + 3x⁴ = 0.54 − 0.216 + 0.0243 = 0.3483 at x = 0.3, whose log is
  // −1.05469; the other tail is 0.6517.
  expectIncompleteClose(b.logCdf, -1.0546911016101815, 1e-14);
  expectIncompleteClose(b.logSdf, -0.42817094564380236, 1e-14);
}

TEST(ProbBeta, LogRequestEndPointsDensityAndRefusals) {
  BetaParms b{};
  b.x = 0.0;
  b.a = 2;
  b.b = 3;
  // With a = 2 the density is zero at x = 0 and has no finite log, so the whole request is
  // refused; x = 1 with b = 3 is the same case mirrored. With a = 1 the density there is b = 3 and
  // the request succeeds.
  EXPECT_EQ(zlogbet(&b), 1);
  b = BetaParms{};
  b.x = 1.0;
  b.a = 2;
  b.b = 3;
  EXPECT_EQ(zlogbet(&b), 1);
  b = BetaParms{};
  b.x = 0.0;
  b.a = 1;
  b.b = 3;
  ASSERT_EQ(zlogbet(&b), 0);
  EXPECT_EQ(b.logCdf, prob::kLogZero);
  EXPECT_EQ(b.logSdf, 0.0);
  EXPECT_DOUBLE_EQ(b.logDensity, std::log(3.0));
  b = BetaParms{};
  b.x = 0.5;
  b.a = -1;
  b.b = 3;
  EXPECT_EQ(zlogbet(&b), 1);
  EXPECT_EQ(betaf::Verify(&b), 1);

  double out;
  EXPECT_EQ(zldnbet(&out, 0.0, 1, 3), 0);
  EXPECT_DOUBLE_EQ(out, std::log(3.0));
  // Unlike zlogbet, this function reports success at a zero density and marks the output missing.
  EXPECT_EQ(zldnbet(&out, 0.0, 2, 3), 0);
  EXPECT_TRUE(isMissing(out));
  EXPECT_EQ(zldnbet(&out, 1.2, 2, 3), 1);
  b = BetaParms{};
  // Request 2 asks for the density alone: 12 · 0.3 · 0.7² = 1.764.
  b.request = 2;
  b.x = 0.3;
  b.a = 2;
  b.b = 3;
  ASSERT_EQ(zlogbet(&b), 0);
  expectIncompleteClose(b.logDensity, std::log(1.764), 1e-14);
}

TEST(ProbBeta, QuantileRequestsInvertTheCdf) {
  // Each row is a target probability, a, b and the request bit: 4 reads a lower-tail target from
  // p, 8 an upper-tail one from q.
  const double cases[][4] = {{0.3, 2, 3, 4}, {0.97, 2, 3, 4}, {0.01, 0.5, 3, 4}, {1e-6, 0.4, 0.6, 4},
                             {0.2, 30, 2, 8}, {0.999, 5, 0.5, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2] << " bit " << c[3]);
    BetaParms b{};
    b.request = static_cast<int>(c[3]);
    b.a = c[1];
    b.b = c[2];
    if (c[3] == 4) {
      b.p = c[0];
    } else {
      b.q = c[0];
    }
    ASSERT_EQ(zlogbet(&b), 0);
    double p, d;
    ASSERT_EQ(zibeta(&p, &d, b.x, c[1], c[2]), 0);
    // zibeta returns the lower tail, so an upper-tail target of 0.2 has to come back as 0.8.
    double want = c[3] == 4 ? c[0] : 1.0 - c[0];
    expectIncompleteClose(p, want, 1e-6);
  }
  BetaParms b{};
  b.request = 4;
  b.a = 2;
  b.b = 3;
  // p = 0 is answered with x = 0 here; the gamma form refuses it.
  b.p = 0.0;
  ASSERT_EQ(zlogbet(&b), 0);
  EXPECT_EQ(b.x, 0.0);
  b.p = 1.5;
  EXPECT_EQ(zlogbet(&b), 1);
  // A target below the CDF at the lower bound 2.225073858507202e-293 cannot be reached.
  b = BetaParms{};
  // With a = 0.01 the CDF is roughly x^0.01, which at the bound is still about 0.0012, far above
  // the target of 1e-10.
  b.request = 4;
  b.a = 0.01;
  b.b = 3;
  b.p = 1e-10;
  EXPECT_EQ(zlogbet(&b), 1);
}

TEST(ProbBeta, QuadratureFormAgreesWithTheFraction) {
  for (const auto& r : probref::kIbetaRef) {
    // The quadrature works on 1 − x for the tail beyond the mean: x must stay resolvable from 1.
    if (r[1] < 0.05 || r[2] < 0.05 || r[1] > 1000 || r[0] > 0.99 || r[0] < 1e-10) continue;
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    BetaParms b{};
    // BetaIntegration reads the saved copies rather than x, a and b, so a direct call has to fill
    // those.
    b.savedX = r[0];
    b.savedA = r[1];
    b.savedB = r[2];
    ASSERT_EQ(betaf::BetaIntegration(&b), 0);
    expectIncompleteClose(b.logCdf, std::log(r[3]), 1e-9, 1e-10);
  }
}

TEST(ProbGamma, DirectFormAgainstReference) {
  // Rows hold x, the shape, both tails and the density.
  for (const auto& r : probref::kIgammaRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    double p, q, d;
    ASSERT_EQ(zigamma(&p, &q, &d, r[0], r[1]), 0);
    expectIncompleteClose(p, r[2], 5e-12, 1e-300);
    expectIncompleteClose(q, r[3], 5e-12, 1e-300);
    expectIncompleteClose(d, r[4], 5e-12, 1e-300);
  }
  // Shapes of 1e9 and more use Wilson–Hilferty near the centre (R pgamma).
  double p, q, d;
  // The standard deviation is √2e9 ≈ 44721, so x lies 0.67 of it above the mean, where the normal
  // CDF is 0.749.
  ASSERT_EQ(zigamma(&p, &q, &d, 2e9 + 3e4, 2e9), 0);
  expectIncompleteClose(p, 0.74883382875537396, 1e-6);
}

TEST(ProbGamma, DirectFormEdgesAndSentinels) {
  double p, q, d;
  // At x = 0 the density is 1 for shape 1 but 0 for shape 2.
  ASSERT_EQ(zigamma(&p, &q, &d, 0.0, 1.0), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  EXPECT_EQ(d, 1.0);
  ASSERT_EQ(zigamma(&p, &q, &d, 0.0, 2.0), 0);
  EXPECT_EQ(d, 0.0);
  // Shape 0 is taken as all mass at zero, so the CDF is 1 at any positive x.
  ASSERT_EQ(zigamma(&p, &q, &d, 5.0, 0.0), 0);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(zigamma(&p, &q, &d, -1.0, 2.0), 1);
  // The gamma form marks bad input with −2 in both tails, where the beta form uses −1.
  EXPECT_EQ(p, -2.0);
  EXPECT_EQ(q, -2.0);
  EXPECT_EQ(d, 0.0);
  double wq;
  // wilhil takes the shape before x, the reverse of zigamma, returns the lower tail and writes the
  // upper.
  double wp = wilhil(&wq, 50.0, 55.0);
  EXPECT_DOUBLE_EQ(wp + wq, 1.0);
  ASSERT_EQ(zigamma(&p, &q, &d, 55.0, 50.0), 0);
  expectIncompleteClose(wp, p, 1e-4);
}

TEST(ProbGamma, LogRequestAgainstReference) {
  for (const auto& r : probref::kIgammaRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    GammaParms g{};
    g.request = 3;
    g.x = r[0];
    g.a = r[1];
    ASSERT_EQ(zloggam(&g), 0);
    EXPECT_EQ(g.a, r[1]);
    expectIncompleteClose(g.logCdf, std::log(r[2]), 5e-12, 1e-12);
    expectIncompleteClose(g.logSdf, std::log(r[3]), 5e-12, 1e-12);
    expectIncompleteClose(g.logDensity, std::log(r[4]), 5e-12, 1e-12);
  }
  GammaParms g{};
  g.request = 1;
  g.x = 1.5;
  g.a = 2;
  ASSERT_EQ(zloggam(&g), 0);
  // By hand: Q = e^−1.5 · 2.5 = 0.5578, so log Q = −1.5 + log 2.5 = −0.58371, and P = 0.4422.
  expectIncompleteClose(g.logCdf, -0.81605045312010444, 1e-14);
  expectIncompleteClose(g.logSdf, -0.58370926812584493, 1e-14);
  // The density is filled in even though only request 1 was made.
  expectIncompleteClose(g.logDensity, std::log(1.5 * std::exp(-1.5)), 1e-14);
  EXPECT_EQ(g.tolerance, 8.881784197001256e-16);
}

TEST(ProbGamma, LogRequestEdgesAndFallbacks) {
  GammaParms g{};
  g.x = 1.5;
  g.a = 2;
  EXPECT_EQ(zloggam(&g), 1);  // request 0
  g.request = 16;
  EXPECT_EQ(zloggam(&g), 1);
  g = GammaParms{};
  g.request = 1;
  g.x = 0.0;
  g.a = 3;
  ASSERT_EQ(zloggam(&g), 0);
  EXPECT_EQ(g.logCdf, -prob::kDblMax);
  EXPECT_EQ(g.logSdf, 0.0);
  // A shape below 1 whose shifted method fails falls back with the caller's shape.
  g = GammaParms{};
  g.request = 1;
  g.x = 1e17;
  g.a = 0.3;
  // The status is left unchecked on purpose: whether or not this extreme x can be answered, the
  // shape must be 0.3 again afterwards.
  zloggam(&g);
  EXPECT_EQ(g.a, 0.3);
  // Far upper tails keep their logarithms: Q(3, 800) = e^−800 (800² / 2 + 800 + 1).
  g = GammaParms{};
  g.request = 1;
  g.x = 800;
  g.a = 3;
  // e^−800 is below the smallest double, so this tail can be given only as a log.
  ASSERT_EQ(zloggam(&g), 0);
  expectIncompleteClose(g.logSdf, -800.0 + std::log(800.0 * 800.0 / 2 + 800 + 1), 1e-13);
  // The quadrature fallback on its own.
  g = GammaParms{};
  g.x = 7.0;
  g.a = 2.5;
  // zintgam is called directly, so the tolerance that zloggam would fill in has to be set here.
  g.tolerance = 1e-12;
  ASSERT_EQ(zintgam(&g), 0);
  double p, q, d;
  zigamma(&p, &q, &d, 7.0, 2.5);
  expectIncompleteClose(g.logSdf, std::log(q), 1e-9);
  g = GammaParms{};
  g.x = 4.0;
  g.a = 0.4;
  g.tolerance = 1e-12;
  ASSERT_EQ(zintgam(&g), 0);
  EXPECT_EQ(g.a, 0.4);
  zigamma(&p, &q, &d, 4.0, 0.4);
  expectIncompleteClose(g.logSdf, std::log(q), 1e-9);
  double out;
  EXPECT_EQ(zldngam(&out, 0.0, 1.0), 0);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(zldngam(&out, 0.0, 2.0), 0);
  EXPECT_TRUE(isMissing(out));
  EXPECT_EQ(zldngam(&out, -1.0, 2.0), 1);
}

TEST(ProbGamma, QuantileRequestsInvertTheCdf) {
  for (double a : {0.5, 2.0, 30.0}) {
    for (double p : {1e-6, 0.3, 0.95}) {
      SCOPED_TRACE(testing::Message() << a << " " << p);
      GammaParms g{};
      g.request = 4;
      g.a = a;
      g.p = p;
      ASSERT_EQ(zloggam(&g), 0);
      double P, Q, d;
      zigamma(&P, &Q, &d, g.x, a);
      expectIncompleteClose(P, p, 1e-7);
      GammaParms u{};
      u.request = 8;
      u.a = a;
      u.q = p;
      ASSERT_EQ(zloggam(&u), 0);
      // For request 8 the target is the upper tail, so it is Q that has to match it.
      zigamma(&P, &Q, &d, u.x, a);
      expectIncompleteClose(Q, p, 1e-7);
    }
  }
  GammaParms g{};
  g.request = 4;
  g.a = 2;
  g.p = 0.0;
  EXPECT_EQ(zloggam(&g), 1);
}

std::int32_t expIntegrand(void*, double* v, double x) {
  *v = std::exp(-x);
  return 0;
}

// Follows the solver's scaling protocol. Whenever the log exceeds currentScale, the scale is
// raised to its whole part, and the value returned is relative to that scale, so it stays below e.
// At x = 3 the log is 1000, the scale becomes 1000 and the value is 1. The scale never falls, and
// the final result has to be read together with it.
std::int32_t hugeIntegrand(void* user, double* v, double x) {
  auto* q = static_cast<QuadControl*>(user);
  double lg = 1000.0 - (x - 3.0) * (x - 3.0);  // e^1000 · Gaussian bump
  if (lg > q->currentScale) q->currentScale = static_cast<std::int32_t>(std::trunc(lg));
  *v = std::exp(lg - q->currentScale);
  return 0;
}

TEST(ProbQuadrature, HalfLineIntervalAndScaling) {
  QuadControl q{};
  // Kind 2 integrates from lower, here 0, to infinity; kind 3 stops at upper, and kind 1 covers
  // the whole line.
  q.rangeKind = 2;
  q.centre = 1.0;
  q.initialStep = 1.0;
  q.eps = 1.110223024625157e-15;
  q.maxLevels = 10;
  q.testKind = 1;
  q.integrand = expIntegrand;
  double r;
  ASSERT_EQ(zhrdys(&q, &r), 0);
  expectIncompleteClose(r, 1.0, 1e-12);

  q = QuadControl{};
  q.rangeKind = 3;
  q.lower = 0.0;
  q.upper = 2.0;
  q.centre = 1.0;
  q.initialStep = 1.0;
  q.eps = 1e-13;
  q.maxLevels = 10;
  q.testKind = 1;
  q.integrand = expIntegrand;
  ASSERT_EQ(zhrdys(&q, &r), 0);
  expectIncompleteClose(r, 1.0 - std::exp(-2.0), 1e-11);

  q = QuadControl{};
  q.rangeKind = 1;
  q.centre = 3.0;
  q.initialStep = 0.5;
  q.eps = 1e-13;
  q.maxLevels = 10;
  q.testKind = 0;
  q.scaling = 1;
  q.scaleBase = 2.718281828459045;
  // Starting at the bottom of the range lets the first integrand call set the scale.
  q.previousScale = q.currentScale = -2147483647;
  // The integrand has to change currentScale, so the control block is passed to it as its own user
  // data.
  q.user = &q;
  q.integrand = hugeIntegrand;
  ASSERT_EQ(zhrdys(&q, &r), 0);
  EXPECT_TRUE(std::isfinite(r));
  // The integral is e^1000·√π, too large for a double, so it is compared as log r plus the scale:
  // 1000 + 0.5724.
  expectIncompleteClose(std::log(r) + q.currentScale, 1000.0 + 0.5 * std::log(M_PI), 1e-12);

  // A centre value below (1/eps)/DBL_MAX fails at once.
  q = QuadControl{};
  q.rangeKind = 2;
  // e^−801 is about 1e-348 and underflows to zero, well under the limit of roughly 6e-296.
  q.lower = 800.0;
  q.centre = 801.0;
  q.initialStep = 1.0;
  q.eps = 1e-13;
  q.maxLevels = 10;
  q.integrand = expIntegrand;
  EXPECT_EQ(zhrdys(&q, &r), 1);
}

}  // namespace
}  // namespace qrv
