// Bounds, rejected regions and the simplex: known constrained minima, and no evaluation outside
// the box or accepted inside a rejected region.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/voknlobr/minimizer.h"
#include "runtime/missing_value.h"
#include "voknlobr/problems.h"

namespace qrv::nlo {
namespace {

// Runs minimize on small problems with known answers and observes it through the callbacks it is
// handed. One wrapper counts coordinates evaluated outside the box, the other counts refused
// values and iterates accepted where values are refused. Both build a Problem whose lambdas point
// back into the wrapper, so the wrapper must stay alive and in place until minimize returns. The
// tests then compare the counters and the Result with the known minimum, checking the return code
// before the solution.
const int kDerivativeTechniques[] = {kTechQuasiNewton, kTechNewtonRaphson, kTechNewtonRidge, kTechTrustRegion,
                                     kTechDoubleDogleg, kTechConjugateGradient};

// A problem whose every evaluation is checked against the box.
struct Watched {
  // The cases fill these members by position in brace lists, so their order is part of the
  // interface.
  int n;
  std::vector<double> lo, hi;
  double (*f)(const double*);
  void (*g)(const double*, double*);
  // Counts coordinates, not points: one evaluation with two coordinates out of range adds 2.
  // Equality with a bound is allowed, and an infinite bound is not exceeded by a finite
  // coordinate.
  int outside = 0;
  int calls = 0;
  void see(const double* x) {
    ++calls;
    for (int i = 0; i < n; ++i)
      if (x[i] < lo[i] || x[i] > hi[i]) ++outside;
  }
  // The Problem borrows lo and hi and captures this, so copy a Watched before calling problem(),
  // not after. Without a gradient the callback stays empty and the minimizer has to work from
  // objective values.
  Problem problem(bool gradient) {
    Problem p;
    p.n = n;
    p.lower = lo.data();
    p.upper = hi.data();
    p.objective = [this](const double* x) {
      see(x);
      return f(x);
    };
    if (gradient)
      p.objectiveGradient = [this](const double* x, double* gr) {
        see(x);
        g(x, gr);
        return f(x);
      };
    return p;
  }
};

// Computes 1/2 x'Ax - b'x. A has leading minors 4, 11 and 18, so it is positive definite and the
// constrained minimum is unique. At (0.25, 0, 1) the terms are 1.125 - 3.25 = -2.125.
double quadF(const double* x) {
  const double A[3][3] = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}}, b[3] = {1, -8, 3};
  double s = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) s += 0.5 * x[i] * A[i][j] * x[j];
    s -= b[i] * x[i];
  }
  return s;
}
// Ax - b is the gradient because A is symmetric; A and b must match the copies in quadF. At (0.25,
// 0, 1) it gives (0, 9.25, -1): x1 is free, x2 is pushed against its lower bound and x3 against
// its upper, hence two active bounds.
void quadG(const double* x, double* g) {
  const double A[3][3] = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}}, b[3] = {1, -8, 3};
  for (int i = 0; i < 3; ++i) {
    g[i] = -b[i];
    for (int j = 0; j < 3; ++j) g[i] += A[i][j] * x[j];
  }
}

struct BoundCase {
  const char* name;
  Watched w;
  std::vector<double> start, solution;
  double minimum;
  // Bounds that hold at the solution, not at the start: the corner start sits on two bounds and
  // has to release both to end with 0.
  int activeBounds;
};

std::vector<BoundCase> boundCases() {
  const auto& ros = testproblems::classicalProblems()[0];
  const double inf = std::numeric_limits<double>::infinity();
  return {
      // x1 >= 1.5: the valley floor at x1 = 1.5 (df/dx1 = 1 > 0 there).
      {"RosenbrockLower", {2, {1.5, -inf}, {inf, inf}, ros.f, ros.g}, {2.0, 1.0}, {1.5, 2.25}, 0.25, 1},
      // x2 <= 0.5: df/dx1 = 0 on x2 = 0.5 at x1 = 0.70855950376135 (mpmath, 30 digits).
      {"RosenbrockUpper", {2, {-inf, -inf}, {inf, 0.5}, ros.f, ros.g}, {-1.2, 0.5},
       {0.7085595037613498, 0.5}, 0.08536051101672499, 1},
      // Started on a corner of the box, the free minimum (1, 1) inside it.
      {"RosenbrockFromBound", {2, {-2, -2}, {2, 2}, ros.f, ros.g}, {-2.0, 2.0}, {1.0, 1.0}, 0.0, 0},
      // 1/2 x'Ax - b'x on [0,10]x[0,10]x[0,1]: (1/4, 0, 1), value -17/8 (exact active-set enumeration).
      {"CoupledQuadratic", {3, {0, 0, 0}, {10, 10, 1}, quadF, quadG}, {5, 5, 0.5}, {0.25, 0.0, 1.0}, -2.125, 2},
  };
}

TEST(OptimizerBounds, ConstrainedMinimaWithEveryTechnique) {
  for (auto bc : boundCases()) {
    for (int tech : kDerivativeTechniques)
      for (bool gradient : {true, false}) {
        SCOPED_TRACE(std::string(bc.name) + " technique " + std::to_string(tech) + (gradient ? " gradient" : " values"));
        // A new copy for each run starts with zero counters and is the object the lambdas will
        // point to.
        Watched w = bc.w;
        OptimOptions o;
        o.technique = tech;
        // At f* = 0.25 with curvature 200 the objective's rounding allows gradients of ~3e-7.
        o.absGConv.value = 1e-6;
        o.gConv.value = 1e-15;
        // Generous limits, since a run that stops on a limit does not return kOptimConverged and
        // would fail the assertion below.
        o.maxIter = 2000;
        o.maxFunc = 100000;
        Result r = minimize(w.problem(gradient), o, bc.start.data());
        EXPECT_EQ(w.outside, 0);
        ASSERT_EQ(r.code, kOptimConverged) << r.reason;
        // Much tighter than the check on x because the objective is flat near a free minimum: at
        // (1, 1) the smallest Rosenbrock curvature is about 0.4, so a step of 1e-4 along the
        // valley changes f by only about 2e-9.
        EXPECT_NEAR(r.objective, bc.minimum, 1e-8);
        for (int i = 0; i < w.n; ++i) EXPECT_NEAR(r.x[i], bc.solution[i], 1e-4) << "x" << i;
        EXPECT_EQ(r.activeBounds, bc.activeBounds);
      }
    SCOPED_TRACE(std::string(bc.name) + " simplex");
    // The simplex gets values only and keeps the default limits and criteria, so its tolerances
    // are wider and its active bounds are not compared.
    Watched w = bc.w;
    OptimOptions o;
    o.technique = kTechNelderMead;
    Result r = minimize(w.problem(false), o, bc.start.data());
    EXPECT_EQ(w.outside, 0);
    ASSERT_EQ(r.code, kOptimConverged) << r.reason;
    EXPECT_NEAR(r.objective, bc.minimum, 1e-7);
    for (int i = 0; i < w.n; ++i) EXPECT_NEAR(r.x[i], bc.solution[i], 1e-3) << "x" << i;
  }
}

TEST(OptimizerBounds, SimplexSolvesTheSmallClassicalProblems) {
  for (const auto& tp : testproblems::classicalProblems()) {
    // Filters by name, so problems added to the table do not join this test by themselves.
    if (tp.name != "Rosenbrock" && tp.name != "Beale" && tp.name != "HelicalValley") continue;
    SCOPED_TRACE(tp.name);
    Problem p;
    p.n = tp.n;
    p.objective = tp.f;
    OptimOptions o;
    o.technique = kTechNelderMead;
    Result r = minimize(p, o, tp.start.data());
    ASSERT_EQ(r.code, kOptimConverged) << r.reason;
    EXPECT_FALSE(r.criterion.empty());
    EXPECT_NEAR(r.objective, tp.minimum, 1e-8);
    for (int i = 0; i < tp.n; ++i) EXPECT_NEAR(r.x[i], tp.solution[i], 1e-4);
  }
}

// A start outside the box is moved onto it before the first evaluation.
TEST(OptimizerBounds, StartOutsideTheBoxIsMovedInside) {
  const auto& ros = testproblems::classicalProblems()[0];
  // The start (-1.2, 5) breaks the lower bound of x1 and the upper bound of x2. The nearest point
  // of the box is (1.5, 3), and the minimum is again (1.5, 2.25).
  Watched w{2, {1.5, 0.0}, {3.0, 3.0}, ros.f, ros.g};
  double start[] = {-1.2, 5.0};
  OptimOptions o;
  Result r = minimize(w.problem(true), o, start);
  EXPECT_EQ(w.outside, 0);
  ASSERT_EQ(r.code, kOptimConverged) << r.reason;
  EXPECT_NEAR(r.x[0], 1.5, 1e-4);
  EXPECT_NEAR(r.x[1], 2.25, 1e-4);
  // Moving the start must also be reported to the caller in the notes.
  ASSERT_FALSE(r.notes.empty());
}

// Rosenbrock that refuses three regions in three ways: NaN, the missing value, and a huge value.
struct Refusing {
  // Returns 0 where the point is allowed and otherwise the value to hand back. Callers test for !=
  // 0.0, which is also true for NaN. The start (-1.2, 1) and the minimum (1, 1) both lie in the
  // allowed region.
  static double kind(const double* x) {
    if (x[0] > 1.1) return std::numeric_limits<double>::quiet_NaN();
    if (x[1] > 1.3) return missingValue();
    // The largest finite double passes isfinite, so it has to be refused for its size.
    if (x[0] < -1.4) return 1.7976931348623157e308;
    return 0.0;
  }
  int rejected = 0;
  int acceptedInside = 0;
  Problem problem(bool gradient, bool hessian) {
    Problem p;
    p.n = 2;
    const auto& ros = testproblems::classicalProblems()[0];
    p.objective = [this, &ros](const double* x) {
      if (kind(x) != 0.0) return ++rejected, kind(x);
      return ros.f(x);
    };
    if (gradient)
      p.objectiveGradient = [this, &ros](const double* x, double* g) {
        // The gradient is filled in even at a refused point, so the returned value is the sole
        // sign of refusal.
        ros.g(x, g);
        if (kind(x) != 0.0) return ++rejected, kind(x);
        return ros.f(x);
      };
    if (hessian)
      p.objectiveGradientHessian = [this, &ros](const double* x, double* g, double* h) {
        ros.g(x, g);
        ros.h(x, h);
        if (kind(x) != 0.0) return ++rejected, kind(x);
        return ros.f(x);
      };
    p.onIteration = [this](const IterationInfo& it) {
      if (kind(it.x) != 0.0 || !std::isfinite(it.objective)) ++acceptedInside;
      return 0;
    };
    return p;
  }
};

TEST(OptimizerBounds, RejectedPointsAreNeverAccepted) {
  int rejectedTotal = 0;
  std::vector<int> techniques(std::begin(kDerivativeTechniques), std::end(kDerivativeTechniques));
  techniques.push_back(kTechNelderMead);
  for (int tech : techniques) {
    SCOPED_TRACE("technique " + std::to_string(tech));
    Refusing rf;
    OptimOptions o;
    o.technique = tech;
    o.maxIter = 5000;
    o.maxFunc = 100000;
    // The minimum is the same for each technique, but the path is not, which is why refusals are
    // summed over the techniques instead of being required from each.
    o.instep = tech == kTechNelderMead ? 1.0 : 4.0;  // a first step long enough to reach the refused regions
    double start[] = {-1.2, 1.0};
    Result r = minimize(rf.problem(tech != kTechNelderMead, tech == kTechNewtonRaphson || tech == kTechTrustRegion), o, start);
    ASSERT_EQ(r.code, kOptimConverged) << r.reason;
    EXPECT_EQ(rf.acceptedInside, 0);
    EXPECT_NEAR(r.x[0], 1.0, 1e-3);
    // Twice the tolerance of x1: along the valley x2 = x1^2, so an error of 1e-3 in x1 becomes
    // about 2e-3 in x2.
    EXPECT_NEAR(r.x[1], 1.0, 2e-3);
    rejectedTotal += rf.rejected;
  }
  EXPECT_GT(rejectedTotal, 0);  // the refused regions were met
}

TEST(OptimizerBounds, RejectedStartIsAFailure) {
  Problem p;
  p.n = 1;
  // No point has a usable value, so the start itself must be reported as bad, even by kTechNone,
  // which has no iterations in which to discover it.
  p.objective = [](const double*) { return missingValue(); };
  double x = 1.0;
  for (int tech : {kTechQuasiNewton, kTechTrustRegion, kTechNelderMead, kTechNone}) {
    OptimOptions o;
    o.technique = tech;
    Result r = minimize(p, o, &x);
    EXPECT_EQ(r.code, kOptimBadStart) << tech;
    EXPECT_FALSE(r.reason.empty());
  }
}

}  // namespace
}  // namespace qrv::nlo
