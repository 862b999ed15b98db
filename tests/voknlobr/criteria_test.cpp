// Convergence criteria, limits and step controls of the optimizer core.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/voknlobr/minimizer.h"
#include "voknlobr/problems.h"

namespace qrv::nlo {
namespace {

const testproblems::TestProblem& rosenbrock() { return testproblems::classicalProblems()[0]; }

// Rosenbrock's function, optionally lifted so that its minimum is not 0 (relative criteria
// measure against the objective).
Problem rosenbrockProblem(std::vector<IterationInfo>* seen = nullptr, double lift = 0.0) {
  Problem p;
  p.n = 2;
  p.objective = [lift](const double* x) { return rosenbrock().f(x) + lift; };
  p.objectiveGradient = [lift](const double* x, double* g) {
    rosenbrock().g(x, g);
    return rosenbrock().f(x) + lift;
  };
  if (seen)
    p.onIteration = [seen](const IterationInfo& it) {
      seen->push_back(it);
      return 0;
    };
  return p;
}

// Every criterion switched off (0) but the one under test.
OptimOptions onlyCriterion(const std::string& name, double value, int successive = 1) {
  OptimOptions o;
  o.technique = kTechQuasiNewton;
  for (OptimCriterion* c : {&o.absFConv, &o.absGConv, &o.absXConv, &o.fConv, &o.fConv2, &o.gConv, &o.gConv2, &o.xConv})
    c->value = 0.0;
  OptimCriterion* c = name == "ABSFCONV" ? &o.absFConv
                      : name == "ABSGCONV" ? &o.absGConv
                      : name == "ABSXCONV" ? &o.absXConv
                      : name == "FCONV"    ? &o.fConv
                      : name == "FCONV2"   ? &o.fConv2
                      : name == "GCONV"    ? &o.gConv
                      : name == "GCONV2"   ? &o.gConv2
                                           : &o.xConv;
  c->value = value;
  c->successive = successive;
  return o;
}

TEST(OptimizerCriteria, EachCriterionEndsARunByItself) {
  const std::pair<const char*, double> criteria[] = {{"ABSGCONV", 1e-6}, {"GCONV", 1e-10}, {"GCONV2", 1e-6},
                                                     {"FCONV", 1e-12},   {"FCONV2", 1e-14}, {"ABSFCONV", 1e-14},
                                                     {"XCONV", 1e-9},    {"ABSXCONV", 1e-9}};
  for (auto [name, value] : criteria) {
    SCOPED_TRACE(name);
    std::vector<IterationInfo> seen;
    Result r = minimize(rosenbrockProblem(&seen, 1.0), onlyCriterion(name, value), rosenbrock().start.data());
    ASSERT_EQ(r.code, kOptimConverged) << r.reason;
    EXPECT_EQ(r.criterion, name);
    EXPECT_LE(r.criterionValue, value);
    EXPECT_NEAR(r.x[0], 1.0, 1e-3);
  }
}

// A criterion asked to hold in n successive iterations ends the run later than with n = 1.
TEST(OptimizerCriteria, SuccessiveCountsDelayConvergence) {
  Result once = minimize(rosenbrockProblem(), onlyCriterion("ABSFCONV", 1e-3, 1), rosenbrock().start.data());
  Result thrice = minimize(rosenbrockProblem(), onlyCriterion("ABSFCONV", 1e-3, 3), rosenbrock().start.data());
  ASSERT_EQ(once.code, kOptimConverged);
  ASSERT_EQ(thrice.code, kOptimConverged);
  EXPECT_GE(thrice.iterations, once.iterations + 2);
}

TEST(OptimizerCriteria, MinIterHoldsOffConvergence) {
  OptimOptions o;
  o.absGConv.value = 1e10;  // met at the start
  Result early = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
  EXPECT_EQ(early.code, kOptimConverged);
  EXPECT_EQ(early.iterations, 0);
  o.minIter = 4;
  Result late = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
  EXPECT_EQ(late.code, kOptimConverged);
  EXPECT_EQ(late.iterations, 4);
}

TEST(OptimizerCriteria, AbsConvStopsWithTheMarkedCode) {
  OptimOptions o;
  o.absConv = 1.0;
  Result r = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
  EXPECT_EQ(r.code, kOptimStoppedAtTarget);
  EXPECT_LE(r.objective, 1.0);
  EXPECT_TRUE(r.reason.empty());
}

TEST(OptimizerCriteria, IterationCallbackSeesEveryIterationAndCanStop) {
  std::vector<IterationInfo> seen;
  OptimOptions o;
  Result r = minimize(rosenbrockProblem(&seen), o, rosenbrock().start.data());
  ASSERT_EQ(r.code, kOptimConverged);
  ASSERT_EQ(static_cast<int64_t>(seen.size()), r.iterations);
  double previous = rosenbrock().f(rosenbrock().start.data());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].iteration, static_cast<int64_t>(i) + 1);
    EXPECT_LT(seen[i].objective, previous);
    previous = seen[i].objective;
  }
  Problem p = rosenbrockProblem();
  int calls = 0;
  p.onIteration = [&](const IterationInfo& it) { return ++calls == 3 ? 1 : 0; };
  Result stopped = minimize(p, o, rosenbrock().start.data());
  EXPECT_EQ(stopped.code, kOptimStoppedByCaller);
  EXPECT_EQ(stopped.iterations, 3);
}

TEST(OptimizerCriteria, LimitsGiveFailureCodes) {
  struct Limit {
    const char* name;
    void (*set)(OptimOptions&);
    int32_t code;
  };
  const Limit limits[] = {
      {"MAXITER", [](OptimOptions& o) { o.maxIter = 5; }, kOptimIterationLimit},
      {"MAXITER=0", [](OptimOptions& o) { o.maxIter = 0; }, kOptimIterationLimit},
      {"MAXFUNC", [](OptimOptions& o) { o.maxFunc = 8; }, kOptimFunctionLimit},
      {"MAXTIME", [](OptimOptions& o) { o.maxTime = 0; }, kOptimTimeLimit},
  };
  for (int tech : {kTechQuasiNewton, kTechTrustRegion, kTechNelderMead, kTechConjugateGradient}) {
    for (const Limit& l : limits) {
      SCOPED_TRACE(std::string(l.name) + " " + std::to_string(tech));
      OptimOptions o;
      o.technique = tech;
      l.set(o);
      Result r = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
      EXPECT_EQ(r.code, l.code);
      EXPECT_FALSE(r.reason.empty());
      EXPECT_TRUE(r.criterion.empty());
      EXPECT_DOUBLE_EQ(r.objective, rosenbrock().f(r.x.data()));
    }
  }
}

TEST(OptimizerCriteria, MaxStepBoundsEveryStep) {
  std::vector<IterationInfo> seen;
  OptimOptions o;
  o.maxStep = 0.05;
  Result r = minimize(rosenbrockProblem(&seen), o, rosenbrock().start.data());
  ASSERT_EQ(r.code, kOptimConverged) << r.reason;
  for (const auto& it : seen) EXPECT_LE(it.step, 0.05 * (1 + 1e-12));
  EXPECT_NEAR(r.x[0], 1.0, 1e-4);
}

TEST(OptimizerCriteria, EveryLineSearchAndScalingConverges) {
  for (int ls = 1; ls <= 8; ++ls)
    for (int tech : {kTechQuasiNewton, kTechConjugateGradient, kTechNewtonRaphson}) {
      // Conjugate directions need a search that enforces curvature or extrapolates.
      if (tech == kTechConjugateGradient && (ls == 1 || ls == 5)) continue;
      SCOPED_TRACE("LINESEARCH=" + std::to_string(ls) + " technique " + std::to_string(tech));
      OptimOptions o;
      o.technique = tech;
      o.lineSearch = ls;
      o.maxIter = 5000;
      o.maxFunc = 100000;
      Result r = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
      ASSERT_EQ(r.code, kOptimConverged) << r.reason;
      EXPECT_NEAR(r.x[0], 1.0, 1e-3);
      EXPECT_NEAR(r.x[1], 1.0, 2e-3);
    }
  for (int hs = 0; hs <= 3; ++hs)
    for (int tech : {kTechTrustRegion, kTechNewtonRidge, kTechDoubleDogleg}) {
      SCOPED_TRACE("HESCAL=" + std::to_string(hs) + " technique " + std::to_string(tech));
      OptimOptions o;
      o.technique = tech;
      o.hessianScaling = hs;
      o.maxIter = 2000;
      Result r = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
      ASSERT_EQ(r.code, kOptimConverged) << r.reason;
      EXPECT_NEAR(r.x[0], 1.0, 1e-3);
    }
}

TEST(OptimizerCriteria, InitialHessianAndVersionsConverge) {
  struct Variant {
    const char* name;
    void (*set)(OptimOptions&);
  };
  const Variant variants[] = {
      {"INHESSIAN", [](OptimOptions& o) { o.inHessian = true; }},
      {"INHESSIAN=10", [](OptimOptions& o) { o.inHessian = true, o.inHessianValue = 10; }},
      {"VERSION=1", [](OptimOptions& o) { o.version = 1; }},
      {"VERSION=3", [](OptimOptions& o) { o.version = 3; }},
      {"DAMPSTEP", [](OptimOptions& o) { o.dampStep = true; }},
      {"INSTEP=0.1", [](OptimOptions& o) { o.instep = 0.1; }},
      {"DIAHES", [](OptimOptions& o) { o.diagonalHessian = true, o.maxIter = 20000, o.maxFunc = 100000; }},
  };
  for (const Variant& v : variants)
    for (int tech : {kTechQuasiNewton, kTechDoubleDogleg, kTechNewtonRaphson}) {
      SCOPED_TRACE(std::string(v.name) + " technique " + std::to_string(tech));
      OptimOptions o;
      o.technique = tech;
      o.maxIter = 5000;
      o.maxFunc = 100000;
      v.set(o);
      o.absGConv.value = 1e-5;
      Result r = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
      ASSERT_EQ(r.code, kOptimConverged) << r.reason;
      EXPECT_NEAR(r.x[0], 1.0, 1e-3);
    }
}

TEST(OptimizerCriteria, NoneEvaluatesTheStartOnly) {
  std::vector<IterationInfo> seen;
  OptimOptions o;
  o.technique = kTechNone;
  Result r = minimize(rosenbrockProblem(&seen), o, rosenbrock().start.data());
  EXPECT_EQ(r.code, kOptimConverged);
  EXPECT_FALSE(r.optimized);
  EXPECT_EQ(r.iterations, 0);
  EXPECT_EQ(r.functionCalls, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(r.x, rosenbrock().start);
  EXPECT_DOUBLE_EQ(r.objective, 24.2);
}

}  // namespace
}  // namespace qrv::nlo
