// Levelization of 1,000,000 observations with CLASS variables of 10,000 and 500 levels and their
// crossing, on the calling thread and with 1, 2 and 4 worker threads, against a plain hash-map
// count of the same levels read from the same data set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>

#include "host/step.h"
#include "levelize/levelize.h"
#include "levelize/threaded_set.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "runtime/pool.h"

namespace {

using namespace qrv;

constexpr int kObs = 1000000;

const std::string& dataDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrv-levbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::FILE* f = std::fopen((pattern + "/big.csv").c_str(), "w");
    std::fputs("a,b,y\n", f);
    std::mt19937 rng(11);
    for (int i = 0; i < kObs; ++i)
      std::fprintf(f, "%u,k%u,%u\n", static_cast<unsigned>(rng() % 10000), static_cast<unsigned>(rng() % 500), static_cast<unsigned>(rng() % 100));
    std::fclose(f);
    setDataDirectory(pattern);
    return pattern;
  }();
  return dir;
}

VarDescriptor* var(DataSet* ds, const char* name) {
  std::int32_t number = 0;
  xvfind(ds, name, static_cast<int>(std::strlen(name)), &number, 0);
  VarDescriptor* d = nullptr;
  xvname(ds, number, &d);
  return d;
}

// y = a b a*b: the level pass and the combination pass of one design; range(0) worker threads,
// 0 for the passes on the calling thread.
void Levelize(benchmark::State& state) {
  dataDir();
  const int threads = static_cast<int>(state.range(0));
  // The per-thread format instances come from "jzefmt"; a bare extension stands in where the
  // program does not list one.
  if (JzExtension* probe = jzKernel().loadExtension(std::string_view("jzefmt"))) jzKernel().releaseExtension(probe);
  else registerExtension("jzefmt", [] { return std::make_unique<JzExtension>(); });
  for (auto _ : state) {
    runStep([threads] {
      DataSet* ds = xdsopen("big");
      xbynext(ds);
      auto* d = poolRecord<LevContext>(stepPool());
      d->orderLetter = 'M';
      d->flags.noStandardize = d->flags.noNames = true;
      d->nClass = 2;
      d->classVars = poolArray<ClassVarRec>(stepPool(), 2);
      const char* names[] = {"a", "b"};
      for (int i = 0; i < 2; ++i) {
        d->classVars[i].var = var(ds, names[i]);
        d->classVars[i].width = classWidth(d->classVars[i].var, -1);
        d->classVars[i].refIndex = kRefLast;
      }
      d->nEffects = 4;
      d->effects = poolArray<EffectRec>(stepPool(), 4);
      d->effectValues = poolArray<EffectCell>(stepPool(), 4);
      static std::int32_t lists[3][4] = {{0}, {1}, {0, 1}};
      for (int e = 1; e < 4; ++e) {
        EffectRec& ef = d->effects[e];
        ef.nCrossed = ef.nAllClass = e == 3 ? 2 : 1;
        ef.allClass = ef.crossed = lists[e - 1];
        ef.nested = ef.allClass + ef.nCrossed;
      }
      auto* run = poolRecord<LevRunContext>(stepPool());
      run->data = poolRecord<LevDataRec>(stepPool());
      run->data->dataSet = ds;
      run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      run->design = d;
      if (threads > 0) {
        run->threads = poolRecord<LevThreadSet>(stepPool());
        run->threads->nThreads = threads;
        run->threaded = 1;
      }
      zlevrgi(run);
      if (threads > 0 && !run->threaded) std::abort();  // the threaded passes must not decline
      benchmark::DoNotOptimize(d->effects[3].nCombos);
      zlevtrm(run, -1);
      xoclose(ds, 0);
    });
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(Levelize)->ArgName("threads")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same levels and crossings counted in hash maps over the same reads (formatted text keys).
void HashMapCount(benchmark::State& state) {
  dataDir();
  for (auto _ : state) {
    runStep([] {
      DataSet* ds = xdsopen("big");
      xbynext(ds);
      VarDescriptor* a = var(ds, "a");
      VarDescriptor* b = var(ds, "b");
      std::unordered_map<std::string, long> ma, mb, mab;
      char ta[12], tb[12];
      xbyrwnd(ds, 66);
      while (xybyget(ds) == 1) {
        xvget1v(ds, a->number, 12, ta);
        xvget1v(ds, b->number, b->length, tb);
        std::string ka(ta, 12), kb(tb, static_cast<std::size_t>(b->length));
        ++ma[ka];
        ++mb[kb];
        ++mab[ka + kb];
      }
      benchmark::DoNotOptimize(mab.size());
      xoclose(ds, 0);
    });
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(HashMapCount)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
