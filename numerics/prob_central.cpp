/*
 * Turns chi-square, F and t probabilities and quantiles into incomplete gamma and incomplete beta
 * evaluations. Upper tails come from zigamma or betaf::ibetaComplement on halved degrees of
 * freedom. Quantiles start from a closed-form guess and are refined by Newton or Halley steps
 * against evaluations of the same kind. zqt works through zprobin except for huge degrees of
 * freedom and near the median, and zqcl hands its work to zlogcnc. No routine here keeps state
 * between calls.
 */
#include "numerics/prob_central.h"

#include <cmath>

#include "numerics/prob_beta.h"
#include "numerics/prob_gamma.h"
#include "numerics/prob_noncentral.h"
#include "numerics/prob_normal.h"
#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

// Above this the incomplete beta refuses ddf/2, and F or t is its limit to double precision.
constexpr double kLimitDf = 2.0 * kTwo53;
// Limit on the Newton passes of zqt near the median; reaching it returns status 1.
constexpr int kCentreNewtonCap = 50;
constexpr double kExpansionDf = 1e5;

// t quantile from the normal deviate z by the expansion in 1/df (Abramowitz and Stegun 26.7.5).
double largeDfQuantile(double z, double df) {
  double z2 = z * z;
  double g1 = (z2 + 1.0) * z / 4.0;
  double g2 = ((5.0 * z2 + 16.0) * z2 + 3.0) * z / 96.0;
  double g3 = (((3.0 * z2 + 19.0) * z2 + 17.0) * z2 - 15.0) * z / 384.0;
  double g4 = ((((79.0 * z2 + 776.0) * z2 + 1482.0) * z2 - 1920.0) * z2 - 945.0) * z / 92160.0;
  // For z = 2 and df = 1e6, g1 = 2.5 alone moves the result to about 2.0000025.
  return z + (g1 + (g2 + (g3 + g4 / df) / df) / df) / df;
}

// Abramowitz and Stegun 26.2.22 deviate for the upper tail q ≤ 0.5.
double roughDeviate(double r) { return r - (2.30753 + 0.27061 * r) / (1.0 + 0.99229 * r + 0.04481 * r * r); }

// A chi-square variable on df, halved, is gamma with shape df/2, hence both halved arguments.
double chiSquareUpper(double x, double df) {
  double p, q, d;
  if (zigamma(&p, &q, &d, x / 2.0, df / 2.0) != 0) return missingValue();
  return q;
}

}  // namespace

double zpgx2(std::int64_t df, double x) { return chiSquareUpper(x, static_cast<double>(df)); }

double zpgx2f(double x, double df) { return chiSquareUpper(x, df); }

double zpgx2DF1(double x) {
  if (x <= kTinyNormal) return 1.0;
  return chiSquareUpper(x, 1.0);
}

double zprbf(double f, double ndf, double ddf) {
  // The negated comparisons also refuse NaN. An infinite ddf passes and takes the chi-square limit
  // below, but an infinite ndf does not.
  if (!(f >= 0.0) || !(ddf > 0.0) || !(ndf > 0.0) || !std::isfinite(ndf)) return -1.0;
  if (f == 0.0) return 1.0;
  if (!(ddf <= kLimitDf)) {
    // Infinite denominator degrees of freedom: ndf·F is chi-square on ndf.
    double q = chiSquareUpper(f * ndf, ndf);
    return isMissing(q) ? -2.0 : q;
  }
  double num = f * ndf;
  // P(F > f) equals I_x(ddf/2, ndf/2) at this x. With f = 1 and ndf = ddf = 2, num = 2 and x =
  // 0.5, so I_0.5(1, 1) = 0.5.
  double x = ddf / (num + ddf);
  if (x == 0.0) return 0.0;
  // The complement is formed from the small term, so that a huge ddf keeps its accuracy.
  double y = num / (num + ddf);
  double prob, dens;
  if (betaf::ibetaComplement(&prob, &dens, x, y, ddf / 2.0, ndf / 2.0) != 0) return -2.0;
  return prob;
}

std::int32_t zprbfNew(double* out, double f, double ndf, double ddf) {
  if (!(f >= 0.0) || !(ddf > 0.0) || !(ndf > 0.0) || !std::isfinite(ndf)) {
    *out = missingValue();
    return -1;
  }
  if (f == 0.0) {
    *out = 1.0;
    return 0;
  }
  *out = missingValue();
  // When the ratio rounds to zero the output stays missing with status 0, whereas zprbf returns 0
  // there.
  if (!(ddf <= kLimitDf) || ddf / (f * ndf + ddf) != 0.0) {
    double v = zprbf(f, ndf, ddf);
    if (v < 0.0) return -2;
    *out = v;
  }
  return 0;
}

std::int32_t zqc(double* x, double p, double df) {
  if (!(p >= 0.0) || p >= 0.9999999999999 || !(df > 0.0) || df >= 1e14) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  double a = df / 2.0;
  double tol = 1e-7 * std::fmin(p, 1.0 - p);
  double q = p > 0.5 ? 1.0 - p : p;
  double m2lq = -2.0 * std::log(q);
  if (m2lq <= 0.0) return 1;
  double z = roughDeviate(std::sqrt(m2lq));
  if (p < 0.5) z = -z;
  // Wilson–Hilferty start on the scale y = x/2. If w is not positive, the next step inverts the
  // leading term y^a / (a·Γ(a)) of the lower tail instead.
  double w = z / std::sqrt(9.0 * a) + 1.0 - 1.0 / (9.0 * a);
  double y = w > 0.0 ? a * w * w * w : 0.0;
  if (!(w > 0.0) || !(y > 0.0)) y = std::exp((std::log(p * a) + zlgamma(a)) / a);
  if (y <= kTinyNormal) y = a;
  double c = std::fmax(a - 1.0, 0.0);
  // A placeholder of magnitude above 1, so the loop cannot stop before a real difference p − P
  // exists. The halving and doubling branches restore it for the same reason.
  double d = p - 2.0;
  for (int pass = 1; std::fabs(d) > tol; ++pass) {
    if (pass >= 12) return 1;
    if (y <= kTinyNormal) return 1;
    double P, Q, g;
    if (zigamma(&P, &Q, &g, y, a) != 0) return 1;
    if (Q == 0.0 || g == 0.0) {
      y /= 2.0;
      d = p - 2.0;
      continue;
    }
    if (P == 0.0) {
      y *= 2.0;
      d = p - 2.0;
      continue;
    }
    if (P == 1.0) return 1;
    // The step follows the tail: Newton on log P against log y for small p, Newton on log(1 − P)
    // for large p, and a Halley step between. The logarithmic forms stay effective where P or 1 −
    // P changes by orders of magnitude.
    if (p < 0.2) {
      y = y * std::pow(p / P, P / (y * g));
      d = p - P;
    } else if (p > 0.8) {
      y = y - (1.0 - P) * zln1px((P - p) / (1.0 - P)) / g;
      d = p - P;
    } else {
      d = p - P;
      y = y + d / ((c / y - 1.0) * (d / 2.0) + g);
    }
  }
  *x = 2.0 * y;
  return 0;
}

std::int32_t zqcl(double* x, double p, double df) {
  if (!(p >= 0.0) || p >= 1.0 || !(df > 0.0)) return 1;
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  CncRequest r{};
  r.p = p;
  r.df = df;
  r.nc = 0.0;
  r.flags = 4;
  if (zlogcnc(&r) != 0) return 1;
  *x = r.x;
  return 0;
}

std::int32_t zprobin(double* x, double p, double a, double b) {
  if (p == 0.0) {
    *x = 0.0;
    return 0;
  }
  if (p == 1.0) {
    *x = 1.0;
    return 0;
  }
  // Uses I_x(a, b) = 1 − I_{1−x}(b, a) to work with p ≤ 0.5; the result is turned back to 1 − xv
  // on return.
  bool exchanged = p > 0.5;
  if (exchanged) {
    p = 1.0 - p;
    double t = a;
    a = b;
    b = t;
  }
  double z = roughDeviate(std::sqrt(-2.0 * std::log(p)));
  double xv;
  bool halley = a > 1.0 && b > 1.0;
  if (halley) {
    double lambda = (z * z - 3.0) / 6.0;
    double s = 1.0 / (2.0 * a - 1.0), v = 1.0 / (2.0 * b - 1.0);
    double h = 2.0 / (s + v);
    double w = z * std::sqrt(h + lambda) / h - (v - s) * (lambda + 0.8333 - 0.6666 / h);
    xv = a / (a + b * std::exp(2.0 * w));
  } else {
    xv = a / (a + b) - z * std::sqrt(a * b / ((a + b) * (a + b + 1.0)));
    // This fallback p^(1/a) is exact for b = 1, where I_x(a, 1) = x^a.
    if (xv < 1e-9) xv = std::exp(std::log(p) / a);
  }
  *x = -1.0;
  double tol = 1e-7 * p;
  for (int eval = 1; eval <= 30; ++eval) {
    double I, g;
    if (zibeta(&I, &g, xv, a, b) != 0) return 1;
    double next;
    // With too little density to divide by, only the direction is used. The bounds below turn 0 or
    // 1 into a midpoint: xv = 0.4 goes to 0.2 or 0.7.
    if (g < 5.562684646268004e-305) {
      next = I > p ? 0.0 : 1.0;
    } else {
      double delta = halley ? (I - p) / ((p - I) * 0.5 * ((a - 1.0) / xv - (b - 1.0) / (1.0 - xv)) + g)
                            : (I - p) / g;
      next = xv - delta;
    }
    if (next >= 1.0) next = (xv + 1.0) / 2.0;
    if (next <= 0.0) next = xv / 2.0;
    // The test concerns the point just evaluated, so the value returned has had one more
    // correction.
    bool stop = std::fabs(p - I) < tol;
    xv = next;
    if (stop) {
      *x = exchanged ? 1.0 - xv : xv;
      return 0;
    }
  }
  return 1;
}

std::int32_t zqt(double* t, double p, double df) {
  if (!(p > 0.0) || !(p < 1.0) || !(df > 0.0)) return 1;
  *t = 0.0;
  if (!(df <= kLimitDf)) {
    // Infinite degrees of freedom: the standard normal quantile.
    *t = zprobit(p);
    return 0;
  }
  if (df > kExpansionDf) {
    // The beta inversion cannot resolve 1 − x ≈ t²/df this close to 1; the Cornish–Fisher
    // expansion in 1/df is exact to rounding here.
    *t = largeDfQuantile(zprobit(p), df);
    return 0;
  }
  if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
    double d = p - 0.5;
    // c is d divided by the t density at 0, which is 1 / (√df · B(½, df/2)). This avoids the
    // general route, where x is close to 1 here and 1 − x loses digits.
    double c = d * std::exp(0.5 * std::log(df) + zlbeta(0.5, df / 2.0));
    if (!std::isfinite(c)) return 1;
    if (std::fabs(c) < kTol26) {
      *t = c;
      return 0;
    }
    double s = 1.0 + 1.0 / df, u = (1.0 - 1.0 / df) * (1.0 + 1.0 / df);
    double x = c;
    for (int it = 0; it < kCentreNewtonCap; ++it) {
      double x2 = x * x;
      double g = x - (s / 6.0) * x2 * x - (u / 40.0) * x2 * x2 * x;
      double gp = 1.0 - (s / 2.0) * x2 - (u / 8.0) * x2 * x2;
      double step = (g - c) / gp;
      x -= step;
      if (!std::isfinite(x)) return 1;
      if (std::fabs(step) <= 1e-7 * std::fabs(x)) {
        *t = x;
        return 0;
      }
    }
    return 1;
  }
  double q = p > 0.5 ? 1.0 - p : p;
  double x;
  // The two-sided tail 2q equals I_x(df/2, ½) at x = df / (df + t²), which is then solved for t.
  // For p = 0.75 and df = 1, 2q = 0.5 gives x = 0.5 and t = 1.
  if (zprobin(&x, 2.0 * q, df / 2.0, 0.5) != 0) return 1;
  double tv = std::sqrt((1.0 - x) * df / x);
  *t = p <= 0.5 ? -tv : tv;
  return 0;
}

}  // namespace qrv
