/*
 * Evaluates a normal mixture in logarithms and inverts it for quantiles. The first call on a
 * record checks and normalises the components in place and sets bit 0 of state, which later calls
 * use to skip that work. Every evaluation passes through ComputeTheProbOrTheDens, which reads x
 * and overwrites the three log results. The quantile search brackets the root between component
 * means, then repeats a Newton or Hermite step, holding its bracket and latest value and slope in
 * the same record.
 */
#include "numerics/prob_mixnorm.h"

#include <cmath>
#include <initializer_list>

#include "numerics/prob_normal.h"
#include "numerics/prob_lgamma.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

// Far below ordinary log terms, so exp(lo − hi) becomes 0 and the first component simply replaces
// it.
constexpr double kEmpty = -9007199254740992.0;  // log of an empty sum
constexpr double kStop = 1e-5;

// log(e^a + e^b) with the equal-terms rule.
double addLogs(double a, double b) {
  if (a == b) return a + kLn2;
  double hi = std::fmax(a, b), lo = std::fmin(a, b);
  return hi + zln1px(std::exp(lo - hi));
}

std::int32_t evaluateAt(MixNormal* m, double x) {
  m->x = x;
  return mixf::ComputeTheProbOrTheDens(m);
}

// Loads value and slope for the solver. The slope is the derivative of the log tail: f/F for the
// lower tail and −f/S for the upper, formed from log differences so that tiny densities and tails
// do not underflow separately.
std::int32_t ComputeF(MixNormal* m, double x) {
  if (m->targetKind < 1 || m->targetKind > 3) return 1000;
  if (evaluateAt(m, x) != 0) return 1;
  if (m->targetKind == 3) {
    m->value = m->logSdf;
    m->slope = -std::exp(m->logDensity - m->logSdf);
  } else {
    m->value = m->logCdf;
    m->slope = std::exp(m->logDensity - m->logCdf);
  }
  return 0;
}

// Newton on the cubic Hermite interpolant of log CDF over the bracket.
bool hermiteRoot(const MixNormal* m, double start, double* out) {
  // The cubic works on t = (x − x0)/h in [0, 1], so the end slopes are multiplied by h here and
  // the derivative is divided by h in eval.
  double x0 = m->lowX, x1 = m->highX, h = x1 - x0;
  if (!(h > 0)) return false;
  double f0 = m->lowValue, f1 = m->highValue, d0 = m->lowSlope * h, d1 = m->highSlope * h;
  auto eval = [&](double x, double* fp) {
    double t = (x - x0) / h, t2 = t * t, t3 = t2 * t;
    double v = (2 * t3 - 3 * t2 + 1) * f0 + (t3 - 2 * t2 + t) * d0 + (-2 * t3 + 3 * t2) * f1 + (t3 - t2) * d1;
    *fp = ((6 * t2 - 6 * t) * f0 + (3 * t2 - 4 * t + 1) * d0 + (-6 * t2 + 6 * t) * f1 + (3 * t2 - 2 * t) * d1) / h;
    return v;
  };
  double x = start;
  for (int it = 0; it < 30; ++it) {
    double fp;
    double v = eval(x, &fp) - m->targetLog;
    if (!(fp != 0.0)) return false;
    double step = v / fp;
    x -= step;
    // Written as a negation so that a NaN iterate also fails, as does one leaving the bracket.
    if (!(x >= x0 && x <= x1)) return false;
    if (std::fabs(step) <= 1e-7 * std::fmax(std::fabs(x), 0.001)) {
      *out = x;
      return true;
    }
  }
  return false;
}

// Proposes the next abscissa from the bracket. Kind 1 takes a Newton step from the low end, capped
// at the high end; kind 3 steps from the high end, floored at the low end; kind 2 solves the
// cubic, trying the high end as a start if the low one fails.
std::int32_t SolveApproxF(MixNormal* m, double* next) {
  switch (m->targetKind) {
    case 1:
      *next = std::fmin(m->lowX + (m->targetLog - m->lowValue) / m->lowSlope, m->highX);
      return 0;
    case 3:
      *next = std::fmax(m->highX + (m->targetLog - m->highValue) / m->highSlope, m->lowX);
      return 0;
    case 2: {
      double x;
      if (!hermiteRoot(m, m->lowX, &x) && !hermiteRoot(m, m->highX, &x)) return 1;
      *next = std::fmin(std::fmax(x, m->lowX), m->highX);
      return 0;
    }
    default:
      return 1;
  }
}

void setLow(MixNormal* m, double x) {
  m->lowX = x;
  m->lowValue = m->value;
  m->lowSlope = m->slope;
}

void setHigh(MixNormal* m, double x) {
  m->highX = x;
  m->highValue = m->value;
  m->highSlope = m->slope;
}

std::int32_t ComputeTheQuantile(MixNormal* m) {
  bool upper = (m->request & 4) != 0;
  // Each target comes from the probability the caller gave, the complement through zln1px. With q
  // = 1e-20, log q stays exact, while 1 − q would round to 1.
  m->targetLower = upper ? zln1px(-m->q) : std::log(m->p);
  m->targetUpper = upper ? std::log(m->q) : zln1px(-m->p);
  double z = upper ? -zprobit(m->q) : zprobit(m->p);
  std::int64_t n = m->n;
  std::int64_t k = 0;
  // Finds the first mean whose log CDF exceeds the target, which relies on the means being in
  // ascending order. The root then lies between means k − 1 and k, or outside the outermost mean
  // when k is 0 or n.
  for (; k < n; ++k) {
    if (evaluateAt(m, m->means[k]) != 0) return 1;
    if (m->logCdf > m->targetLower) break;
  }
  double x;
  if (k == n) {
    // Beyond the last mean the search works on the log upper tail, which still changes measurably
    // where the CDF is close to 1.
    m->targetKind = 3;
    m->targetLog = m->targetUpper;
    if (ComputeF(m, m->means[n - 1]) != 0) return 1;
    setLow(m, m->means[n - 1]);
    // First guess from the last component alone: mean 10, deviation 2 and p = 0.975 give 10 +
    // 1.96·2 = 13.92.
    x = std::fmax(m->means[n - 1] + z * m->stdDevs[n - 1], m->means[n - 1]);
    if (ComputeF(m, x) != 0) return 1;
    setHigh(m, x);
  } else if (k == 0) {
    m->targetKind = 1;
    m->targetLog = m->targetLower;
    if (ComputeF(m, m->means[0]) != 0) return 1;
    setHigh(m, m->means[0]);
    x = std::fmin(m->means[0] + z * m->stdDevs[0], m->means[0]);
    if (ComputeF(m, x) != 0) return 1;
    setLow(m, x);
  } else {
    m->targetKind = 2;
    m->targetLog = m->targetLower;
    if (ComputeF(m, m->means[k - 1]) != 0) return 1;
    setLow(m, m->means[k - 1]);
    if (ComputeF(m, m->means[k]) != 0) return 1;
    setHigh(m, m->means[k]);
    // Probes five deviations inside each end cut away flat stretches that a cubic fits badly. With
    // means 0 and 100, deviations 1, equal weights and p = 0.3, the probe at 5 has CDF 0.5 and
    // becomes the high end; the probe at 95 then falls outside and is skipped.
    for (double probe : {m->means[k - 1] + 5.0 * m->stdDevs[k - 1], m->means[k] - 5.0 * m->stdDevs[k]}) {
      if (!(probe > m->lowX && probe < m->highX)) continue;
      if (ComputeF(m, probe) != 0) return 1;
      if (m->value < m->targetLog) {
        setLow(m, probe);
      } else {
        setHigh(m, probe);
      }
    }
    x = m->lowX;
  }
  // An impossible previous point, so the first iterate cannot pass the movement test.
  double previous = kDblMax;
  for (int it = 0; it < 40; ++it) {
    double next;
    if (SolveApproxF(m, &next) != 0) return 1;
    std::int32_t st = ComputeF(m, next);
    if (st != 0) return st;
    // Both the log probability and the abscissa must settle; in a flat region the first alone
    // could be met far from the root.
    if (std::fabs(m->value - m->targetLog) < kStop && std::fabs(next - previous) < kStop) {
      m->x = next;
      return 0;
    }
    previous = next;
    // The one-sided searches replace just the end they step from, while kind 2 replaces the end on
    // the same side of the target, so the root stays enclosed.
    if (m->targetKind == 1) {
      setLow(m, next);
    } else if (m->targetKind == 3) {
      setHigh(m, next);
    } else if (m->value < m->targetLog) {
      setLow(m, next);
    } else {
      setHigh(m, next);
    }
  }
  m->x = previous;
  return 1;
}

}  // namespace

double mixf::LogSumOfExpProb(std::int32_t kind, double a, double b) {
  double v = addLogs(a, b);
  return kind == 1 ? std::fmin(v, 0.0) : v;
}

void mixf::ResetBracket(MixNormal* m, std::int32_t kind) {
  m->targetKind = kind;
  m->lowX = -kDblMax;
  m->highX = kDblMax;
  m->lowValue = m->highValue = m->lowSlope = m->highSlope = 0.0;
}

void mixf::SortAccordingToTheMeans(MixNormal* m) {
  std::int64_t n = m->n;
  // A Shell sort with gaps halved down to 1 (10 components use 5, 2, 1). The three arrays move
  // together so that each component keeps its own weight and deviation.
  for (std::int64_t gap = n / 2; gap > 0; gap /= 2) {
    for (std::int64_t i = gap; i < n; ++i) {
      double mu = m->means[i], sd = m->stdDevs[i], w = m->weights[i];
      std::int64_t j = i;
      for (; j >= gap && m->means[j - gap] > mu; j -= gap) {
        m->means[j] = m->means[j - gap];
        m->stdDevs[j] = m->stdDevs[j - gap];
        m->weights[j] = m->weights[j - gap];
      }
      m->means[j] = mu;
      m->stdDevs[j] = sd;
      m->weights[j] = w;
    }
  }
}

// The status identifies the offending component: with n = 3, a negative weight at index 1 gives 4
// and a negative deviation there gives 7, while 30 means that no weight is positive.
std::int32_t mixf::VerifyQ(MixNormal* m) {
  std::int64_t n = m->n;
  if (n <= 0) return static_cast<std::int32_t>(10 * n);
  double top = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (m->weights[i] < 0) return static_cast<std::int32_t>(n + i);
    top = std::fmax(top, m->weights[i]);
  }
  if (!(top > 0)) return static_cast<std::int32_t>(10 * n);
  // The sum is at most n times the largest weight, so weights are first divided by that maximum
  // when the sum could overflow.
  double scale = top < kDblMax / static_cast<double>(n) ? 1.0 : top;
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    m->weights[i] /= scale;
    if (m->stdDevs[i] < 0) return static_cast<std::int32_t>(i + 2 * n);
    sum += m->weights[i];
  }
  if (!(sum > 0)) return static_cast<std::int32_t>(10 * n);
  for (std::int64_t i = 0; i < n; ++i) m->weights[i] /= sum;
  if (m->request == 2 || m->request == 4) SortAccordingToTheMeans(m);
  m->state |= 1;
  return 0;
}

std::int32_t mixf::ComputeTheProbOrTheDens(MixNormal* m) {
  m->logCdf = m->logSdf = m->logDensity = kEmpty;
  for (std::int64_t i = 0; i < m->n; ++i) {
    double w = m->weights[i];
    if (!(w > 0)) continue;
    // VerifyQ accepts a zero deviation; the floor turns it into a very narrow step instead of a
    // division by zero.
    double s = std::fmax(m->stdDevs[i], kTol26);
    double z = (m->x - m->means[i]) / s;
    double lphi = -z * z / 2.0 - kLogSqrt2Pi;
    double az = std::fabs(z), tail;
    // From five deviations on, the tail is log Mills ratio plus log φ, which stays finite where
    // erfc itself would underflow to 0.
    if (az >= 5.0) {
      double r;
      if (zmillsr(&r, az) != 0) {
        m->logCdf = m->logSdf = m->logDensity = missingValue();
        return 1;
      }
      tail = std::log(r) + lphi;
    } else {
      tail = std::log(0.5 * zferfc(az * 0.7071067811865476));
    }
    double other = zln1px(-std::exp(tail));
    double lw = std::log(w);
    // tail belongs to the side x lies on: the lower tail for z ≤ 0, the upper one otherwise.
    double lc = (z <= 0 ? tail : other) + lw;
    double ls = (z <= 0 ? other : tail) + lw;
    // Rounding can push a sum of probabilities slightly above 1, hence the cap at 0; the density
    // gets none because it may exceed 1.
    m->logCdf = std::fmin(addLogs(m->logCdf, lc), 0.0);
    m->logSdf = std::fmin(addLogs(m->logSdf, ls), 0.0);
    m->logDensity = addLogs(m->logDensity, lw + lphi - std::log(s));
  }
  return 0;
}

std::int32_t zmxnorm(MixNormal* m) {
  if (!(m->state & 1)) {
    std::int32_t st = mixf::VerifyQ(m);
    if (st != 0) return st;
  }
  if (m->request & 6) return ComputeTheQuantile(m);
  return mixf::ComputeTheProbOrTheDens(m);
}

}  // namespace qrv
