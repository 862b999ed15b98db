// The noncentral F family.
#include <cmath>

#include "numerics/prob_bessel.h"
#include "numerics/prob_beta.h"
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

constexpr double kMinDf = 0.0009765625;
// Keeps p / (1 - p) below about 9.5e7, so the logit in ComputeTheQuantile never meets the division
// by zero at p = 1.
constexpr double kMaxLogitP = 0.9999999894632878;

// The mean exists for ddf > 2 and the deviation for ddf > 4; the limits sit slightly higher so
// that neither denominator comes near zero. With ndf = 4, ddf = 10 and nc = 0 both come out as
// 1.25.
void CalculateTheMeanAndStdDeviation(FncRequest* r) {
  double ndf = r->ndf, ddf = r->ddf, nc = r->nc;
  r->mean = ddf > 2.000000010536712 ? (ddf / ndf) * (ndf + nc) / (ddf - 2.0) : missingValue();
  if (ddf > 4.000000010536712) {
    double s = ndf + nc;
    r->stdDev = std::sqrt(2.0) * r->mean * std::sqrt((1.0 + (ddf - 2.0) * (ndf + 2.0 * nc) / (s * s)) / (ddf - 4.0));
  } else {
    r->stdDev = missingValue();
  }
}

// Log tails from the base value I0 and the correction sum S = Σ π_k (I_k − I0).
bool combine(double logI0, double log1mI0, double s, double* lcdf, double* lsdf) {
  // Each tail is factored by its larger exponential, so a very small base value still yields a
  // finite log. With I0 = 0.3 and S = -0.1 the lower tail is 0.3 · (1 − 1/3) = 0.2 and the upper
  // 0.7 · (1 + 1/7) = 0.8.
  double l = s == 0.0 ? kLogZero : std::log(std::fabs(s));
  double sigma = s < 0 ? -1.0 : 1.0;
  double m = std::fmax(logI0, l);
  double a1 = std::exp(logI0 - m) + sigma * std::exp(l - m);
  double m2 = std::fmax(l, log1mI0);
  double a2 = std::exp(log1mI0 - m2) - sigma * std::exp(l - m2);
  // Cancellation can leave nothing positive to take a log of; the negated tests also catch NaN.
  if (!(a1 > 0.0) || !(a2 > 0.0)) return false;
  *lcdf = std::fmin(m + std::log(a1), 0.0);
  *lsdf = std::fmin(m2 + std::log(a2), 0.0);
  return true;
}

// Poisson mixture of incomplete betas from k0 in both directions; false on failure.
struct FSeries {
  double logI0 = 0, log1mI0 = 0, s = 0;
};

// The Poisson weights sum to 1, so the mixture equals I0 + Σ π_k (I_k − I0), and that sum can be
// walked outwards from k0 by recurrences instead of a fresh beta per term. out->s is set only on
// success.
bool fSeries(double x, double ndf, double ddf, double nc, double tol, FSeries* out) {
  double a = ndf / 2.0, b = ddf / 2.0, mu = nc / 2.0;
  double y = ndf * x / (ddf + ndf * x);
  double ym = ddf / (ddf + ndf * x);
  if (!(1.16 * mu <= 2147483647.0)) return false;
  double k0 = std::floor(1.16 * mu);
  double logY = y < ym ? std::log(y) : zln1px(-ym);
  double logYm = y < ym ? zln1px(-y) : std::log(ym);
  // T is the gap between neighbouring betas, I(a + k) − I(a + k + 1) = y^(a+k) ym^b / ((a + k) B(a
  // + k, b)).
  double logT = (a + k0) * logY + b * logYm - std::log(a + k0) - zlbeta(a + k0, b);
  if (logT < kExpUnder || logT > kExpOver) return false;
  BetaParms bp{};
  bp.request = 1;
  bp.tolerance = tol;
  // I_y(a, b) = 1 − I_ym(b, a), so the beta gets the smaller argument, and exchanging the shapes
  // means exchanging its tails too.
  if (ym < y) {
    bp.x = ym;
    bp.a = b;
    bp.b = a + k0;
    if (zlogbet(&bp) != 0) return false;
    out->logI0 = bp.logSdf;
    out->log1mI0 = bp.logCdf;
  } else {
    bp.x = y;
    bp.a = a + k0;
    bp.b = b;
    if (zlogbet(&bp) != 0) return false;
    out->logI0 = bp.logCdf;
    out->log1mI0 = bp.logSdf;
  }
  double logPi = mu > 0 ? k0 * std::log(mu) - (zlgamma(k0 + 1.0) + mu) : 0.0;
  if (k0 == 0.0) logPi = -mu;
  if (logPi < kExpUnder) return false;
  double pi0 = std::exp(logPi), t0 = std::exp(logT);
  double kd = k0, piD = pi0, tD = t0, dD = 0.0;
  double ku = k0, piU = pi0, tU = t0, dU = 0.0;
  double s = 0.0, lastDown = kBig, lastUp = kBig;
  for (int terms = 0;; ++terms) {
    if (kd <= 0.0) lastDown = 0.0;
    if (!(lastDown + lastUp > tol * std::fabs(s))) break;
    if (terms >= 1000) return false;
    if (kd > 0.0 && lastDown > tol * std::fabs(s)) {
      // Moves T from index kd to kd − 1, so it must run before kd is lowered. dD then holds
      // I_(kd−1) − I_k0, which is positive.
      tD = tD * (a + kd) / ((kd - 1.0 + a + b) * y);
      dD += tD;
      piD = piD * kd / mu;
      kd -= 1.0;
      double c = piD * dD;
      s += c;
      lastDown = std::fabs(c);
    } else if (kd > 0.0) {
      lastDown = 0.0;
    }
    if (lastUp > tol * std::fabs(s)) {
      // I_(ku+1) − I_k0 needs T at the old ku, so dU is reduced before tU moves up.
      dU -= tU;
      tU = tU * (ku + a + b) * y / (ku + 1.0 + a);
      piU = piU * mu / (ku + 1.0);
      ku += 1.0;
      double c = piU * dU;
      s += c;
      lastUp = std::fabs(c);
    }
  }
  // With nc == 0 every term is 0 and this reports failure, so the callers handle the central case
  // beforehand.
  if (s == 0.0) return false;
  out->s = s;
  return true;
}

std::int32_t zserfnc(FncRequest* r) {
  if (!(r->tol >= kTol5_53)) r->tol = kTol5_53;
  FSeries fs;
  if (!fSeries(r->x, r->ndf, r->ddf, r->nc, r->tol, &fs)) return 1;
  return combine(fs.logI0, fs.log1mI0, fs.s, &r->logCdf, &r->logSdf) ? 0 : 1;
}

// Integrand over t, the noncentral chi-square numerator: its density times a gamma tail for the
// denominator. F ≤ x means the denominator is at least t · ddf / (x · ndf), so a set tailSelector
// takes the gamma upper tail to build the lower tail of F.
std::int32_t fntrfnc(void* user, double* value, double t) {
  auto* r = static_cast<FncRequest*>(user);
  QuadControl* q = r->quad;
  q->strict = 0;
  GammaParms g{};
  g.request = 1;
  g.x = t * r->ddfOver2xNdf;
  g.a = r->halfDdf;
  g.tolerance = 1e-13;
  if (zloggam(&g) != 0) return 1;
  double tail = r->tailSelector ? g.logSdf : g.logCdf;
  bool ok = true;
  double z = std::sqrt(r->nc * t);
  // The squared term equals z − (nc + t)/2: with nc = 4 and t = 9 both are −0.5.
  double c = tail + r->halfOrder * std::log(t / r->nc) - 0.5 * (r->sqrtNc - std::sqrt(t)) * (r->sqrtNc - std::sqrt(t)) +
             besself::zbess(r->besselOrder, z, &ok);
  if (!ok) return 1;
  // The scale only rises here, to the whole part of the largest exponent met, which keeps the
  // value under 0.5·e. For c = 7.8 it becomes 7 and exp(0.8) is formed. The bound on |c| protects
  // the integer conversion.
  if (c > q->currentScale) {
    if (!(std::fabs(c) <= 2147483647.0)) return 1;
    q->currentScale = static_cast<std::int32_t>(std::trunc(c));
  }
  *value = 0.5 * std::exp(c - q->currentScale);
  return 0;
}

std::int32_t zintfnc(FncRequest* r) {
  if (r->nc == 0.0) return 1;
  r->ddfOver2xNdf = r->ddf / (2.0 * r->x * r->ndf);
  r->besselOrder = r->ndf / 2.0 - 1.0;
  r->halfOrder = r->besselOrder / 2.0;
  r->halfDdf = r->ddf / 2.0;
  r->lgammaHalfDdf = zlgamma(r->halfDdf);
  r->halfDdfMinus1 = r->halfDdf - 1.0;
  r->sqrtNc = std::sqrt(r->nc);
  r->logNc = std::log(r->nc);
  QuadControl qc{};
  qc.rangeKind = 2;
  qc.lower = 0.0;
  qc.centre = r->ddf / 2.0;
  qc.initialStep = 0.5 / std::sqrt(r->ddf / 2.0);
  qc.eps = 1.110223024625157e-15;
  qc.testKind = 1;
  qc.maxLevels = 10;
  qc.strict = 1;
  qc.user = r;
  qc.integrand = fntrfnc;
  return quadf::integrateTails(&qc, &r->quad, r->tailSelector != 0, &r->logCdf, &r->logSdf);
}

// Handles x = 0 and the central case directly, then tries the series for nc up to 500, with
// quadrature as the fallback. The negated comparisons turn NaN arguments into status 1.
std::int32_t ComputeTheProbability(FncRequest* r) {
  double ndf = r->ndf, ddf = r->ddf, nc = r->nc, x = r->x;
  if (!(ndf > kMinDf && ndf <= kTwo53) || !(ddf > kMinDf && ddf <= kTwo53) || !(nc >= 0.0) || !(x >= 0.0))
    return 1;
  if (x == 0.0) {
    r->logCdf = -kDblMax;
    r->logSdf = 0.0;
    r->logDensity = ndf < 2.0 ? kDblMax : (ndf == 2.0 ? 0.0 : -kDblMax);
    return 0;
  }
  if (!r->momentsKnown) CalculateTheMeanAndStdDeviation(r);
  if (nc == 0.0) {
    // The request's tolerance governs the noncentral work; the central tail is always taken
    // to the incomplete beta's own precision, since p-values are printed from it.
    double ratio = ddf / ndf;
    BetaParms bp{};
    bp.request = 1;
    // Beyond ratio the complement argument is the smaller one: the beta runs with exchanged shapes.
    bool upper = x > ratio;
    // With ndf = 4 and ddf = 10 ratio is 2.5; x = 7.5 lies above it, so the beta runs at 0.25 with
    // shapes 5 and 2, and its tails are swapped back below.
    bp.x = upper ? ratio / (x + ratio) : x / (ratio + x);
    bp.a = (upper ? ddf : ndf) / 2.0;
    bp.b = (upper ? ndf : ddf) / 2.0;
    if (zlogbet(&bp) != 0) return 1;
    r->logCdf = upper ? bp.logSdf : bp.logCdf;
    r->logSdf = upper ? bp.logCdf : bp.logSdf;
    r->logDensity = std::log(ratio / ((ratio + x) * (ratio + x))) + bp.logDensity;
    return 0;
  }
  // This cube-root normal deviate serves only to choose the tail for zintfnc. At −2 or below the
  // lower tail is small, and integrating it directly avoids losing it in 1 − upper.
  double w = std::pow(x * ndf / (nc + ndf), 0.3333333333333);
  double l = 0.2222222222222222 / ddf;
  double h = 0.222222222222222 * (2.0 * nc + ndf) / ((nc + ndf) * (nc + ndf));
  double z = (w * (1.0 - l) + (h - 1.0)) / std::sqrt(l * w * w + h);
  r->tailSelector = z <= -2.0 ? 1 : 0;
  if (nc <= 500.0 && zserfnc(r) == 0) return 0;
  return zintfnc(r);
}

// Wilson–Hilferty start for probability prob with deviate z; smaller root when lower.
double startValue(const FncRequest* r, double z, bool smallerRoot) {
  // Solves w² − l·w + g² − z²f/(1 − h) = 0, then undoes the cube-root scaling. For z = 0, ndf = 4,
  // ddf = 10, nc = 0 both roots are g ≈ 0.966 and the start is about 0.90.
  double ndf = r->ndf, ddf = r->ddf, nc = r->nc;
  double h = 0.2222222222222222 / ddf;
  double f = (2.0 * nc + ndf) * 0.2222222222222222 / ((nc + ndf) * (nc + ndf));
  double g = (1.0 - f) / (1.0 - h);
  double l = 2.0 * g + h * z * z / ((1.0 - h) * (1.0 - h));
  double d = l * l - 4.0 * (g * g - z * z * f / (1.0 - h));
  if (d < 0.0) return l / 2.0;
  double m = (l + std::sqrt(d)) / 2.0;
  double m2 = (l - std::sqrt(d)) / 2.0;
  if (smallerRoot && m2 > 0.0) m = m2;
  return m * m * m * (nc + ndf) / ndf;
}

bool badQuantileArgs(const FncRequest* r) {
  return !(r->ndf > kMinDf && r->ndf <= kTwo53) || !(r->ddf > kMinDf && r->ddf <= kTwo53) || !(r->nc >= 0.0);
}

// Multiplies x by a constant factor until logCdf crosses log p, then runs a secant search on log x
// against the logit of the cdf. Each trial overwrites the logs in r, so on success they belong to
// the returned x.
std::int32_t ComputeTheQuantile(FncRequest* r) {
  double p = r->pLower;
  if (badQuantileArgs(r) || !(p > 0.0) || p > kMaxLogitP) return 1;
  double target = std::log(p), logitTarget = std::log(p / (1.0 - p));
  r->bracketUp = 1.5;
  r->bracketDown = 0.7;
  r->x = startValue(r, zprobit(p), p <= 0.5);
  if (ComputeTheProbability(r) != 0) return 1;
  if (r->logCdf == target) return 0;
  bool above = r->logCdf > target;
  double factor = above ? r->bracketDown : r->bracketUp;
  double xa = r->x, ta = r->logCdf - r->logSdf, xb = xa, tb = ta;
  // Fifty steps without a crossing are not an error: the secant stage starts from the last two
  // points either way.
  for (int step = 0; step < 50; ++step) {
    xa = xb;
    ta = tb;
    r->x = xb * factor;
    if (ComputeTheProbability(r) != 0) return 1;
    xb = r->x;
    tb = r->logCdf - r->logSdf;
    if (r->logCdf == target) return 0;
    if ((r->logCdf > target) != above) break;
  }
  double tol2 = std::fmax(r->quantTol, kTol26);
  for (int step = 0; step < 70; ++step) {
    // With xa = 1, xb = 1.5, logits −1 and 1 and target 0, the exponent is 0.5 and x = √1.5 ≈
    // 1.22.
    double x = xb * std::pow(xa / xb, (logitTarget - tb) / (ta - tb));
    r->x = x;
    if (ComputeTheProbability(r) != 0) return 1;
    if (std::fabs(x - xb) < std::fmax(std::fabs(x), kEps53) * tol2) return 0;
    xa = xb;
    ta = tb;
    xb = x;
    tb = r->logCdf - r->logSdf;
  }
  return 1;
}

std::int32_t ComputeTheQUANTInitialGuess(QuantSolver* s) {
  auto* r = static_cast<FncRequest*>(s->user);
  r->bracketUp = 1.5;
  r->bracketDown = 0.7;
  // q is an upper-tail probability, so the deviate changes sign and the smaller root goes with q ≥
  // 0.5. Forming 1 − q instead would round a tiny q away.
  s->x0 = startValue(r, -zprobit(r->q), r->q >= 0.5);
  s->upFactor = r->bracketUp;
  s->downFactor = r->bracketDown;
  return 0;
}

std::int32_t ComputeTheQUANTFunction(QuantSolver* s) {
  auto* r = static_cast<FncRequest*>(s->user);
  r->x = s->x;
  return ComputeTheProbability(r) != 0 ? 1 : 0;
}

std::int32_t ComputeTheSDFQuantile(FncRequest* r) {
  if (badQuantileArgs(r) || !(r->q > 0.0 && r->q < 1.0)) {
    r->x = missingValue();
    return 1;
  }
  r->logSdf = std::log(r->q);
  QuantSolver s;
  quantf::logUpperTail(&s, &r->logSdf, r, ComputeTheQUANTInitialGuess, ComputeTheQUANTFunction);
  std::int32_t st = zquant(&s);
  r->x = st == 0 ? s.x : missingValue();
  return st;
}

}  // namespace

std::int32_t zldnfnc(double* out, double x, double ndf, double ddf, double nc) {
  if (!(x >= 0.0) || !(ndf > 0.0) || !(ddf > 0.0) || !(nc >= 0.0)) return 1;
  double f = ndf * x / ddf;
  double y = f / (1.0 + f);
  // Log of dy/dx = (ndf/ddf) / (1 + f)² in two equivalent forms; for ndf = ddf and x = 1 it is
  // log(1/4).
  double jac = ndf < ddf ? std::log(ndf / ddf) - 2.0 * zln1px(f) : -(zln1px(f) + std::log(x + ddf / ndf));
  double a = ndf / 2.0, b = ddf / 2.0;
  if (nc == 0.0) {
    double ld;
    if (zldnbet(&ld, y, a, b) != 0) return 1;
    *out = isMissing(ld) ? ld : jac + ld;
    return 0;
  }
  double g = nc / 2.0, o = y * g;
  double r = 0.5 * (a - 1.0 + o);
  double d = o * (a + b) + r * r - a;
  double k0 = d <= 0.0 ? 0.0 : std::fmax(0.0, std::floor(-r + std::sqrt(d)));
  double ldb, ldg;
  // The gamma density of shape k0 + 1 at g is the Poisson weight e^−g g^k0 / k0!; g = 2 and k0 = 2
  // give 0.271.
  if (zldnbet(&ldb, y, a + k0, b) != 0 || zldngam(&ldg, g, k0 + 1.0) != 0) return 1;
  if (isMissing(ldb) || isMissing(ldg)) {
    *out = missingValue();
    return 0;
  }
  // Ratios of neighbouring terms to the k0 term: term_{k+1}/term_k = y (a + k + b)/(a + k) · g/(k + 1).
  double sum = 0.0;
  int terms = 0;
  double ratio = 1.0;
  // Steps down from k0 by dividing by the term ratio. sum leaves out the k0 term, which counts as
  // 1, hence the log(1 + sum) at the end. The limit of 1000 terms is shared with the upward walk.
  for (double k = k0; k > 0.0; k -= 1.0) {
    ratio /= y * (a + k - 1.0 + b) / (a + k - 1.0) * g / k;
    sum += ratio;
    if (ratio < kEps53 * sum) break;
    if (++terms > 1000) return 1;
  }
  ratio = 1.0;
  for (double k = k0;; k += 1.0) {
    ratio *= y * (a + k + b) / (a + k) * g / (k + 1.0);
    sum += ratio;
    if (ratio < kEps53 * sum) break;
    if (++terms > 1000) return 1;
  }
  *out = jac + ldb + ldg + zln1px(sum);
  return 0;
}

// Bits of flags: 1 tails, 2 log density, 4 quantile from pLower, 8 quantile from q. A quantile bit
// ends the call before bits 1 and 2 are looked at, and 8 wins over 4.
std::int32_t zlogfnc(FncRequest* r) {
  std::int32_t flags = r->flags;
  if (flags == 0 || flags > 15) return 1;
  if (!(r->tol >= kTol2_50)) r->tol = kTol2_50;
  r->quantMinMagnitude = kEps53;
  r->quantTol = std::fmax(kTol26, r->tol);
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
  if (flags & 2) return zldnfnc(&r->logDensity, r->x, r->ndf, r->ddf, r->nc);
  return 0;
}

// Tries the regular computation first and the limiting distributions only when it fails. Invalid
// arguments return 1234567, which sets them apart from the plain 1 of a case no limit covers.
std::int32_t zlogFNCApproxLarge(double* lcdf, double* lsdf, double F, double ndf, double ddf, double nc) {
  if (!(F >= 0.0) || !(ndf > 0.0) || !(ddf > 0.0) || !(nc >= 0.0)) return 1234567;
  if (F == 0.0) {
    *lsdf = 0.0;
    *lcdf = kLogZero;
    return 0;
  }
  if (std::isinf(F)) {
    *lsdf = kLogZero;
    *lcdf = 0.0;
    return 0;
  }
  FncRequest r{};
  r.x = F;
  r.ndf = ndf;
  r.ddf = ddf;
  r.nc = nc;
  r.tol = kTol26;
  r.flags = 1;
  if (zlogfnc(&r) == 0) {
    *lcdf = r.logCdf;
    *lsdf = r.logSdf;
    return 0;
  }
  // One side beyond 1e7 (or infinite): the other side's chi-square limit.
  auto chiSquareLimit = [&](double x, double df, double ncp, bool exchange) {
    CncRequest c{};
    c.x = x;
    c.df = df;
    c.nc = ncp;
    c.tol = kTol26;
    c.flags = 1;
    if (zlogcnc(&c) != 0) return false;
    *lcdf = exchange ? c.logSdf : c.logCdf;
    *lsdf = exchange ? c.logCdf : c.logSdf;
    return true;
  };
  // ndf·F is chi-square on ndf with the same noncentrality; ddf/F falls as F rises.
  if (ddf > 1e7 && ndf < 1e7 && chiSquareLimit(F * ndf, ndf, nc, false)) return 0;
  if (ndf > 1e7 && ddf < 1e7 && chiSquareLimit(ddf / F, ddf, 0.0, true)) return 0;
  // The normal approximation needs the variance of F, which exists only for ddf > 4.
  if (!(ddf > 4.0) || !std::isfinite(ddf) || !std::isfinite(ndf)) return 1;
  double m = ddf / (ddf - 2.0);
  double s = std::sqrt(2.0) * m * std::sqrt((ndf + ddf - 2.0) / ((ddf - 4.0) * ndf));
  double z = (F - m) / s;
  double lpdf;
  return zlognrm(lcdf, lsdf, &lpdf, z);
}

std::int32_t zplbfnc(double* p, double F, double ndf, double ddf, double nc) {
  *p = 0.0;
  if (!(ndf > 0.0) || !(ddf > 0.0) || !(nc >= 0.0) || !(F >= 0.0)) return 1;
  if (F == 0.0) return 0;
  double num = ndf * F;
  double y = num / (ddf + num), ym = ddf / (ddf + num);
  if (nc == 0.0) {
    double d;
    // I_y(ndf/2, ddf/2) = 1 − I_{1−y}(ddf/2, ndf/2), both arguments exact.
    return betaf::ibetaComplement(p, &d, y, ym, ndf / 2.0, ddf / 2.0) == 0 ? 0 : 1;
  }
  // Rounding can push exp(logI0) + s slightly outside 0 to 1, hence the clamp. A failed series is
  // reported without trying quadrature.
  FSeries fs;
  if (!fSeries(F, ndf, ddf, nc, kEps53, &fs)) return 1;
  *p = std::fmin(1.0, std::fmax(0.0, std::exp(fs.logI0) + fs.s));
  return 0;
}

}  // namespace qrv
