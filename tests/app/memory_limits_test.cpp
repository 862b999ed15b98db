// Memory the step may not have: an address-space limit set on the process, and MEMSIZE.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class MemoryLimits : public test::ProgramRun {
 protected:
  // Runs the program file p.qrv over the test's data under an address-space limit of `kib` KiB;
  // the exit status, or -1 when the run had not ended after `patience` (it is then killed).
  // With `preload`, that library is loaded ahead of the program's own.
  int runLimited(const std::string& program, rlim_t kib, std::chrono::seconds patience = std::chrono::seconds(120),
                 const char* preload = nullptr) {
    std::ofstream(dir_ / "p.qrv") << program;
    const std::string programPath = (dir_ / "p.qrv").string(), data = dir_.string(),
                      listingPath = (dir_ / "listing").string(), logPath = (dir_ / "log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(listingPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      const rlimit limit{kib * 1024, kib * 1024};
      ::setrlimit(RLIMIT_AS, &limit);
      if (preload != nullptr) ::setenv("LD_PRELOAD", preload, 1);
      ::execl(QRV_PROGRAM, QRV_PROGRAM, programPath.c_str(), "--data-dir", data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A one-way model of 40 levels and 120 rows under `ulimit -v`. At 150,000 KiB the BLAS cannot map
// its 128 MB work buffer: the step ends with the matrix service out of memory (code 1016, exit
// status 2) rather than waiting for the buffer for ever; with room enough the same step is fitted.
TEST_F(MemoryLimits, AnAddressSpaceLimitTooSmallForTheBlasEndsTheStep) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of shadow memory: no address-space limit leaves it "
                  "room to start, so the release build's tests run this one";
#else
  std::string csv = "y,g\n";
  for (int i = 0; i < 120; ++i) csv += std::to_string((i * 37) % 11 + 0.25 * (i % 7)) + ",L" + std::to_string(i % 40) + "\n";
  data("ow", csv);
  const std::string program = "quorvel data=ow; class g; model y = g; run;";
  ASSERT_EQ(runLimited(program, 150000), 2) << "the step did not end (-1) or ended otherwise\n" << log();
  EXPECT_TRUE(logged(856, 1102)) << log();
  EXPECT_TRUE(stepEndedWith(1016)) << log();
  ASSERT_EQ(runLimited(program, 1 << 20), 0) << log();
  EXPECT_TRUE(stepEndedWith(0)) << log();
#ifdef QRV_THREADED_OPENBLAS
  // So with the threaded OpenBLAS in place of the one linked: no worker of it waits for a buffer.
  ASSERT_EQ(runLimited(program, 150000, std::chrono::seconds(120), QRV_THREADED_OPENBLAS), 2)
      << "the step did not end (-1) or ended otherwise\n" << log();
  EXPECT_TRUE(stepEndedWith(1016)) << log();
#endif
#endif
}

// Memory that grows with what the user wrote is counted against MEMSIZE before it is taken, and a
// step that would need more is refused with the need in the limit's unit, the limit as given and
// the MEMSIZE that would do; a little less is taken. At MEMSIZE=1M: a CSV header of 1,100 columns
// (1 KB each with their descriptors), CONTRAST rows (L C L' alone holds 4 n^2 bytes), ESTIMATE
// rows (each its coefficients and a table row), a PARMS grid (3 cells of 128 bytes a point).
TEST_F(MemoryLimits, WorkThatGrowsWithTheStatementsOrTheHeaderIsCountedAgainstMemsize) {
  options_ = "--option MEMSIZE=1M";
  const auto wide = [&](int columns) {
    std::string header = "y", one = "1", two = "2";
    for (int i = 1; i < columns; ++i) {
      header += ",v" + std::to_string(i);
      one += ",1";
      two += ",2";
    }
    data("wide", header + "\n" + one + "\n" + two + "\n");
  };
  wide(1100);
  run("quorvel data=wide; model y = ; run;", true, 2);
  EXPECT_TRUE(logged(903, 54, {"wide", std::int64_t{1100}}, true)) << log();
  wide(800);
  run("quorvel data=wide; model y = ; run;", true, 0);
  // A file larger than the limit is refused before it is read.
  std::string big = "y\n";
  for (int i = 0; i < 600000; ++i) big += "1\n";
  data("big", big);
  run("quorvel data=big; model y = ; run;", true, 2);
  EXPECT_TRUE(logged(903, 55, {"big", "1.15M", "MEMSIZE=1M", (dir_ / "big.csv").string(), "2M"})) << log();

  std::string csv = "y,g\n";
  for (int i = 0; i < 30; ++i) csv += std::to_string((i * 37) % 11 + 0.25 * (i % 7)) + ",L" + std::to_string(i % 10) + "\n";
  data("d", csv);
  const auto rows = [](int n, bool labels) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += std::string(i ? ", " : "") + (labels ? "'e" + std::to_string(i) + "' " : "") + "g 1 " +
              std::string(2 * (i % 8), '0') + "-1";
    return text;
  };
  // 600 joint rows over 11 columns: 3 x 8 x 600 x 11 + 8 x 600 x 601 / 2 = 1,600,800 bytes.
  run("quorvel data=d; class g; model y = g;\ncontrast 'c' " + rows(600, false) + "; run;", true, 2);
  EXPECT_TRUE(logged(856, 1573, {"CONTRAST", std::int64_t{2}, std::int64_t{600}, std::int64_t{11}, "1.53M", "MEMSIZE=1M", "2M"}))
      << log();
  run("quorvel data=d; class g; model y = g;\ncontrast 'c' " + rows(300, false) + "; run;", true, 0);
  // 1,000 rows: 3 x 8 x 1000 x 11 + 12 x 128 x 1000 = 1,800,000 bytes.
  run("quorvel data=d; class g; model y = g;\nestimate " + rows(1000, true) + "; run;", true, 2);
  EXPECT_TRUE(logged(856, 1573, {"ESTIMATE", std::int64_t{2}, std::int64_t{1000}, std::int64_t{11}, "1.72M", "MEMSIZE=1M", "2M"}))
      << log();
  run("quorvel data=d; class g; model y = g;\nestimate " + rows(500, true) + "; run;", true, 0);

  // 60 x 60 points: 3600 x 3 x 128 = 1,382,400 bytes; 50 x 50 fit.
  const std::string model = "quorvel data=d; class g; model y = ; random g; ";
  run(model + "parms (1 to 60) (1 to 60) / noiter; run;", true, 2);
  EXPECT_TRUE(logged(856, 1574, {std::int64_t{3600}, "1.32M", "MEMSIZE=1M", "2M"})) << log();
  run(model + "parms (1 to 50) (1 to 50) / noiter; run;", true, 0);
}

// Work whose size is known before it starts is counted with what the group holds beside it, and
// refused at MEMSIZE=1M naming the work and the MEMSIZE that would do; at that MEMSIZE it runs.
// Random columns count once per subject (sleepstudy's 18 subjects give the equations 20 columns);
// the fixed block (25 p^2 bytes), the equations (400 bytes a random column), the LS-means and their
// differences, tables of 128 bytes a cell, PARMSDATA= sets; a fixed block and ESTIMATE rows that
// each fit, but not together.
TEST_F(MemoryLimits, WorkIsCountedWithWhatTheGroupHoldsBesideItAndTheRefusalNamesIt) {
  const auto levels = [&](int n, int per) {
    std::string csv = "y,g\n";
    for (int i = 0; i < n * per; ++i) csv += std::to_string((i * 37) % 11 + 0.25 * (i % 7)) + ",L" + std::to_string(i % n) + "\n";
    data("d", csv);
  };
  const auto rows = [](int n, const std::string& row) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(i ? ", " : "") + "'e" + std::to_string(i) + "' " + row;
    return text;
  };
  std::string sleep;
  {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/sleepstudy.csv");
    std::stringstream s;
    s << in.rdbuf();
    sleep = s.str();
  }
  std::string sets = "CovP1,CovP2\n";
  for (int i = 1; i <= 4000; ++i) sets += std::to_string(0.01 * i) + "," + std::to_string(1 + 0.001 * i) + "\n";
  // The work named in a refusal, as the catalog names it.
  const std::vector<MsgArg> statement{"ESTIMATE", 2};
  const std::string rows150 = qrv::formatCatalogMessage(856, 1648, statement),
                    held = qrv::formatCatalogMessage(856, 1645, {}) + " (0.55M)";
  struct Case {
    const char* what;
    std::function<void()> data;
    std::string program;
    int number;
    std::vector<MsgArg> inserts;  // the MEMSIZE that would do last
    bool runs = true;             // the step runs at that MEMSIZE
  } cases[] = {
      // 600 rows over 2 + 18 columns: 3 x 8 x 600 x 20 + 12 x 128 x 600 = 1,209,600 bytes.
      {"ESTIMATE rows over every subject", [&] { data("d", sleep); },
       "quorvel data=d; class subject; model reaction = days; random intercept / subject=subject;\nestimate " +
           rows(600, "intercept 1 days 1 | intercept 1") + "; run;",
       1573, {"ESTIMATE", 2, 600, 20, "1.16M", "MEMSIZE=1M", "2M"}},
      // 101 equations: a packed copy, 8 x (5151 + 101), and 101 rows of 106 cells.
      {"MMEQ table", [&] { levels(100, 2); }, "quorvel data=d mmeq; class g; model y = ; random g; run;", 1641,
       {"MMEq", "MMEQ", 101, 106, "1.35M", "MEMSIZE=1M", "2M"}},
      // 62 rows over 63 columns, 62 rows of 7 cells and 1891 of 8: 2,030,748 bytes, which need
      // MEMSIZE=3M beside the fixed block's 99,225.
      {"LS-means differences", [&] { levels(62, 3); }, "quorvel data=d; class g; model y = g; lsmeans g / diff; run;",
       1642, {62, "g", 1891, "1.94M", "MEMSIZE=1M", "3M"}},
      // 4000 x (2 x 16 + 64) bytes and 4000 rows of 3 cells.
      {"PARMSDATA= sets",
       [&] {
         levels(20, 3);
         data("sets", sets);
       },
       "quorvel data=d; class g; model y = ; random g; parms / parmsdata=sets; run;", 1643,
       {4000, 2, "1.84M", "MEMSIZE=1M", "2M"}},
      // One list over the one covariance parameter of a model without RANDOM: 5000 rows of 2 cells.
      {"PARMS grid of one list", [&] { levels(20, 3); }, "quorvel data=d; class g; model y = g; parms (1 to 5000) / noiter; run;",
       1574, {5000, "1.23M", "MEMSIZE=1M", "2M"}, false},
      {"random levels", [&] { levels(2700, 2); }, "quorvel data=d; class g; model y = ; random g; run;", 1640,
       {2701, 2700, "1.03M", "MEMSIZE=1M", "2M"}},
      // 570,025 bytes for the fixed block beside 150 rows over 151 columns: 3 x 8 x 150 x 151 +
      // 12 x 128 x 150 = 774,000 bytes.
      {"fixed block and ESTIMATE rows together", [&] { levels(150, 3); },
       "quorvel data=d; class g; model y = g;\nestimate " + rows(150, "g 1 -1") + "; run;", 1644,
       {rows150, "0.74M", held, "0.55M", "1.29M", "MEMSIZE=1M", "2M"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.data();
    options_ = "--option MEMSIZE=1M";
    run(c.program, true, 2);
    EXPECT_TRUE(logged(856, c.number, c.inserts)) << log();
    const auto lines = 1 + std::count(c.program.begin(), c.program.end(), '\n');
    EXPECT_TRUE(logged(904, 1, {1, lines, (dir_ / "p.qrv").string(), 1016})) << log();
    if (!c.runs) continue;
    options_ = "--option MEMSIZE=" + std::string(c.inserts.back().text());
    run(c.program, true, 0);
  }
}

// A table that only shows what a request computed (the Coef table of an E option, the COV and CORR
// columns of the LS-means) is counted against MEMSIZE before it is built, with the work the group
// holds beside it. One that cannot be held is left out with a WARNING that names it and the
// MEMSIZE that would do, and the results it would show are printed; at that MEMSIZE it is printed.
TEST_F(MemoryLimits, ATableThatOnlyShowsAResultIsLeftOutWhenItCannotBeHeld) {
  const auto levels = [&](int n) {
    std::string csv = "y,g\n";
    for (int i = 0; i < 2 * n; ++i) csv += std::to_string((i * 37) % 11 + 0.25 * (i % 7)) + ",L" + std::to_string(i % n) + "\n";
    data("d", csv);
  };
  // 400 subjects of 2 observations with an effect of their own.
  const auto subjects = [&] {
    std::string csv = "y,s\n";
    for (int i = 0; i < 800; ++i)
      csv += std::to_string((i / 2) % 7 + 0.5 * ((i * 37) % 11)) + ",S" + std::to_string(i / 2) + "\n";
    data("d", csv);
  };
  std::string estimates;
  for (int i = 0; i < 30; ++i) estimates += std::string(i ? ", " : "") + "'e" + std::to_string(i) + "' intercept 1 | intercept 1";
  struct Case {
    const char* what;
    std::function<void()> data;
    std::string program;
    const char* results;  // the table of the results, printed either way
    int number;
    std::vector<MsgArg> inserts;  // the MEMSIZE that would do last
    std::function<bool(const nlohmann::json&)> shown;  // whether the table or columns were printed
  } cases[] = {
      // The 91 parameters of a one-way model of 90 levels, each a row of the 89 rows of L and 3
      // labels: 128 x 91 x 92 = 1,071,616 bytes beside the fixed block's 25 x 91^2 = 207,025.
      {"TEST / E3", [&] { levels(90); }, "quorvel data=d; class g; model y = g; test g / e3; run;", "Tests3", 1653,
       {"Type III Coefficients for g", 91, 92, "1.03M", "0.20M", "MEMSIZE=1M", "2M"},
       [](const nlohmann::json& t) { return t.contains("Coef"); }},
      // The intercept and the 400 subjects' intercepts, each a row of 30 rows of L and 4 labels:
      // 128 x 401 x 34 = 1,745,152 bytes beside the equations' 400 x 400 = 160,000.
      {"ESTIMATE / E with a random part", subjects,
       "quorvel data=d; class s; model y = ; random intercept / subject=s;\nestimate " + estimates + " / e; run;",
       "Estimates", 1653, {"Coefficients for Estimates", 401, 34, "1.67M", "0.16M", "MEMSIZE=1M", "2M"},
       [](const nlohmann::json& t) { return t.contains("Coef"); }},
      // 64 LS-means, each a row of 64 covariances and 64 correlations: 128 x 64 x 128 = 1,048,576
      // bytes, and their covariance with the solves for their rows, 8 x (64 x 65 / 2 + 64 x 65) =
      // 49,920, beside the fixed block's 105,625.
      {"LSMEANS / COV CORR", [&] { levels(64); }, "quorvel data=d; class g; model y = g; lsmeans g / cov corr; run;",
       "LSMeans", 1654, {"COV CORR", "g", 64, 8192, "1.05M", "0.11M", "MEMSIZE=1M", "2M"},
       [](const nlohmann::json& t) { return hasColumn(t["LSMeans"][0], "Cov64") && hasColumn(t["LSMeans"][0], "Corr1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.data();
    options_ = "--option MEMSIZE=1M";
    nlohmann::json t = run(c.program, true, 1);
    EXPECT_TRUE(logged(856, c.number, c.inserts)) << log();
    ASSERT_TRUE(t.contains(c.results)) << log();
    EXPECT_FALSE(c.shown(t));
    options_ = "--option MEMSIZE=" + std::string(c.inserts.back().text());
    t = run(c.program, true, 0);
    EXPECT_TRUE(c.shown(t)) << log();
    EXPECT_FALSE(logged(856, c.number, {}, true)) << log();
  }
}

// A Type 3 test holds the Hermite form of X'X, a copy of it and the effect's rows over the fixed
// columns twice, and L C L': one that cannot be held beside the group's work is left out with a
// WARNING naming the effect and the MEMSIZE that would do, and the other tests are printed. At
// MEMSIZE=2M a one-way model of 200 levels holds its fixed block (25 x 201^2 = 1,010,025 bytes);
// the test of g would need 8 x 201^2 + 8 x (201^2 + 2 x 200 x 201) + 4 x 200 x 201 = 1,450,416.
TEST_F(MemoryLimits, ATypeThreeTestThatCannotBeHeldIsLeftOut) {
  std::string csv = "y,g,x\n";
  for (int i = 0; i < 600; ++i)
    csv += std::to_string((i * 37) % 11 + 0.25 * (i % 7)) + ",L" + std::to_string(i % 200) + "," + std::to_string(i % 5) + "\n";
  data("d", csv);
  const std::string program = "quorvel data=d; class g; model y = x g; test g x; run;";
  options_ = "--option MEMSIZE=2M";
  nlohmann::json t = run(program, true, 1);
  EXPECT_TRUE(logged(856, 1750, {"g", 200, 202, "1.40M", "0.98M", "MEMSIZE=2M", "3M"})) << log();
  ASSERT_TRUE(t.contains("Tests3")) << log();
  ASSERT_EQ(t["Tests3"][0]["rows"].size(), 1u);
  EXPECT_EQ(text(t["Tests3"][0], 0, "Effect"), "x");
  EXPECT_TRUE(t.contains("FitStatistics"));
  options_ = "--option MEMSIZE=3M";
  t = run(program, true, 0);
  EXPECT_FALSE(logged(856, 1750, {}, true)) << log();
  ASSERT_TRUE(t.contains("Tests3")) << log();
  EXPECT_EQ(t["Tests3"][0]["rows"].size(), 2u);
}

// The covariance plan counts the gradient's and information's blocks, a column of the equations
// for each covariance parameter: TYPE=CSH over 60 levels with 500 GROUP= levels and 200 subjects
// has 500 x 61 parameters and 60 x 200 x 500 random columns, some terabytes, which no machine
// holds. Without MEMSIZE the step is refused before anything of that size is asked for.
TEST_F(MemoryLimits, TheCovariancePlanCountsTheBlocksOfEveryParameter) {
  std::string csv = "y,g,s,x\n";
  for (int i = 0; i < 500; ++i)
    csv += std::to_string((i * 37) % 11 + 0.25 * (i % 7)) + "," + std::to_string(i % 60) + "," + std::to_string(i % 200) +
           "," + std::to_string(i) + "\n";
  data("d", csv);
  run("quorvel data=d; class g s x; model y = ; random g / subject=s type=csh group=x; run;", true, 2);
  EXPECT_TRUE(logged(856, 1571, {500 * 61, 60}, true)) << log();
  EXPECT_TRUE(stepEndedWith(1016)) << log();
}

}  // namespace
