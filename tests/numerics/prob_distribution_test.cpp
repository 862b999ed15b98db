// Central and noncentral chi-square, t and F distributions, their quantiles, the quantile solver
// and the Bessel function.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numerics/prob_bessel.h"
#include "numerics/prob_beta.h"
#include "numerics/prob_central.h"
#include "numerics/prob_noncentral.h"
#include "numerics/prob_quant.h"
#include "numerics/prob_lgamma.h"
#include "numerics/prob_reference.inc"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The allowed error is the larger of the relative and absolute bounds. With want 1e-310, rtol
// 1e-12 and atol 1e-300 the bound is 1e-300; with want 0 and no atol the match must be exact. A
// NaN result fails, since comparisons with NaN are false.
void expectClose(double got, double want, double rtol, double atol = 0.0) {
  EXPECT_LE(std::fabs(got - want), std::fmax(rtol * std::fabs(want), atol)) << "got " << got << " want " << want;
}

TEST(ProbCentral, ChiSquareUpperTail) {
  // Rows hold degrees of freedom, x and the upper tail. zpgx2f takes x first, whereas zpgx2 takes
  // the degrees of freedom first.
  for (const auto& r : probref::kChiSquareUpperRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    // The upper tail is formed as e^(log V + ℓ), a few units of 1e-13 below shapes of 1.
    expectClose(zpgx2f(r[1], r[0]), r[2], 1e-12, 1e-300);
    // zpgx2 takes an integer count, so only whole degrees of freedom can be compared, and there
    // the two must agree exactly.
    if (r[0] == std::floor(r[0])) {
      EXPECT_EQ(zpgx2(static_cast<std::int64_t>(r[0]), r[1]), zpgx2f(r[1], r[0]));
    }
  }
  EXPECT_EQ(zpgx2(2, 0.0), 1.0);
  // The true tail is near 1e-327, under the smallest subnormal double, so exactly zero is the
  // right answer.
  EXPECT_EQ(zpgx2(1, 1500.0), 0.0);
  EXPECT_EQ(zpgx2DF1(0.0), 1.0);
  expectClose(zpgx2DF1(3.841458820694124), 0.05, 1e-14);
  EXPECT_TRUE(isMissing(zpgx2(3, -1.0)));
}

TEST(ProbCentral, FUpperTailIncludingHugeAndInfiniteDdf) {
  for (const auto& r : probref::kFUpperRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    expectClose(zprbf(r[0], r[1], r[2]), r[3], 2e-13, 1e-300);
    double out;
    // The two forms share their values but not their error reports: zprbf returns −1, which no
    // probability can be, while zprbfNew returns a status and writes a missing value.
    ASSERT_EQ(zprbfNew(&out, r[0], r[1], r[2]), 0);
    EXPECT_EQ(out, zprbf(r[0], r[1], r[2]));
  }
  EXPECT_EQ(zprbf(0.0, 3, 10), 1.0);
  EXPECT_EQ(zprbf(-1.0, 3, 10), -1.0);
  EXPECT_EQ(zprbf(1e308, 3, 10), 0.0);
  EXPECT_EQ(zprbf(1.0, 3, std::nan("")), -1.0);
  double out;
  EXPECT_EQ(zprbfNew(&out, -1.0, 3, 10), -1);
  EXPECT_TRUE(isMissing(out));
  // Status 0 does not promise a number: for this huge F the result is missing although zprbf gives
  // 0, so callers have to test the output as well.
  EXPECT_EQ(zprbfNew(&out, 1e308, 3, 10), 0);
  EXPECT_TRUE(isMissing(out));
  // Infinite ddf is the chi-square limit: ndf·F on ndf degrees of freedom (R pchisq).
  expectClose(zprbf(2.0, 3, kInf), 0.11161022509471258, 1e-14);
  expectClose(zprbf(3.84, 1, kInf), zpgx2(1, 3.84), 1e-15);
  expectClose(zprbf(2.0, 3, 1e300), 0.11161022509471258, 1e-14);
}

TEST(ProbCentral, ChiSquareQuantile) {
  for (const auto& r : probref::kChiSquareQuantileRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    // Starting from −1 makes an output that was never written show up as a mismatch.
    double x = -1;
    ASSERT_EQ(zqc(&x, r[0], r[1]), 0);
    expectClose(x, r[2], 1e-6);
  }
  double x = -1;
  // For tiny p the CDF is close to (x/2)^(1/4) / Γ(1.25), so x ≈ 2·(1e-10 · 0.9064)^4 = 1.35e-40.
  // This checks that the solver can get that close to zero.
  ASSERT_EQ(zqc(&x, 1e-10, 0.5), 0);
  expectClose(x, 1.349939578622346e-40, 1e-5);
  ASSERT_EQ(zqc(&x, 0.0, 5), 0);
  EXPECT_EQ(x, 0.0);
  // Probabilities too near 1 and very large degrees of freedom are refused with status 1.
  EXPECT_EQ(zqc(&x, 0.9999999999999, 5), 1);
  EXPECT_EQ(zqc(&x, 0.5, 1e14), 1);
  EXPECT_EQ(zqc(&x, 0.5, kInf), 1);  // no limit distribution: a failure, never a loop
  ASSERT_EQ(zqcl(&x, 0.95, 3), 0);
  expectClose(x, 7.814727903251178, 1e-7);
}

TEST(ProbCentral, TQuantileIncludingHugeAndInfiniteDf) {
  for (const auto& r : probref::kTQuantileRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    double t = -1;
    ASSERT_EQ(zqt(&t, r[0], r[1]), 0);
    expectClose(t, r[2], 1e-9);
  }
  double t = 7, u = 7;
  ASSERT_EQ(zqt(&t, 0.5, 10), 0);
  EXPECT_EQ(t, 0.0);
  ASSERT_EQ(zqt(&t, 0.25, 10), 0);
  ASSERT_EQ(zqt(&u, 0.75, 10), 0);
  // The quantile is antisymmetric about p = 0.5, and the test demands this to the last bit, not
  // just within a tolerance.
  EXPECT_EQ(t, -u);
  // At p = 1 the quantile would be infinite, and zero degrees of freedom define no distribution;
  // both are refused.
  EXPECT_EQ(zqt(&t, 1.0, 10), 1);
  EXPECT_EQ(zqt(&t, 0.5, 0.0), 1);
  // Infinite df: the normal quantile, also at the centre where the series used to loop.
  ASSERT_EQ(zqt(&t, 0.975, kInf), 0);
  expectClose(t, 1.959963984540054, 1e-15);
  // Near the centre the quantile is about (p − 0.5)·√(2π) = 0.0004 · 2.5066 = 0.0010027, which
  // gives a quick check on the expected value.
  ASSERT_EQ(zqt(&t, 0.5004, kInf), 0);
  expectClose(t, 0.0010026514778481883, 1e-12);
}

TEST(ProbCentral, InverseIncompleteBeta) {
  const double cases[][3] = {{0.3, 2, 3}, {0.05, 5, 0.5}, {0.9, 0.7, 4}, {1e-5, 3, 3}};
  for (const auto& c : cases) {
    double x;
    // A round trip: the x found for a probability is fed back through zibeta. The 1e-6 bound
    // therefore applies to the probability, not to x.
    ASSERT_EQ(zprobin(&x, c[0], c[1], c[2]), 0);
    double p, d;
    ASSERT_EQ(zibeta(&p, &d, x, c[1], c[2]), 0);
    expectClose(p, c[0], 1e-6);
  }
  double x;
  ASSERT_EQ(zprobin(&x, 0.0, 2, 3), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zprobin(&x, 1.0, 2, 3), 0);
  EXPECT_EQ(x, 1.0);
}

TEST(ProbNoncentral, ApproxLargeCentralAndLimits) {
  double lc, ls;
  // lc and ls receive the logs of the lower and upper tail. At x = 0 the lower tail is zero, and
  // its log is given as kLogZero with a success status.
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 0.0, 3, 10, 0), 0);
  EXPECT_EQ(lc, prob::kLogZero);
  EXPECT_EQ(ls, 0.0);
  // Arguments outside the domain return 1234567, distinct from the plain 1 returned when the
  // approximation itself cannot be formed.
  EXPECT_EQ(zlogFNCApproxLarge(&lc, &ls, -1.0, 3, 10, 0), 1234567);
  EXPECT_EQ(zlogFNCApproxLarge(&lc, &ls, 1.0, 0.0, 10, 0), 1234567);
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, kInf, 3, 10, 0), 0);
  EXPECT_EQ(lc, 0.0);
  EXPECT_EQ(ls, prob::kLogZero);
  // With equal degrees of freedom F and 1/F have the same distribution, so the median is 1 and
  // both tails are one half.
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 1.0, 10, 10, 0), 0);
  expectClose(lc, std::log(0.5), 1e-13);
  expectClose(ls, std::log(0.5), 1e-13);
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 1000.0, 5, 50, 0), 0);
  expectClose(ls, -110.77565881841045, 1e-12);
  for (const auto& r : probref::kFUpperRef) {
    // References this small are close to underflow and may have lost digits or become zero, so
    // their logs are no use for comparison.
    if (r[3] < 1e-290) continue;
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, r[0], r[1], r[2], 0), 0);
    expectClose(ls, std::log(r[3]), 1e-11, 1e-12);
  }
  // ddf beyond the beta's range (and infinite): the chi-square limit with ndf degrees of freedom.
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 2.0, 3, kInf, 0), 0);
  expectClose(ls, std::log(0.11161022509471258), 1e-12);
  // Half of 2e16 is a beta shape of 1e16, above 2^53, so this finite ddf has to give the same
  // answer as the infinite one.
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 2.0, 3, 2e16, 0), 0);
  expectClose(ls, std::log(0.11161022509471258), 1e-12);
  // ndf beyond it: ddf/F is chi-square on ddf, tails exchanged (R pchisq(2.5, 5, lower = FALSE)).
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 2.0, 2e16, 5, 0), 0);
  expectClose(lc, std::log(0.77649507112332272), 1e-9);
  // Both beyond it: the normal approximation; ddf ≤ 4 has no variance and fails, never a NaN.
  ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, 1.0 + 1e-8, 2e16, 3e16, 0), 0);
  EXPECT_TRUE(std::isfinite(lc) && std::isfinite(ls));
  EXPECT_EQ(zlogFNCApproxLarge(&lc, &ls, 1.0, 2e16, kInf, 0), 1);
}

TEST(ProbNoncentral, NoncentralFAgainstR) {
  // Rows hold x, ndf, ddf, the noncentrality and the logs of the lower and upper tails.
  for (const auto& r : probref::kNoncentralFRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2] << " " << r[3]);
    FncRequest q{};
    q.x = r[0];
    q.ndf = r[1];
    q.ddf = r[2];
    q.nc = r[3];
    // flags selects the work: 1 asks for the tails at x, 3 for tails and density, 4 for x from a
    // lower-tail probability and 8 for x from an upper-tail one.
    q.flags = 1;
    ASSERT_EQ(zlogfnc(&q), 0);
    expectClose(q.logCdf, r[4], 1e-9, 1e-12);
    expectClose(q.logSdf, r[5], 1e-9, 1e-12);
    double lc, ls;
    ASSERT_EQ(zlogFNCApproxLarge(&lc, &ls, r[0], r[1], r[2], r[3]), 0);
    // The approximation is held to a looser bound than the full routine, 1e-7 against 1e-9.
    expectClose(lc, r[4], 1e-7, 1e-9);
    double p;
    ASSERT_EQ(zplbfnc(&p, r[0], r[1], r[2], r[3]), 0);
    // zplbfnc answers on the plain scale, hence the exponential of the reference log.
    expectClose(p, std::exp(r[4]), 1e-9);
  }
  FncRequest q{};
  q.x = 0.0;
  q.ndf = 3;
  q.ddf = 10;
  q.flags = 1;
  // x = 0 succeeds here, with minus kDblMax for the log of zero, whereas zlogcnc below refuses the
  // same x.
  ASSERT_EQ(zlogfnc(&q), 0);
  EXPECT_EQ(q.logCdf, -prob::kDblMax);
  EXPECT_EQ(q.logDensity, -prob::kDblMax);
  // An empty request and one with only an unrecognised bit are both failures, so flags must be set
  // before the call.
  q.flags = 0;
  EXPECT_EQ(zlogfnc(&q), 1);
  q.flags = 16;
  EXPECT_EQ(zlogfnc(&q), 1);
}

TEST(ProbNoncentral, NoncentralChiSquareAgainstR) {
  for (const auto& r : probref::kNoncentralChiRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    CncRequest q{};
    q.x = r[0];
    q.df = r[1];
    q.nc = r[2];
    q.flags = 1;
    ASSERT_EQ(zlogcnc(&q), 0);
    expectClose(q.logCdf, r[3], 1e-9, 1e-12);
    expectClose(q.logSdf, r[4], 1e-9, 1e-12);
    double c, s;
    ASSERT_EQ(zplbcnc(&c, &s, r[0], r[1], r[2]), 0);
    // Extreme lower tails may underflow once exponentiated; the absolute floor of 1e-300 accepts
    // that.
    expectClose(c, std::exp(r[3]), 1e-9, 1e-300);
  }
  CncRequest q{};
  q.x = 0.0;
  q.df = 3;
  q.flags = 1;
  EXPECT_EQ(zlogcnc(&q), 1);  // x ≤ 0 is refused
}

TEST(ProbNoncentral, Densities) {
  // Chi-square: nc = 0 is the gamma density at x/2, halved; nc > 0 the Poisson mixture (R dchisq).
  double out;
  // With 4 degrees of freedom x/2 is gamma with shape 2, so at x = 3 the density is ½ · 1.5 ·
  // e^−1.5, the 3/4 · e^−1.5 below.
  ASSERT_EQ(zldncnc(&out, 3.0, 4.0, 0.0), 0);
  expectClose(out, std::log(3.0 / 4.0 * std::exp(-1.5)), 1e-14);
  ASSERT_EQ(zldncnc(&out, 5.0, 3.0, 2.0), 0);
  expectClose(out, std::log(0.10044198178668495), 1e-12);
  ASSERT_EQ(zldnfnc(&out, 1.5, 4.0, 12.0, 0.0), 0);
  expectClose(out, std::log(0.27312909617436354), 1e-12);
  ASSERT_EQ(zldnfnc(&out, 1.5, 4.0, 12.0, 3.0), 0);
  expectClose(out, std::log(0.32527354558792354), 1e-10);
  ASSERT_EQ(zldnfnc(&out, 0.7, 20.0, 5.0, 40.0), 0);
  expectClose(out, std::log(0.031872308427268355), 1e-10);
  EXPECT_EQ(zldnfnc(&out, -1.0, 4.0, 12.0, 3.0), 1);
  FncRequest q{};
  q.x = 1.5;
  q.ndf = 4;
  q.ddf = 12;
  // nc stays 0 from the zeroed request, so the log density must match the central value tested
  // above through zldnfnc.
  q.flags = 3;
  ASSERT_EQ(zlogfnc(&q), 0);
  expectClose(q.logDensity, std::log(0.27312909617436354), 1e-12);
}

TEST(ProbNoncentral, Quantiles) {
  for (const auto& r : probref::kNoncentralChiQuantileRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    CncRequest q{};
    q.p = r[0];
    q.df = r[1];
    q.nc = r[2];
    // The same quantile is solved twice, from the lower tail p with flag 4 and from the upper tail
    // q with flag 8. Both must land on the reference x.
    q.flags = 4;
    ASSERT_EQ(zlogcnc(&q), 0);
    expectClose(q.x, r[3], 1e-6);
    CncRequest u{};
    u.q = 1.0 - r[0];
    u.df = r[1];
    u.nc = r[2];
    u.flags = 8;
    ASSERT_EQ(zlogcnc(&u), 0);
    expectClose(u.x, r[3], 1e-6);
  }
  for (const auto& r : probref::kNoncentralFQuantileRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2] << " " << r[3]);
    FncRequest q{};
    q.pLower = r[0];
    q.ndf = r[1];
    q.ddf = r[2];
    q.nc = r[3];
    q.flags = 4;
    ASSERT_EQ(zlogfnc(&q), 0);
    expectClose(q.x, r[4], 1e-6);
    FncRequest u{};
    u.q = 1.0 - r[0];
    u.ndf = r[1];
    u.ddf = r[2];
    u.nc = r[3];
    u.flags = 8;
    ASSERT_EQ(zlogfnc(&u), 0);
    expectClose(u.x, r[4], 1e-6);
  }
  CncRequest q{};
  q.p = 0.0;
  q.df = 3;
  q.flags = 4;
  EXPECT_EQ(zlogcnc(&q), 1);
  // The solver also refuses targets within 1e-8 of 1; flag 4 is still set from the call before.
  q.p = 0.99999999;
  EXPECT_EQ(zlogcnc(&q), 1);
}

// Reaches the callbacks through the solver's untyped user pointer, so the object must outlive the
// zquant call. The logistic has a closed inverse, x = shift + log(p / (1 − p)), which gives exact
// answers to test against.
struct Logistic {
  double shift;
};

// Callback contract: read the trial point from s->x, write the function value to *valueSlot and
// return 0 for success. The same slot holds the target when zquant is called, so a solve
// overwrites it and the caller has to refill it before the next one.
std::int32_t logisticUpperLog(QuantSolver* s) {
  auto* l = static_cast<Logistic*>(s->user);
  // At z = 1000 the first branch gives −(1000 + log1p(0)) = −1000, while a direct e^1000 would be
  // infinite.
  double z = s->x - l->shift;
  // log upper tail of a logistic, −log(1 + e^z), without overflow
  *s->valueSlot = z > 0 ? -(z + std::log1p(std::exp(-z))) : -std::log1p(std::exp(z));
  return 0;
}

std::int32_t logisticCdf(QuantSolver* s) {
  auto* l = static_cast<Logistic*>(s->user);
  *s->valueSlot = 1.0 / (1.0 + std::exp(-(s->x - l->shift)));
  return 0;
}

TEST(ProbQuantSolver, ModesBracketsAndFailures) {
  // Mode 2 with log p = −1000 works in the transformed scale: t* = 1000, x = shift + 1000.
  Logistic l{2.0};
  double slot = -1000.0;
  QuantSolver s{};
  s.mode = 2;
  s.stepKind = 2;
  s.tol2 = 1e-13;
  s.valueSlot = &slot;
  s.user = &l;
  s.x0 = 5.0;
  s.upFactor = 1.5;
  s.downFactor = 0.7;
  s.evaluate = logisticUpperLog;
  ASSERT_EQ(zquant(&s), 0);
  EXPECT_DOUBLE_EQ(s.tTarget, 1000.0);
  expectClose(s.x, 1002.0, 1e-7);
  // Mode 0, linear steps from a start on the far side.
  Logistic m{-3.0};
  slot = 0.2;
  // A fresh solver drops the status, bounds and trial point of the previous solve.
  s = QuantSolver{};
  s.mode = 0;
  s.stepKind = 1;
  s.tol2 = 1e-13;
  s.valueSlot = &slot;
  s.user = &m;
  // The answer is negative, so the bound must be moved below zero; the next case keeps the default
  // of 0 and is refused for its negative start.
  s.lowerBound = -1e300;
  s.x0 = 2.0;
  s.upFactor = 1.5;
  s.downFactor = 0.7;
  s.evaluate = logisticCdf;
  ASSERT_EQ(zquant(&s), 0);
  // log(0.2 / 0.8) = log 0.25 = −1.386, so the root is at −4.386, well below the start at 2.
  expectClose(s.x, -3.0 + std::log(0.25), 1e-7);
  // A start below the lower bound fails with 12345677.
  slot = 0.2;
  s = QuantSolver{};
  s.mode = 0;
  s.stepKind = 2;
  s.valueSlot = &slot;
  s.user = &m;
  s.x0 = -1.0;
  s.upFactor = 1.5;
  s.downFactor = 0.7;
  s.evaluate = logisticCdf;
  EXPECT_EQ(zquant(&s), 1);
  EXPECT_EQ(s.status, 12345677);
  // A target equal to the value at the start returns the start.
  slot = 0.5;
  s = QuantSolver{};
  s.mode = 0;
  s.stepKind = 2;
  s.valueSlot = &slot;
  Logistic n{4.0};
  s.user = &n;
  // At its shift the logistic is 1 / (1 + 1), exactly 0.5, so the start already solves the
  // equation.
  s.x0 = 4.0;
  s.upFactor = 1.5;
  s.downFactor = 0.7;
  s.evaluate = logisticCdf;
  ASSERT_EQ(zquant(&s), 0);
  EXPECT_EQ(s.x, 4.0);
  s.valueSlot = nullptr;
  EXPECT_EQ(zquant(&s), 1);
  // Probabilities above 0.999999999 are clamped there, which already meets a target of
  // 1 − 1e-12 within tol1: the solver stops at the first such point.
  slot = 1.0 - 1e-12;
  s = QuantSolver{};
  s.mode = 0;
  s.stepKind = 2;
  s.valueSlot = &slot;
  s.user = &n;
  // At 30 the CDF is 1 − e^−26, about 1 − 5e-12, hence clamped. The true quantile is near 31.63,
  // so for such targets the returned x meets the tolerance in probability only.
  s.x0 = 30.0;
  s.upFactor = 1.5;
  s.downFactor = 0.7;
  s.evaluate = logisticCdf;
  ASSERT_EQ(zquant(&s), 0);
  EXPECT_EQ(s.x, 30.0);
}

TEST(ProbBessel, LogModeAgainstReference) {
  for (const auto& r : probref::kBesselLogRef) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1]);
    BesselRequest b{};
    b.x = r[0];
    b.nu = r[1];
    // Mode 2 returns log I_ν(x), mode 0 the plain value and mode 1 the value times e^−x.
    b.mode = 2;
    ASSERT_EQ(zibess(&b), 0);
    expectClose(b.result, r[2], 1e-13, 1e-14);
  }
}

TEST(ProbBessel, ModesEdgesAndDebyeTable) {
  BesselRequest b{};
  b.x = 0.0;
  b.nu = 0.0;
  b.mode = 2;
  // I_0(0) is 1, so its log is 0; for order 1 the function itself is 0 and the log becomes
  // kLogZero.
  EXPECT_EQ(zibess(&b), 0);
  EXPECT_EQ(b.result, 0.0);
  b.nu = 1.0;
  EXPECT_EQ(zibess(&b), 0);
  EXPECT_EQ(b.result, prob::kLogZero);
  b = BesselRequest{};
  b.x = -1.0;
  EXPECT_EQ(zibess(&b), 1);
  EXPECT_EQ(b.error, 1);
  b = BesselRequest{};
  b.x = 2.5;
  b.nu = 1.0;
  b.mode = 0;
  ASSERT_EQ(zibess(&b), 0);
  expectClose(b.result, std::cyl_bessel_i(1.0, 2.5), 1e-14);
  b.mode = 1;
  ASSERT_EQ(zibess(&b), 0);
  expectClose(b.result, std::exp(-2.5) * std::cyl_bessel_i(1.0, 2.5), 1e-14);
  b = BesselRequest{};
  b.x = 100.0;
  b.nu = 5.0;
  b.mode = 1;
  ASSERT_EQ(zibess(&b), 0);
  // The expected value is formed from the difference of exponents, −3.346, so the large factor
  // e^96.65 never appears.
  expectClose(b.result, std::exp(96.654127632580081 - 100.0), 1e-13);
  b = BesselRequest{};
  // log I_0(1000) is about 995.6, above the 709.78 where e^x leaves double range. The status is
  // then 1 and the result is on the log scale, so callers must check the status before using it.
  b.x = 1000.0;
  b.mode = 0;
  EXPECT_EQ(zibess(&b), 1);  // overflow: the logarithm stays
  expectClose(b.result, 995.62730888986946, 1e-14);
  // The generated Debye table: p_1 = (3 − 5s)/24, p_2 = (81 − 462s + 385s²)/1152, p_11 lead term.
  const double* t = besself::debyeTable();
  // Coefficients are packed without gaps. p_k has k + 1 of them and starts at k(k + 1)/2 − 1: p_1
  // at 0, p_2 at 2 and p_3 at 5, which is why index 8 ends p_3.
  EXPECT_EQ(t[0], 3.0 / 24.0);
  EXPECT_EQ(t[1], -5.0 / 24.0);
  EXPECT_EQ(t[2], 81.0 / 1152.0);
  EXPECT_EQ(t[3], -462.0 / 1152.0);
  EXPECT_EQ(t[4], 385.0 / 1152.0);
  EXPECT_EQ(t[5], 30375.0 / 414720.0);
  EXPECT_EQ(t[8], -425425.0 / 414720.0);
  // The argument comes first and the order second: log I_40(16), where the leading factor 8^40/40!
  // alone gives −27.14.
  expectClose(besself::largen(16.0, 40.0), -25.609693120157393, 1e-14);
}

}  // namespace
}  // namespace qrv
