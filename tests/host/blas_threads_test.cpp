#include "host/blas_threads.h"

#include <gtest/gtest.h>

namespace qrv {
namespace {

// The program links the single-threaded BLAS build where the machine has it: no worker thread of
// the library exists, whichever build the system selects and whatever the environment says
// (tests/app/run_settings_test.cpp counts the program's threads while a fit calls the BLAS).
TEST(BlasThreads, TheLinkedLibraryRunsOnTheCallersThread) {
#ifdef QRV_SERIAL_BLAS
  EXPECT_EQ(blasThreading(), 0);
#else
  GTEST_SKIP() << "built without the single-threaded BLAS; held at one thread instead";
#endif
}

}  // namespace
}  // namespace qrv
