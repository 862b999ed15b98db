/*
 * Computes the log density, both tail probabilities and the quantiles of the beta distribution.
 * zlogbet checks a request and passes it on, while zibeta works on plain values without a
 * parameter block. Probabilities come from a continued fraction for the tail judged smaller, and
 * the other tail is derived from it. A quantile gets a starting guess, then Halley or Newton steps
 * and, if these fail, a secant search on a transformed scale. The BetaParms block is input, output
 * and workspace at once: a CDF evaluation may alter x, a and b and then restores them from saved
 * copies.
 */
#include "numerics/prob_beta.h"

#include <cmath>

#include "numerics/prob_normal.h"
#include "numerics/prob_quad.h"
#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

constexpr double kFractionTol = kTol2_50;
constexpr int kFractionCap = 400;
constexpr double kQuantLower = 2.225073858507202e-293;
constexpr double kQuantUpper = 0.999999999999889;
// Below this density the quantile iteration halves the distance to an end point instead of
// dividing by the density.
constexpr double kTinyDensity = 5.562684646268004e-305;
constexpr double kMaxLogitP = 0.9999999894632878;

// Written as a negation so that NaN also counts as outside.
bool outsideUnit(double x) { return !(x >= 0.0 && x <= 1.0); }

// The upper tail is the smaller one past the mean (plus a margin for small shapes).
bool upperTail(double x, double a, double b) {
  // The first test is x > mean + 2 standard deviations, multiplied by a + b; the second is x > (a
  // + 3)/(a + b + 6). With a = b = 2 they hold above 0.947 and above 0.5.
  return x * (a + b) > a + 2.0 * std::sqrt(a * b / (a + b + 1.0)) || x * (a + b) + 6.0 * x > a + 3.0;
}

struct Fraction {
  double k = 1.0;
  bool settled = false;
};

// Continued fraction for the tail at (x, y = 1 − x, a, b), a already shifted when it was below 1.
Fraction continuedFraction(double x, double y, double a, double b, double tau) {
  // The p and q pairs are numerators and denominators of successive convergents, and q0/p0 is the
  // value. With b = 1, n starts at 0, p0 and q0 come out equal and the second test settles on k =
  // 1, which yields the exact tail x^a. At the cap the last value is returned with settled false.
  double r = y / x, c = 2.0 * r;
  double d = a * (a + 1.0) * r, e = 2.0 * a * r;
  double s = a + b, t = a + b, f = a - b, n = -a * (b - 1.0);
  double p0 = 1, p1 = 1, q0 = 1, q1 = 0;
  Fraction out;
  double kPrev = 0.0;
  for (int it = 1;;) {
    if (std::fabs(out.k - kPrev) < tau * out.k) {
      out.settled = true;
      return out;
    }
    kPrev = out.k;
    double tt = n / d;
    d = d + e + c;
    double u = s / d;
    p1 = p1 * tt + p0;
    q1 = q1 * tt + q0;
    f += 2.0;
    t += 2.0;
    n += f;
    e += 2.0 * c;
    p0 = p0 * u + p1;
    q0 = q0 * u + q1;
    s += t;
    d += e;
    if (p0 == 0.0) {
      out.k = kDblMax;
    } else {
      int ex;
      std::frexp(p0, &ex);
      // All four terms get the same power of two, so the ratio q0/p0 is unchanged while overflow
      // and underflow are kept away.
      if (ex >= 355 || ex <= -355) {
        p0 = std::ldexp(p0, -ex);
        p1 = std::ldexp(p1, -ex);
        q0 = std::ldexp(q0, -ex);
        q1 = std::ldexp(q1, -ex);
      }
      out.k = q0 / p0;
    }
    if (++it >= kFractionCap) return out;
  }
}

// W of the tail I = x·f·W; a0 the unshifted shape. Only "a + 1" is the shifted value: the sum a + b
// and the final division use the unshifted a, which adds back x^a y^b / (a B(a, b)).
double fractionWeight(double k, double x, double y, double a0, double b, bool shifted) {
  if (!shifted) return k / a0;
  return (k * x * (a0 + b) / (a0 + 1.0) + y) / a0;
}

// Each logarithm is taken from the smaller of x and y, which the caller holds exactly.
double logDensity(double x, double y, double a, double b) {
  double logX = x <= y ? std::log(x) : zln1px(-y);
  double logY = x <= y ? zln1px(-x) : std::log(y);
  return (a - 1.0) * logX + (b - 1.0) * logY - zlbeta(a, b);
}

// Normal approximation based on the cube root of the F ratio b*x/((1 - x)*a); it serves large
// shapes when the fraction does not settle.
double paulson(double x, double a, double b) {
  double r = std::pow(b * x / ((1.0 - x) * a), 0.3333333333333333);
  double z = ((1.0 - 0.1111111111111111 / b) * r + 0.1111111111111111 / a - 1.0) /
             std::sqrt(r * r * 0.1111111111111111 / b + 0.1111111111111111 / a);
  return zprbnrm(z);
}

}  // namespace

namespace betaf {

// The caller supplies y = 1 - x separately so that a tiny y keeps its digits; that the two match
// is not checked. Shapes above kTwo53 return 1 with both outputs unwritten. Other bad arguments,
// and an unsettled fraction that paulson does not cover, return -1 with probability -1.
std::int32_t ibetaComplement(double* probability, double* density, double x, double y, double a, double b) {
  if (a > kTwo53 || b > kTwo53) return 1;
  if (outsideUnit(x) || outsideUnit(y) || !(a > 0.0) || !(b > 0.0)) {
    *probability = -1.0;
    *density = 0.0;
    return -1;
  }
  // The end points are told by the exact one of the pair: x = 0, or y = 0 (x rounds to 1 long
  // before y vanishes).
  if (x == 0.0) {
    *probability = 0.0;
    *density = 0.0;
    return 0;
  }
  if (y == 0.0) {
    *probability = 1.0;
    *density = 0.0;
    return 0;
  }
  double ell = logDensity(x, y, a, b);
  // The density is treated as zero here, and the probability becomes 0 or 1 by the side of the
  // mean on which x lies.
  if (ell < kExpUnder) {
    *density = 0.0;
    *probability = x > a / (a + b) ? 1.0 : 0.0;
    return 0;
  }
  double dens = std::exp(ell);
  bool swapped = upperTail(x, a, b);
  double xs = x, ys = y, as = a, bs = b;
  if (swapped) {
    xs = y;
    ys = x;
    as = b;
    bs = a;
  }
  bool shifted = as < 1.0;
  Fraction fr = continuedFraction(xs, ys, shifted ? as + 1.0 : as, bs, kFractionTol);
  double prob;
  if (fr.settled) {
    double tail = xs * dens * fractionWeight(fr.k, xs, ys, as, bs, shifted);
    prob = swapped ? 1.0 - tail : tail;
  } else if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
    prob = paulson(x, a, b);
  } else {
    *probability = -1.0;
    *density = 0.0;
    return -1;
  }
  *probability = std::fmin(1.0, std::fmax(prob, 0.0));
  *density = dens;
  return 0;
}

// ComputeTheProbability and GetTheInitialGuess skip this while momentsKnown is set, so whoever
// changes a or b in the block must clear it.
void CalculateTheMeanAndStdDeviation(BetaParms* bp) {
  double a = bp->a, b = bp->b, s = a + b;
  bp->mean = a / s;
  bp->stdDev = std::sqrt(a * b / (s * s * (s + 1.0)));
  bp->momentsKnown = 1;
}

std::int32_t Verify(const BetaParms* bp) {
  std::int32_t req = bp->request == 0 ? 1 : bp->request;
  if (!(bp->a > 0.0) || !(bp->b > 0.0)) return 1;
  if ((req & 1) && outsideUnit(bp->x)) return 1;
  if ((req & 4) && outsideUnit(bp->p)) return 1;
  return 0;
}

std::int32_t ComputeTheDensity(BetaParms* bp) { return zldnbet(&bp->logDensity, bp->x, bp->a, bp->b); }

}  // namespace betaf

namespace {

// The fraction on the block: swaps x, a, b, y for the upper tail and shifts a below 1.
std::int32_t DoTheContinuedF(BetaParms* bp) {
  // Leaves x, y, a and b exchanged or shifted; fractionTails restores x, a and b. aMinus1 carries
  // a - 1, or the unshifted a when shifted is set.
  if (bp->swapped) {
    double t = bp->x;
    bp->x = bp->y;
    bp->y = t;
    t = bp->a;
    bp->a = bp->b;
    bp->b = t;
  }
  bp->aMinus1 = bp->a - 1.0;
  if (bp->a < 1.0) {
    bp->shifted = 1;
    bp->aMinus1 = bp->a;  // the unshifted a
    bp->a += 1.0;
  }
  // The fraction begins with y / x; for an x this small it is not started and its limit 1 is used.
  if (bp->x <= kTinyNormal) {
    bp->fraction = 1.0;
    return 1;
  }
  Fraction fr = continuedFraction(bp->x, bp->y, bp->a, bp->b, bp->tolerance);
  bp->fraction = fr.k;
  return fr.settled ? 0 : 1;
}

// Steps 5 to 8 of the CDF request: log density, tail choice, fraction, both log tails.
std::int32_t fractionTails(BetaParms* bp) {
  double x = bp->x, a = bp->a, b = bp->b;
  bp->y = 1.0 - x;
  bp->logDensity = logDensity(x, bp->y, a, b);
  bp->aPlusB = a + b;
  bp->swapped = upperTail(x, a, b) ? 1 : 0;
  DoTheContinuedF(bp);  // an unsettled fraction is used as it stands
  double a0 = bp->shifted ? bp->aMinus1 : bp->a;
  double w = fractionWeight(bp->fraction, bp->x, bp->y, a0, bp->b, bp->shifted != 0);
  double logI = std::fmin(std::log(bp->x) + std::log(w) + bp->logDensity, 0.0);
  bp->fraction = logI;
  storeTails(logI, !bp->swapped, &bp->logCdf, &bp->logSdf);
  bp->x = bp->savedX;
  bp->a = bp->savedA;
  bp->b = bp->savedB;
  // Both flags must be 0 when the next evaluation starts: DoTheContinuedF sets shifted but never
  // clears it.
  bp->swapped = 0;
  bp->shifted = 0;
  return 0;
}

std::int32_t ComputeTheProbability(BetaParms* bp) {
  if (!bp->momentsKnown) betaf::CalculateTheMeanAndStdDeviation(bp);
  bp->savedX = bp->x;
  bp->savedA = bp->a;
  bp->savedB = bp->b;
  if (!(bp->tolerance >= kTol5_53)) bp->tolerance = kTol5_53;
  bp->aMinus1 = bp->a - 1.0;
  double x = bp->x, a = bp->a, b = bp->b;
  if (a > kTwo53 || b > kTwo53 || outsideUnit(x) || !(a > 0.0) || !(b > 0.0)) return 1;
  // The end points the request accepts: the tails are exact there.
  if (x == 0.0) {
    // With a other than 1 the density at 0 is zero or infinite and has no finite logarithm, so the
    // request fails; a = 1 gives density b.
    if (a != 1.0) return 1;
    bp->logDensity = std::log(b);
    bp->logCdf = kLogZero;
    bp->logSdf = 0.0;
    return 0;
  }
  if (x == 1.0) {
    if (b != 1.0) return 1;
    bp->logDensity = std::log(a);
    bp->logCdf = 0.0;
    bp->logSdf = kLogZero;
    return 0;
  }
  return fractionTails(bp);
}

// Evaluates the CDF request at x, leaving the block's point unchanged.
std::int32_t cdfAt(BetaParms* bp, double x) {
  // Only x is put back: logCdf, logSdf and logDensity now describe the trial point, and the
  // quantile search reads them from the block.
  double keep = bp->x;
  bp->x = x;
  std::int32_t st = ComputeTheProbability(bp);
  bp->x = keep;
  return st;
}

// Returns 1 when an evaluation fails, 2 when the target lies below the CDF at the lower bound and
// 3 when it lies above the CDF at the upper bound. For a q request log(1 - q) is formed from q
// itself, not from the rounded p.
std::int32_t CheckBoundsQ(BetaParms* bp, bool upperRequest) {
  bp->lowerBound = kQuantLower;
  bp->upperBound = kQuantUpper;
  bp->logTarget = upperRequest ? zln1px(-bp->q) : std::log(bp->p);
  if (cdfAt(bp, bp->lowerBound) != 0) return 1;
  if (bp->logCdf > bp->logTarget) return 2;
  bp->cdfAtLower = std::exp(bp->logCdf);
  if (cdfAt(bp, bp->upperBound) != 0) return 1;
  if (bp->logCdf < bp->logTarget) return 3;
  bp->cdfAtUpper = std::exp(bp->logCdf);
  return 0;
}

void GetTheInitialGuess(BetaParms* bp) {
  if (!bp->momentsKnown) betaf::CalculateTheMeanAndStdDeviation(bp);
  double p = bp->p;
  double a = bp->a, b = bp->b;
  bp->reflect = 0;
  double target = p;
  // If X has shapes (a, b), 1 - X has (b, a): p = 0.9 is solved as 0.1 with the shapes exchanged,
  // so start, halleyA and halleyB belong to the reflected problem.
  if (p > 0.5) {
    target = 1.0 - p;
    a = bp->b;
    b = bp->a;
    bp->reflect = 1;
  }
  bp->target = target;
  bp->halleyA = a;
  bp->halleyB = b;
  double t = std::sqrt(-2.0 * std::log(target));
  t = t - (2.30753 + 0.27061 * t) / (1.0 + 0.99229 * t + 0.04481 * t * t);
  double guess;
  if (a > 1.0 && b > 1.0) {
    bp->halley = 1;
    double g = 1.0 / (2.0 * a - 1.0), h = 1.0 / (2.0 * b - 1.0);
    double lambda = 2.0 / (g + h);
    double m = (t * t - 3.0) / 6.0;
    double w = t * std::sqrt(lambda + m) / lambda - (m + 0.8333 - 0.6666 / lambda) * (h - g);
    guess = a / (a + b * std::exp(2.0 * w));
  } else {
    bp->halley = 0;
    guess = a / (a + b) - t * std::sqrt(a * b / ((a + b + 1.0) * (a + b)));
    // Near 0 the CDF behaves like the power x^a, so the guess becomes target^(1/a): 0.01 with a =
    // 0.5 gives 0.0001.
    if (guess < 1e-9) guess = std::exp(std::log(target) / a);
  }
  bp->start = guess;
}

std::int32_t UseHalley_sMethod(BetaParms* bp) {
  bp->x = -1.0;
  double a = bp->halleyA, b = bp->halleyB, p = bp->target;
  double x = bp->start;
  for (int eval = 1; eval <= 30; ++eval) {
    double f, d;
    if (zibeta(&f, &d, x, a, b) != 0) return 1;
    double next;
    if (d < kTinyDensity) {
      // The 0 or 1 only picks a direction; the limits below turn it into x/2 or (x + 1)/2.
      next = f > p ? 0.0 : 1.0;
    } else {
      double h = bp->halley ? (f - p) / (d + ((a - 1.0) / x - (b - 1.0) / (1.0 - x)) * 0.5 * (p - f)) : (f - p) / d;
      next = x - h;
    }
    if (next >= 1.0) next = (x + 1.0) / 2.0;
    if (next <= 0.0) next = x / 2.0;
    // The test judges f at x, but the stored point is next, one step further on.
    if (std::fabs(p - f) < p * 1e-7) {
      if (eval >= 30) return 1;
      bp->x = bp->reflect ? 1.0 - next : next;
      return 0;
    }
    x = next;
  }
  return 1;
}

// Evaluates at e = −log(−log x) with the bounds' clamps; 0, or 1/2/3 on failure.
std::int32_t ComputeTheBetaFunctionForQ(BetaParms* bp, double e, double* xOut) {
  // e maps (0, 1) to the whole real line; e = 0 is x = exp(-1) = 0.368. At a clamped x the target
  // must still lie on the inner side, otherwise 2 or 3 is returned.
  double x = std::exp(-std::exp(-e));
  bp->clamp = 0;
  if (x < bp->lowerBound) {
    x = bp->lowerBound;
    bp->clamp = 1;
  } else if (x > bp->upperBound) {
    x = bp->upperBound;
    bp->clamp = 2;
  }
  *xOut = x;
  if (cdfAt(bp, x) != 0) return 1;
  if (bp->clamp == 1 && bp->logCdf > bp->logTarget) return 2;
  if (bp->clamp == 2 && bp->logCdf < bp->logTarget) return 3;
  return 0;
}

std::int32_t UseLogScaleMethod(BetaParms* bp, bool upperRequest) {
  if (bp->a < 1e-12 || bp->b < 0.001) return 1;
  double lambda;
  if (upperRequest) {
    if (bp->q == 0.0 || bp->q > kMaxLogitP) return 1;
    lambda = std::log((1.0 - bp->q) / bp->q);
  } else {
    if (bp->p == 0.0 || bp->p > kMaxLogitP) return 1;
    lambda = std::log(bp->p / (1.0 - bp->p));
  }
  bp->logScaleTolerance = 1e-7;
  double start = bp->reflect ? 1.0 - bp->start : bp->start;
  if (!(start > 0.0 && start < 1.0)) start = bp->mean;
  double e2 = -std::log(-std::log(start));
  double x2;
  if (ComputeTheBetaFunctionForQ(bp, e2, &x2) != 0) return 1;
  if (bp->logCdf == bp->logTarget) {
    bp->x = x2;
    return 0;
  }
  double logit2 = bp->logCdf - bp->logSdf;
  double e1 = e2, logit1 = logit2;
  bool above = bp->logCdf > bp->logTarget;
  // Moves e in unit steps until the CDF crosses the target, so that the last two points enclose
  // it.
  for (int step = 0; step < 30; ++step) {
    if (bp->clamp != 0) break;
    e1 = e2;
    logit1 = logit2;
    e2 += above ? -1.0 : 1.0;
    if (ComputeTheBetaFunctionForQ(bp, e2, &x2) != 0) return 1;
    logit2 = bp->logCdf - bp->logSdf;
    if ((bp->logCdf > bp->logTarget) != above) break;
  }
  if ((bp->logCdf > bp->logTarget) == above && bp->logCdf != bp->logTarget) return 1;
  for (int step = 0; step < 30; ++step) {
    if (std::fabs(logit2 - logit1) < std::fabs(lambda) * bp->logScaleTolerance) {
      bp->x = x2;
      return 0;
    }
    // Secant step on the logit of the CDF: with e1 = 0, e2 = 1, logits -1 and 1 and lambda = 0.5
    // it gives 0.75. The older point is dropped each time, so the pair need not go on enclosing
    // the target.
    double eNew = e1 + (lambda - logit1) / (logit2 - logit1) * (e2 - e1);
    double xNew;
    if (ComputeTheBetaFunctionForQ(bp, eNew, &xNew) != 0) return 1;
    x2 = xNew;
    if (std::fabs(e1 - eNew) < std::fabs(eNew) * 1e-7) {
      bp->x = xNew;
      return 0;
    }
    e1 = e2;
    logit1 = logit2;
    e2 = eNew;
    logit2 = bp->logCdf - bp->logSdf;
  }
  bp->x = x2;
  return 1;
}

std::int32_t ComputeTheQuantile(BetaParms* bp) {
  bool upperRequest = !(bp->request & 4);
  if (upperRequest) {
    if (bp->q == 0.0) {
      bp->x = 1.0;
      return 0;
    }
    if (bp->q == 1.0) {
      bp->x = 0.0;
      return 0;
    }
    bp->p = 1.0 - bp->q;
  } else {
    if (bp->p == 0.0) {
      bp->x = 0.0;
      return 0;
    }
    if (bp->p == 1.0) {
      bp->x = 1.0;
      return 0;
    }
  }
  // This check also sets logTarget and the two bounds that UseLogScaleMethod relies on, so it
  // comes first.
  if (CheckBoundsQ(bp, upperRequest) != 0) return 1;
  GetTheInitialGuess(bp);
  if (UseHalley_sMethod(bp) == 0) return 0;
  return UseLogScaleMethod(bp, upperRequest);
}

struct BetaIntegrandData {
  BetaParms* bp;
  QuadControl* quad;
  double a1, b1, sum, logBeta;
};

// Density after the substitution t = (1 - x)/x. currentScale rises to the largest whole exponent
// met: for lg = 800.4 it becomes 800 and the value is exp(0.4), where exp(800.4) would overflow.
std::int32_t BetaIntegrand(void* user, double* value, double t) {
  auto* d = static_cast<BetaIntegrandData*>(user);
  double lg = (d->b1 - 1.0) * std::log(t) - d->logBeta - d->sum * zln1px(t);
  double m = std::trunc(lg);
  if (m > d->quad->currentScale && std::fabs(m) <= 2147483647.0) d->quad->currentScale = static_cast<std::int32_t>(m);
  *value = std::exp(lg - d->quad->currentScale);
  return 0;
}

}  // namespace

namespace betaf {

std::int32_t BetaContinuedFraction(BetaParms* bp) {
  bp->savedX = bp->x;
  bp->savedA = bp->a;
  bp->savedB = bp->b;
  return fractionTails(bp);
}

std::int32_t BetaIntegration(BetaParms* bp) {
  // Reads the saved values, not x, a and b, so a CDF evaluation must have filled them before.
  double x = bp->savedX, a = bp->savedA, b = bp->savedB;
  // The integral gives the tail that holds the mean.
  bool swapped = x < a / (a + b);
  double x1 = swapped ? 1.0 - x : x, a1 = swapped ? b : a, b1 = swapped ? a : b;
  QuadControl qc{};
  BetaIntegrandData data{bp, nullptr, a1, b1, a + b, zlbeta(a1, b1)};
  qc.rangeKind = 2;
  qc.lower = (1.0 - x1) / x1;
  qc.eps = 1e-13;
  qc.maxLevels = 10;
  qc.testKind = 1;
  qc.centre = 1.1 * x1;
  qc.initialStep = 1.0;
  qc.user = &data;
  qc.integrand = BetaIntegrand;
  return quadf::integrateTails(&qc, &data.quad, !swapped, &bp->logCdf, &bp->logSdf);
}

}  // namespace betaf

std::int32_t zibeta(double* probability, double* density, double x, double a, double b) {
  return betaf::ibetaComplement(probability, density, x, 1.0 - x, a, b);
}

std::int32_t zldnbet(double* out, double x, double a, double b) {
  if (outsideUnit(x) || !(a > 0.0) || !(b > 0.0)) return 1;
  // At an end point the log density is finite only if the shape there is 1; otherwise a missing
  // value is stored, still with return 0.
  if (x == 0.0) {
    *out = a == 1.0 ? std::log(b) : missingValue();
    return 0;
  }
  if (x == 1.0) {
    *out = b == 1.0 ? std::log(a) : missingValue();
    return 0;
  }
  *out = (a - 1.0) * std::log(x) + (b - 1.0) * zln1px(-x) - zlbeta(a, b);
  return 0;
}

// Bit 1 asks for the probability, 2 for the log density alone, 4 for the quantile of p and 8 for
// that of q. Bit 1 wins over the others, though p is still checked when bit 4 is set.
std::int32_t zlogbet(BetaParms* bp) {
  if (bp->request == 0) bp->request = 1;
  std::int32_t req = bp->request;
  if (!(bp->a > 0.0) || !(bp->b > 0.0)) return 1;
  if ((req & 1) && outsideUnit(bp->x)) return 1;
  if (req & 4) {
    if (outsideUnit(bp->p)) return 1;
    return (req & 1) ? ComputeTheProbability(bp) : ComputeTheQuantile(bp);
  }
  if (req & 1) return ComputeTheProbability(bp);
  if (req & 8) return ComputeTheQuantile(bp);
  if (req & 2) return zldnbet(&bp->logDensity, bp->x, bp->a, bp->b);
  return 0;
}

}  // namespace qrv
