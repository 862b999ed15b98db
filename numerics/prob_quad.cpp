/*
 * Integrates a callback with the trapezoidal rule after an exponential change of variable, halving
 * the step until two successive estimates agree. zhrdys fixes the substitution, walks outward from
 * the centre on both sides to find how many points matter, then refines by adding midpoints. The
 * integrand may raise the scale exponent in the control record while it runs; Walker then rescales
 * everything accumulated so far. The helpers return the result as a logarithm, exponent included.
 */
#include "numerics/prob_quad.h"

#include <cmath>

#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

constexpr std::int32_t kFirstPassCap = 10000;

struct Walker {
  QuadControl* q;
  double c = 0;  // substitution scale (kinds 2, 3) or centre (kind 1)
  double recent[3] = {kBig, kBig, kBig};

  // Weighted integrand value at u; returns false on failure.
  bool point(double u, double* out) {
    // Maps u to x and the weight dx/du. Kind 2 uses x = lower + c·e^u; kind 3 maps the line onto
    // (lower, upper) and leaves the constant factor upper − lower out of the weight, to be applied
    // when the result is stored.
    double x, w;
    if (q->rangeKind == 1) {
      x = c + u;
      w = 1.0;
    } else {
      double s = c * std::exp(u);
      // Stops on an overflowing or NaN substitution before x is formed.
      if (!(s <= kBig)) return false;
      if (q->rangeKind == 2) {
        x = q->lower + s;
        w = s;
      } else {
        x = (q->upper * s + q->lower) / (s + 1.0);
        w = s / ((s + 1.0) * (s + 1.0));
      }
      if (x == q->lower || (q->rangeKind == 3 && x == q->upper)) {
        // The point collapsed onto an end of the interval: it contributes nothing.
        q->collapsed = 1;
        q->collapseAbscissa = x;
        q->collapseValue = q->lastValue;
        if (q->strict && std::fabs(q->lastValue) > q->eps * q->referenceMagnitude) return false;
        *out = 0.0;
        return true;
      }
    }
    double f = 0.0;
    if (q->integrand(q->user, &f, x) != 0) return false;
    // Runs after the integrand because that call may have raised currentScale. Older sums are
    // multiplied by base^(old − new): with base e, going from −5 to 3 gives e^−8, about 0.000335.
    if (q->scaling && q->currentScale > q->previousScale) {
      // Converted to double before subtracting, since an exponent starting at −2147483647 would
      // overflow 32-bit arithmetic.
      double e = static_cast<double>(q->previousScale) - static_cast<double>(q->currentScale);
      double logFactor = e * q->logBase;
      if (logFactor > kExpOver) return false;
      double factor = logFactor < kExpUnder ? 0.0 : std::pow(q->scaleBase, e);
      q->sum *= factor;
      q->estimate *= factor;
      q->referenceMagnitude *= factor;
      for (double& r : recent)
        if (r != kBig) r *= factor;
      q->previousScale = q->currentScale;
    }
    // A missing value is passed on unweighted so that it remains recognisable.
    double v = isMissing(f) ? f : f * w;
    q->lastValue = v;
    *out = v;
    return true;
  }

  bool add(double v) {
    q->sum += v;
    if (std::fabs(q->sum) > kBig) {
      q->stopFlag = 1;
      return false;
    }
    if (std::fabs(q->sum) > q->referenceMagnitude) q->referenceMagnitude = std::fabs(q->sum);
    return true;
  }

  // First pass along one side (dir ±1); returns the number of points or −1 on failure.
  std::int32_t firstSide(double h, int dir) {
    // The kBig entries prevent a stop on the first point of a side; the test needs recent terms
    // that are small together, so one accidental zero does not end the walk.
    recent[0] = recent[1] = kBig;
    for (std::int32_t k = 1; k <= kFirstPassCap + 1; ++k) {
      double v;
      if (!point(dir * k * h, &v) || !add(v)) return -1;
      recent[0] = recent[1];
      recent[1] = recent[2];
      recent[2] = std::fabs(v);
      if (recent[0] + recent[1] + recent[2] <= q->termTolerance * std::fabs(q->sum)) return k;
    }
    // A side that has not settled by the cap is accepted with this count instead of failing.
    return kFirstPassCap;
  }
};

double logEstimate(const QuadControl* q, double est) {
  return std::log(std::fabs(est)) * q->invLogBase + q->currentScale;
}

}  // namespace

// Starts at the lowest exponent, so the first scale the integrand sets above it triggers a
// rescale, with nothing yet summed.
void quadf::scaleByE(QuadControl* q) {
  q->scaling = 1;
  q->scaleBase = 2.718281828459045;
  q->previousScale = q->currentScale = -2147483647;
}

std::int32_t quadf::logIntegral(QuadControl* q, double* logResult) {
  double v;
  if (zhrdys(q, &v) != 0 || !(v > 0.0)) return 1;
  *logResult = std::log(v) + q->currentScale;
  return 0;
}

// *active points at the control block just while the integration runs and is cleared before the
// status test, so it is null on failure too. The log tail is capped at 0 because rounding may lift
// a probability above 1.
std::int32_t quadf::integrateTails(QuadControl* q, QuadControl** active, bool lower, double* lcdf, double* lsdf) {
  scaleByE(q);
  *active = q;
  double logTail;
  std::int32_t st = logIntegral(q, &logTail);
  *active = nullptr;
  if (st != 0) return 1;
  storeTails(std::fmin(logTail, 0.0), lower, lcdf, lsdf);
  return 0;
}

std::int32_t zhrdys(QuadControl* q, double* result) {
  q->rightCount = q->leftCount = kFirstPassCap;
  q->termTolerance = 0.33333333333333 * q->eps;
  double tau = q->toleranceMarker == 1234567 ? std::pow(q->eps, 0.75) : std::sqrt(q->eps);
  if (q->scaling) {
    q->logBase = std::log(q->scaleBase);
    q->invLogBase = 1.0 / q->logBase;
  }
  std::int32_t maxPoints = q->maxPointsPerSide < 32767 ? 32767 : q->maxPointsPerSide;
  q->stopFlag = 0;
  q->collapsed = 0;
  q->sum = 0.0;
  q->estimate = 0.0;
  q->referenceMagnitude = 0.0;
  q->levelsDone = 0;
  q->width = q->upper - q->lower;

  Walker w{q};
  switch (q->rangeKind) {
    case 1:
      w.c = q->centre;
      break;
    case 2:
      w.c = q->centre - q->lower;
      if (!(w.c > 0)) w.c = q->initialStep;
      break;
    case 3:
      // Chosen so that u = 0 lands on the centre: for the interval 0 to 10 with centre 2, c = 0.25
      // and x = 2.5/1.25 = 2. The fallback c = 1 starts at the midpoint.
      w.c = (q->centre - q->lower) / (q->upper - q->centre);
      if (std::fabs(q->upper - q->centre) <= kTol26 * std::fabs(q->upper) || !(w.c >= 0)) w.c = 1.0;
      break;
    default:
      return 1;
  }

  double h = q->initialStep;
  q->step = h;
  double v0;
  if (!w.point(0.0, &v0)) return 1;
  // The centre must contribute something: a missing, NaN or vanishing value ends the run, as the
  // stopping rule is relative to the sum.
  if (isMissing(v0) || std::isnan(v0) || std::fabs(v0) < (1.0 / q->eps) / kDblMax) return 1;
  if (!w.add(v0)) return 1;
  std::int32_t right = w.firstSide(h, 1);
  if (right < 0) return 1;
  std::int32_t left = w.firstSide(h, -1);
  if (left < 0) return 1;
  q->rightCount = right;
  q->leftCount = left;
  q->estimate = h * q->sum;
  double totalRight = right, totalLeft = left;

  for (std::int32_t level = 1;; ++level) {
    if (level > q->maxLevels) return 1;
    double previous = q->estimate;
    // Saved because the midpoint pass may raise the exponent, while previous still belongs to the
    // old one.
    std::int32_t previousScale = q->currentScale;
    q->sum = 0.0;
    q->nextStep = h / 2.0;
    for (int dir = 1; dir >= -1; dir -= 2) {
      std::int32_t count = dir > 0 ? q->rightCount : q->leftCount;
      for (std::int32_t k = 0; k <= count; ++k) {
        double v;
        if (!w.point(dir * (k + 0.5) * h, &v) || !w.add(v)) return 1;
      }
    }
    // Rescaling during the pass also applied to the estimate, so both parts share one scale.
    q->estimate = (q->estimate + h * q->sum) / 2.0;
    h /= 2.0;
    q->step = h;
    q->levelsDone = level;
    // Twice the points at half the step cover the same span: 8 points at 0.5 and 16 at 0.25 both
    // reach 4.
    q->rightCount *= 2;
    q->leftCount *= 2;
    totalRight += q->rightCount;
    totalLeft += q->leftCount;
    if (totalRight > maxPoints || totalLeft > maxPoints) return 1;

    double n = q->estimate, e = previous;
    if (q->scaling) {
      // Both estimates in base units, each with the exponent it was held under.
      e = previous == 0.0 ? -kBig : std::log(std::fabs(previous)) * q->invLogBase + previousScale;
      n = q->estimate == 0.0 ? -kBig : logEstimate(q, q->estimate);
    }
    q->lastRelativeChange = n == 0.0 ? kBig : std::fabs(e - n) / std::fabs(n);
    // With scaling on, e and n are logarithms, so their difference measures the relative change of
    // the integral, not an absolute one.
    bool ok;
    if (q->testKind == 0) {
      ok = std::fabs(e - n) < std::fmax(std::fabs(n * tau), q->eps);
    } else {
      ok = std::fabs(e - n) < std::fabs(n * tau) ||
           (q->scaling && q->smallResult && std::fabs(q->estimate) < q->eps);
    }
    if (ok) {
      *result = q->rangeKind == 3 ? q->estimate * q->width : q->estimate;
      return 0;
    }
  }
}

}  // namespace qrv
