/*
 * Computes log gamma, log beta, their multivariate forms and small helpers that keep logarithms
 * and exponentials accurate near zero. zlgamma moves a moderate argument into [1, 2] by the
 * recurrence and fits a rational there, or uses the Stirling form from 15 up. The beta functions
 * combine its values, and for a large argument cancel the leading Stirling terms by hand. Failures
 * come back as marker values (−99, 99) or as status 1, so callers must test them before adding
 * results.
 */
#include "numerics/prob_lgamma.h"

#include <cmath>

#include "runtime/missing_value.h"

namespace qrv {
namespace {

using namespace prob;

double stirlingSeries(double x) {
  double r = 1.0 / (x * x);
  return (1.0 / x) *
         (0.08333333333333333 +
          r * (-0.002777777777777778 +
               r * (0.0007936507936507937 +
                    r * (-0.0005952380952380953 + r * (0.0008417508417508417 + r * (-0.0019175269175269176))))));
}

double horner(const double* c, int n, double x) {
  double v = c[0];
  for (int i = 1; i < n; ++i) v = v * x + c[i];
  return v;
}

// Coefficients run from the highest power down, as horner expects. The last entry over 1 is the
// slope of log Γ at the expansion point: −0.5772 at 1 here, 0.4228 at 2 for kP2 and kQ2.
constexpr double kP1[7] = {0.002126546376940967, 0.05692342633165193, 0.36252537533106266, 0.7494577256954738,
                           0.2079812846119617,   -0.8017986934675778, -0.5772156649015329};
constexpr double kQ1[7] = {0.0005124543681927987, 0.026724016735058816, 0.31469269123782706, 1.4276752135116328,
                           2.9550965510668346,    2.8139668163177345,   1};
constexpr double kP2[7] = {9.627912858833401e-05, 0.004410493669232917, 0.05678875296955259, 0.3098673634213962,
                           0.8058203645027399,    0.9712118746069075,   0.42278433509846713};
constexpr double kQ2[7] = {2.1326962979603636e-05, 0.0016767266689027731, 0.03194668377437606, 0.24611091348667924,
                           0.8949255863507323,     1.5344580849517535,    1};

// log(1 + x) by the rational form of 2·artanh(x / (2 + x)) near 0.
double log1pSmall(double x) {
  double y = x / (1.0 + 0.5 * x);
  double y2 = y * y;
  return y + y2 * y * (0.08333333333333427 - 0.0023812878804825234 * y2) / (1.0 - 0.178575454351365 * y2);
}

}  // namespace

double zlgbern(double x) { return stirlingSeries(x); }

double zlgamma(double x) {
  // The negated comparison also sends NaN to the marker.
  if (!(x > kTinyNormal)) return -99.0;
  if (std::fabs(x - 1.0) < kEps53 || std::fabs(x - 2.0) < kEps53) return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) + (kLogSqrt2Pi - x) + stirlingSeries(x);
  // Keeps Γ(x) = f·Γ(y) while y moves into [1, 2]. For x = 3.2, y goes 2.2, 1.2 and f becomes
  // 2.2·1.2 = 2.64.
  double f = 1.0, y = x;
  while (y < 1.0) {
    f /= y;
    y += 1.0;
  }
  while (y > 2.0) {
    y -= 1.0;
    f *= y;
  }
  // A half-integer ends at y = 1.5, where log Γ(1.5) = −0.12078 is known exactly enough to skip
  // the rational.
  if (std::fabs(x - 0.5 - std::trunc(x)) < kEps53) return std::log(f) - 0.12078223763524522;
  if (y < 1.5) {
    double c = y - 1.0;
    return std::log(f) + c * horner(kP1, 7, c) / horner(kQ1, 7, c);
  }
  double c = y - 2.0;
  return std::log(f) + c * horner(kP2, 7, c) / horner(kQ2, 7, c);
}

std::int32_t zlgammaMV(std::int32_t p, double* out, double x) {
  *out = missingValue();
  if (p <= 0) return 1;
  // The smallest of the p gamma arguments; if it is positive, so are the others.
  double a = x - (p - 1) / 2.0;
  if (!(a > 0.0) || a <= kTinyNormal) return 1;
  double l0 = zlgamma(a);
  if (l0 == -99.0) return 1;
  double sum = (p - 1) * 1.1447298858494002 * (p / 4.0) + l0;
  if (p == 1) {
    *out = sum;
    return 0;
  }
  double l1 = zlgamma(a + 0.5);
  if (l1 == -99.0) return 1;
  sum += l1;
  // Further terms by log Γ(y + 1) = log Γ(y) + log y along the two chains a + j and a + 0.5 + j.
  double t[2] = {l0, l1};
  double arg[2] = {a, a + 0.5};
  // For p = 4, x = 5 the arguments are 3.5 and 4, then 4.5 = 3.5 + 1 and 5 = 4 + 1, so each
  // further term costs one logarithm.
  for (std::int32_t k = 2; k < p; ++k) {
    int c = k & 1;
    t[c] += std::log(arg[c]);
    arg[c] += 1.0;
    sum += t[c];
  }
  *out = sum;
  return 0;
}

double zlbeta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return 99.0;
  double p = a > b ? a : b;
  double q = a > b ? b : a;
  double c = p + q;
  if (p < 15.0) return zlgamma(q) + zlgamma(p) - zlgamma(c);
  // log Γ(p) − log Γ(c) with the large parts cancelled algebraically; subtracting two huge log
  // gammas would lose the digits of a small difference.
  return zlgamma(q) + stirlingSeries(p) - stirlingSeries(c) + (c - 0.5) * zln1px(-q / c) + q - q * std::log(p);
}

std::int32_t zlbetaMV(std::int32_t p, double* out, double a, double b) {
  double h = (p - 1) / 2.0;
  if (p <= 0 || !(a > h) || !(b > h)) return 1;
  if (p == 1) {
    *out = zlbeta(a, b);
    return 0;
  }
  double ga, gb, gab;
  if (zlgammaMV(p, &ga, a) != 0) return 1;
  if (zlgammaMV(p, &gb, b) != 0) return 1;
  if (zlgammaMV(p, &gab, a + b) != 0) return 1;
  *out = ga + gb - gab;
  return 0;
}

double zln1px(double x) {
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  return log1pSmall(x);
}

double zlnSumOfExp(double a, double b) {
  // Factoring out the larger term keeps the exponent at or below zero, so exp cannot overflow.
  if (a > b) return a + zln1px(std::exp(b - a));
  if (a == b) return a + kLn2;
  return b + zln1px(std::exp(a - b));
}

double prob::logOneMinusExp(double v) {
  double u = -std::exp(v);
  return u <= -1.0 ? kLogZero : zln1px(u);
}

void prob::storeTails(double logTail, bool lower, double* lcdf, double* lsdf) {
  double other = logOneMinusExp(logTail);
  *lcdf = lower ? logTail : other;
  *lsdf = lower ? other : logTail;
}

double zexpm1(double x) {
  // Above 0.01 the subtraction loses little; below it the nested Taylor sum runs through x⁶/720.
  if (std::fabs(x) > 0.01) return std::exp(x) - 1.0;
  return x * (1.0 + (x / 2.0) * (1.0 + (x / 3.0) * (1.0 + (x / 4.0) * (1.0 + (x / 5.0) * (1.0 + x / 6.0)))));
}

}  // namespace qrv
