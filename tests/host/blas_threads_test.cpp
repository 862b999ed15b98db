#include "host/blas_threads.h"

#include <gtest/gtest.h>

#include "host/settings.h"

namespace qrv {
namespace {

// Every setting of THREADS and CPUCOUNT gives the BLAS one thread: its blocks gain nothing from
// more, and the count stays a bound, never a demand.
TEST(BlasThreads, OneThreadWhateverTheOptionsAllow) {
  struct Case {
    bool threadsOn;
    int cpuCount;
  };
  for (Case c : {Case{false, 8}, Case{true, 1}, Case{true, 0}, Case{true, 8}, Case{true, 1024}}) {
    SCOPED_TRACE(std::to_string(c.threadsOn) + " " + std::to_string(c.cpuCount));
    EXPECT_EQ(blasThreadsFor(c.threadsOn, c.cpuCount), 1);
  }
  setSystemOption("THREADS", "8");
  setCpuCount(8);
  ownBlasThreads();
  EXPECT_EQ(blasThreads(), 1);
  resetHostSettings();
}

// The program links the single-threaded BLAS build where the machine has it: no worker thread of
// the library exists, whichever build the system selects and whatever the environment says.
TEST(BlasThreads, TheLinkedLibraryRunsOnTheCallersThread) {
#ifdef QRV_SERIAL_BLAS
  EXPECT_EQ(blasThreading(), 0);
#else
  GTEST_SKIP() << "built without the single-threaded BLAS; held at one thread instead";
#endif
}

}  // namespace
}  // namespace qrv
