// Convergence criteria, limits and step controls of the optimizer core.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
  o.technique = kTechNewtonRaphson;  // an exact Hessian: GCONV is believed at the start
  o.gConv.value = 1e10;  // met at the start
  // The step that the met criterion judged is still taken: one iteration.
  Result early = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
  EXPECT_EQ(early.code, kOptimConverged);
  EXPECT_EQ(early.iterations, 1);
  o.minIter = 4;
  Result late = minimize(rosenbrockProblem(), o, rosenbrock().start.data());
  EXPECT_EQ(late.code, kOptimConverged);
  EXPECT_EQ(late.iterations, 5);
}

// A loose GCONV= is met one Newton step from the minimum of exp(x) - 2x (at log 2); that step is
// taken as the last iteration, so the point returned is far closer than the point where the
// criterion held. Every technique with second derivatives, exact or approximated, does so.
TEST(OptimizerCriteria, TheStepTheCriterionJudgedIsTaken) {
  Problem p;
  p.n = 1;
  p.objective = [](const double* x) { return std::exp(x[0]) - 2 * x[0]; };
  p.objectiveGradient = [](const double* x, double* g) {
    g[0] = std::exp(x[0]) - 2;
    return std::exp(x[0]) - 2 * x[0];
  };
  p.objectiveGradientHessian = [](const double* x, double* g, double* h) {
    g[0] = std::exp(x[0]) - 2;
    h[0] = std::exp(x[0]);
    return std::exp(x[0]) - 2 * x[0];
  };
  std::vector<double> seen;
  p.onIteration = [&seen](const IterationInfo& it) {
    seen.push_back(it.x[0]);
    return 0;
  };
  for (int tech : {kTechNewtonRaphson, kTechNewtonRidge, kTechTrustRegion, kTechQuasiNewton, kTechDoubleDogleg}) {
    SCOPED_TRACE(tech);
    OptimOptions o;
    o.technique = tech;
    o.gConv.value = 1e-4;
    seen.clear();
    const double start = 1.0;
    Result r = minimize(p, o, &start);
    ASSERT_EQ(r.code, kOptimConverged);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(r.iterations, static_cast<int64_t>(seen.size()));
    // The iterate at which the criterion was met: the last one still 1e-4 or more away (a
    // secant method then also takes the step of the second derivatives that verified it).
    double before = 0;
    for (double x : seen)
      if (std::fabs(x - std::log(2.0)) > 1e-4) before = std::fabs(x - std::log(2.0));
    EXPECT_GT(before, 1e-4);
    EXPECT_LT(std::fabs(r.x[0] - std::log(2.0)), 1e-2 * before);
  }
}

// A quasi-Newton run that starts from second derivatives and meets GCONV= at its start checks
// the criterion on those same ones (an analytic Hessian of a large model costs more than a
// factorization), takes their step, and stops there: the step from the gradient it finds would
// move x by less than 1e-6 of it, and a point so close to stationary is the end.
TEST(OptimizerCriteria, AStartThatMeetsACriterionIsMeasuredOnceAndLeftByOneStep) {
  Problem p;
  p.n = 1;
  p.objectiveGradient = [](const double* x, double* g) {
    g[0] = std::exp(x[0]) - 2;
    return std::exp(x[0]) - 2 * x[0];
  };
  p.objectiveGradientHessian = [](const double* x, double* g, double* h) {
    h[0] = std::exp(x[0]);
    g[0] = std::exp(x[0]) - 2;
    return std::exp(x[0]) - 2 * x[0];
  };
  p.objective = [](const double* x) { return std::exp(x[0]) - 2 * x[0]; };
  OptimOptions o;
  o.technique = kTechQuasiNewton;
  o.gConv.value = 1e-4;
  const double start = std::log(2.0) + 1e-4;
  const Result r = minimize(p, o, &start);
  ASSERT_EQ(r.code, kOptimConverged) << r.reason;
  EXPECT_EQ(r.hessianCalls, 1);
  EXPECT_EQ(r.functionCalls, 3);  // the start, its Hessian, the step
  EXPECT_EQ(r.iterations, 1);
  EXPECT_NEAR(r.x[0], std::log(2.0), 1e-8);
}

// Second derivatives that only check a stop (an approximation: here 1.2 times the Hessian)
// neither start a quasi-Newton run nor steer a Newton-type one: the iterates up to the first check
// are those of a run without them. Where they confirm the stop, the run still ends at the optimum.
TEST(OptimizerCriteria, SecondDerivativesThatOnlyCheckAStopNeitherStartNorSteerARun) {
  const auto f = [](const double* x) { return std::exp(x[0]) - 2 * x[0] + (x[1] - 0.5) * (x[1] - 0.5) + 0.5 * x[0] * x[1]; };
  const auto grad = [](const double* x, double* g) {
    g[0] = std::exp(x[0]) - 2 + 0.5 * x[1];
    g[1] = 2 * (x[1] - 0.5) + 0.5 * x[0];
  };
  Problem p;
  p.n = 2;
  p.objective = f;
  p.objectiveGradient = [&](const double* x, double* g) {
    grad(x, g);
    return f(x);
  };
  std::vector<std::vector<double>> seen;
  p.onIteration = [&seen](const IterationInfo& it) {
    seen.emplace_back(it.x, it.x + 2);
    return 0;
  };
  const double start[] = {1.5, -1.0};
  for (int tech : {kTechQuasiNewton, kTechNewtonRaphson}) {
    SCOPED_TRACE(tech);
    OptimOptions o;
    o.technique = tech;
    p.stopHessian = nullptr;
    seen.clear();
    const Result plain = minimize(p, o, start);
    const auto plainPath = seen;
    std::vector<std::vector<double>> checkedAt;
    std::size_t firstCheck = 0;
    p.stopHessian = [&](const double* x, double* g, double* h) {
      if (checkedAt.empty()) firstCheck = seen.size();
      checkedAt.emplace_back(x, x + 2);
      grad(x, g);
      h[0] = 1.2 * std::exp(x[0]), h[1] = 1.2 * 0.5, h[2] = 1.2 * 2;
      return f(x);
    };
    seen.clear();
    const Result r = minimize(p, o, start);
    ASSERT_EQ(plain.code, kOptimConverged);
    ASSERT_EQ(r.code, kOptimConverged);
    if (tech == kTechNewtonRaphson) {
      EXPECT_TRUE(checkedAt.empty());
      EXPECT_EQ(seen, plainPath);
      continue;
    }
    ASSERT_FALSE(checkedAt.empty());
    EXPECT_GT(firstCheck, 0u);
    ASSERT_LE(firstCheck, plainPath.size());
    for (std::size_t k = 0; k < firstCheck; ++k) EXPECT_EQ(seen[k], plainPath[k]) << k;
    double g[2];
    grad(r.x.data(), g);
    EXPECT_LT(std::max(std::fabs(g[0]), std::fabs(g[1])), 1e-6);
    EXPECT_NEAR(r.x[0], plain.x[0], 1e-6);
    EXPECT_NEAR(r.x[1], plain.x[1], 1e-6);
  }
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

namespace qrv::nlo {
namespace {

// Restricted likelihood of a balanced one-way layout (a groups of n) from its sums of squares:
// its minimum is at sigma_e^2 = SSE/(N-a) and sigma_e^2 + n sigma_a^2 = SSA/(a-1).
struct OneWay {
  double a = 6, n = 4, sse = 0, ssa = 0;
  double nObs() const { return a * n; }
};

// Unprofiled: x = (sigma_a^2, sigma_e^2).
Problem unprofiled(const OneWay& w) {
  Problem p;
  p.n = 2;
  p.objectiveGradient = [w](const double* x, double* g) {
    const double e = x[1], l = x[1] + w.n * x[0];
    if (!(e > 0 && l > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (g) {
      const double dl = (w.a - 1) / l - w.ssa / (l * l);
      g[0] = w.n * dl;
      g[1] = (w.nObs() - w.a) / e - w.sse / (e * e) + dl;
    }
    return (w.nObs() - w.a) * std::log(e) + w.sse / e + (w.a - 1) * std::log(l) + w.ssa / l;
  };
  p.objective = [f = p.objectiveGradient](const double* x) { return f(x, nullptr); };
  return p;
}

// Residual variance profiled out: x = (gamma), the ratio sigma_a^2 / sigma_e^2.
Problem profiled(const OneWay& w) {
  Problem p;
  p.n = 1;
  p.objectiveGradient = [w](const double* x, double* g) {
    const double t = 1 + w.n * x[0];
    if (!(t > 0)) return std::numeric_limits<double>::quiet_NaN();
    const double s = w.sse + w.ssa / t;
    if (g) g[0] = (w.nObs() - 1) * (-w.ssa * w.n / (t * t)) / s + (w.a - 1) * w.n / t;
    return (w.nObs() - 1) * std::log(s) + (w.a - 1) * std::log(t);
  };
  p.objective = [f = p.objectiveGradient](const double* x) { return f(x, nullptr); };
  return p;
}

// Gradients below the absolute ABSGCONV= far from the optimum: variances near 1e4 (also from a
// start 0.1 % off, where the gradient is below ABSGCONV= before any step is taken) and near 1e9
// (data in units x 1e4, nothing profiled), and a profiled ratio near 1e6. A technique may end with a
// failure code, but convergence is reported only at the optimum: within GCONV's promise of
// the objective (1e-8 of it) and 1e-3 of each parameter, never a factor 2 or 30 % off. The
// default technique converges.
TEST(OptimizerCriteria, SmallAbsoluteGradientFarFromTheOptimumIsNotConvergence) {
  OneWay big;  // mean squares 1e9 and 4.2e9: sigma_e^2 = 1e9, sigma_a^2 = 0.8e9
  big.sse = 18 * 1e9;
  big.ssa = 5 * 4.2e9;
  OneWay ratio;  // mean squares 1 and 1 + 4e6: gamma = 1e6
  ratio.sse = 18;
  ratio.ssa = 5 * (1 + 4e6);
  OneWay mid;  // mean squares 1e4 and 4.2e4: sigma_e^2 = 1e4, sigma_a^2 = 0.8e4
  mid.sse = 18 * 1e4;
  mid.ssa = 5 * 4.2e4;
  struct Example {
    const char* name;
    Problem problem;
    std::vector<double> start, solution, lower;
  };
  const Example examples[] = {
      {"variances near 1e4", unprofiled(mid), {1.6e4, 2e4}, {0.8e4, 1e4}, {0, 0}},
      {"variances near 1e4 from below", unprofiled(mid), {0.4e4, 0.5e4}, {0.8e4, 1e4}, {0, 0}},
      {"variances near 1e4 from close by", unprofiled(mid), {0.81e4, 1.01e4}, {0.8e4, 1e4}, {0, 0}},
      {"variances near 1e4 from closer", unprofiled(mid), {0.801e4, 1.001e4}, {0.8e4, 1e4}, {0, 0}},
      {"variances near 1e9", unprofiled(big), {1.6e9, 2e9}, {0.8e9, 1e9}, {0, 0}},
      {"variances near 1e9 from below", unprofiled(big), {0.4e9, 0.5e9}, {0.8e9, 1e9}, {0, 0}},
      {"profiled ratio 1e6", profiled(ratio), {1e4}, {1e6}, {0}},
  };
  for (const Example& ex : examples)
    for (int tech : {kTechQuasiNewton, kTechNewtonRaphson, kTechNewtonRidge, kTechTrustRegion, kTechDoubleDogleg,
                     kTechConjugateGradient}) {
      SCOPED_TRACE(std::string(ex.name) + " technique " + std::to_string(tech));
      OptimOptions o;
      o.technique = tech;
      Problem p = ex.problem;
      p.lower = ex.lower.data();
      Result r = minimize(p, o, ex.start.data());
      if (tech == kTechQuasiNewton) { EXPECT_EQ(r.code, kOptimConverged) << r.reason; }
      if (r.code != kOptimConverged) {
        EXPECT_LT(r.code, 0);
        EXPECT_FALSE(r.reason.empty());
        continue;
      }
      const double best = ex.problem.objective(ex.solution.data());
      EXPECT_LE(r.objective - best, 1e-8 * std::fabs(best));
      for (size_t i = 0; i < ex.solution.size(); ++i) EXPECT_NEAR(r.x[i] / ex.solution[i], 1.0, 1e-3) << i;
    }
}

}  // namespace
}  // namespace qrv::nlo

namespace qrv::nlo {
namespace {

// A model that promises too little: INHESSIAN=1e6 makes GCONV= hold at a start 0.1 % from the
// optimum of the one-way layout in units of 1e4. Second derivatives differenced from the analytic gradient show
// the promise wrong, and the run goes on to the optimum. A run stopped early by a loose GCONV=
// (it ends with the steps those second derivatives promise, so the criterion must be loose enough
// to leave a gap after them) reports what the objective may still fall by, close to its true
// distance from the minimum.
TEST(OptimizerCriteria, ApproximateModelsAreCheckedBeforeTheyEndARun) {
  OneWay mid;
  mid.sse = 18 * 1e4;
  mid.ssa = 5 * 4.2e4;
  const std::vector<double> start{0.5e4, 0.6e4}, close{0.801e4, 1.001e4}, lower{0, 0}, solution{0.8e4, 1e4};
  Problem p = unprofiled(mid);
  p.lower = lower.data();
  const double best = p.objective(solution.data());
  for (int tech : {kTechQuasiNewton, kTechDoubleDogleg}) {
    SCOPED_TRACE(tech);
    OptimOptions o;
    o.technique = tech;
    o.inHessian = true;
    o.inHessianValue = 1e6;
    const Result r = minimize(p, o, close.data());
    ASSERT_EQ(r.code, kOptimConverged) << r.reason;
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(r.x[i] / solution[i], 1.0, 1e-4) << i;
    EXPECT_LE(r.objective - best, 1e-8 * std::fabs(best));
  }
  OptimOptions loose;
  loose.gConv.value = 1e-3;
  const Result r = minimize(p, loose, start.data());
  ASSERT_EQ(r.code, kOptimConverged) << r.reason;
  const double gap = r.objective - best;
  ASSERT_GT(gap, 1e-6);
  EXPECT_GT(r.remainingDecrease, 0.5 * gap);
  EXPECT_LT(r.remainingDecrease, 2.0 * gap);
}

// f = x^2 - y^2 + y^4 (lifted) from a start 1e-9 off y = 0, where the gradient hardly moves y:
// the criteria are met at the saddle (0, 0). The second derivatives that check that stop show the
// negative curvature along y, and the run goes on to a minimum, (0, +-1/sqrt 2), with every
// technique that checks its stops.
TEST(OptimizerCriteria, ASaddleIsNotAMinimum) {
  Problem p;
  p.n = 2;
  p.objectiveGradient = [](const double* x, double* g) {
    g[0] = 2 * x[0];
    g[1] = -2 * x[1] + 4 * x[1] * x[1] * x[1];
    return 10 + x[0] * x[0] - x[1] * x[1] + x[1] * x[1] * x[1] * x[1];
  };
  p.objective = [f = p.objectiveGradient](const double* x) {
    double g[2];
    return f(x, g);
  };
  const std::vector<double> start{3.0, 1e-9};
  for (int tech : {kTechQuasiNewton, kTechDoubleDogleg}) {
    for (int update : {kUpdateDefault, kUpdateBfgs}) {
      if (tech == kTechDoubleDogleg && update == kUpdateBfgs) continue;
      SCOPED_TRACE(std::to_string(tech) + " update " + std::to_string(update));
      OptimOptions o;
      o.technique = tech;
      o.update = update;
      const Result r = minimize(p, o, start.data());
      ASSERT_EQ(r.code, kOptimConverged) << r.reason;
      EXPECT_NEAR(r.objective, 9.75, 1e-10);
      EXPECT_NEAR(std::fabs(r.x[1]), std::sqrt(0.5), 1e-5);
      EXPECT_NEAR(r.x[0], 0.0, 1e-5);
    }
  }
}

// Conjugate gradients keep no model of the curvature. Near the minimum of a lifted Rosenbrock
// function, where the value no longer resolves the decrease that a GCONV= far below its precision
// asks for, a line search that finds no lower value has measured that the direction holds less
// than FCONV= of |f|: the run converges on FCONV= rather than failing.
TEST(OptimizerCriteria, ConjugateGradientsEndAtThePrecisionOfTheValue) {
  for (double lift : {1743.0, 1e6}) {
    SCOPED_TRACE(lift);
    OptimOptions o;
    o.technique = kTechConjugateGradient;
    o.update = kUpdatePowellBeale;
    o.absGConv.value = 1e-9;
    o.gConv.value = 1e-20;
    const Result r = minimize(rosenbrockProblem(nullptr, lift), o, rosenbrock().start.data());
    ASSERT_EQ(r.code, kOptimConverged) << r.reason;
    EXPECT_EQ(r.criterion, "FCONV");
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(r.x[i], 1.0, 1e-4) << i;
  }
}

}  // namespace
}  // namespace qrv::nlo
