/*
 * Checks that the threaded matrix sweep splits its work evenly and gives the same bytes as the
 * serial one. A SweepControl goes through three calls in order: zpsweepi fills it, zpsweep or
 * zsweepr sweeps pivots with it, and zpsweept releases what it holds. zsweepr can also be given a
 * bare thread count and no control block, and that path is compared with serial results too. The
 * tests always work on copies of one generated matrix, so each run starts from identical input.
 */
#include "numerics/parallel_sweep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/log.h"
#include "host/settings.h"
#include "numerics/dense_reference.h"
#include "numerics/sweep.h"
#include "platform/sweep.h"

namespace qrv {
namespace {

using namespace qrv::test;

TEST(ParallelSweep, BlocksHoldAboutEquallyManyElements) {
  SweepControl ctl{};
  ASSERT_EQ(zpsweepi(4, 1000, 0, false, &ctl), 0);
  ASSERT_EQ(ctl.serial, 0);
  EXPECT_EQ(ctl.threads, 4);
  // In a triangle the rows below r hold about r²/2 elements, so equal shares end at 1000·√(b/4):
  // 500, 707.1 and 866.03, cut to whole rows. Each block starts where the one before it ends.
  const std::int32_t first[] = {0, 500, 707, 866}, end[] = {500, 707, 866, 1000};
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(ctl.blocks[b].first, first[b]);
    EXPECT_EQ(ctl.blocks[b].end, end[b]);
    EXPECT_EQ(ctl.blocks[b].n, 1000);
  }
  EXPECT_NE(ctl.puddle.puddle, nullptr);
  zpsweept(&ctl);
  EXPECT_EQ(ctl.puddle.puddle, nullptr);
}

TEST(ParallelSweep, SerialModeUnlessForced) {
  struct Case {
    std::int32_t threads, n, minimum;
    bool force;
    std::uint8_t serial;
  };
  // A minimum of 0 still leaves order 249 serial, so it selects a built-in limit, while an
  // explicit 30 lets order 40 run threaded. Force overrides both the single thread and the small
  // order.
  for (Case c : {Case{1, 1000, 0, false, 1}, Case{4, 250 - 1, 0, false, 1}, Case{4, 40, 30, false, 0},
                 Case{1, 7, 0, true, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, n " << c.n);
    SweepControl ctl{};
    zpsweepi(c.threads, c.n, c.minimum, c.force, &ctl);
    EXPECT_EQ(ctl.serial, c.serial);
    EXPECT_EQ(ctl.n, c.n);
    EXPECT_NE(ctl.work, nullptr);
    // A serial block has no block list, so blocks may be indexed only when serial is 0.
    if (c.serial) {
      EXPECT_EQ(ctl.puddle.puddle, nullptr);
      EXPECT_EQ(ctl.blocks, nullptr);
    } else {
      EXPECT_EQ(ctl.blocks[0].first, 0);
      EXPECT_EQ(ctl.blocks[c.threads - 1].end, c.n);
    }
    zpsweept(&ctl);
  }
}

// Every pivot of an SPD matrix (and a second sweep of some) through a control block of T threads.
std::vector<double> sweepAll(const std::vector<double>& p, int n, std::int32_t threads, std::string* flags) {
  std::vector<double> a = p, d(n), work(n);
  flags->assign(n, '0');
  SweepControl ctl{};
  zpsweepi(threads, n, 0, true, &ctl);
  EXPECT_EQ(zsweepr(a.data(), 0, n - 1, n, flags->data(), d.data(), 1e-12, work.data(), nullptr, "d0", &ctl, 0), n);
  // Sweeps 38 pivots again, k = 0, 7, …, 259. The serial reference must use the same order,
  // because rounding depends on it.
  for (int k = 0; k < n; k += 7) zpsweep(a.data(), k, flags->data(), &ctl, 0.0);
  EXPECT_GE(ctl.seconds, 0.0);
  zpsweept(&ctl);
  return a;
}

TEST(ParallelSweep, BitIdenticalToSerialForAnyThreadCount) {
  std::mt19937_64 g(61);
  const int n = 263;
  auto p = randomSpd(g, n);
  std::vector<double> serial = p, d(n), work(n);
  std::string serialFlags(n, '0');
  ASSERT_EQ(zsweepr(serial.data(), 0, n - 1, n, serialFlags.data(), d.data(), 1e-12, work.data(), nullptr, "d0",
                    nullptr, 0),
            n);
  for (int k = 0; k < n; k += 7) zsweep(serial.data(), k, n, serialFlags.data(), work.data(), 0.0);
  for (std::int32_t threads = 1; threads <= 8; ++threads) {
    SCOPED_TRACE(threads);
    std::string flags;
    auto parallel = sweepAll(p, n, threads, &flags);
    EXPECT_EQ(flags, serialFlags);
    // Comparing bytes is stricter than ==, which would let −0.0 pass for 0.0.
    EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), serial.size() * sizeof(double)), 0);
  }
}

TEST(ParallelSweep, SweepRangeSetsUpThreadsForLargeOrders) {
  std::mt19937_64 g(62);
  const int n = 300;
  auto p = randomSpd(g, n);
  std::vector<double> d(n), work(n);
  auto run = [&](std::int32_t threads) {
    std::vector<double> a = p;
    std::string flags(n, '0');
    double logdet = 0;
    EXPECT_EQ(zsweepr(a.data(), 0, n - 1, n, flags.data(), d.data(), 1e-12, work.data(), &logdet, "zd0", nullptr,
                      threads),
              n);
    // The log determinant travels as a last element so that the same memcmp covers it.
    a.push_back(logdet);
    return a;
  };
  const auto serial = run(0);
  setCpuCount(3);  // a negative thread count asks for one thread per processor
  for (std::int32_t threads : {2, 5, -1}) {
    SCOPED_TRACE(threads);
    auto parallel = run(threads);
    EXPECT_EQ(std::memcmp(parallel.data(), serial.data(), serial.size() * sizeof(double)), 0);
  }
  resetHostSettings();
}

TEST(ParallelSweep, InvalidAndSkippedPivotsChangeNothing) {
  const int n = 5;
  std::mt19937_64 g(63);
  auto p = randomSpd(g, n);
  SweepControl ctl{};
  zpsweepi(2, n, 0, true, &ctl);
  std::string flags(n, '0');
  LogCapture log;
  for (int k : {-1, n}) {
    std::vector<double> a = p;
    zpsweep(a.data(), k, flags.data(), &ctl, 0.0);
    EXPECT_EQ(a, p);
    EXPECT_EQ(flags, std::string(n, '0'));
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("sweep: invalid k: -1"), std::string::npos);
  std::vector<double> a = p;
  // The tolerance equals the pivot itself, so a pivot must exceed the tolerance to be swept.
  zpsweep(a.data(), 2, flags.data(), &ctl, a[zisub(2, 2)]);  // pivot at the tolerance
  EXPECT_EQ(a, p);
  EXPECT_EQ(flags, std::string(n, '0'));
  zpsweept(&ctl);
}

}  // namespace
}  // namespace qrv
