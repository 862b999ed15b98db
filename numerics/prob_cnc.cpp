// The noncentral chi-square family, with the central chi-square quantiles it starts from.
#include <cmath>

#include "numerics/prob_bessel.h"
#include "numerics/prob_gamma.h"
#include "numerics/prob_noncentral.h"
#include "numerics/prob_normal.h"
#include "numerics/prob_quad.h"
#include "numerics/prob_quant.h"
#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

// Largest p that ComputeTheQuantile accepts; its secant search uses log(p / (1 − p)), and 1 − p
// has few digits left close to 1.
constexpr double kMaxLogitP = 0.9999999894632878;

// Log density of χ′² without the factor ½.
double logDensityHalf(double t, double df, double nc, bool* ok) {
  double z = std::sqrt(t * nc);
  // −½d² equals −(t + nc)/2 + z, so the Bessel term has to carry the factor e^−z. Large t and nc
  // then never produce two huge exponents that must cancel.
  double d = std::sqrt(nc) - std::sqrt(t);
  return ((df / 2.0 - 1.0) / 2.0) * std::log(t / nc) - 0.5 * d * d + besself::zbess(df / 2.0 - 1.0, z, ok);
}

// The central tails are always taken to the incomplete gamma's own precision: they are the
// chi-square limits of F p-values, while the request's tolerance governs the noncentral work.
std::int32_t centralProbability(CncRequest* r) {
  GammaParms g{};
  g.request = 1;
  g.x = r->x / 2.0;
  g.a = r->df / 2.0;
  if (zloggam(&g) != 0) return 1;
  r->logCdf = g.logCdf;
  r->logSdf = g.logSdf;
  // The gamma density is per unit of x/2; per unit of x it is half as large.
  r->logDensity = g.logDensity - kLn2;
  return 0;
}

// Poisson mixture of incomplete gammas; −1 after 1000 terms, 1 on other failures.
struct CSeries {
  // The distribution function is exp(logP0) + sigma·exp(logS) and the upper tail is exp(logQ0) −
  // sigma·exp(logS).
  double logP0 = 0, logQ0 = 0, logS = kLogZero, sigma = 1.0;
};

// Because the Poisson weights sum to 1, the mixture equals the gamma tail at index k0 plus a
// weighted sum of differences from that tail. One zloggam call supplies the tail, and recurrences
// running down and up from k0 supply the differences.
std::int32_t cSeries(double x, double df, double nc, double tol, CSeries* out) {
  if (!(x >= 0.0) || !(df > 0.0) || !(nc >= 0.0)) return 1;
  double mu = nc / 2.0, a = df / 2.0, y = x / 2.0;
  double s0 = a + mu, r = mu / s0;
  double v = 0.11111111111 * (1.0 + r) / s0;
  double w = std::pow(y / s0, 0.333333);
  double z = std::fmax(1.0, (w + v - 1.0) * (-1.2 * r) / std::sqrt(v));
  // Starts somewhat below the Poisson mean, where the terms are large. For nc = 200 and z = 1, mu
  // = 100 gives 100 / 1.05 ≈ 95.2 and k0 = 95.
  double k0f = mu / (z * 0.5 / std::sqrt(mu) + 1.0);
  if (!(k0f <= 2147483647.0)) return 1;
  double k0 = std::floor(k0f);
  GammaParms g{};
  g.request = 1;
  g.x = y;
  g.a = a + k0;
  g.tolerance = tol;
  if (zloggam(&g) != 0) return 1;
  out->logP0 = g.logCdf;
  out->logQ0 = g.logSdf;
  // Log of y^(a+k0)·e^−y / Γ(a+k0+1), the drop in the lower gamma tail when the shape goes from a
  // + k0 to a + k0 + 1.
  double logG = g.logDensity + std::log(y / (a + k0));
  if (!(std::fabs(logG) < 2147483647.0)) return 1;
  // A logG of −712.4 splits into m = −712 and frac = −0.4, so the running terms start near 0.67
  // and m returns only in the final logarithm.
  double m = std::trunc(logG);
  double frac = logG - m;
  double logPi = k0 * std::log(mu) - (zlgamma(k0 + 1.0) + mu);
  // With mu = 0 the general expression would contain 0·log 0, which is NaN.
  if (k0 == 0.0) logPi = -mu;
  if (frac + logPi <= kExpUnder) return 1;
  // Running gamma terms and differences are held relative to e^m.
  double pi0 = std::exp(logPi);
  double gD = std::exp(frac), gU = gD, dD = 0.0, dU = 0.0, piD = pi0, piU = pi0;
  double kd = k0, ku = k0, s = 0.0, lastDown = kBig, lastUp = kBig;
  for (int terms = 0;; ++terms) {
    if (kd <= 0.0) lastDown = 0.0;
    if (!(lastDown + lastUp >= tol * std::fabs(s))) break;
    if (terms >= 1000) return -1;
    if (kd > 0.0) {
      // Downward, gD must advance before it is added, since it starts as the drop above k0. Its
      // new value is the drop from index kd − 1 to kd, and piD becomes the weight of kd − 1.
      gD = gD * (a + kd) / y;
      dD += gD;
      piD = piD * kd / mu;
      kd -= 1.0;
      double c = piD * dD;
      s += c;
      lastDown = std::fabs(c);
    }
    // Upward the order is reversed: gU already holds the drop from ku to ku + 1 and is used before
    // it advances.
    dU -= gU;
    gU = gU * y / (a + ku + 1.0);
    piU = piU * mu / (ku + 1.0);
    ku += 1.0;
    double c = piU * dU;
    s += c;
    lastUp = std::fabs(c);
    double big = std::fmax(std::fmax(std::fabs(gD), std::fabs(dD)), std::fmax(std::fabs(gU), std::fabs(dU)));
    // Everything proportional to the gamma terms is divided by f, including the last terms, so
    // that the stopping test compares like with like. The Poisson weights are not scaled.
    if (big > kBig) {
      double f = std::fmax(std::fabs(s), big);
      gD /= f;
      dD /= f;
      gU /= f;
      dU /= f;
      s /= f;
      lastDown /= f;
      lastUp /= f;
      m += std::log(f);
    }
  }
  out->sigma = s < 0 ? -1.0 : 1.0;
  out->logS = s == 0.0 ? kLogZero : std::log(std::fabs(s)) + m;
  return 0;
}

std::int32_t zsercnc(CncRequest* r) {
  CSeries cs;
  std::int32_t st = cSeries(r->x, r->df, r->nc, r->tol, &cs);
  if (st != 0) return st;
  double l = cs.logS, sigma = cs.sigma;
  // The larger exponent is factored out, so exp cannot overflow. With logP0 = −1, l = −3 and sigma
  // = −1, the result is −1 + log(1 − e^−2) ≈ −1.145.
  if (cs.logP0 > l) {
    r->logCdf = cs.logP0 + zln1px(sigma * std::exp(l - cs.logP0));
  } else {
    double a1 = std::exp(cs.logP0 - l) + sigma;
    if (!(a1 > 0.0)) return 1;
    r->logCdf = l + std::log(a1);
  }
  double m2 = std::fmax(l, cs.logQ0);
  double a2 = std::exp(cs.logQ0 - m2) - sigma * std::exp(l - m2);
  // A difference that cancels to zero or below has no logarithm; the status sends
  // ComputeTheProbability on to the integral.
  if (!(a2 > 0.0)) return 1;
  r->logSdf = m2 + std::log(a2);
  r->logCdf = std::fmin(r->logCdf, 0.0);
  r->logSdf = std::fmin(r->logSdf, 0.0);
  return 0;
}

std::int32_t fntrcnc(void* user, double* value, double t) {
  auto* r = static_cast<CncRequest*>(user);
  QuadControl* q = r->quad;
  bool ok = true;
  double c = logDensityHalf(t, r->df, r->nc, &ok);
  if (!ok) return 1;
  // The scale rises to at least c before exponentiating, so the exponential stays at or below 1.
  // For c = 12.3 it becomes 13 and the value is 0.5·e^−0.7. The range check protects the integer
  // conversion.
  if (c > q->currentScale) {
    if (!(std::fabs(c) <= 2147483646.0)) return 1;
    q->currentScale = static_cast<std::int32_t>(std::trunc(c)) + 1;
  }
  *value = 0.5 * std::exp(c - q->currentScale);
  return 0;
}

std::int32_t zintcnc(CncRequest* r) {
  r->besselOrder = r->df / 2.0 - 1.0;
  r->halfOrder = r->besselOrder / 2.0;
  r->sqrtNc = std::sqrt(r->nc);
  QuadControl qc{};
  // Integrates one tail only, over [0, x] when tailSelector is set and upward from x otherwise;
  // integrateTails receives the places for both logarithms.
  if (r->tailSelector) {
    qc.rangeKind = 3;
    qc.lower = 0.0;
    qc.upper = r->x;
    qc.centre = 0.999 * r->x;
  } else {
    qc.rangeKind = 2;
    qc.lower = r->x;
    qc.centre = std::fmax(r->x + 1.0, r->nc);
  }
  qc.initialStep = 1.0;
  qc.eps = r->tol;
  qc.testKind = 1;
  qc.maxLevels = 10;
  qc.user = r;
  qc.integrand = fntrcnc;
  return quadf::integrateTails(&qc, &r->quad, r->tailSelector != 0, &r->logCdf, &r->logSdf);
}

std::int32_t ComputeTheProbability(CncRequest* r) {
  if (!(r->x > 0.0) || !(r->df >= 1e-8) || !(r->nc >= 0.0)) return 1;
  if (!(r->tol >= kTol5_53)) r->tol = kTol5_53;
  // The moments are kept in the request, so a caller that changes df or nc between calls must
  // clear momentsKnown.
  if (!r->momentsKnown) {
    r->mean = r->df + r->nc;
    r->stdDev = std::sqrt(2.0) * std::sqrt(r->df + 2.0 * r->nc);
    r->momentsKnown = 1;
  }
  if (r->nc == 0.0) return centralProbability(r);
  double b = r->df + r->nc;
  double c = (r->nc / b + 1.0) * 0.2222222222222222 / b;
  // A rough standardised position of x; at −2 or below the lower tail is integrated. For df = nc =
  // 4 and x = 1 it is about −2.96, which selects the lower tail.
  r->tailSelector = (std::sqrt(r->x / b) + c - 1.0) / std::sqrt(c) <= -2.0 ? 1 : 0;
  // Any failure of the series, including running out of terms, falls through to the integral.
  if (r->nc <= 500.0 && zsercnc(r) == 0) return 0;
  return zintcnc(r);
}

// Evaluates the central chi-square at x into (logCdf, logSdf) of the request.
std::int32_t centralAt(CncRequest* r, double x, double df) {
  GammaParms g{};
  g.request = 1;
  g.x = x / 2.0;
  g.a = df / 2.0;
  if (zloggam(&g) != 0) return 1;
  r->logCdf = g.logCdf;
  r->logSdf = g.logSdf;
  return 0;
}

double ComputeTheCentralInitialGuess(double p, double df) {
  double r = std::sqrt(-2.0 * std::log(std::fmin(p, 1.0 - p)));
  double z = r - (2.30753 + 0.27061 * r) / (1.0 + 0.99229 * r + 0.04481 * r * r);
  if (p < 0.5) z = -z;
  double a = df / 2.0;
  // Wilson–Hilferty start. For p = 0.5 and df = 2, w ≈ 8/9 gives about 1.40, against the exact
  // 2·ln 2 ≈ 1.386.
  double w = z / std::sqrt(9.0 * a) + 1.0 - 1.0 / (9.0 * a);
  double y = w > 0.0 ? a * w * w * w : 0.0;
  if (!(y > 0.0)) y = std::exp((std::log(p * a) + zlgamma(a)) / a);
  // The search multiplies and takes ratios of points, so it needs a positive start.
  if (!(y > 0.0)) y = a;
  return 2.0 * y;
}

// Bracketing by 0.7/1.5 and secant steps in (log x, logit) on a lower-tail target p.
template <class Eval>
std::int32_t secantQuantile(double p, double x0, double up, double down, double floorMag, Eval eval, double* out,
                            CncRequest* r) {
  // The logarithm of p decides equality and side; the logit is what the secant interpolates.
  double target = std::log(p), logit = std::log(p / (1.0 - p));
  if (eval(x0) != 0) return 1;
  *out = x0;
  if (r->logCdf == target) return 0;
  bool above = r->logCdf > target;
  double factor = above ? down : up;
  double xa = x0, ta = r->logCdf - r->logSdf, xb = x0, tb = ta;
  // Steps by a constant factor in one direction until the target is crossed. If 50 steps do not
  // cross it, the secant still starts from the last two points.
  for (int step = 0; step < 50; ++step) {
    xa = xb;
    ta = tb;
    xb = xa * factor;
    if (eval(xb) != 0) return 1;
    tb = r->logCdf - r->logSdf;
    *out = xb;
    if (r->logCdf == target) return 0;
    if ((r->logCdf > target) != above) break;
  }
  for (int step = 0; step < 70; ++step) {
    // Interpolates log x linearly in the logit, which keeps x positive. From (10, logit 1) and (7,
    // logit −1) with target 0, x = 7·(10/7)^½ ≈ 8.37.
    double x = xb * std::pow(xa / xb, (logit - tb) / (ta - tb));
    if (eval(x) != 0) return 1;
    *out = x;
    // The request was last evaluated at this x, so its tails belong to the value returned.
    if (std::fabs(x - xb) < std::fmax(std::fabs(x), floorMag) * kTol26) return 0;
    xa = xb;
    ta = tb;
    xb = x;
    tb = r->logCdf - r->logSdf;
  }
  return 1;
}

std::int32_t ComputeTheCentralQuantile(CncRequest* r, double p, double df, double* out) {
  if (!(p > 0.0 && p < 1.0) || !(df > 0.0)) return 1;
  double x0 = ComputeTheCentralInitialGuess(p, df);
  double floorMag = std::fmax(r->minMagnitude, kEps53);
  return secantQuantile(p, x0, 1.5, 0.7, floorMag, [&](double x) { return centralAt(r, x, df); }, out, r);
}

// Carries the request, df and target to the solver callbacks through the user pointer.
struct CentralUpper {
  CncRequest* r;
  double df, q;
};

std::int32_t ComputeTheQUANTCentralInitialGuess(QuantSolver* s) {
  auto* c = static_cast<CentralUpper*>(s->user);
  double df = c->df;
  double cc = 0.2222222222222222 / df;
  double w = -zprobit(c->q) * std::sqrt(cc) + 1.0 - cc;
  double x0 = w > 1e-8 ? df * w * w * w : 0.0;
  if (!(x0 > 0.0)) x0 = std::exp(std::log(c->q) / (df / 2.0));
  if (!(x0 > 0.0)) x0 = df;
  s->x0 = x0;
  // For small df the lower tail varies roughly as x^(df/2), so wider factors are needed: at df =
  // 0.2, multiplying x by 1.5 changes it by only about 4%.
  s->upFactor = df >= 0.5 ? 1.5 : 5.0;
  s->downFactor = df >= 0.5 ? 0.7 : 0.2;
  return 0;
}

std::int32_t ComputeTheQUANTCentralFunction(QuantSolver* s) {
  auto* c = static_cast<CentralUpper*>(s->user);
  double keep = c->r->logSdf;
  std::int32_t st = centralAt(c->r, s->x, c->df);
  if (st != 0) c->r->logSdf = keep;
  return st;
}

std::int32_t ComputeTheSDFCentralQuantile(CncRequest* r, double q, double df, double* out) {
  if (!(q > 0.0 && q < 1.0) || !(df > 0.0)) return 1;
  CentralUpper c{r, df, q};
  // Loaded before the solver is set up, because centralAt later overwrites this field with each
  // evaluated tail.
  r->logSdf = std::log(q);
  QuantSolver s;
  quantf::logUpperTail(&s, &r->logSdf, &c, ComputeTheQUANTCentralInitialGuess, ComputeTheQUANTCentralFunction);
  std::int32_t st = zquant(&s);
  if (st == 0) *out = s.x;
  return st;
}

// Patnaik start: c times the central quantile on (df + nc)/c degrees of freedom.
double ComputeTheInitialGuess(CncRequest* r, bool upper) {
  // Matches mean and variance: for df = nc = 4, c = 1.5 and dfp ≈ 5.33, giving c·dfp = 8 and
  // 2c²·dfp = 24.
  double c = r->nc / (r->df + r->nc) + 1.0;
  double dfp = (r->df + r->nc) / c;
  // A separate request keeps the central search from overwriting the tails and target held in r.
  CncRequest scratch{};
  scratch.minMagnitude = r->minMagnitude;
  double xq;
  std::int32_t st = upper ? ComputeTheSDFCentralQuantile(&scratch, r->q, dfp, &xq)
                          : ComputeTheCentralQuantile(&scratch, r->p, dfp, &xq);
  if (st == 0) return c * xq;
  double z = zprobit(upper ? r->q : r->p);
  return std::fabs(1.0 - c * 0.222222222222222 + std::sqrt(2.0 * c) * z);
}

// The negations make a NaN df or nc count as bad.
bool badArgs(const CncRequest* r) { return !(r->df > 1e-8 && r->df <= kTwo53) || !(r->nc >= 0.0); }

std::int32_t ComputeTheQuantile(CncRequest* r) {
  double p = r->p;
  if (badArgs(r) || !(p > 0.0) || p > kMaxLogitP) return 1;
  r->bracketUp = 1.5;
  r->bracketDown = 0.7;
  if (r->nc == 0.0) return ComputeTheCentralQuantile(r, p, r->df, &r->x);
  double x0 = ComputeTheInitialGuess(r, false);
  double out = x0;
  std::int32_t st = secantQuantile(
      p, x0, r->bracketUp, r->bracketDown, r->minMagnitude,
      [&](double x) {
        r->x = x;
        return ComputeTheProbability(r);
      },
      &out, r);
  // Stored on failure too, when it is the last point recorded; ComputeTheSDFQuantile stores the
  // missing value instead.
  r->x = out;
  return st;
}

std::int32_t ComputeTheSDFInitialGuess(QuantSolver* s) {
  auto* r = static_cast<CncRequest*>(s->user);
  double keep = r->logSdf;
  s->x0 = ComputeTheInitialGuess(r, true);
  r->logSdf = keep;
  s->upFactor = r->bracketUp;
  s->downFactor = r->bracketDown;
  return 0;
}

std::int32_t ComputeTheQUANTFunction(QuantSolver* s) {
  auto* r = static_cast<CncRequest*>(s->user);
  r->x = s->x;
  return ComputeTheProbability(r) != 0 ? 1 : 0;
}

std::int32_t ComputeTheSDFQuantile(CncRequest* r) {
  // Set before the solver runs, since ComputeTheSDFInitialGuess copies both factors from the
  // request.
  r->bracketUp = 1.5;
  r->bracketDown = 0.7;
  if (badArgs(r) || !(r->q > 0.0 && r->q < 1.0)) {
    r->x = missingValue();
    return 1;
  }
  if (r->nc == 0.0) {
    double x;
    std::int32_t st = ComputeTheSDFCentralQuantile(r, r->q, r->df, &x);
    r->x = st == 0 ? x : missingValue();
    return st;
  }
  r->logSdf = std::log(r->q);
  QuantSolver s;
  quantf::logUpperTail(&s, &r->logSdf, r, ComputeTheSDFInitialGuess, ComputeTheQUANTFunction);
  std::int32_t st = zquant(&s);
  r->x = st == 0 ? s.x : missingValue();
  return st;
}

}  // namespace

std::int32_t zldncnc(double* out, double x, double df, double nc) {
  // logDensityHalf divides by nc, so zero takes the gamma form. For x = df = 2 that is −1 − ln 2 ≈
  // −1.693.
  if (nc == 0.0) {
    double l;
    std::int32_t st = zldngam(&l, x / 2.0, df / 2.0);
    if (st != 0) return st;
    *out = isMissing(l) ? l : l - kLn2;
    return 0;
  }
  if (!(x > 0.0) || !(df > 0.0) || !(nc > 0.0)) return 1;
  bool ok = true;
  double l = logDensityHalf(x, df, nc, &ok);
  if (!ok) return 1;
  *out = l - kLn2;
  return 0;
}

std::int32_t zlogcnc(CncRequest* r) {
  std::int32_t flags = r->flags;
  if (flags == 0 || flags > 15) return 1;
  if (!(r->tol >= kTol2_50)) r->tol = kTol2_50;
  r->minMagnitude = std::fmax(r->minMagnitude, kTinyNormal / r->tol);
  // A quantile request returns at once, and bit 8 comes before bit 4, so bits combined with it are
  // not served. Bits 1 and 2 can be served together.
  if (flags & 8) {
    std::int32_t st = ComputeTheSDFQuantile(r);
    r->flags = flags;
    return st;
  }
  if (flags & 4) {
    std::int32_t st = ComputeTheQuantile(r);
    r->flags = flags;
    return st;
  }
  if (flags & 1) {
    std::int32_t st = ComputeTheProbability(r);
    if (st != 0) return st;
  }
  if (flags & 2) return zldncnc(&r->logDensity, r->x, r->df, r->nc);
  return 0;
}

std::int32_t zplbcnc(double* cdf, double* sdf, double x, double df, double nc) {
  if (!(x >= 0.0) || !(df > 0.0) || !(nc >= 0.0)) {
    *cdf = *sdf = missingValue();
    return 1;
  }
  if (x == 0.0) {
    *cdf = 0.0;
    *sdf = 1.0;
    return 0;
  }
  *cdf = *sdf = missingValue();
  if (nc == 0.0) {
    double p, q, d;
    if (zigamma(&p, &q, &d, x / 2.0, df / 2.0) != 0) return 1;
    *cdf = p;
    *sdf = q;
    return 0;
  }
  CSeries cs;
  // There is no fallback to the integral here: a failed series returns its status with both
  // outputs missing.
  std::int32_t st = cSeries(x, df, nc, kEps53, &cs);
  if (st != 0) return st;
  // Rounding in the sum can leave [0, 1], hence the clamp. The upper tail is then the complement;
  // zlogcnc computes the two tails separately in logarithms.
  double c = std::exp(cs.logP0) + cs.sigma * std::exp(cs.logS);
  *cdf = std::fmin(1.0, std::fmax(0.0, c));
  *sdf = 1.0 - *cdf;
  return 0;
}

}  // namespace qrv
