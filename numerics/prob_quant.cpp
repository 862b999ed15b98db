/*
 * Inverts a monotone distribution function supplied as a callback. zquant saves the target from
 * the value slot, since the callback overwrites that slot, and maps it to a logit that rises with
 * the lower-tail probability in each mode. It then takes a given bracket or walks out to one, and
 * Iterate closes in by secant steps. Evaluations go through EvaluateTarget, which leaves the
 * current point and the converged flag in the record.
 */
#include "numerics/prob_quant.h"

#include <cmath>

#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

constexpr std::int32_t kBadStart = 12345677;

// Modes 0 and 1 give log(p / (1 - p)) of the lower tail; mode 2 flips the sign so that the result
// still rises with the lower tail: an upper tail of 0.25 gives log(0.75 / 0.25) = 1.0986. In the
// log modes the clamp just below 0 keeps a probability of 1 from reaching log(0).
double transform(std::uint32_t mode, double v) {
  if (mode == 0) {
    v = std::fmin(std::fmax(v, kEps53), 0.999999999);
    return std::log(v / (1.0 - v));
  }
  v = std::fmin(v, -2.220446049250314e-16);
  if (mode == 1) return v - std::log(-zexpm1(v));
  return std::log(-zexpm1(v)) - v;
}

bool meets(const QuantSolver* s, double v, double t) {
  if (s->mode == 0) {
    double c = std::fmin(std::fmax(v, kEps53), 0.999999999);
    return std::fabs(c - s->target) < s->tol1 * std::fabs(s->target);
  }
  // For a transformed target below 1 in size the tolerance is absolute: with tol1 = 1e-6, a target
  // of 0.5 allows 1e-6 and one of 20 allows 2e-5.
  return std::fabs(t - s->tTarget) < s->tol1 * std::fmax(std::fabs(s->tTarget), 1.0);
}

void setLow(QuantSolver* s) {
  s->xLow = s->x;
  s->valueLow = s->value;
  s->tLow = s->tValue;
}

void setHigh(QuantSolver* s) {
  s->xHigh = s->x;
  s->valueHigh = s->value;
  s->tHigh = s->tValue;
}

std::int32_t BracketTheSolution(QuantSolver* s) {
  if (isMissing(s->target) || std::isnan(s->target) || s->x0 < s->lowerBound) {
    s->status = kBadStart;
    return kBadStart;
  }
  if (quantf::EvaluateTarget(s, s->x0) != 0) return s->status = 1;
  if (s->value == s->target || s->converged) {
    s->converged = 1;
    setLow(s);
    setHigh(s);
    return s->status = 0;
  }
  // Values below the target lie at too small an x for an increasing function (modes 0, 1),
  // at too large an x for an upper tail (mode 2).
  bool below = s->value < s->target;
  double factor = (below != (s->mode == 2)) ? s->upFactor : s->downFactor;
  for (int step = 1; step < 70; ++step) {
    double prevX = s->x, prevV = s->value, prevT = s->tValue;
    if (quantf::EvaluateTarget(s, prevX * factor) != 0) return s->status = 1;
    bool nowBelow = s->value < s->target;
    if (s->value == s->target || s->converged) {
      s->converged = 1;
      setLow(s);
      setHigh(s);
      return s->status = 0;
    }
    if (nowBelow != below) {
      // Bracketed: order the ends by the transformed value.
      bool prevLow = prevT < s->tValue;
      if (prevLow) {
        setHigh(s);
        s->xLow = prevX;
        s->valueLow = prevV;
        s->tLow = prevT;
      } else {
        setLow(s);
        s->xHigh = prevX;
        s->valueHigh = prevV;
        s->tHigh = prevT;
      }
      return s->status = 0;
    }
  }
  return s->status = 1;
}

double midpointOf(const QuantSolver* s) {
  if (s->stepKind == 2 && s->xLow > 0 && s->xHigh > 0) return std::sqrt(s->xLow * s->xHigh);
  return 0.5 * (s->xLow + s->xHigh);
}

std::int32_t Iterate(QuantSolver* s) {
  double scale = std::fabs(s->tTarget);
  if (std::fabs(s->tLow - s->tTarget) <= s->tol1 * scale) {
    s->x = s->xLow;
    return s->status = 0;
  }
  if (std::fabs(s->tHigh - s->tTarget) <= s->tol1 * scale) {
    s->x = s->xHigh;
    return s->status = 0;
  }
  // The secant runs on the last two accepted points, x1 and x2, which need not enclose the target;
  // the bracket ends in the record serve the safeguard.
  double x1 = s->xLow, t1 = s->tLow, x2 = s->xHigh, t2 = s->tHigh;
  for (int step = 1; step <= 71; ++step) {
    auto finish = [&](std::int32_t st) { return s->status = (st == 0 && step >= 70) ? 1 : st; };
    if (t2 == t1) return finish(std::fabs(t2 - s->tTarget) < s->tol1 * scale ? 0 : 1);
    double delta, x;
    if (s->stepKind == 1) {
      delta = (s->tTarget - t1) / (t2 - t1) * (x2 - x1);
      x = x1 + delta;
    } else {
      if (x2 <= 0 || x1 <= 0) return s->status = 1;
      // Interpolates in log x: from x = 1, t = -1 and x = 100, t = 3, a target of 1 gives delta =
      // 2.3026 and x = 10. The cap limits growth to a factor of e^5, about 148, per step.
      delta = std::fmin(5.0, std::log(x2 / x1) * (s->tTarget - t1) / (t2 - t1));
      x = x1 * std::exp(delta);
    }
    if (std::fabs(delta) < s->tol1 * std::fabs(x) ||
        std::fabs(s->tTarget - t2) < s->tol2 * std::fmax(std::fabs(s->tTarget), std::fabs(t2))) {
      // This x is accepted without an evaluation, so value and tValue still belong to an earlier
      // point.
      s->x = x;
      return finish(0);
    }
    if (quantf::EvaluateTarget(s, x) != 0) return s->status = 1;
    if (s->converged) return finish(0);
    if (s->safeguard) {
      double xs = s->x, vs = s->value, ts = s->tValue;
      bool repeat = x == x2;
      double mid = midpointOf(s);
      if (quantf::EvaluateTarget(s, mid) != 0) return s->status = 1;
      // An equal tValue gives nothing to choose by, so the trial point moves halfway towards the
      // bracket end on the target's side, at most ten times.
      for (int h = 0; h < 10 && s->tValue == ts; ++h) {
        mid = ts < s->tTarget ? 0.5 * (mid + s->xHigh) : 0.5 * (mid + s->xLow);
        if (quantf::EvaluateTarget(s, mid) != 0) return s->status = 1;
      }
      if (s->converged) return finish(0);
      // A secant step that did not move would leave two identical points for the next step, so the
      // midpoint is then kept even if it lies farther from the target.
      bool keepMid = repeat || std::fabs(s->tValue - s->tTarget) < std::fabs(ts - s->tTarget);
      if (!keepMid) {
        s->x = xs;
        s->value = vs;
        s->tValue = ts;
      }
      x = s->x;
    }
    if (s->tValue > s->tTarget) {
      setHigh(s);
    } else if (s->tValue < s->tTarget) {
      setLow(s);
    } else {
      setLow(s);
      setHigh(s);
      return finish(0);
    }
    x1 = x2;
    t1 = t2;
    x2 = x;
    t2 = s->tValue;
  }
  return s->status = 1;
}

}  // namespace

namespace quantf {

// Sets converged but does not clear it; zquant resets it once per solve.
std::int32_t EvaluateTarget(QuantSolver* s, double x) {
  s->x = x;
  if (s->evaluate(s) != 0) return 1;
  s->value = *s->valueSlot;
  s->tValue = transform(s->mode, s->value);
  if (meets(s, s->value, s->tValue)) s->converged = 1;
  return 0;
}

void logUpperTail(QuantSolver* s, double* slot, void* user, QuantCallback initialGuess, QuantCallback evaluate) {
  *s = QuantSolver{};
  s->mode = 2;
  s->stepKind = 2;
  s->tol1 = kTol26;
  s->tol2 = 1e-13;
  s->valueSlot = slot;
  s->lowerBound = 0.0;
  s->user = user;
  s->initialGuess = initialGuess;
  s->evaluate = evaluate;
}

std::int32_t ComputeAtTheTwoEnds(QuantSolver* s) {
  double lo = s->xLow, hi = s->xHigh;
  if (EvaluateTarget(s, lo) != 0) return 1;
  setLow(s);
  if (s->converged) return 0;
  if (EvaluateTarget(s, hi) != 0) return 1;
  setHigh(s);
  return 0;
}

}  // namespace quantf

std::int32_t zquant(QuantSolver* s) {
  if (s->valueSlot == nullptr || s->evaluate == nullptr) return 1;
  s->converged = 0;
  s->target = *s->valueSlot;
  if (s->mode > 2) return 1;
  s->tTarget = transform(s->mode, s->target);
  if (!(s->tol1 >= kTol26)) s->tol1 = kTol26;
  if (s->initialGuess != nullptr && s->initialGuess(s) != 0) return 1;
  if (s->stepKind == 1) {
    if (quantf::EvaluateTarget(s, 0.0) != 0) return 1;
    if (s->converged) return 0;
    bool far = s->mode == 2 ? s->value < s->target : s->value > s->target;
    if (far) {
      s->x0 = -std::fabs(s->x0);
      // For negative x a larger magnitude means a smaller x, so the factors trade places. With
      // factors 2 and 0.5, x0 = 3 and a root at -10, the walk runs -3, -6, -12 and brackets
      // between the last two.
      double t = s->upFactor;
      s->upFactor = s->downFactor;
      s->downFactor = t;
    } else {
      s->x0 = std::fabs(s->x0);
    }
  }
  if (s->bracketGiven) {
    if (quantf::ComputeAtTheTwoEnds(s) != 0) return 1;
    if (s->converged) return 0;
  } else {
    if (BracketTheSolution(s) != 0) return 1;
    if (s->converged) return 0;
  }
  return Iterate(s) == 0 ? 0 : 1;
}

}  // namespace qrv
