// Cost of the p-values and critical values every test, estimate and LS-mean row computes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "numerics/prob_central.h"
#include "numerics/prob_noncentral.h"

namespace {

// Each run fixes ddf and moves f inside the loop, so the time is an average over a sweep, not the
// cost of one point.
void FProbability(benchmark::State& state) {
  double ddf = static_cast<double>(state.range(0));
  double f = 0.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrv::zprbf(f, 3.0, ddf));
    // f grows by 7% a step and restarts once it has reached 8, after 41 steps: 0.5 * 1.07^41 is
    // about 8.01.
    f = f < 8.0 ? f * 1.07 : 0.5;
  }
}
BENCHMARK(FProbability)->Arg(5)->Arg(120)->Arg(100000)->Arg(1000000000);

void TQuantile(benchmark::State& state) {
  double df = static_cast<double>(state.range(0));
  double p = 0.9;
  for (auto _ : state) {
    double t;
    benchmark::DoNotOptimize(qrv::zqt(&t, p, df));
    benchmark::DoNotOptimize(t);
    // The largest p used is 0.9 + 142 * 0.0007 = 0.9994, so the sweep stays below 1.
    p = p < 0.999 ? p + 0.0007 : 0.9;
  }
}
BENCHMARK(TQuantile)->Arg(3)->Arg(40)->Arg(10000);

void ChiSquareProbability(benchmark::State& state) {
  std::int64_t df = state.range(0);
  double x = 0.5 * static_cast<double>(df);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qrv::zpgx2(df, x));
    // The sweep scales with df: for df = 20, x starts at 10 and restarts after reaching 40.
    x = x < 2.0 * static_cast<double>(df) ? x * 1.05 : 0.5 * static_cast<double>(df);
  }
}
BENCHMARK(ChiSquareProbability)->Arg(1)->Arg(20)->Arg(2000);

void OverallFLogTail(benchmark::State& state) {
  double f = 1.0;
  for (auto _ : state) {
    double lc, ls;
    benchmark::DoNotOptimize(qrv::zlogFNCApproxLarge(&lc, &ls, f, 4.0, static_cast<double>(state.range(0)), 0.0));
    benchmark::DoNotOptimize(ls);
    f = f < 50.0 ? f * 1.1 : 1.0;
  }
}
BENCHMARK(OverallFLogTail)->Arg(30)->Arg(100000);

void NoncentralF(benchmark::State& state) {
  double nc = static_cast<double>(state.range(0));
  for (auto _ : state) {
    double lc, ls;
    // The inputs stay fixed during a run, so runs differ only in nc.
    benchmark::DoNotOptimize(qrv::zlogFNCApproxLarge(&lc, &ls, 2.5, 3.0, 20.0, nc));
  }
}
BENCHMARK(NoncentralF)->Arg(4)->Arg(400)->Arg(800);

}  // namespace
