// Inverse relationship matrix of a random pedigree with inbreeding (four generations, a tenth of
// the later matings a dam to her paternal grandsire): time, and peak memory per animal; the time
// of each phase per animal, and the ancestors that the inbreeding phase visits.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mme/pedigree.h"
#include "runtime/large_blocks.h"
#include "platform/kernel.h"
#include "platform/matrix_service.h"

namespace {

// The memory an iteration works in. Left alone, the allocator keeps freed blocks up to 32 MB for
// the next iteration and maps larger ones afresh, so that a million animals would be measured in
// fresh memory against smaller sizes in reused memory. Cold: every large block is fresh, as for a
// step, which builds its pedigree once (on a virtual machine the first touch of a page costs more
// than the work on it). Warm: every block is reused, leaving the work and the cache misses.
enum Memory : std::int64_t { kCold, kWarm };

// Resident bytes now, and the peak since the last resetPeak (the kernel's high-water mark).
std::int64_t residentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Columns {
  std::vector<double> id, sire, dam;
};

// Keys 1..n; even keys are males, odd keys females; generation boundaries at n/2, 3n/4, 7n/8.
// Parents come from anywhere in the previous generation or, with a window, from that many animals
// of it around the same relative place: the same work, with ancestors close in memory.
Columns randomPedigree(std::int64_t n, std::int64_t window = 0) {
  std::mt19937_64 rng(11);
  Columns c;
  c.id.resize(n);
  c.sire.assign(n, 0);
  c.dam.assign(n, 0);
  const std::int64_t bounds[5] = {0, n / 2, 3 * n / 4, 7 * n / 8, n};
  auto pick = [&](std::int64_t lo, std::int64_t hi, int sex) {
    std::uniform_int_distribution<std::int64_t> u(lo, hi - 1);
    std::int64_t k;
    do k = u(rng);
    while (k % 2 != sex);
    return k;
  };
  for (std::int64_t i = 0; i < n; ++i) c.id[i] = static_cast<double>(i + 1);
  for (int g = 1; g < 4; ++g)
    for (std::int64_t i = bounds[g]; i < bounds[g + 1]; ++i) {
      std::int64_t lo = bounds[g - 1], hi = bounds[g];
      if (window > 0 && window < hi - lo) {
        lo += (i - bounds[g]) * (hi - lo) / (bounds[g + 1] - bounds[g]) - window / 2;
        lo = std::clamp(lo, bounds[g - 1], bounds[g] - window);
        hi = lo + window;
      }
      const std::int64_t s = pick(lo, hi, 0), d = pick(lo, hi, 1);
      c.sire[i] = static_cast<double>(s + 1);
      c.dam[i] = static_cast<double>(d + 1);
      if (g >= 2 && rng() % 10 == 0) {
        const double paternalGrandsire = c.sire[static_cast<std::size_t>(c.sire[d] - 1)];
        if (paternalGrandsire != 0) c.sire[i] = paternalGrandsire;
      }
    }
  return c;
}

void build(qrv::MatrixService* service, const Columns& c) {
  qrv::MatrixManager* manager = service->createManager();
  qrv::Pedigree ped;
  benchmark::DoNotOptimize(qrv::QrvPedigreeBuild(manager, c.id.data(), c.sire.data(), c.dam.data(),
                                                 static_cast<std::int64_t>(c.id.size()), &ped));
  benchmark::DoNotOptimize(ped.logDetA);
  manager->destroy(&manager);
}

// The pedigree of the run and the matrix service, with the allocator set for the run's memory;
// a warm run builds once untimed, so that even its first iteration reuses memory.
qrv::MatrixService* setUp(const benchmark::State& state, Columns* c) {
  *c = randomPedigree(state.range(0), state.range(2));
  auto* service = qrv::jzKernel().loadExtensionAs<qrv::MatrixService>("jzesm");
  if (state.range(1) == kCold) {
    mallopt(M_MMAP_MAX, 1 << 16);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
  } else {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    build(service, *c);
  }
  return service;
}

void PedigreeInverse(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Columns c;
  qrv::MatrixService* service = setUp(state, &c);
  const std::int64_t before = residentBytes("VmRSS:");
  resetPeak();
  for (auto _ : state) build(service, c);
  // Above what the process held with the pedigree's columns read; meaningful in cold memory,
  // where every iteration returns what it took.
  if (state.range(1) == kCold)
    state.counters["peak_bytes_per_animal"] =
        static_cast<double>(residentBytes("VmHWM:") - before) / static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * n);
}

// Distinct ancestors of the animals with both parents, whose inbreeding is traced through them:
// the work of the inbreeding phase that the data set fixes, apart from the code.
struct Tracing {
  double traced = 0, visits = 0;  // visits: each traced animal and each of its ancestors
};
Tracing tracing(const Columns& c) {
  const std::size_t n = c.id.size();
  std::vector<std::size_t> seenBy(n, n), stack;
  Tracing t;
  for (std::size_t i = 0; i < n; ++i) {
    if (c.sire[i] == 0 || c.dam[i] == 0) continue;
    t.traced += 1;
    t.visits += 1;
    stack.assign({i});
    while (!stack.empty()) {
      const std::size_t j = stack.back();
      stack.pop_back();
      for (double p : {c.sire[j], c.dam[j]})
        if (p != 0 && seenBy[static_cast<std::size_t>(p) - 1] != i) {
          seenBy[static_cast<std::size_t>(p) - 1] = i;
          stack.push_back(static_cast<std::size_t>(p) - 1);
          t.visits += 1;
        }
    }
  }
  return t;
}

// The same build phase by phase, each phase's time per animal as a counter: identifiers and
// their checks, biological order, inbreeding, A^-1 through the matrix service.
void PedigreePhases(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t n = state.range(0);
  Columns c;
  qrv::MatrixService* service = setUp(state, &c);
  double seconds[4] = {0, 0, 0, 0};
  for (auto _ : state) {
    qrv::MatrixManager* manager = service->createManager();
    qrv::Pedigree ped;
    const auto t0 = Clock::now();
    qrv::QrvPedigreeRecords(c.id.data(), c.sire.data(), c.dam.data(), n, ped.keys, ped.records);
    const auto t1 = Clock::now();
    qrv::QrvBioRenum(ped.records, ped.keys);
    const std::vector<qrv::PedigreeRecord> byNumber = qrv::QrvRecordsByNumber(ped.records);
    const auto t2 = Clock::now();
    ped.inbreeding = qrv::QrvInbreeding(byNumber);
    const auto t3 = Clock::now();
    qrv::QrvBuildAinv(manager, byNumber, ped.inbreeding, &ped.aInverse, &ped.logDetA);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(ped.logDetA);
    manager->destroy(&manager);
    const Clock::time_point t[5] = {t0, t1, t2, t3, t4};
    for (int k = 0; k < 4; ++k) seconds[k] += std::chrono::duration<double>(t[k + 1] - t[k]).count();
  }
  const char* names[4] = {"keys_ns", "order_ns", "inbreeding_ns", "ainv_ns"};
  for (int k = 0; k < 4; ++k)
    state.counters[names[k]] = 1e9 * seconds[k] / static_cast<double>(state.iterations() * n);
  const Tracing t = tracing(c);
  state.counters["ancestors"] = t.traced ? t.visits / t.traced - 1 : 0;
  state.counters["inbreeding_ns_per_visit"] = t.visits ? 1e9 * seconds[2] / (t.visits * state.iterations()) : 0;
  state.SetItemsProcessed(state.iterations() * n);
}

// The memory latency that a visit of the inbreeding phase meets, at the size of its working set
// (32 bytes an animal): a chase through as many nodes in one random cycle, ns per read.
void RandomNodeReads(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  struct Node {
    std::int64_t next, pad[3];
  };
  qrv::LargeVector<Node> node(static_cast<std::size_t>(n));
  std::vector<std::int64_t> cycle(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) cycle[i] = i;
  std::mt19937_64 rng(5);
  for (std::int64_t i = n - 1; i > 0; --i)  // Sattolo: a single cycle through every node
    std::swap(cycle[i], cycle[std::uniform_int_distribution<std::int64_t>(0, i - 1)(rng)]);
  for (std::int64_t i = 0; i < n; ++i) node[cycle[i]].next = cycle[(i + 1) % n];
  std::int64_t at = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::int64_t k = 0; k < n; ++k) at = node[at].next;
    benchmark::DoNotOptimize(at);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["ns_per_read"] = 1e9 * seconds / static_cast<double>(state.iterations() * n);
}

// Every cold run before the warm ones, whose kept blocks would serve a later cold run; the warm
// phases also with parents from a window of 4096 animals.
constexpr std::int64_t kWhole = 0, kLocal = 4096;
BENCHMARK(PedigreeInverse)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {kCold}, {kWhole}})
    ->ArgNames({"animals", "warm", "window"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PedigreePhases)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {kCold}, {kWhole}})
    ->ArgNames({"animals", "warm", "window"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PedigreeInverse)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {kWarm}, {kWhole}})
    ->ArgNames({"animals", "warm", "window"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PedigreePhases)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {kWarm}, {kWhole, kLocal}})
    ->ArgNames({"animals", "warm", "window"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RandomNodeReads)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
