/*
 * Supplies seven smooth test functions with hand-derived gradients and, except for the helix,
 * Hessians, gathered into one table of starting points and known minima. A caller walks the table
 * and calls through its plain function pointers, so evaluation keeps no state between calls.
 * Gradients and Hessians are written into caller-owned arrays: n entries for a gradient, n(n+1)/2
 * for a Hessian, which is 3 for two variables and 10 for four. The value, gradient and Hessian of
 * a problem repeat the same formula separately, so a change to one must be carried into the
 * others.
 */
#include "voknlobr/problems.h"

namespace qrv::testproblems {
namespace {

constexpr double kPi = 3.14159265358979323846;

double rosenbrockF(const double* x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); }
void rosenbrockG(const double* x, double* g) {
  g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
  g[1] = 200 * (x[1] - x[0] * x[0]);
}
void rosenbrockH(const double* x, double* h) {
  // The product rule gives -400(x1 - x0²) + 800x0² + 2, collected here into one expression; at the
  // minimum (1, 1) it is 802.
  h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
  h[1] = -400 * x[0];
  h[2] = 200;
}

double powellF(const double* x) {
  double a = x[0] + 10 * x[1], b = x[2] - x[3], c = x[1] - 2 * x[2], d = x[0] - x[3];
  return a * a + 5 * b * b + std::pow(c, 4) + 10 * std::pow(d, 4);
}
void powellG(const double* x, double* g) {
  double a = x[0] + 10 * x[1], b = x[2] - x[3], c = x[1] - 2 * x[2], d = x[0] - x[3];
  g[0] = 2 * a + 40 * d * d * d;
  g[1] = 20 * a + 4 * c * c * c;
  g[2] = 10 * b - 8 * c * c * c;
  g[3] = -10 * b - 40 * d * d * d;
}
void powellH(const double* x, double* h) {
  // Only c and d are needed, because the squared terms in a and b contribute constants. At the
  // origin c = d = 0 and the constants left form a singular matrix, which is what makes this
  // problem hard for Newton steps.
  double c = x[1] - 2 * x[2], d = x[0] - x[3];
  double hh[] = {2 + 120 * d * d,
                 20, 200 + 12 * c * c,
                 0, -24 * c * c, 10 + 48 * c * c,
                 -120 * d * d, 0, -10, 10 + 120 * d * d};
  for (int i = 0; i < 10; ++i) h[i] = hh[i];
}

double woodF(const double* x) {
  return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2) + 90 * std::pow(x[3] - x[2] * x[2], 2) +
         std::pow(1 - x[2], 2) + 10.1 * (std::pow(x[1] - 1, 2) + std::pow(x[3] - 1, 2)) +
         19.8 * (x[1] - 1) * (x[3] - 1);
}
void woodG(const double* x, double* g) {
  g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
  g[1] = 200 * (x[1] - x[0] * x[0]) + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
  g[2] = -360 * x[2] * (x[3] - x[2] * x[2]) - 2 * (1 - x[2]);
  g[3] = 180 * (x[3] - x[2] * x[2]) + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
}
void woodH(const double* x, double* h) {
  // The constants merge two terms: 220.2 is 200 + 20.2 and 200.2 is 180 + 20.2.
  double hh[] = {1200 * x[0] * x[0] - 400 * x[1] + 2,
                 -400 * x[0], 220.2,
                 0, 0, 1080 * x[2] * x[2] - 360 * x[3] + 2,
                 0, 19.8, -360 * x[2], 200.2};
  for (int i = 0; i < 10; ++i) h[i] = hh[i];
}

// Angle around the x2 axis in turns, from -0.25 to 0.75. Adding half a turn for negative x0 keeps
// it continuous across positive x1, but it jumps by a whole turn across negative x1 at x0 = 0. At
// the start (-1, 0, 0) it is 0.5, so u = -5 and the objective is 2500. With x0 and x1 both zero
// the result is NaN.
double helixTheta(const double* x) {
  double t = std::atan(x[1] / x[0]) / (2 * kPi);
  return x[0] < 0 ? t + 0.5 : t;
}
double helixF(const double* x) {
  double u = x[2] - 10 * helixTheta(x), v = std::sqrt(x[0] * x[0] + x[1] * x[1]) - 1;
  return 100 * (u * u + v * v) + x[2] * x[2];
}
void helixG(const double* x, double* g) {
  double r2 = x[0] * x[0] + x[1] * x[1], r = std::sqrt(r2);
  double u = x[2] - 10 * helixTheta(x), v = r - 1;
  // Partial derivatives of the angle; the half-turn offset is constant and drops out. They divide
  // by r2, so the axis x0 = x1 = 0 has no usable gradient.
  double t1 = -x[1] / (2 * kPi * r2), t2 = x[0] / (2 * kPi * r2);
  g[0] = 200 * u * (-10 * t1) + 200 * v * x[0] / r;
  g[1] = 200 * u * (-10 * t2) + 200 * v * x[1] / r;
  g[2] = 200 * u + 2 * x[2];
}

// These targets make the three residuals vanish at (3, 0.5): for i = 2, 2.25 - 3(1 - 0.25) = 0.
const double kBealeY[] = {1.5, 2.25, 2.625};
double bealeF(const double* x) {
  double s = 0;
  for (int i = 1; i <= 3; ++i) s += std::pow(kBealeY[i - 1] - x[0] * (1 - std::pow(x[1], i)), 2);
  return s;
}
void bealeG(const double* x, double* g) {
  g[0] = g[1] = 0;
  for (int i = 1; i <= 3; ++i) {
    double r = kBealeY[i - 1] - x[0] * (1 - std::pow(x[1], i));
    g[0] += 2 * r * (-(1 - std::pow(x[1], i)));
    g[1] += 2 * r * x[0] * i * std::pow(x[1], i - 1);
  }
}
void bealeH(const double* x, double* h) {
  h[0] = h[1] = h[2] = 0;
  for (int i = 1; i <= 3; ++i) {
    double r = kBealeY[i - 1] - x[0] * (1 - std::pow(x[1], i));
    double d1 = -(1 - std::pow(x[1], i)), d2 = x[0] * i * std::pow(x[1], i - 1);
    // The guard on i matters at x[1] = 0, where the power -1 would be infinite and its product
    // with the factor i - 1 = 0 would be NaN.
    double d12 = i * std::pow(x[1], i - 1), d22 = i > 1 ? x[0] * i * (i - 1) * std::pow(x[1], i - 2) : 0.0;
    h[0] += 2 * d1 * d1;
    h[1] += 2 * (d1 * d2 + r * d12);
    h[2] += 2 * (d2 * d2 + r * d22);
  }
}

double brownF(const double* x) {
  return std::pow(x[0] - 1e6, 2) + std::pow(x[1] - 2e-6, 2) + std::pow(x[0] * x[1] - 2, 2);
}
void brownG(const double* x, double* g) {
  g[0] = 2 * (x[0] - 1e6) + 2 * (x[0] * x[1] - 2) * x[1];
  g[1] = 2 * (x[1] - 2e-6) + 2 * (x[0] * x[1] - 2) * x[0];
}
void brownH(const double* x, double* h) {
  h[0] = 2 + 2 * x[1] * x[1];
  // At the solution x0·x1 = 2, so this is 4, while h[0] is about 2 and h[2] about 2e12: that
  // spread is the bad scaling.
  h[1] = 4 * x[0] * x[1] - 4;
  h[2] = 2 + 2 * x[0] * x[0];
}

// Brown and Dennis: a minimum value far from zero.
void brownDennisTerms(const double* x, int i, double& a, double& b, double& t) {
  t = i / 5.0;
  a = x[0] + t * x[1] - std::exp(t);
  b = x[2] + x[3] * std::sin(t) - std::cos(t);
}
double brownDennisF(const double* x) {
  double s = 0, a, b, t;
  for (int i = 1; i <= 20; ++i) {
    brownDennisTerms(x, i, a, b, t);
    s += std::pow(a * a + b * b, 2);
  }
  return s;
}
void brownDennisG(const double* x, double* g) {
  for (int k = 0; k < 4; ++k) g[k] = 0;
  double a, b, t;
  for (int i = 1; i <= 20; ++i) {
    brownDennisTerms(x, i, a, b, t);
    double s = a * a + b * b;
    double ds[] = {2 * a, 2 * a * t, 2 * b, 2 * b * std::sin(t)};
    for (int k = 0; k < 4; ++k) g[k] += 2 * s * ds[k];
  }
}
void brownDennisH(const double* x, double* h) {
  for (int k = 0; k < 10; ++k) h[k] = 0;
  double a, b, t;
  for (int i = 1; i <= 20; ++i) {
    brownDennisTerms(x, i, a, b, t);
    double s = a * a + b * b;
    // Both terms are linear in x, so these derivatives are constant in x and the second derivative
    // of s needs only their products.
    double da[] = {1, t, 0, 0}, db[] = {0, 0, 1, std::sin(t)};
    double ds[4];
    for (int k = 0; k < 4; ++k) ds[k] = 2 * a * da[k] + 2 * b * db[k];
    // k advances with the row and column loops, so it lands on r(r+1)/2 + c and ends at 9.
    for (int r = 0, k = 0; r < 4; ++r)
      for (int c = 0; c <= r; ++c, ++k) h[k] += 2 * ds[r] * ds[c] + 2 * s * (2 * da[r] * da[c] + 2 * db[r] * db[c]);
  }
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep
// references to its entries, as the optimizer test's callbacks do. Its names are also keys: that
// test picks tolerances and skips cases by comparing them. The helix has a null Hessian pointer,
// which must be checked before calling.
const std::vector<TestProblem>& classicalProblems() {
  static const std::vector<TestProblem> problems = {
      {"Rosenbrock", 2, {-1.2, 1}, {1, 1}, 0.0, rosenbrockF, rosenbrockG, rosenbrockH},
      {"PowellSingular", 4, {3, -1, 0, 1}, {0, 0, 0, 0}, 0.0, powellF, powellG, powellH},
      {"Wood", 4, {-3, -1, -3, -1}, {1, 1, 1, 1}, 0.0, woodF, woodG, woodH},
      {"HelicalValley", 3, {-1, 0, 0}, {1, 0, 0}, 0.0, helixF, helixG, nullptr},
      {"Beale", 2, {1, 1}, {3, 0.5}, 0.0, bealeF, bealeG, bealeH},
      {"BrownBadlyScaled", 2, {1, 1}, {1e6, 2e-6}, 0.0, brownF, brownG, brownH},
      {"BrownDennis", 4, {25, 5, -5, -1}, {-11.594439904762, 13.203630051207, -0.403439597134, 0.236779697213},
       85822.2016263563, brownDennisF, brownDennisG, brownDennisH},
  };
  return problems;
}

}  // namespace qrv::testproblems
