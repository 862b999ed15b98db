// Levelization of many levels, against a plain hash-map count of the same keys.
//
// Shapes of 3,000,000 rows (written once into a temporary directory, or read from
// $QRV_BENCH_DATA when it holds them):
//   nested_L:  y x a b; b has L levels, a = L/20 levels, every b within one a;
//              `class a b; model y = x; random a b(a);`
//   crossed_L: y s d f; s has L levels, d (character) L/20, f 20;
//              `class s d f; model y = f; random s d;`
// for L = 6,000 and 120,000.
//
// WholeRun: the program as a user runs it (`performance [threadlevelize] levelizeonly details;`),
// timed by the Levelization row of its Timing table (the CSV is read outside that row).
// HashMapCount: the same CLASS columns read through a read vector of the same data set, every
// variable's values and every combination the effects use counted in std::unordered_map.
// Levelize: the 1,000,000-row design a b a*b on the calling thread and with 1, 2 and 4 workers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "host/command_line.h"
#include "host/output/output_service.h"
#include "host/program_runner.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "levelize/threaded_set.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "platform/procedures.h"
#include "runtime/pool.h"
#include "shell/module_image.h"

namespace {

namespace fs = std::filesystem;
using namespace qrv;

constexpr int kObs = 1000000;
constexpr int kShapeRows = 3000000;

const std::string& tempDir() {
  static const std::string dir = [] {
    std::string pattern = (fs::temp_directory_path() / "qrv-levbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return dir;
}

// The directory of the shape's CSV file, written there when no directory holds it yet.
std::string shapeDir(bool nested, int levels) {
  const std::string name = std::string(nested ? "nested_" : "crossed_") + std::to_string(levels) + ".csv";
  if (const char* given = std::getenv("QRV_BENCH_DATA"); given && fs::exists(fs::path(given) / name)) return given;
  const std::string path = tempDir() + "/" + name;
  if (fs::exists(path)) return tempDir();
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::mt19937_64 rng(static_cast<unsigned>(levels) + (nested ? 1u : 2u));
  std::normal_distribution<double> normal;
  const int outer = levels / 20;
  std::fputs(nested ? "y,x,a,b\n" : "y,s,d,f\n", f);
  // Every level occurs: the first `levels` rows take them in turn, the rest at random.
  for (int r = 0; r < kShapeRows; ++r) {
    const auto inner = static_cast<unsigned>(r < levels ? r : static_cast<int>(rng() % static_cast<unsigned>(levels))) + 1;
    if (nested) {
      const double x = normal(rng);
      std::fprintf(f, "%.6f,%.6f,%u,%u\n", 1.0 + 0.5 * x + normal(rng), x, (inner - 1) / 20 + 1, inner);
    } else {
      std::fprintf(f, "%.6f,%u,d%05u,%u\n", 2.0 + normal(rng), inner, static_cast<unsigned>(rng() % static_cast<unsigned>(outer)) + 1,
                   static_cast<unsigned>(rng() % 20) + 1);
    }
  }
  std::fclose(f);
  return tempDir();
}

bool useDataDir(const std::string& dir) {
  static bool registered = false;
  if (!registered) registerProcedureImage("vokquorv", &mcn_main);
  registered = true;
  host::OutputService::current().setListing(nullptr);
  CommandLine commandLine;
  std::string error;
  return applyCommandLine({"--data-dir", dir, "bench"}, &commandLine, &error);
}

double levelizationSeconds(const std::string& jsonFile) {
  std::ifstream in(jsonFile);
  const nlohmann::json run = nlohmann::json::parse(in, nullptr, false);
  double seconds = -1.0;
  auto walk = [&](auto&& self, const nlohmann::json& node) -> void {
    if (node.is_object()) {
      if (node.value("name", "") == "Timing")
        for (const auto& row : node["rows"])
          if (row[0] == "Levelization") seconds = row[1].get<double>();
      for (const auto& [key, value] : node.items()) self(self, value);
    } else if (node.is_array()) {
      for (const auto& value : node) self(self, value);
    }
  };
  walk(walk, run);
  return seconds;
}

// range(0): 1 nested, 0 crossed; range(1): levels; range(2): 1 under THREADLEVELIZE.
void WholeRun(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  const int levels = static_cast<int>(state.range(1));
  const bool threaded = state.range(2) != 0;
  const std::string dir = shapeDir(nested, levels);
  if (!useDataDir(dir)) {
    state.SkipWithError("no data directory");
    return;
  }
  const std::string data = std::string(nested ? "nested_" : "crossed_") + std::to_string(levels);
  const std::string program = "quorvel data=" + data + ";" +
                              (nested ? " class a b; model y = x; random a b(a);" : " class s d f; model y = f; random s d;") +
                              " performance " + (threaded ? "threadlevelize " : "") + "levelizeonly details; run;";
  const std::string json = tempDir() + "/run.json";
  for (auto _ : state) {
    const ProgramRun run = runProgram(program, "bench", json);
    const double seconds = levelizationSeconds(json);
    if (run.exitStatus != 0 || seconds < 0) {
      state.SkipWithError("the step failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kShapeRows);
}
BENCHMARK(WholeRun)
    ->ArgNames({"nested", "levels", "threadlevelize"})
    ->ArgsProduct({{1, 0}, {6000, 120000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

VarDescriptor* var(DataSet* ds, const char* name) {
  std::int32_t number = 0;
  xvfind(ds, name, static_cast<int>(std::strlen(name)), &number, 0);
  VarDescriptor* d = nullptr;
  xvname(ds, number, &d);
  return d;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
    return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};

std::uint64_t bitsAt(const char* buffer, int at) {
  std::uint64_t bits;
  std::memcpy(&bits, buffer + at, 8);
  return bits;
}

// The CLASS values of the shape read raw and counted; range(0), range(1) as for WholeRun.
void HashMapCount(benchmark::State& state) {
  const bool nested = state.range(0) != 0;
  const int levels = static_cast<int>(state.range(1));
  const std::string dir = shapeDir(nested, levels);
  setDataDirectory(dir);
  const std::string data = std::string(nested ? "nested_" : "crossed_") + std::to_string(levels);
  for (auto _ : state) {
    double seconds = 0.0;
    std::size_t distinct = 0;
    runStep([&] {
      DataSet* ds = xdsopen(data);
      xbynext(ds);
      VarDescriptor* u = var(ds, nested ? "a" : "s");
      VarDescriptor* v = var(ds, nested ? "b" : "d");
      VarDescriptor* w = nested ? nullptr : var(ds, "f");
      const auto started = std::chrono::steady_clock::now();
      ReadVector* vector = nullptr;
      xvgeti(ds, w ? 3 : 2, &vector);
      const int vLength = v->type == kNumericVar ? 8 : v->length;
      xvgetd(vector, u->number, 0, 8, kValueRaw);
      xvgetd(vector, v->number, 8, vLength, kValueRaw);
      if (w) xvgetd(vector, w->number, 8 + vLength, 8, kValueRaw);
      xvgete(vector);
      std::string buffer(static_cast<std::size_t>(16 + vLength), '\0');
      std::unordered_map<std::uint64_t, std::int64_t> mu, mv, mw;
      std::unordered_map<std::string, std::int64_t> mtext;
      std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t, PairHash> muv;
      xbyrwnd(ds, 66);
      while (xybyget(ds) == 1) {
        xyvget(vector, buffer.data());
        const std::uint64_t ku = bitsAt(buffer.data(), 0);
        ++mu[ku];
        if (nested) {
          const std::uint64_t kv = bitsAt(buffer.data(), 8);
          ++mv[kv];
          ++muv[{ku, kv}];
        } else {
          ++mtext[std::string(buffer.data() + 8, static_cast<std::size_t>(vLength))];
          ++mw[bitsAt(buffer.data(), 8 + vLength)];
        }
      }
      distinct = mu.size() + mv.size() + mw.size() + mtext.size() + muv.size();
      xvgett(vector);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      xoclose(ds, 0);
    });
    benchmark::DoNotOptimize(distinct);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kShapeRows);
}
BENCHMARK(HashMapCount)
    ->ArgNames({"nested", "levels"})
    ->ArgsProduct({{1, 0}, {6000, 120000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

const std::string& bigDir() {
  static const std::string dir = [] {
    const std::string path = tempDir() + "/big.csv";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("a,b,y\n", f);
    std::mt19937 rng(11);
    for (int i = 0; i < kObs; ++i)
      std::fprintf(f, "%u,k%u,%u\n", static_cast<unsigned>(rng() % 10000), static_cast<unsigned>(rng() % 500), static_cast<unsigned>(rng() % 100));
    std::fclose(f);
    return tempDir();
  }();
  return dir;
}

// y = a b a*b: the level pass and the combination pass of one design; range(0) worker threads,
// 0 for the passes on the calling thread.
void Levelize(benchmark::State& state) {
  setDataDirectory(bigDir());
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

}  // namespace
