// The statement pass of a step whose MODEL item v1|v2|...|vN expands to 2^N - 1 effects: the
// effect-list parser's chain search and the statement routines up to the MODEL design.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/log.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"

namespace {

using namespace qrv;

void dataDir() {
  static const bool ready = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrv-stmtbench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::FILE* f = std::fopen((pattern + "/wide.csv").c_str(), "w");
    std::fputs("y", f);
    for (int k = 1; k <= 16; ++k) std::fprintf(f, ",v%d", k);
    std::fputs("\n1", f);
    for (int k = 1; k <= 16; ++k) std::fprintf(f, ",%d", k);
    std::fputs("\n", f);
    std::fclose(f);
    setDataDirectory(pattern);
    useDataSetVariables();
    return true;
  }();
  (void)ready;
}

void BarExpansion(benchmark::State& state) {
  dataDir();
  std::string program = "quorvel data=wide; model y = v1";
  for (int k = 2; k <= state.range(0); ++k) program += "|v" + std::to_string(k);
  program += ";";
  LogCapture quiet;
  for (auto _ : state) {
    QrvContext ctx{};
    const int code = runStep([&] {
      xytexit([&ctx] {
        if (ctx.dataSet) xoclose(ctx.dataSet, 0);
      });
      xinit();
      setStepProgram(program);
      QrvParse(&ctx);
    });
    if (code != 0) state.SkipWithError("the step failed");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BarExpansion)->DenseRange(10, 16, 2)->Unit(benchmark::kMillisecond);

}  // namespace
