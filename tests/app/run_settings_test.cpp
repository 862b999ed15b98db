// How a run is set up around the fit: the thread settings do not change a single bit of the
// results, and the Timing table accounts for the whole step.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"

namespace {

class RunSettings : public test::ProgramRun {
 protected:
  // BY groups of crossed random intercepts: group g has rows[g] rows over s (rows / 10 levels) and
  // d (rows / 100 levels), a 4-level fixed factor f and a continuous x; y mixes all of them.
  void crossedGroups(std::initializer_list<int> rows) {
    std::ostringstream csv;
    csv << "g,s,d,f,x,y\n";
    std::uint64_t state = 20261215;
    auto next = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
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
TEST_F(RunSettings, ResultsAreBitIdenticalAtEveryThreadSetting) {
  crossedGroups({1200, 400});
  const std::string program =
      "quorvel data=crossed; by g; class s d f; model y = f x f*x / solution; random s d / solution;"
      "test f x f*x; lsmeans f / diff; estimate 'x' x 1;";
  const std::string reference = resultsText(runWith("--threads 1 --cpucount 1", program + " run;"));
  ASSERT_NE(reference.find("CovParms"), std::string::npos);
  struct Setting {
    const char* options;
    const char* statement;
    const char* blasThreads;
  };
  const Setting settings[] = {
      {"", "", nullptr},
      {"--threads 8 --cpucount 8", "performance threadlevelize;", nullptr},
      {"--threads 4 --cpucount 3", "", "8"},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(std::string(s.options) + " " + s.statement + (s.blasThreads ? " BLAS threads in the environment" : ""));
    if (s.blasThreads) {
      ::setenv("OPENBLAS_NUM_THREADS", s.blasThreads, 1);
      ::setenv("OMP_NUM_THREADS", s.blasThreads, 1);
    }
    const std::string text = resultsText(runWith(s.options, program + s.statement + " run;"));
    ::unsetenv("OPENBLAS_NUM_THREADS");
    ::unsetenv("OMP_NUM_THREADS");
    EXPECT_TRUE(text == reference);
  }
}

// The Timing rows are disjoint parts of the step: over two BY groups of crossed random effects
// (the first solve, the starting values and the finishing solves of each group included) they add
// up to the total within 5%.
TEST_F(RunSettings, TimingRowsAddUpToTheTotal) {
  crossedGroups({3000, 1000});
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
