// Reading a data set of 1,000,000 rows by 10 columns, against a plain `wc -l` of the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/data/csv.h"
#include "platform/datasets.h"

namespace {

constexpr int kRows = 1000000;

// The file is made once per run in a private directory and removed at exit.
const std::string& benchFile() {
  static std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "qrv-csvbench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    static std::string keep = dir;
    std::atexit([] { std::filesystem::remove_all(keep); });
    std::string p = dir + "/big.csv";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::mt19937_64 gen(42);
    std::normal_distribution<double> normal(100.0, 15.0);
    std::string line;
    std::fputs("id,subject,day,y,x1,x2,x3,x4,w,grp\n", f);
    for (int i = 0; i < kRows; ++i) {
      line.clear();
      line += std::to_string(i + 1) + ',' + std::to_string(i % 5000) + ',' + std::to_string(i % 10);
      for (int k = 0; k < 6; ++k) {
        line += ',';
        qrv::csv::appendNumber(line, normal(gen));
      }
      line += ",g" + std::to_string(i % 37) + '\n';
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_ReadDataSet(benchmark::State& state) {
  const std::string& path = benchFile();
  qrv::setDataDirectory(std::filesystem::path(path).parent_path().string());
  for (auto _ : state) {
    qrv::DataSet* ds = qrv::xdsopen("big");
    if (ds == nullptr) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ds);
    qrv::xoclose(ds, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadDataSet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WcL(benchmark::State& state) {
  const std::string& path = benchFile();
  std::string cmd = "wc -l < '" + path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("wc failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_WcL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
