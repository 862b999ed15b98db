// Whole REML fits, from the program text to the last table: the reference data sets, and the
// simulated crossed designs that bench/make_crossed_data.py writes into $QRV_BENCH_DATA
// (crossed_73k: InstEval's size; crossed_1m: 1,000,000 rows, 100,000 x 1,000 levels; nested fits
// of 1,000 to 10,000 groups: pairs_N, two levels of b in each of N/20 groups a, and nested_N, ten
// in each of N/100). The listing is off; the tables are still built. bench/peer_fits.sh times the
// same fits beside R lme4 and statsmodels. Counters: per run, the optimizer's iterations, the
// objective evaluations (EM-REML's steps included), per phase of an evaluation its calls and
// seconds (em_: EM-REML's steps), and the sparse factorizations of the whole run (ldl_whole) and
// of the root's block alone (ldl_root).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "estimate/fit_profile.h"
#include "host/jzesm/sparse_ldl.h"
#include "host/command_line.h"
#include "host/output/output_service.h"
#include "host/program_runner.h"
#include "platform/procedures.h"
#include "shell/module_image.h"

namespace {

namespace fs = std::filesystem;

const fs::path kReferenceData = fs::path(QRV_SOURCE_DIR) / "tests/data/reference-fits";

bool useDataDir(const fs::path& dir) {
  static bool registered = false;
  if (!registered) qrv::registerProcedureImage("vokquorv", &qrv::mcn_main);
  registered = true;
  qrv::host::OutputService::current().setListing(nullptr);
  qrv::CommandLine commandLine;
  std::string error;
  return qrv::applyCommandLine({"--data-dir", dir.string(), "bench"}, &commandLine, &error);
}

void fit(benchmark::State& state, const fs::path& dir, const std::string& program) {
  if (!fs::exists(dir) || !useDataDir(dir)) {
    state.SkipWithError(("no data in " + dir.string()).c_str());
    return;
  }
  qrv::FitProfile& profile = qrv::fitProfile();
  profile.clear();
  const qrv::jzesm::FactorCounts before = qrv::jzesm::factorCounts();
  for (auto _ : state) {
    const qrv::ProgramRun run = qrv::runProgram(program, "bench", "");
    if (run.exitStatus != 0) state.SkipWithError("the step failed");
  }
  using qrv::FitPhase;
  const auto perRun = benchmark::Counter::kAvgIterations;
  state.counters["iterations"] = benchmark::Counter(static_cast<double>(profile.iterations), perRun);
  state.counters["evaluations"] = benchmark::Counter(static_cast<double>(profile.evaluations), perRun);
  const qrv::jzesm::FactorCounts after = qrv::jzesm::factorCounts();
  state.counters["ldl_whole"] = benchmark::Counter(static_cast<double>(after.whole - before.whole), perRun);
  state.counters["ldl_root"] = benchmark::Counter(static_cast<double>(after.rootOnly - before.rootOnly), perRun);
  static constexpr std::pair<FitPhase, const char*> kPhases[] = {{FitPhase::kAssembly, "assembly"},
                                                                  {FitPhase::kFactorization, "factor"},
                                                                  {FitPhase::kSelectedInverse, "selinv"},
                                                                  {FitPhase::kGradient, "gradient"},
                                                                  {FitPhase::kInformation, "ai"},
                                                                  {FitPhase::kStartFactorization, "em_factor"},
                                                                  {FitPhase::kStartSelectedInverse, "em_selinv"}};
  for (const auto& [phase, name] : kPhases) {
    state.counters[std::string(name) + "_n"] = benchmark::Counter(static_cast<double>(profile.count(phase)), perRun);
    state.counters[std::string(name) + "_s"] = benchmark::Counter(profile.seconds(phase), perRun);
  }
}

struct Case {
  const char* name;
  const char* program;
  bool simulated;  // data from $QRV_BENCH_DATA, else the reference fits
  int iterations;  // 0: as many as the library decides
};

constexpr Case kCases[] = {
    {"Dyestuff", "quorvel data=Dyestuff; class Batch; model Yield = ; random Batch; run;", false, 0},
    {"Penicillin", "quorvel data=Penicillin; class plate sample; model diameter = ; random plate sample; run;", false, 0},
    {"Pastes", "quorvel data=Pastes; class batch cask; model strength = ; random batch batch*cask; run;", false, 0},
    {"sleepstudy", "quorvel data=sleepstudy; class Subject; model Reaction = Days; random Subject Days*Subject; run;",
     false, 0},
    {"sleepstudyUN",
     "quorvel data=sleepstudy; class Subject; model Reaction = Days; random int Days / subject=Subject type=un; run;",
     false, 0},
    {"Machines", "quorvel data=Machines; class Worker Machine; model score = Machine; random Worker Worker*Machine; run;",
     false, 0},
    {"Orthodont", "quorvel data=Orthodont; class Subject Sex; model distance = age Sex age*Sex; random Subject; run;",
     false, 0},
    {"crossed_73k", "quorvel data=crossed_73k; class s d dept service; model y = dept*service; random s d; run;", true, 3},
    {"crossed_1m", "quorvel data=crossed_1m; class s d f; model y = f; random s d; run;", true, 1},
    {"pairs_20000", "quorvel data=pairs_20000; class a b; model y = x; random a b(a); run;", true, 3},
    {"pairs_100000", "quorvel data=pairs_100000; class a b; model y = x; random a b(a); run;", true, 1},
    {"pairs_200000", "quorvel data=pairs_200000; class a b; model y = x; random a b(a); run;", true, 1},
    {"nested_100000", "quorvel data=nested_100000; class a b; model y = x; random a a*b; run;", true, 1},
    {"nested_1000000", "quorvel data=nested_1000000; class a b; model y = x; random a a*b; run;", true, 1},
};

const bool kRegistered = [] {
  for (const Case& c : kCases) {
    auto* b = benchmark::RegisterBenchmark(c.name, [c](benchmark::State& state) {
      const char* dir = c.simulated ? std::getenv("QRV_BENCH_DATA") : nullptr;
      fit(state, c.simulated ? fs::path(dir ? dir : "/tmp/qrv_bench_data") : kReferenceData, c.program);
    });
    b->Unit(benchmark::kMillisecond);
    if (c.iterations > 0) b->Iterations(c.iterations);
  }
  return true;
}();

}  // namespace
