// Inverse relationship matrix of a random pedigree with inbreeding (four generations, a tenth of
// the later matings a dam to her paternal grandsire): time, and peak memory per animal.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <random>
#include <vector>

#include "mme/pedigree.h"
#include "platform/kernel.h"
#include "platform/matrix_service.h"

namespace {

struct Columns {
  std::vector<double> id, sire, dam;
};

// Keys 1..n; even keys are males, odd keys females; generation boundaries at n/2, 3n/4, 7n/8.
Columns randomPedigree(std::int64_t n) {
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
      const std::int64_t s = pick(bounds[g - 1], bounds[g], 0), d = pick(bounds[g - 1], bounds[g], 1);
      c.sire[i] = static_cast<double>(s + 1);
      c.dam[i] = static_cast<double>(d + 1);
      if (g >= 2 && rng() % 10 == 0) {
        const double paternalGrandsire = c.sire[static_cast<std::size_t>(c.sire[d] - 1)];
        if (paternalGrandsire != 0) c.sire[i] = paternalGrandsire;
      }
    }
  return c;
}

void PedigreeInverse(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Columns c = randomPedigree(n);
  auto* service = qrv::jzKernel().loadExtensionAs<qrv::MatrixService>("jzesm");
  for (auto _ : state) {
    qrv::MatrixManager* manager = service->createManager();
    qrv::Pedigree ped;
    benchmark::DoNotOptimize(qrv::QrvPedigreeBuild(manager, c.id.data(), c.sire.data(), c.dam.data(), n, &ped));
    benchmark::DoNotOptimize(ped.logDetA);
    manager->destroy(&manager);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_bytes_per_animal"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(PedigreeInverse)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
