// The data pass of one BY group of 1,000,000 observations with two CLASS random effects (1,000
// and 100 levels), beside reading the same CSV file into a data set. The pass is timed alone:
// statements and the BY-group set-up run before the clock starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/data/csv.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "mme/by_group.h"
#include "mme/data_pass.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "platform/matrix_service.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"

namespace {

using namespace qrv;

// Measures the data pass separately from the cost of reading its input. A generated CSV file is
// shared by both benchmarks: one opens and closes it as a data set, the other runs a whole step up
// to QrvData and reports the time of that call alone. The file must exist and its directory be set
// before either opens "big", so both call benchFile first.
constexpr int kObs = 1000000;

const std::string& benchFile() {
  static std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "qrv-passbench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    // atexit takes a plain function pointer, so the handler cannot capture dir and needs a static
    // copy. That copy is constructed before the handler is registered, and so is still alive when
    // the handler runs.
    static std::string keep = dir;
    std::atexit([] { std::filesystem::remove_all(keep); });
    std::string p = dir + "/big.csv";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal(100.0, 15.0);
    std::string line;
    std::fputs("a,b,y\n", f);
    for (int i = 0; i < kObs; ++i) {
      line = std::to_string(gen() % 1000) + ',' + std::to_string(gen() % 100) + ',';
      csv::appendNumber(line, normal(gen));
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    setDataDirectory(dir);
    useDataSetVariables();
    return p;
  }();
  return path;
}

void BM_ReadCsv(benchmark::State& state) {
  benchFile();
  for (auto _ : state) {
    DataSet* ds = xdsopen("big");
    if (ds == nullptr) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ds);
    xoclose(ds, 0);
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DataPass(benchmark::State& state) {
  benchFile();
  for (auto _ : state) {
    // Declared outside the step so that the time measured inside it is still there for
    // SetIterationTime.
    double seconds = 0;
    runStep([&] {
      QrvContext ctx{};
      // Registered before anything is acquired, hence the null checks: the step may end with only
      // some of these set. The manager is destroyed before the service that made it is released.
      xytexit([&ctx] {
        zlevtrm(&ctx.levRun, -1);
        if (ctx.matrixManager) ctx.matrixManager->destroy(&ctx.matrixManager);
        if (ctx.matrixService) ctx.matrixService->release();
        if (ctx.dataSet) xoclose(ctx.dataSet, 0);
      });
      xinit();
      setStepProgram("quorvel data=big; class a b; model y = ; random a b;");
      QrvParse(&ctx);
      ctx.matrixService = jzKernel().loadExtensionAs<MatrixService>("jzesm");
      xbynext(ctx.dataSet);
      if (QrvLev(&ctx) != 0) std::abort();
      const auto start = std::chrono::steady_clock::now();
      // A pass that dropped observations would look faster than it is, so any count other than
      // kObs aborts the benchmark.
      if (QrvData(&ctx) != 0 || ctx.nUsed != kObs) std::abort();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      xexit(0);
    });
    // UseManualTime makes this the reported time, leaving out parsing, levelization and clean-up.
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_DataPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
