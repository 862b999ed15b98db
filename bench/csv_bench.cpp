// Reading data sets of 1,000,000 rows by 10 columns (all numeric, and mixed with character
// columns), against `cat` of the same file in the same run, at one thread and at the default.
// The CPU column is the whole process's (all threads): on a loaded machine it shows what the
// reading costs where the wall time does not.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/data/csv.h"
#include "platform/datasets.h"

namespace {

constexpr int kRows = 1000000;

const std::string& benchDir() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "qrv-csvbench-XXXXXX").string();
    if (::mkdtemp(d.data()) == nullptr) std::abort();
    static std::string keep = d;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return d;
  }();
  return dir;
}

// The file of member `name`, made once per run: ten numeric columns, or seven numeric and three
// character ones (a group label, a quoted comment, a code).
const std::string& benchFile(bool mixed) {
  static std::string paths[2];
  std::string& p = paths[mixed ? 1 : 0];
  if (!p.empty()) return p;
  p = benchDir() + (mixed ? "/mixed.csv" : "/numeric.csv");
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::mt19937_64 gen(42);
  std::normal_distribution<double> normal(100.0, 15.0);
  std::string line;
  std::fputs(mixed ? "id,subject,day,y,x1,x2,w,grp,note,code\n" : "id,subject,day,y,x1,x2,x3,x4,x5,w\n", f);
  for (int i = 0; i < kRows; ++i) {
    line.clear();
    line += std::to_string(i + 1) + ',' + std::to_string(i % 5000) + ',' + std::to_string(i % 10);
    for (int k = 0; k < (mixed ? 4 : 7); ++k) {
      line += ',';
      qrv::csv::appendNumber(line, normal(gen));
    }
    if (mixed) {
      line += ",g" + std::to_string(i % 37);
      line += i % 3 == 0 ? ",\"late, then on time\"" : ",ok";
      line += ",C" + std::to_string(gen() % 100000);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return p;
}

// Peak memory of one read in bytes: measured in a child process of its own, so that no other
// benchmark's peak counts.
double peakBytes(const std::string& path, int threads) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    qrv::csv::Table t;
    qrv::csv::Error e;
    qrv::csv::read(path, t, e, threads);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    long kb = usage.ru_maxrss;
    if (::write(fds[1], &kb, sizeof kb) != sizeof kb) std::_Exit(1);
    std::_Exit(0);
  }
  long kb = 0;
  if (::read(fds[0], &kb, sizeof kb) != sizeof kb) kb = 0;
  ::close(fds[0]);
  ::close(fds[1]);
  ::waitpid(child, nullptr, 0);
  return static_cast<double>(kb) * 1024.0;
}

double peakOverFile(const std::string& path, int threads) {
  return peakBytes(path, threads) / static_cast<double>(std::filesystem::file_size(path));
}

void reportBytes(benchmark::State& state, const std::string& path) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

// The data set as a step opens it (default threads).
void BM_OpenDataSet(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const std::string& path = benchFile(mixed);
  qrv::setDataDirectory(benchDir());
  for (auto _ : state) {
    qrv::DataSet* ds = qrv::xdsopen(mixed ? "mixed" : "numeric");
    if (ds == nullptr) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ds);
    qrv::xoclose(ds, 0);
  }
  reportBytes(state, path);
}
BENCHMARK(BM_OpenDataSet)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("mixed")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The reader alone at a given thread count.
void BM_ReadCsv(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const std::string& path = benchFile(mixed);
  for (auto _ : state) {
    qrv::csv::Table t;
    qrv::csv::Error e;
    if (!qrv::csv::read(path, t, e, static_cast<int>(state.range(1)))) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(t.rows);
  }
  reportBytes(state, path);
  state.counters["peak_over_file"] = peakOverFile(path, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_ReadCsv)
    ->ArgsProduct({{0, 1}, {1, 4, 8}})
    ->ArgNames({"mixed", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Cat(benchmark::State& state) {
  const std::string& path = benchFile(state.range(0) != 0);
  std::string cmd = "cat '" + path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Cat)->Arg(0)->Arg(1)->ArgName("mixed")->Unit(benchmark::kMillisecond)->UseRealTime();

// Files of many lines and few rows, 1,000 columns wide: 300,000 blank lines before one row, or one
// row whose first 20 fields are quoted texts of 15,000 lines each. Their columns take memory by
// the rows (peak_mb, the whole process), not by the lines.
void BM_ReadLinesWithoutRows(benchmark::State& state) {
  const bool quoted = state.range(0) != 0;
  const std::string path = benchDir() + (quoted ? "/quoted_lines.csv" : "/blank_lines.csv");
  if (!std::filesystem::exists(path)) {
    std::string header, row;
    for (int c = 0; c < 1000; ++c) {
      header += (c ? ",c" : "c") + std::to_string(c);
      row += (c ? "," : "") + std::to_string(c);
    }
    std::string text = header + "\n";
    if (quoted) {
      std::string lines;
      for (int i = 0; i < 15000; ++i) lines += "x\n";
      for (int c = 0; c < 1000; ++c) text += (c ? "," : "") + (c < 20 ? "\"" + lines + "\"" : std::to_string(c));
      text += "\n";
    } else {
      text += std::string(300000, '\n') + row + "\n";
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    qrv::csv::Table t;
    qrv::csv::Error e;
    if (!qrv::csv::read(path, t, e)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(t.rows);
  }
  reportBytes(state, path);
  state.counters["peak_mb"] = peakBytes(path, 0) / 1e6;
}
BENCHMARK(BM_ReadLinesWithoutRows)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("quoted")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
