// The statement pass: a step whose MODEL item v1|v2|...|vN expands to 2^N - 1 effects (the
// effect-list parser's chain search and the statement routines up to the MODEL design), and a step
// of many statements of every kind (the parse driver itself).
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

// The statement pass of `program` over the data set wide, once per iteration.
void statementPass(benchmark::State& state, const std::string& program) {
  dataDir();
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
}

void BarExpansion(benchmark::State& state) {
  std::string program = "quorvel data=wide; model y = v1";
  for (int k = 2; k <= state.range(0); ++k) program += "|v" + std::to_string(k);
  program += ";";
  statementPass(state, program);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BarExpansion)->DenseRange(10, 16, 2)->Unit(benchmark::kMillisecond);

// A step of N statements after its MODEL: estimates, contrasts, LS-means and tests in turn, each
// with options and values.
std::string manyStatements(int n) {
  static const char* const kStatements[] = {
      "estimate 'e' v1 1 v2 -1 / cl alpha=0.1 df=12;\n",
      "contrast 'c' v1 1 -1, v2 1 -1 / e chisq;\n",
      "lsmeans v1 v2 / diff=control('1') cl alpha=0.05;\n",
      "test v1 v2 / chisq df=4;\n",
      "estimate 'f' intercept 1 v4 2.5 v5 -1, 'g' v3 1 -1 (divisor=2) / e lower singular=1e-6;\n",
      "contrast 'd' v3 1 0 -1 / subject 1 group 2;\n",
  };
  std::string program = "quorvel data=wide noprint; class v1 v2 v3; model y = v1 v2 v3 v4 v5 / solution cl;\n";
  for (int k = 0; k < n; ++k) program += kStatements[k % 6];
  return program;
}

void ManyStatements(benchmark::State& state) { statementPass(state, manyStatements(static_cast<int>(state.range(0)))); }
BENCHMARK(ManyStatements)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
