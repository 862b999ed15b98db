/*
 * Provides the normal distribution on top of one erf/erfc routine, calerf, which picks a rational
 * approximation by the size of the argument. Tails from 5 on go through the Mills-ratio continued
 * fraction, so their logarithms survive where the probabilities underflow. The quantile uses a
 * rational fit, except for tiny p, where Newton steps on zlognrm take over. The remaining
 * functions rearrange differences and products that would otherwise cancel or overflow.
 */
#include "numerics/prob_normal.h"

#include <cmath>

#include "numerics/prob_lgamma.h"

namespace qrv {
namespace {

using namespace prob;

constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kSqrtHalf = 0.7071067811865476;

// Cody's published coefficients, in his order.
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};

// N/D of the large-argument rational at z = 1/y².
double largeRational(double z) {
  double n = kP[5] * z;
  double d = z;
  for (int i = 0; i < 4; ++i) {
    n = (n + kP[i]) * z;
    d = (d + kQ[i]) * z;
  }
  n = (n + kP[4]) * z;
  d = d + kQ[4];
  return n / d;
}

double horner(const double* c, int n, double x) {
  double v = c[0];
  for (int i = 1; i < n; ++i) v = v * x + c[i];
  return v;
}

constexpr double kN1[8] = {0.00023850990628812184, 0.007748014532123519, 0.09433047102597236, 0.5906175347671243,
                           2.0524292014826053,     3.926527220876258,    3.827787912267809,   1.4756646266356057};
constexpr double kD1[8] = {0.00023846672191006805, 0.007472090148248392, 0.08675117268832777, 0.5155497927835685,
                           1.6853868285749263,     3.0193046324086072,   2.757985744718407,   1};
constexpr double kN2[9] = {2.2366406817573622e-07, 1.4756630668977935,    2.9349133839409465,
                           2.302486886454419,      0.9208235553699621,    0.1971184884114817,
                           0.021322238814693088,   0.0009933095513250212, 1.3896718225467155e-05};
constexpr double kD2[8] = {1, 2.152916059924272, 1.8195065884540687, 0.7785719242838022, 0.1775558927085442,
                           0.020255719894916695, 0.000977052221781334, 1.389640654034189e-05};

}  // namespace

// Above 0.46875 the code computes erfc of |x| and derives the rest by reflection; below that it
// computes erf directly, since 1 − erfc would cancel.
void calerf(double* result, std::int32_t kind, double x) {
  double y = std::fabs(x);
  double r;  // erfc(y) for y above the small range
  if (y > 1003.7843389117924) {
    r = 0.0;
  } else if (y > 4.0) {
    double y2 = y * y;
    // Past y of about 26.6, exp(−y²) drops below the normal range and the result is taken as 0.
    if (y2 > 708.3964185) {
      r = 0.0;
    } else {
      double z = 1.0 / y2;
      r = (kInvSqrtPi - largeRational(z)) * std::exp(-y2) / y;
    }
  } else if (y > 0.46875) {
    double n = kC[8] * y;
    double d = y;
    for (int i = 0; i < 7; ++i) {
      n = (n + kC[i]) * y;
      d = (d + kD[i]) * y;
    }
    r = std::exp(-y * y) * (n + kC[7]) / (d + kD[7]);
  } else {
    // For tiny y the square is dropped, leaving x·kA[3]/kB[3], about 1.12838·x, the slope 2/√π at
    // zero.
    double s = y > 4.2e-16 ? y * y : 0.0;
    double n = kA[4] * s, d = s;
    for (int i = 0; i < 3; ++i) {
      n = (n + kA[i]) * s;
      d = (d + kB[i]) * s;
    }
    // Uses the signed x, so erf comes out odd and this branch returns before the reflection below.
    double e = x * (n + kA[3]) / (d + kB[3]);
    *result = kind == 0 ? e : 1.0 - e;
    return;
  }
  // Reflection for negative x: erfc(−y) = 2 − erfc(y) and erf(−y) = −erf(y).
  if (kind != 0) {
    *result = x < 0 ? 2.0 - r : r;
  } else {
    double e = (0.5 - r) + 0.5;
    *result = x < 0 ? -e : e;
  }
}

double zferf(double x) {
  double r;
  calerf(&r, 0, x);
  return r;
}

double zferfc(double x) {
  double r;
  calerf(&r, 1, x);
  return r;
}

double zprbnrm(double x) {
  if (x > 0) return std::ldexp(1.0 + zferf(x * kSqrtHalf), -1);
  return std::ldexp(zferfc(-x * kSqrtHalf), -1);
}

// Runs the forward recurrence for 1/(x + 1/(x + 2/(x + …))), with numerators and denominators
// scaled so that b starts at 1. For x = 5 the convergents are 0.2, 0.19231, 0.19286, closing in on
// 0.19281.
std::int32_t zcnfmill(double* r, double x) {
  double w = 1.0 / (x * x);
  double am1 = 0.0, a0 = 1.0 / x, bm1 = 1.0, b0 = 1.0;
  double prev = 1.0 / x, value = prev;
  int k = 1, counter = 0;
  for (;;) {
    double a = a0 + (k * w) * am1;
    double b = b0 + (k * w) * bm1;
    value = a / b;
    ++k;
    am1 = a0;
    a0 = a;
    bm1 = b0;
    b0 = b;
    if (std::fabs(value - prev) <= kTol5_53 * value) break;
    if (counter >= 100) break;
    ++counter;
    prev = value;
  }
  *r = value;
  // The counter reaches 100 after that many steps missed the tolerance; status is then 1, although
  // *r still holds the last convergent.
  return counter >= 100 ? 1 : 0;
}

std::int32_t zmillsr(double* r, double x) {
  if (!(x >= 5.0)) {
    double v = std::exp(0.5 * x * x + kLogSqrt2Pi);
    // Below −10, Φ(−x) equals 1 in double precision, so the factor is left out.
    if (x >= -10.0) v = zprbnrm(-x) * v;
    *r = v;
    return 0;
  }
  return zcnfmill(r, x);
}

// Computes the smaller tail first and derives the other from it, which keeps both accurate. For x
// = −1, log Φ = log 0.1587 = −1.841 and the upper tail is log(1 − 0.1587) = −0.173.
std::int32_t zlognrm(double* lcdf, double* lsdf, double* lpdf, double x) {
  *lpdf = -0.5 * x * x - kLogSqrt2Pi;
  double y = std::fabs(x);
  double t;
  if (y >= 5.0) {
    double r;
    if (zmillsr(&r, y) != 0) return 1;
    t = std::log(r) + *lpdf;
  } else {
    t = std::log(0.5 * zferfc(y * kSqrtHalf));
  }
  if (x <= 0) {
    *lcdf = t;
    *lsdf = zln1px(-std::exp(t));
  } else {
    *lsdf = t;
    *lcdf = zln1px(-std::exp(t));
  }
  return 0;
}

double szprobit(double p) {
  const double fallback = -37.51776241585513;
  double target = std::log(p);
  double tol = std::fabs(target) * 1e-12;
  // Start from the leading term log Φ(x) ≈ −x²/2. For p = 1e-20 this gives −9.60, close to the
  // root at −9.26.
  double x = -std::sqrt(-2.0 * target);
  for (int eval = 1; eval <= 30; ++eval) {
    double lc, ls, lp;
    if (zlognrm(&lc, &ls, &lp, x) != 0) return fallback;
    bool done = std::fabs(lc - target) < tol;
    // The Newton step divides by φ/Φ, the slope of log Φ, and is applied even once the tolerance
    // is met, so the returned x has one extra refinement.
    x = x - (lc - target) * std::exp(lc - lp);
    if (done) return eval == 30 ? fallback : x;
  }
  return fallback;
}

double zprobit(double p) {
  if (p == 0.0) return -37.64030867301702;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) return szprobit(p);
  // Works on the smaller tail q and restores the sign at the end by symmetry.
  double q = p > 0.5 ? 1.0 - p : p;
  double s = std::sqrt(-2.0 * std::log(q));
  // The constant is √(2 log 2), the value of s at q = 0.5, so t and the result are 0 at the
  // median. For p = 0.975, q = 0.025, s = 2.716 and t = 1.539.
  double t = s - 1.1774100225154747;
  double x;
  if (q > 0.01) {
    x = t * horner(kN1, 8, t) / horner(kD1, 8, t);
  } else {
    // Here t is at least about 1.86, so a rational in 1/t stays bounded however small q gets.
    double u = 1.0 / t;
    x = t * horner(kN2, 9, u) / horner(kD2, 8, u);
  }
  return p > 0.5 ? x : -x;
}

double zprbigs(double x, double lambda) {
  if (x == 0.0) return 0.0;
  double a = std::sqrt(x);
  double sl = std::sqrt(lambda);
  double g = (a + 1.0 / a) * sl * kSqrtHalf;
  double t;
  // exp(2λ) could overflow while erfc(g) underflows, so their exponents are merged into e, which
  // in exact arithmetic is at most 0. In the other branch g ≤ 4 implies λ ≤ 8, as a + 1/a is at
  // least 2, and the direct product stays moderate.
  if (g > 4.0) {
    double e = 2.0 * lambda - g * g;
    t = e < kExpUnder ? 0.0 : 0.5 * (kInvSqrtPi - largeRational(1.0 / (g * g))) * std::exp(e) / g;
  } else {
    t = std::exp(2.0 * lambda) * zferfc(g) / 2.0;
  }
  return t + zprbnrm((a - 1.0 / a) * sl);
}

double DiffNormal(double x, double y, double d) {
  // For close points this is the Taylor series of Φ about y in powers of d. Taking d from the
  // caller keeps digits that x − y may already have lost.
  if (std::fabs(x - y) < 1e-4) {
    double phi = 0.3989422804014327 * std::exp(-y * y / 2.0);
    double y2 = y * y;
    double c1 = -y / 2.0, c2 = (y2 - 1.0) / 6.0, c3 = y / 8.0 - y2 * y / 24.0,
           c4 = y2 * y2 / 120.0 - y2 / 20.0 + 1.0 / 40.0;
    return phi * d * (1.0 + d * (c1 + d * (c2 + d * (c3 + d * c4))));
  }
  // With both points positive, the upper tails are subtracted: for x = 10, y = 9 both values of Φ
  // round to 1 and their difference would be 0.
  if (x > 0 && y > 0) return (zferfc(y * kSqrtHalf) - zferfc(x * kSqrtHalf)) / 2.0;
  double py = y > 0 ? std::ldexp(1.0 + zferf(y * kSqrtHalf), -1) : std::ldexp(zferfc(-y * kSqrtHalf), -1);
  return zprbnrm(x) - py;
}

}  // namespace qrv
