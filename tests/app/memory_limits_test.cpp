// Memory the step may not have: an address-space limit set on the process, and MEMSIZE.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class MemoryLimits : public test::ProgramRun {
 protected:
  // Runs the program file p.qrv over the test's data under an address-space limit of `kib` KiB;
  // the exit status, or -1 when the run had not ended after `patience` (it is then killed).
  int runLimited(const std::string& program, rlim_t kib, std::chrono::seconds patience = std::chrono::seconds(120)) {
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
#endif
}

}  // namespace
