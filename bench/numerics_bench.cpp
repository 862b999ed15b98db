// The sweep operator (serial and split over threads) against LAPACK's Cholesky-based inverse of
// the same symmetric positive definite matrix.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "numerics/parallel_sweep.h"
#include "numerics/sweep.h"

extern "C" {
// Fortran entry points, so even the scalars go by pointer and matrices are column-major.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

// Full column-major SPD matrix B'B + n*I and its packed lower triangle.
struct Fixture {
  int n;
  std::vector<double> full, packed;
  explicit Fixture(int order) : n(order), full(static_cast<size_t>(order) * order), packed(qrv::packedSize(order)) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> b(full.size());
    for (double& x : b) x = u(g);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int k = 0; k < n; ++k) s += b[k * n + i] * b[k * n + j];
        // B'B has no negative eigenvalue, so adding n to the diagonal keeps every eigenvalue at n
        // or above and the Cholesky factorization cannot meet a nonpositive pivot.
        if (i == j) s += n;
        full[j * n + i] = full[i * n + j] = s;
        packed[qrv::packedRow(i) + j] = s;
      }
  }
};

// Both matrices are built on the first call, before the caller's timed loop. Any n other than 600
// gets the 2000 matrix, so a new size in the benchmark arguments needs its own fixture here.
const Fixture& fixture(int n) {
  static Fixture f600(600), f2000(2000);
  return n == 600 ? f600 : f2000;
}

void BM_SweepInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto threads = static_cast<std::int32_t>(state.range(1));
  const Fixture& f = fixture(n);
  std::vector<double> a, d(n), work(n);
  std::string flags(n, '0');
  for (auto _ : state) {
    state.PauseTiming();
    // The sweep works in place, so each iteration starts from a fresh copy, made off the clock.
    a = f.packed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        qrv::zsweepr(a.data(), 0, n - 1, n, flags.data(), d.data(), 1e-12, work.data(), nullptr, "zd0", nullptr, threads));
  }
  state.counters["threads"] = threads;
}

void BM_LapackCholeskyInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Fixture& f = fixture(n);
  std::vector<double> a;
  for (auto _ : state) {
    state.PauseTiming();
    a = f.full;
    state.ResumeTiming();
    int info = 0;
    // The inverse is formed from the factor that dpotrf_ leaves in the lower triangle of a, so the
    // order and the "L" of both calls must agree.
    dpotrf_("L", &n, a.data(), &n, &info);
    dpotri_("L", &n, a.data(), &n, &info);
    benchmark::DoNotOptimize(info);
  }
}

void sweepArgs(benchmark::internal::Benchmark* b) {
  // hardware_concurrency may return 0 when unknown, hence the floor of 2. With 8 hardware threads
  // each order runs with 0, 2 and 8.
  const auto hw = static_cast<std::int64_t>(std::max(2u, std::thread::hardware_concurrency()));
  for (std::int64_t n : {600, 2000})
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{2}, hw}) b->Args({n, t});
}

}  // namespace

// Wall time, because CPU time of the calling thread would miss work done on other threads.
BENCHMARK(BM_SweepInverse)->Apply(sweepArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LapackCholeskyInverse)->Arg(600)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
