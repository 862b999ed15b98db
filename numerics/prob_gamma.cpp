/*
 * Computes the tails, log density and quantiles of the gamma distribution with shape a and unit
 * scale, on the log scale through zloggam and as plain probabilities through zigamma. zloggam
 * sends a request to a quantile search or to ComputeTheProbability, which tries zbsgam or zasgam
 * and falls back to the quadrature in zintgam. These methods share one GammaParms block, where
 * methodValue passes series results along and the tails are left for the caller. The quantile
 * searches change x in that block and evaluate it again until the wanted tail is met.
 */
#include "numerics/prob_gamma.h"

#include <cmath>

#include "numerics/prob_normal.h"
#include "numerics/prob_quad.h"
#include "numerics/prob_quant.h"
#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

constexpr double kMaxLogitP = 0.9999999894632878;
constexpr double kQuadInf = 2147483647.0;

// Log density of shape a at x; the Stirling form keeps its accuracy for x near a large a.
double logDensity(double a, double x) {
  // Near the centre of a large shape the direct form subtracts huge, nearly equal numbers. At a =
  // x = 1e6 they are about 1.4e7 each, while the result is only −7.83.
  if (a < 10.0 || std::fabs(x / a - 1.0) > 0.3)
    return (a - 1.0) * std::log(x) - (zlgamma(a) + x);
  return (a - 1.0) * std::log(x / a) - zlgbern(a) + (a - x) - 0.5 * std::log(a) - kLogSqrt2Pi;
}

double plainLogDensity(double a, double x) { return (a - 1.0) * std::log(x) - (zlgamma(a) + x); }

// x · Σ x^k / (a (a + 1) … (a + k)), the lower tail over the density; false when maxTerms run out.
bool powerSeries(double x, double a, double tau, int maxTerms, double* s) {
  // All terms are positive, so nothing cancels. For x = a = 1 the sum gives e − 1, and times the
  // density 1/e that is the lower tail 1 − 1/e.
  double term = 1.0 / a, sum = term;
  for (int k = 1; k <= maxTerms; ++k) {
    term *= x / (a + k);
    sum += term;
    if (term / sum <= tau) {
      *s = x * sum;
      return true;
    }
  }
  *s = x * sum;
  return false;
}

// Forward recurrence of continued-fraction convergents A_n / B_n, kept in range by exact
// power-of-two rescaling when the latest numerator leaves [1.491668147e-154, 2^512].
struct Convergents {
  double am2, am1, bm2, bm1;
  double next(double c) {
    double an = am1 + c * am2, bn = bm1 + c * bm2;
    am2 = am1;
    am1 = an;
    bm2 = bm1;
    bm1 = bn;
    return an / bn;
  }
  // Multiplying all four values by the same power of two leaves every later A_n / B_n unchanged. A
  // numerator of 2^600 has e = 601 and becomes 0.5.
  void rescale() {
    double ref = am1;
    if (ref != 0.0 && (std::fabs(ref) < 1.491668147e-154 || std::fabs(ref) > kBig)) {
      int e;
      std::frexp(ref, &e);
      am2 = std::ldexp(am2, -e);
      am1 = std::ldexp(am1, -e);
      bm2 = std::ldexp(bm2, -e);
      bm1 = std::ldexp(bm1, -e);
    }
  }
};

// Legendre's continued fraction for the upper tail over the density (x > a, x > 1).
bool legendreFraction(double x, double a, double tau, int maxN, double* v) {
  // The first convergent is x / (x + 1 − a). For a = 1 it is 1, equal to prev, so the loop ends at
  // once with the upper tail equal to the density, e^−x.
  Convergents cv{0.0, 1.0, 1.0, 1.0};
  double prev = 1.0;
  for (int n = 0; n <= maxN; ++n) {
    int k = n / 2;
    double val = cv.next((n % 2 == 0) ? (k + 1 - a) / x : (k + 1) / x);
    if (std::fabs(val - prev) < tau * val) {
      *v = val;
      return true;
    }
    prev = val;
    cv.rescale();
  }
  *v = prev;
  return false;
}

// Continued fraction for the lower tail over the density, for large shapes.
bool lowerFraction(double x, double a, double tau, int maxI, double* s) {
  // Starts from the first two convergents, x/a and (x/a) / (1 − x/(a + 1)), so the loop begins at
  // i = 2 with d = a + 2.
  Convergents cv{x / a, x / a, 1.0, 1.0 - x / (a + 1.0)};
  double prev = cv.am1 / cv.bm1, d = a + 1.0;
  int k = 0;
  for (int i = 2; i <= maxI; ++i) {
    d += 1.0;
    double c;
    if (i % 2 == 0) {
      ++k;
      c = (k / d) * (x / (d - 1.0));
    } else {
      c = -((a + k) / d) * (x / (d - 1.0));
    }
    double val = cv.next(c);
    if (std::fabs(val - prev) < tau * val) {
      *s = val;
      return true;
    }
    prev = val;
    cv.rescale();
  }
  *s = prev;
  return false;
}

// The band is 0.7 standard deviations plus 2% of the shape; at a = 1e9 the second part, 2e7, far
// outweighs the first, about 2.2e4.
bool nearCentre(double x, double a) { return std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a; }

// Restores the caller's shape on every return of a method that ran with a + 1.
struct ShapeGuard {
  GammaParms* g;
  bool shifted = false;
  // Shapes below 1 are raised by one: a = 0.4 becomes 1.4 while aMinus1 keeps 0.4. callerA and the
  // destructor both read aMinus1, so nothing may change it while the guard lives.
  explicit ShapeGuard(GammaParms* blk) : g(blk) {
    g->aMinus1 = g->a - 1.0;
    if (g->a < 1.0) {
      shifted = true;
      g->aMinus1 = g->a;
      g->a += 1.0;
    }
  }
  double callerA() const { return shifted ? g->aMinus1 : g->a; }
  ~ShapeGuard() {
    if (shifted) g->a = g->aMinus1;
  }
};

}  // namespace

double gammaf::SpecialLog1PlusX(double u) { return u == -1.0 ? kLogZero : zln1px(u); }

double wilhil(double* Q, double a, double x) {
  double r = x / a;
  if (r > 1000.0) {
    *Q = 0.0;
    return 1.0;
  }
  if (r < 0.001) {
    *Q = 1.0;
    return 0.0;
  }
  double n = 9.0 * a;
  double z = (std::pow(r, 0.3333333333333333) + 1.0 / n - 1.0) * std::sqrt(n);
  double z2 = z * z;
  double phi = 0.3989422804014327 * std::exp(-z2 / 2.0);
  double k = ((z2 / 3.0 - 1.0) * z * 0.25 - (7.0 - (z2 + 4.0) * z2) / (15.0 * std::sqrt(n))) * phi / n;
  // Only the smaller tail is computed directly; the other is its complement. The term k, a
  // correction to the plain normal tail, enters with opposite signs on the two sides.
  double tail = zprbnrm(-std::fabs(z));
  double p;
  if (z > 0) {
    *Q = tail - k;
    p = 1.0 - *Q;
  } else {
    p = tail + k;
    *Q = 1.0 - p;
  }
  return p;
}

std::int32_t zigamma(double* P, double* Q, double* density, double x, double a) {
  auto fail = [&]() {
    *P = *Q = -2.0;
    *density = 0.0;
    return 1;
  };
  if (!(x >= 0.0) || !(a >= 0.0)) return fail();
  // A zero shape puts all mass at 0. This test comes before the one for x, so x = a = 0 gives P =
  // 1.
  if (a == 0.0) {
    *P = 1.0;
    *Q = 0.0;
    *density = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *P = 0.0;
    *Q = 1.0;
    *density = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  bool shifted = a < 1.0;
  double as = shifted ? a + 1.0 : a;
  double ell = logDensity(as, x);
  bool lower = x <= as || x <= 1.0;
  double s = 0.0, r;
  double dens;
  constexpr double tau = kTol5_53;
  // Below 1e9 the power series or Legendre's fraction is used. Above it, wilhil covers the centre
  // and the fractions the rest, and there the smaller tail is picked from wilhil's own result.
  if (as < 1e9) {
    bool ok = lower ? powerSeries(x, as, tau, 2000, &s) : legendreFraction(x, as, tau, 1000, &s);
    if (!ok) return fail();
  } else if (nearCentre(x, as)) {
    double q;
    double p = wilhil(&q, as, x);
    lower = p < q;
    r = lower ? p : q;
    dens = std::exp(ell);
    r = std::fmin(1.0, std::fmax(r, 0.0));
    *P = lower ? r : 1.0 - r;
    *Q = lower ? 1.0 - r : r;
    *density = dens;
    return 0;
  } else {
    bool ok = lower ? lowerFraction(x, as, tau, 1000, &s) : legendreFraction(x, as, tau, 1000, &s);
    if (!ok) return fail();
  }
  r = s > 0.0 ? std::exp(std::log(s) + ell) : 0.0;
  dens = ell < -kExpOver ? 0.0 : (ell > kExpOver ? kDblMax : std::exp(ell));
  if (shifted) {
    // P(a) = P(a + 1) + d and Q(a) = Q(a + 1) − d, with d the density at shape a + 1, so the tail
    // is corrected before d is rescaled. With a = 0.5 and x = 0.25, d = 0.439 becomes 0.879.
    r = lower ? r + dens : r - dens;
    dens = dens * a / x;
  }
  r = std::fmin(1.0, std::fmax(r, 0.0));
  *P = lower ? r : 1.0 - r;
  *Q = lower ? 1.0 - r : r;
  *density = dens;
  return 0;
}

std::int32_t zsergam(GammaParms* g) {
  double s;
  bool ok = powerSeries(g->x, g->a, g->tolerance, 1999, &s);
  g->methodValue = s;
  return ok ? 0 : 1;
}

std::int32_t zcnf1gm(GammaParms* g) {
  double v;
  bool ok = legendreFraction(g->x, g->a, g->tolerance, 999, &v);
  g->methodValue = v;
  return ok ? 0 : 1;
}

std::int32_t zcnf2gm(GammaParms* g) {
  double s;
  bool ok = lowerFraction(g->x, g->a, g->tolerance, 999, &s);
  g->methodValue = s;
  return ok ? 0 : 1;
}

std::int32_t lwilhil(GammaParms* g) {
  double a = g->a, x = g->x;
  double z = (std::pow(x / a, 0.3333333333333333) - 1.0 + 1.0 / (9.0 * a)) * std::sqrt(9.0 * a);
  double lpdf;
  return zlognrm(&g->logCdf, &g->logSdf, &lpdf, z);
}

std::int32_t zbsgam(GammaParms* g) {
  ShapeGuard shape(g);
  double a = g->a, x = g->x;
  double ell = logDensity(a, x);
  g->logDensity = ell;
  if (a >= 1e9 && nearCentre(x, a)) return lwilhil(g);
  if (x > a && x > 1.0) {
    if (zcnf1gm(g) != 0) return 1;
    double v = g->methodValue;
    // The upper tail at the caller's shape is (v − 1) times the density at the raised shape, so v
    // must exceed 1. The lower branch adds instead, which gives log(1 + s).
    if (shape.shifted) {
      if (v <= 1.0) return 1;
      g->logSdf = std::log(v - 1.0) + ell;
      g->logDensity = std::log(shape.callerA()) - std::log(x) + ell;
    } else {
      if (v <= 0.0) return 1;
      g->logSdf = std::log(v) + ell;
    }
    g->logCdf = logOneMinusExp(g->logSdf);
  } else {
    // If the power series runs out of terms, zcnf2gm overwrites its partial sum in methodValue.
    bool ok = a < 1e9 ? (zsergam(g) == 0 || zcnf2gm(g) == 0) : zcnf2gm(g) == 0;
    if (!ok) return 1;
    double s = g->methodValue;
    if (shape.shifted) {
      g->logCdf = gammaf::SpecialLog1PlusX(s) + ell;
      g->logDensity = std::log(shape.callerA()) - std::log(x) + ell;
    } else {
      if (s <= 0.0) return 1;
      g->logCdf = std::log(s) + ell;
    }
    g->logSdf = logOneMinusExp(g->logCdf);
  }
  return 0;
}

std::int32_t zasgam(GammaParms* g) {
  double a = g->a, x = g->x;
  // sum leaves out the leading 1 of 1 + (a − 1)/x + (a − 1)(a − 2)/x² + …, which SpecialLog1PlusX
  // puts back. For a whole shape the expansion ends by itself: a = 3 reaches a zero term at n = 3
  // and settles.
  double term = 1.0, sum = 0.0;
  bool settled = false;
  for (int n = 1; n <= 98; ++n) {
    term *= (a - n) / x;
    sum += term;
    if (std::fabs(term) <= 1e-12 * std::fabs(sum)) {
      settled = true;
      break;
    }
  }
  double lg = zlgamma(a);
  g->logSdf = gammaf::SpecialLog1PlusX(sum) + (a - 1.0) * std::log(x) - lg - x;
  g->logCdf = logOneMinusExp(g->logSdf);
  g->logDensity = (a - 1.0) * std::log(x) - (lg + x);
  return settled ? 0 : 1;
}

std::int32_t fntrgam(void* user, double* value, double t) {
  auto* g = static_cast<GammaParms*>(user);
  QuadControl* q = g->quadrature;
  // Reads the shape from the block, so it sees the raised one while zintgam's ShapeGuard is alive.
  // g->quadrature must be set before the first call.
  double lg = (g->a - 1.0) * std::log(t) - t;
  if (lg > q->currentScale) {
    if (!(std::fabs(lg) <= kQuadInf)) return 1;
    q->currentScale = static_cast<std::int32_t>(std::trunc(lg));
  }
  *value = std::exp(lg - q->currentScale);
  return 0;
}

std::int32_t zintgam(GammaParms* g) {
  ShapeGuard shape(g);
  double a1 = g->a, x = g->x;
  QuadControl qc{};
  qc.rangeKind = 2;
  qc.lower = x;
  qc.eps = g->tolerance;
  qc.maxLevels = 30;
  qc.testKind = 1;
  qc.strict = 1;
  qc.smallResult = 1;
  // The integrand peaks at a1 − 1. If that lies below the lower limit the centre moves past x: a1
  // = 2 and x = 10 give 15.
  qc.centre = std::fmax(a1 - 1.0, 0.0);
  if (qc.centre < x) qc.centre = x * (1.0 / a1 + 1.0);
  qc.initialStep = 1.0 / std::fmax(1.0, std::log(a1));
  quadf::scaleByE(&qc);
  qc.user = g;
  qc.integrand = fntrgam;
  g->quadrature = &qc;
  double logI;
  std::int32_t st = quadf::logIntegral(&qc, &logI);
  // qc is a local, so the block must not keep pointing at it after this method returns.
  g->quadrature = nullptr;
  if (st != 0) return 1;
  double logQ = logI - zlgamma(a1);
  if (!shape.shifted) {
    g->logSdf = std::fmin(logQ, 0.0);
    g->logCdf = logOneMinusExp(g->logSdf);
    g->logDensity = plainLogDensity(a1, x);
  } else {
    double ellp = plainLogDensity(a1, x);
    // The raised shape's upper tail must exceed the density taken from it, or there is no log to
    // form. The next line computes log(e^logQ − e^ellp) without leaving the log scale.
    if (logQ <= ellp) return 1;
    g->logSdf = std::fmin(logQ + logOneMinusExp(ellp - logQ), 0.0);
    g->logCdf = logOneMinusExp(g->logSdf);
    g->logDensity = std::log(shape.callerA()) - std::log(x) + ellp;
  }
  return 0;
}

namespace {

std::int32_t ComputeTheProbability(GammaParms* g) {
  if (!(g->x >= 0.0) || !(g->a > 1e-9)) return 1;
  if (g->x == 0.0) {
    g->logCdf = -kDblMax;
    g->logSdf = 0.0;
    g->logDensity = g->a > 1.0 ? -kDblMax : (g->a < 1.0 ? kDblMax : 0.0);
    return 0;
  }
  if (!(g->tolerance >= kTol5_53)) g->tolerance = kTol5_53;
  // The asymptotic series in zasgam needs x far above the shape. A failure of either method leads
  // to the quadrature, and a positive log tail is still refused afterwards.
  std::int32_t st = (g->x / g->a < 100.0 || g->a < 0.5) ? zbsgam(g) : zasgam(g);
  if (st != 0) st = zintgam(g);
  if (st == 0 && (g->logCdf > 0.0 || g->logSdf > 0.0)) st = 1;
  return st;
}

void stepFactors(GammaParms* g, double x0) {
  // Larger shapes and starts get smaller steps, between 1.5 and 3. For a = x0 = 1 the factors are
  // 2 and 0.5.
  g->stepUp = std::fmin(3.0, std::fmax(1.5, 1.0 / (g->a * x0) + 1.0));
  g->stepDown = std::fmin(0.9, 1.0 / g->stepUp);
}

std::int32_t ComputeTheQuantile(GammaParms* g) {
  double p = g->p;
  if (!(g->a > 1e-9) || !(p > 0.0) || p > kMaxLogitP) return 1;
  double target = std::log(p), lambda = std::log(p / (1.0 - p));
  gammaf::ComputeTheInitialGuess(g);
  double x = g->x;
  if (ComputeTheProbability(g) != 0) return 1;
  if (g->logCdf == target) return 0;
  bool below = g->logCdf < target;
  double factor = below ? g->stepUp : g->stepDown;
  double xBase = x, logitBase = g->logCdf - g->logSdf;
  double xOther = x, logitOther = logitBase;
  for (int step = 0; step < 50; ++step) {
    xBase = xOther;
    logitBase = logitOther;
    xOther = xBase * factor;
    g->x = xOther;
    if (ComputeTheProbability(g) != 0) return 1;
    logitOther = g->logCdf - g->logSdf;
    if (g->logCdf == target) return 0;
    if ((g->logCdf < target) != below) break;
  }
  for (int step = 0; step < 70; ++step) {
    double d1 = lambda - logitBase, d2 = logitOther - logitBase;
    // When the two logits practically coincide the secant slope has no meaning, so the current
    // point is accepted before the division by d2.
    if (std::fabs(d2) <= std::fmax(2.0, std::fabs(d1)) * kTinyNormal) {
      g->x = xBase;
      return 0;
    }
    double xNew = xBase * std::exp((std::log(xOther) - std::log(xBase)) * d1 / d2);
    if (xNew < kTinyNormal) return 1;
    g->x = xNew;
    if (ComputeTheProbability(g) != 0) return 1;
    // g->floor keeps the relative test attainable when the quantile itself is extremely small.
    if (std::fabs(xBase - xNew) < std::fmax(std::fabs(xNew), g->floor) * kTol26) return 0;
    xOther = xBase;
    logitOther = logitBase;
    xBase = xNew;
    logitBase = g->logCdf - g->logSdf;
  }
  g->x = xBase;
  return 1;
}

std::int32_t ComputeTheQUANTInitialGuess(QuantSolver* s) {
  auto* g = static_cast<GammaParms*>(s->user);
  gammaf::ComputeTheSDFInitialGuess(g);
  s->x0 = g->x;
  s->upFactor = g->stepUp;
  s->downFactor = g->stepDown;
  return 0;
}

std::int32_t ComputeTheQUANTFunction(QuantSolver* s) {
  auto* g = static_cast<GammaParms*>(s->user);
  g->x = s->x;
  return ComputeTheProbability(g) != 0 ? 1 : 0;
}

}  // namespace

void gammaf::ComputeTheInitialGuess(GammaParms* g) {
  // Normal approximation with mean a and variance a, held at 1 or more so that x stays positive.
  // For p = 0.975 and a = 4 it gives about 7.92.
  double x0 = std::fmax(zprobit(g->p) * std::sqrt(g->a) + g->a, 1.0);
  g->x = x0;
  stepFactors(g, x0);
}

void gammaf::ComputeTheSDFInitialGuess(GammaParms* g) {
  double x0 = std::fmax(-zprobit(g->q) * std::sqrt(g->a) + g->a, 1.0);
  g->x = x0;
  stepFactors(g, x0);
}

std::int32_t gammaf::ComputeTheSDFQuantile(GammaParms* g) {
  // logSdf carries the target into logUpperTail; each later ComputeTheQUANTFunction call
  // overwrites it with the tail at the trial x.
  g->logSdf = std::log(g->q);
  QuantSolver s;
  quantf::logUpperTail(&s, &g->logSdf, g, ComputeTheQUANTInitialGuess, ComputeTheQUANTFunction);
  std::int32_t st = zquant(&s);
  g->x = st == 0 ? s.x : missingValue();
  return st;
}

// Request bits are 1 tails, 2 log density, 4 quantile from p and 8 quantile from q. Here 4 wins
// over 8, and with 1 and 2 together zldngam writes the density last.
std::int32_t zloggam(GammaParms* g) {
  std::int32_t req = g->request;
  if (req == 0 || (req & ~15) != 0) return 1;
  if (!(g->tolerance >= kTol2_50)) g->tolerance = kTol2_50;
  g->floor = std::fmax(g->floor, 2.225073858507202e-305 / g->tolerance);
  if (req & 4) return ComputeTheQuantile(g);
  if (req & 8) return gammaf::ComputeTheSDFQuantile(g);
  std::int32_t st = 0;
  if (req & 1) {
    st = ComputeTheProbability(g);
    if (st != 0) return st;
  }
  if (req & 2) return zldngam(&g->logDensity, g->x, g->a);
  return st;
}

std::int32_t zldngam(double* out, double x, double a) {
  if (!(x >= 0.0) || !(a > 0.0)) return 1;
  // At 0 the log density is finite only for a = 1; other shapes yield a missing value with status
  // 0, so callers must test the value as well.
  if (x == 0.0) {
    *out = a == 1.0 ? 0.0 : missingValue();
    return 0;
  }
  *out = logDensity(a, x);
  return 0;
}

}  // namespace qrv
