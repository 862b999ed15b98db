// How a run is set up around the fit: the thread settings do not change a single bit of the
// results, the BLAS library starts no threads, and the Timing table accounts for the whole step.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"

extern char** environ;

namespace {

// The threads of process `pid` now (0 once it is gone).
int threadsOf(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

class RunSettings : public test::ProgramRun {
 protected:
  // Uniform draws on [0, 1) from a seeded linear congruential generator: the same data everywhere.
  static auto uniforms(std::uint64_t state) {
    return [state]() mutable {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
  }
  // BY groups of crossed random intercepts: group g has rows[g] rows over s (rows / 10 levels) and
  // d (rows / 100 levels), a 4-level fixed factor f and a continuous x; y mixes all of them.
  void crossedGroups(std::initializer_list<int> rows) {
    std::ostringstream csv;
    csv << "g,s,d,f,x,y\n";
    auto next = uniforms(20261215);
    int g = 0;
    for (int n : rows) {
      ++g;
      const int ns = n / 10, nd = n / 100;
      for (int i = 0; i < n; ++i) {
        const int s = i < ns ? i : static_cast<int>(next() * ns);
        const int d = static_cast<int>(next() * nd), f = 1 + i % 4;
        const double x = next();
        const double y = 0.3 * f + x + 0.7 * ((s * 7919) % 13) / 13.0 + 1.1 * ((d * 104729) % 11) / 11.0 +
                         2 * (next() + next() + next() - 1.5);
        csv << g << ',' << s + 1 << ',' << d + 1 << ',' << f << ',' << x << ',' << y << '\n';
      }
    }
    data("crossed", csv.str());
  }

  // Data that takes every threaded path of a fit: CSV text of some 4.5 MB (a long note column no
  // model uses), which the reader splits into pieces by size; a fixed effect c(f) of 310 columns,
  // whose Type 3 rows are orthogonalised on threads while 300 or more remain; crossed random s and
  // d. A second BY group is small.
  void threadedGroups() {
    std::ostringstream csv;
    csv << "g,s,d,c,f,x,y,note\n";
    auto next = uniforms(20261216);
    const std::string pad(4000, 'x');
    const struct {
      int rows, cLevels;
    } groups[] = {{930, 155}, {200, 20}};
    int g = 0;
    for (const auto& group : groups) {
      ++g;
      const int n = group.rows, ns = n / 10, nd = n / 100;
      for (int i = 0; i < n; ++i) {
        const int s = i < ns ? i : static_cast<int>(next() * ns);
        const int d = static_cast<int>(next() * nd), f = 1 + i % 2, c = (i / 2) % group.cLevels;
        const double x = next();
        const double y = 0.3 * f + x + 0.7 * ((s * 7919) % 13) / 13.0 + 1.1 * ((d * 104729) % 11) / 11.0 +
                         0.5 * ((c * 31) % 7) / 7.0 + 2 * (next() + next() + next() - 1.5);
        csv << g << ',' << s + 1 << ',' << d + 1 << ',' << c + 1 << ',' << f << ',' << x << ',' << y << ",n" << i
            << pad << '\n';
      }
    }
    data("threaded", csv.str());
  }

  // The largest count of each "DEBUG: threads: <what>: <count>" line of the log (DEBUG=THREADS).
  std::map<std::string, long> threadNotes() const {
    std::map<std::string, long> notes;
    std::istringstream in(log());
    const std::string prefix = "DEBUG: threads: ";
    for (std::string line; std::getline(in, line);) {
      const std::size_t colon = line.rfind(": ");
      if (line.rfind(prefix, 0) != 0 || colon < prefix.size()) continue;
      const std::string what = line.substr(prefix.size(), colon - prefix.size());
      const long count = std::stol(line.substr(colon + 2));
      notes[what] = std::max(notes.count(what) ? notes[what] : 0L, count);
    }
    return notes;
  }

  // Runs `program` over the test's own data with command-line options; the tables by name.
  nlohmann::json runWith(const std::string& options, const std::string& program) {
    std::ofstream(dir_ / "p.qrv") << program;
    const std::string command = "'" QRV_PROGRAM "' " + options + " '" + (dir_ / "p.qrv").string() + "' --data-dir '" +
                                dir_.string() + "' --json '" + (dir_ / "t.json").string() + "' >/dev/null 2>'" +
                                (dir_ / "log").string() + "'";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << log();
    nlohmann::json tables;
    std::ifstream in(dir_ / "t.json");
    const nlohmann::json all = nlohmann::json::parse(in);
    for (const auto& t : all["tables"]) tables[t["name"].get<std::string>()].push_back(t);
    return tables;
  }

  // Every table but Timing, as JSON text: equal texts are equal bits.
  static std::string resultsText(const nlohmann::json& tables) {
    std::string out;
    for (const auto& [name, list] : tables.items())
      if (!name.empty() && name != "Timing") out += name + list.dump() + "\n";
    return out;
  }
};

// Thread settings of the command line (THREADS and CPUCOUNT, with and without threaded
// levelization) and the BLAS library's own environment variables leave every result as it is.
// With 2 and 8 threads the run takes every threaded path (DEBUG=THREADS notes each): the CSV
// reader in pieces, the level passes on worker threads (the test switch forces them, as a CSV
// data set keeps them on one thread otherwise) and the Type 3 rows on a puddle.
TEST_F(RunSettings, ResultsAreBitIdenticalAtEveryThreadSetting) {
  threadedGroups();
  const std::string program =
      "quorvel data=threaded; by g; class s d c f; model y = f c(f) x / solution; random s d / solution;"
      "test f c(f) x; lsmeans f / diff; estimate 'x' x 1;";
  const std::string debug = " --option DEBUG=threads";
  const std::string threadedLevels = " --macro _testthreadzlev=1";
  const std::string reference = resultsText(runWith("--threads 0" + debug, program + " run;"));
  ASSERT_NE(reference.find("CovParms"), std::string::npos);
  EXPECT_EQ(threadNotes().count("puddle threads") + threadNotes().count("kernel threads running"), 0u) << log();
  struct Setting {
    std::string options;
    const char* statement;
    const char* blasThreads;
    bool everyPath;  // each threaded path must have run
  };
  const Setting settings[] = {
      {"--threads 1 --cpucount 1" + threadedLevels, "performance threadlevelize;", nullptr, false},
      {"--threads 2 --cpucount 2" + threadedLevels, "performance threadlevelize;", nullptr, true},
      {"--threads 8 --cpucount 8" + threadedLevels, "performance threadlevelize;", nullptr, true},
      {"", "", nullptr, false},
      {"--threads 4 --cpucount 3", "", "8", false},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.options + " " + s.statement + (s.blasThreads ? " BLAS threads in the environment" : ""));
    if (s.blasThreads) {
      ::setenv("OPENBLAS_NUM_THREADS", s.blasThreads, 1);
      ::setenv("OMP_NUM_THREADS", s.blasThreads, 1);
    }
    const std::string text = resultsText(runWith(s.options + debug, program + s.statement + " run;"));
    ::unsetenv("OPENBLAS_NUM_THREADS");
    ::unsetenv("OMP_NUM_THREADS");
    EXPECT_TRUE(text == reference);
    if (s.everyPath) {
      const auto notes = threadNotes();
      EXPECT_GE(notes.count("CSV reader pieces") ? notes.at("CSV reader pieces") : 0, 2) << log();
      EXPECT_GE(notes.count("kernel threads running") ? notes.at("kernel threads running") : 0, 2) << log();
      EXPECT_GT(notes.count("puddle work items") ? notes.at("puddle work items") : 0, 0) << log();
    }
  }
}

// The BLAS library runs on the program's own thread: while a fit factors its equations with BLAS
// calls, the process has no thread but the main one, though the options allow eight and the
// environment asks the library for eight. The data and model are small enough that the program
// starts no threads of its own (no Type 3 puddle, one CSV piece, levels on one thread).
// So with the threaded OpenBLAS in place of the one linked (preloaded, as on a machine that has
// only that build): it starts no worker thread at all.
TEST_F(RunSettings, NoBlasThreadRunsBesideAFit) {
  crossedGroups({3000});
  std::ofstream(dir_ / "p.qrv") << "quorvel data=crossed; class s d f; model y = f x; random s d; run;\n";
  std::vector<const char*> preloads = {""};
  // A sanitizer's runtime must come first in the process: nothing is preloaded there.
#if defined(QRV_THREADED_OPENBLAS) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  preloads.push_back(QRV_THREADED_OPENBLAS);
#endif
  for (const char* preload : preloads) {
    SCOPED_TRACE(std::string("preloaded: ") + preload);
    ::setenv("OPENBLAS_NUM_THREADS", "8", 1);
    ::setenv("OMP_NUM_THREADS", "8", 1);
    if (*preload != '\0') ::setenv("LD_PRELOAD", preload, 1);
    const std::string program = QRV_PROGRAM, file = (dir_ / "p.qrv").string(), library = dir_.string();
    std::vector<std::string> args = {program, "--threads", "8", "--cpucount", "8", file, "--data-dir", library};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::unsetenv("OPENBLAS_NUM_THREADS");
    ::unsetenv("OMP_NUM_THREADS");
    ::unsetenv("LD_PRELOAD");
    ASSERT_EQ(spawned, 0);
    int most = 0, samples = 0, status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      most = std::max(most, threadsOf(pid));
      ++samples;
      ::usleep(200);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    EXPECT_GT(samples, 10) << "the run ended before its threads could be seen";
    EXPECT_EQ(most, 1) << samples << " samples";
  }
}

// The Timing rows are disjoint parts of the step: over two BY groups of crossed random effects
// (the first solve, the starting values and the finishing solves of each group included) they add
// up to the total within 5%, over enough rows that a few milliseconds between sections, which
// a loaded machine can take, are not 5% of the step.
TEST_F(RunSettings, TimingRowsAddUpToTheTotal) {
  crossedGroups({30000, 10000});
  const auto t = run("quorvel data=crossed; by g; class s d f; model y = f x; random s d; performance details; run;",
                     true);
  ASSERT_EQ(t["Timing"].size(), 1u);
  const auto& timing = t["Timing"][0];
  const std::size_t rows = timing["rows"].size();
  ASSERT_EQ(text(timing, rows - 1, "Control"), "-");
  double sum = 0;
  for (std::size_t r = 0; r + 1 < rows; ++r) sum += cell(timing, r, "Time");
  const double total = cell(timing, rows - 1, "Time");
  ASSERT_GT(total, 0);
  EXPECT_LE(sum, total * (1 + 1e-9));
  EXPECT_GE(sum, 0.95 * total) << "rows " << sum << " of " << total << " seconds";
}

}  // namespace
