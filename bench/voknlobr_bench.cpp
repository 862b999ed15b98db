// Cost of the optimizer itself on extended Rosenbrock functions (cheap objectives, so the time
// is the technique's own work: line searches, updates, factorizations).
#include <benchmark/benchmark.h>

#include <vector>

#include "host/voknlobr/minimizer.h"

namespace {

using namespace qrv;

// Sums independent pairs (x[i], x[i+1]); the minimum is 0 with every paired coordinate at 1. A
// null g asks for the value alone. With an odd n the last coordinate enters no pair and its
// gradient stays 0.
double extendedRosenbrock(const double* x, double* g, int n) {
  double f = 0.0;
  if (g)
    for (int i = 0; i < n; ++i) g[i] = 0.0;
  for (int i = 0; i + 1 < n; i += 2) {
    double a = x[i + 1] - x[i] * x[i], b = 1 - x[i];
    f += 100 * a * a + b * b;
    if (g) {
      // With a = x[i+1] - x[i]^2 and b = 1 - x[i], the chain rule gives -400 * x[i] * a - 2 * b
      // here and 200 * a for the partner.
      g[i] += -400 * x[i] * a - 2 * b;
      g[i + 1] += 200 * a;
    }
  }
  return f;
}

void run(benchmark::State& state, int technique) {
  const int n = static_cast<int>(state.range(0));
  nlo::Problem p;
  p.n = n;
  p.objective = [n](const double* x) { return extendedRosenbrock(x, nullptr, n); };
  p.objectiveGradient = [n](const double* x, double* g) { return extendedRosenbrock(x, g, n); };
  std::vector<double> start(n);
  // Each pair starts at (-1.2, 1), where a = -0.44 and b = 2.2, so it adds 19.36 + 4.84 = 24.2 to
  // the starting objective.
  for (int i = 0; i < n; ++i) start[i] = i % 2 ? 1.0 : -1.2;
  OptimOptions o;
  o.technique = technique;
  o.maxIter = 10000;
  o.maxFunc = 1e7;
  int64_t calls = 0;
  for (auto _ : state) {
    nlo::Result r = nlo::minimize(p, o, start.data());
    calls += r.functionCalls;
    benchmark::DoNotOptimize(r.objective);
  }
  // Reports the function calls of one minimization, since the total is divided by the iterations.
  state.counters["calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

void BM_QuasiNewton(benchmark::State& s) { run(s, kTechQuasiNewton); }
void BM_TrustRegion(benchmark::State& s) { run(s, kTechTrustRegion); }
void BM_DoubleDogleg(benchmark::State& s) { run(s, kTechDoubleDogleg); }
void BM_ConjugateGradient(benchmark::State& s) { run(s, kTechConjugateGradient); }

}  // namespace

BENCHMARK(BM_QuasiNewton)->Arg(2)->Arg(10)->Arg(40);
BENCHMARK(BM_TrustRegion)->Arg(2)->Arg(10)->Arg(40);
BENCHMARK(BM_DoubleDogleg)->Arg(2)->Arg(10)->Arg(40);
BENCHMARK(BM_ConjugateGradient)->Arg(2)->Arg(10)->Arg(40);
