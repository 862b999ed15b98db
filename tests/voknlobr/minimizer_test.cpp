// The optimizer core on problems with known minima, for every technique.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/voknlobr/minimizer.h"
#include "voknlobr/problems.h"

namespace qrv::nlo {
namespace {

using testproblems::TestProblem;

enum class Derivs { ValuesOnly, Gradient, Hessian };

Problem makeProblem(const TestProblem& tp, Derivs d, const double* lo = nullptr, const double* hi = nullptr) {
  Problem p;
  p.n = tp.n;
  p.lower = lo;
  p.upper = hi;
  p.objective = [f = tp.f](const double* x) { return f(x); };
  if (d != Derivs::ValuesOnly)
    p.objectiveGradient = [&tp](const double* x, double* g) {
      tp.g(x, g);
      return tp.f(x);
    };
  if (d == Derivs::Hessian && tp.h)
    p.objectiveGradientHessian = [&tp](const double* x, double* g, double* h) {
      tp.g(x, g);
      tp.h(x, h);
      return tp.f(x);
    };
  return p;
}

OptimOptions options(int technique, int update = kUpdateDefault) {
  OptimOptions o;
  o.technique = technique;
  o.update = update;
  o.maxIter = 2000;
  o.maxFunc = 200000;
  o.absGConv.value = 1e-8;
  o.gConv.value = 1e-15;
  return o;
}

struct Case {
  int technique;
  int update;
  Derivs derivs;
};

std::string caseName(const Case& c) {
  return std::to_string(c.technique) + "/" + std::to_string(c.update) + "/" + std::to_string(static_cast<int>(c.derivs));
}

// Distance to the known minimiser, scaled per coordinate, and the objective gap.
void expectSolved(const TestProblem& tp, const Result& r, double xTol, double fTol) {
  ASSERT_EQ(r.code, kOptimConverged) << tp.name << ": " << r.reason;
  SCOPED_TRACE("criterion " + r.criterion + " value " + std::to_string(r.criterionValue) + " iterations " + std::to_string(r.iterations));
  EXPECT_TRUE(r.reason.empty());
  EXPECT_NEAR(r.objective, tp.minimum, fTol) << tp.name;
  for (int i = 0; i < tp.n; ++i)
    EXPECT_NEAR(r.x[i], tp.solution[i], xTol * std::max(1.0, std::fabs(tp.solution[i]))) << tp.name << " x" << i;
}

double xTolerance(const TestProblem& tp) {
  // Powell's singular function is quartic at its minimum: the value pins x only to f^(1/4).
  return tp.name == "PowellSingular" ? 2e-2 : 1e-4;
}

TEST(OptimizerCore, ClassicalProblemsWithEveryDerivativeTechnique) {
  const Case cases[] = {
      {kTechQuasiNewton, kUpdateDbfgs, Derivs::Gradient}, {kTechQuasiNewton, kUpdateDdfp, Derivs::Gradient},
      {kTechQuasiNewton, kUpdateBfgs, Derivs::Gradient},  {kTechQuasiNewton, kUpdateDfp, Derivs::Gradient},
      {kTechQuasiNewton, kUpdateDbfgs, Derivs::ValuesOnly},
      {kTechNewtonRaphson, 0, Derivs::Hessian},            {kTechNewtonRaphson, 0, Derivs::Gradient},
      {kTechNewtonRidge, 0, Derivs::Hessian},              {kTechTrustRegion, 0, Derivs::Hessian},
      {kTechTrustRegion, 0, Derivs::ValuesOnly},
      {kTechDoubleDogleg, kUpdateDbfgs, Derivs::Gradient}, {kTechDoubleDogleg, kUpdateDdfp, Derivs::Gradient},
      {kTechDoubleDogleg, kUpdateDbfgs, Derivs::ValuesOnly},
      {kTechConjugateGradient, kUpdatePowellBeale, Derivs::Gradient},
      {kTechConjugateGradient, kUpdateFletcherReeves, Derivs::Gradient},
      {kTechConjugateGradient, kUpdatePolakRibiere, Derivs::Gradient},
      {kTechConjugateGradient, kUpdateConjugateDescent, Derivs::Gradient},
  };
  for (const auto& c : cases)
    for (const auto& tp : testproblems::classicalProblems()) {
      SCOPED_TRACE(tp.name + " " + caseName(c));
      // The dual DFP update in a dogleg region crawls along curved valleys (thousands of
      // iterations on Rosenbrock, Wood and the helix); it is checked on the others.
      bool valley = tp.name == "Rosenbrock" || tp.name == "Wood" || tp.name == "HelicalValley";
      if (c.technique == kTechDoubleDogleg && c.update == kUpdateDdfp && valley) continue;
      Problem p = makeProblem(tp, c.derivs);
      OptimOptions o = options(c.technique, c.update);
      // Gradients scale with the problem: x1 ~ 1e6 in Brown's badly scaled function, f ~ 1e5
      // in Brown and Dennis; these thresholds are a relative 1e-8 of those scales.
      if (tp.name == "BrownBadlyScaled") o.absGConv.value = 1e-2;
      if (tp.name == "BrownDennis") o.absGConv.value = 1e-3;
      Result r = minimize(p, o, tp.start.data());
      // Brown's badly scaled function: x1 ~ 1e6 puts a relative 1e-8 at an objective of 1e-4.
      double fTol = tp.name == "BrownBadlyScaled" ? 1e-4 : 1e-8 * std::max(1.0, std::fabs(tp.minimum));
      expectSolved(tp, r, xTolerance(tp), fTol);
    }
}

// The ridged Newton point from x = 2 of x^4/4 - x lies at 1.42, better in value, but the
// gradient is unusable on [1.3, 1.5]: the ridge must grow until the step lands outside, and
// the run then reaches the minimum at 1.
TEST(OptimizerCore, RidgeGrowsPastAPointWithAnUnusableGradient) {
  Problem p;
  p.n = 1;
  auto bad = [](const double* x) { return x[0] >= 1.3 && x[0] <= 1.5; };
  p.objective = [](const double* x) { return std::pow(x[0], 4) / 4 - x[0]; };
  p.objectiveGradient = [&](const double* x, double* g) {
    g[0] = bad(x) ? std::numeric_limits<double>::quiet_NaN() : std::pow(x[0], 3) - 1;
    return std::pow(x[0], 4) / 4 - x[0];
  };
  p.objectiveGradientHessian = [&](const double* x, double* g, double* h) {
    h[0] = 3 * x[0] * x[0];
    return p.objectiveGradient(x, g);
  };
  const double start = 2.0;
  Result r = minimize(p, options(kTechNewtonRidge), &start);
  ASSERT_EQ(r.code, kOptimConverged) << r.reason;
  EXPECT_NEAR(r.x[0], 1.0, 1e-8);
  EXPECT_LT(r.functionCalls, 40);
}

}  // namespace
}  // namespace qrv::nlo
