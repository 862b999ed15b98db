// Assembly of sparse matrices through the matrix service's add: time and peak memory.
//
//   BM_AddEntries/N      N entries at distinct random positions (about 50 a row, in random
//                        order), then finish. peakPerEntry: bytes of peak resident memory above
//                        the start per stored entry; peakOverRows: that peak over the bytes of
//                        the finished rows (16 per entry and 8 per row); residentMB: what stays
//                        resident after finish.
//   BM_CrossedAssemble   the equations of 1,000,000 observations with random factors of 100,000
//                        and 1,000 crossed levels and 22 fixed columns (intercept, 9 dummies, 12
//                        covariates), every product of a row added to the service as it comes
//                        (about 136 adds an observation, most of them to the fixed rows), then
//                        finish; beside BM_CrossedRefactor, a numeric factorization of the result,
//                        and BM_CrossedUpdate, new variances written into it in place.
//
// Peak memory is read per benchmark (the kernel's high-water mark is reset before each run), so
// run one repetition at a time for the memory counters to belong to it:
// --benchmark_repetitions=3 keeps them per repetition. N = 1e8 needs about 4 GB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/jzesm/manager.h"
#include "platform/matrix_service.h"

namespace qrv {
namespace {

// Resident memory of the process in bytes: now and the high-water mark since the last reset.
struct Resident {
  double now = 0, peak = 0;
};

Resident resident() {
  Resident r;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.now = std::stod(line.substr(6)) * 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) r.peak = std::stod(line.substr(6)) * 1024.0;
  }
  return r;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Service {
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  MatrixManager* manager = service->createManager();
  ~Service() {
    manager->destroy(&manager);
    service->release();
  }
};

void memoryCounters(benchmark::State& state, const MatrixObject& c, const Resident& before) {
  const Resident after = resident();
  const double rows = 16.0 * static_cast<double>(c.nnz) + 8.0 * static_cast<double>(c.order + 1);
  const double peak = after.peak - before.now;
  state.counters["nnz"] = static_cast<double>(c.nnz);
  state.counters["rowsMB"] = rows / 1e6;
  state.counters["peakMB"] = peak / 1e6;
  state.counters["residentMB"] = (after.now - before.now) / 1e6;  // after finish: the rows alone
  state.counters["peakPerEntry"] = peak / static_cast<double>(c.nnz);
  state.counters["peakOverRows"] = peak / rows;
}

void BM_AddEntries(benchmark::State& state) {
  const std::int64_t count = state.range(0), order = std::max<std::int64_t>(count / 50, 1);
  for (auto _ : state) {
    Service s;
    resetPeak();
    const Resident before = resident();
    const auto start = std::chrono::steady_clock::now();
    MatrixObject* c = nullptr;
    s.manager->createSparse(&c, order);
    std::uint64_t seed = 2026;
    for (std::int64_t e = 0; e < count; ++e) {
      const std::uint64_t r = splitmix(seed);
      c->add(static_cast<std::int64_t>((r >> 32) % order), static_cast<std::int64_t>((r & 0xFFFFFFFF) % order), 1,
             1.0 + static_cast<double>(e & 7));
    }
    state.counters["addSeconds"] = seconds(start);
    const auto finishStart = std::chrono::steady_clock::now();
    c->finish(0.0);
    state.counters["finishSeconds"] = seconds(finishStart);
    memoryCounters(state, *c, before);
  }
}

// The crossed design, one observation at a time from a fixed seed.
constexpr std::int64_t kObs = 1000000, kLevelsA = 100000, kLevelsB = 1000, kFixed = 22;
constexpr std::int64_t kOrder = kFixed + kLevelsA + kLevelsB;

struct CrossedRows {
  std::mt19937_64 gen{2030};
  std::normal_distribution<double> normal;
  std::int64_t cols[16];
  double vals[16];
  int next() {
    int n = 0;
    const auto level = static_cast<std::int64_t>(gen() % 10);
    cols[n] = 0, vals[n++] = 1.0;
    if (level > 0) cols[n] = level, vals[n++] = 1.0;
    for (std::int64_t c = 0; c < 12; ++c) cols[n] = 10 + c, vals[n++] = normal(gen);
    cols[n] = kFixed + static_cast<std::int64_t>(gen() % kLevelsA), vals[n++] = 1.0;
    cols[n] = kFixed + kLevelsA + static_cast<std::int64_t>(gen() % kLevelsB), vals[n++] = 1.0;
    return n;
  }
};

void assembleCrossed(MatrixObject* c) {
  CrossedRows rows;
  for (std::int64_t r = 0; r < kObs; ++r) {
    const int n = rows.next();
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) c->add(rows.cols[i], rows.cols[j], 1, rows.vals[i] * rows.vals[j]);
  }
  for (std::int64_t k = kFixed; k < kOrder; ++k) c->add(k, k, 1, 0.5);  // G^-1
  c->finish(0.0);
  c->fixedColumns = kFixed;
}

void BM_CrossedAssemble(benchmark::State& state) {
  for (auto _ : state) {
    Service s;
    resetPeak();
    const Resident before = resident();
    MatrixObject* c = nullptr;
    s.manager->createSparse(&c, kOrder);
    assembleCrossed(c);
    state.PauseTiming();
    memoryCounters(state, *c, before);
    state.ResumeTiming();
  }
}

MatrixObject* crossed(Service& s) {
  MatrixObject* c = nullptr;
  s.manager->createSparse(&c, kOrder);
  assembleCrossed(c);
  c->factor(0);  // ordering and analysis, once
  return c;
}

void BM_CrossedRefactor(benchmark::State& state) {
  Service s;
  MatrixObject* c = crossed(s);
  for (auto _ : state) {
    c->stateWord = kMatrixStateChangedInPlace;
    c->factor(0);
  }
  state.counters["rank"] = static_cast<double>(c->rank);
}

// New variances: the G^-1 diagonal of every random column rewritten in place (Z'Z's diagonal
// plus the new value), as the equations' refresh does at every evaluation.
void BM_CrossedUpdate(benchmark::State& state) {
  Service s;
  MatrixObject* c = crossed(s);
  std::vector<double> zzDiagonal(kOrder);
  for (std::int64_t k = kFixed; k < kOrder; ++k) zzDiagonal[k] = c->values[c->rowStarts[k]] - 0.5;
  double g = 0.5;
  for (auto _ : state) {
    g = g == 0.5 ? 0.25 : 0.5;
    for (std::int64_t k = kFixed; k < kOrder; ++k) c->values[c->rowStarts[k]] = zzDiagonal[k] + g;
    c->stateWord = kMatrixStateChangedInPlace;
    benchmark::DoNotOptimize(c->values);
  }
}

BENCHMARK(BM_AddEntries)->Arg(10000000)->Arg(100000000)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_CrossedAssemble)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CrossedRefactor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CrossedUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qrv
