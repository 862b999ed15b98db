// Studentized range and maximum-t distributions by Gauss-Legendre quadrature.
//
// The studentized range follows Copenhaver and Holland (1988): the normal range distribution in
// Hartley's form, then an integral over the scale S = chi_df / sqrt(df), panel by panel outward
// from its mode until a panel adds nothing. The maximum t integrates, for each scale, the
// product of one-dimensional normal probabilities over the shared component Z_0 (Dunnett 1955).
#include "numerics/prob_range.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "numerics/prob_normal.h"
#include "runtime/missing_value.h"

namespace qrv {

namespace {

// Gauss-Legendre nodes and weights on [-1, 1] by Newton's method on P_n.
struct Legendre {
  std::vector<double> x, w;
  explicit Legendre(int n) : x(n), w(n) {
    for (int i = 0; i < (n + 1) / 2; ++i) {
      double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
      double dp = 0.0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1.0, p1 = 0.0;
        for (int j = 1; j <= n; ++j) {
          const double p2 = p1;
          p1 = p0;
          p0 = ((2.0 * j - 1.0) * z * p1 - (j - 1.0) * p2) / j;
        }
        dp = n * (z * p0 - p1) / (z * z - 1.0);
        const double dz = p0 / dp;
        z -= dz;
        if (std::fabs(dz) < 1e-16) break;
      }
      x[i] = -z;
      x[n - 1 - i] = z;
      w[i] = w[n - 1 - i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
  }
};

const Legendre& legendre24() {
  static const Legendre g(24);
  return g;
}

// Integral of f over [a, b] with one 24-point panel.
template <class F>
double panel(F&& f, double a, double b) {
  const Legendre& g = legendre24();
  const double h = 0.5 * (b - a), c = 0.5 * (b + a);
  double s = 0.0;
  for (std::size_t i = 0; i < g.x.size(); ++i) s += g.w[i] * f(c + h * g.x[i]);
  return s * h;
}

bool infiniteDf(double df) { return isMissing(df) || std::isinf(df) || df > 1e7; }

// Integral over the scale S = chi_df / sqrt(df) of g(S): panels outward from the mode of its
// density until a panel adds less than 1e-15.
template <class G>
double overScale(double df, G&& g) {
  const double half = 0.5 * df;
  const double logConst = std::log(2.0) + half * std::log(half) - std::lgamma(half);
  auto density = [&](double s) {
    if (s <= 0.0) return 0.0;
    return std::exp(logConst + (df - 1.0) * std::log(s) - half * s * s);
  };
  auto integrand = [&](double s) {
    const double d = density(s);
    return d > 0.0 ? d * g(s) : 0.0;
  };
  const double sd = 1.0 / std::sqrt(2.0 * df);
  const double width = std::min(0.25, 0.5 * sd);
  const double mode = df > 1.0 ? std::sqrt((df - 1.0) / df) : 0.0;
  double total = 0.0;
  for (int k = 0; k < 4000; ++k) {  // right of the mode
    const double a = mode + k * width;
    const double add = panel(integrand, a, a + width);
    total += add;
    if (k >= 2 && add < 1e-15) break;
  }
  for (int k = 1; k < 4000; ++k) {  // left of the mode, down to 0
    const double b = mode - (k - 1) * width;
    if (b <= 0.0) break;
    const double a = std::max(0.0, b - width);
    const double add = panel(integrand, a, b);
    total += add;
    if (k >= 2 && add < 1e-15) break;
  }
  return std::min(1.0, total);
}

constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;

}  // namespace

double zprangeNormal(double w, int k) {
  if (!(w > 0.0) || k < 2) return 0.0;
  const double half = 0.5 * w;
  if (half >= 8.0) return 1.0;
  double first = 2.0 * zprbnrm(half) - 1.0;
  first = std::pow(first, k);
  // 2k * integral over [w/2, 8] of phi(x) (Phi(x) - Phi(x - w))^(k - 1).
  auto f = [&](double x) {
    const double d = DiffNormal(x, x - w, w);
    return d > 0.0 ? std::exp(-0.5 * x * x) * std::pow(d, k - 1) : 0.0;
  };
  const int panels = 6;
  const double step = (8.0 - half) / panels;
  double second = 0.0;
  for (int p = 0; p < panels; ++p) second += panel(f, half + p * step, half + (p + 1) * step);
  second *= 2.0 * k * kInvSqrt2Pi;
  return std::min(1.0, first + second);
}

double zprange(double q, int k, double df) {
  if (k < 2 || isMissing(q) || (!isMissing(df) && df < 1.0)) return missingValue();
  if (q <= 0.0) return 0.0;
  if (std::isinf(q)) return 1.0;
  if (infiniteDf(df)) return zprangeNormal(q, k);
  return overScale(df, [&](double s) { return zprangeNormal(q * s, k); });
}

double zpmaxt(double t, const double* lambda, int m, double df, bool twoSided) {
  if (m < 1 || isMissing(t) || (!isMissing(df) && df < 1.0)) return missingValue();
  if (std::isinf(t)) return t > 0 ? 1.0 : 0.0;
  if (twoSided && t <= 0.0) return 0.0;
  std::vector<double> root(m);
  bool independent = true;
  for (int i = 0; i < m; ++i) {
    if (!(lambda[i] >= 0.0 && lambda[i] < 1.0)) return missingValue();
    root[i] = std::sqrt(1.0 - lambda[i] * lambda[i]);
    independent = independent && lambda[i] == 0.0;
  }
  // P(all components within bound u of the scaled statistics).
  auto inner = [&](double u) -> double {
    if (independent) {
      const double one = twoSided ? 2.0 * zprbnrm(u) - 1.0 : zprbnrm(u);
      return std::pow(std::max(0.0, one), m);
    }
    auto g = [&](double z) {
      double prod = 1.0;
      for (int i = 0; i < m && prod > 0.0; ++i) {
        const double hi = (lambda[i] * z + u) / root[i];
        if (twoSided) {
          const double lo = (lambda[i] * z - u) / root[i];
          prod *= DiffNormal(hi, lo, hi - lo);
        } else {
          prod *= zprbnrm(hi);
        }
      }
      return std::exp(-0.5 * z * z) * prod;
    };
    double s = 0.0;
    for (int p = 0; p < 12; ++p) s += panel(g, -9.0 + 1.5 * p, -9.0 + 1.5 * (p + 1));
    return std::min(1.0, s * kInvSqrt2Pi);
  };
  if (infiniteDf(df)) return inner(t);
  return overScale(df, [&](double s) { return inner(t * s); });
}

double solveIncreasing(double (*f)(double, const void*), const void* data, double target, double lo, double hi) {
  double flo = f(lo, data) - target, fhi = f(hi, data) - target;
  if (isMissing(flo) || isMissing(fhi) || flo > 0.0 || fhi < 0.0) return missingValue();
  for (int it = 0; it < 200; ++it) {
    double x = (flo != fhi) ? lo - flo * (hi - lo) / (fhi - flo) : 0.5 * (lo + hi);
    // Keep secant steps well inside the bracket; fall back to bisection otherwise.
    const double margin = 0.05 * (hi - lo);
    if (!(x > lo + margin && x < hi - margin) || it % 3 == 2) x = 0.5 * (lo + hi);
    const double fx = f(x, data) - target;
    if (fx == 0.0 || hi - lo < 1e-12 * std::max(1.0, std::fabs(x))) return x;
    if (fx < 0.0) {
      lo = x;
      flo = fx;
    } else {
      hi = x;
      fhi = fx;
    }
  }
  return 0.5 * (lo + hi);
}

}  // namespace qrv
