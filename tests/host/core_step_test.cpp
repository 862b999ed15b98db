#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <stdexcept>

#include "host/log.h"
#include "host/step.h"
#include "platform/supervisor.h"
#include "runtime/checked_size.h"
#include "runtime/large_blocks.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

TEST(StepRunner, ExitRunsEndOfTaskExitsOnceWhileTheStepFrameIsAlive) {
  LogCapture log;
  int runs = 0;
  int seen = 0;
  int code = runStep([&] {
    int onTheStack = 42;  // the exit reads the body's frame, as the procedure's clean-up does
    int* frame = &onTheStack;
    xytexit([&runs, &seen, frame] {
      ++runs;
      seen = *frame;
    });
    xexit(1012);
  });
  EXPECT_EQ(code, 1012);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen, 42);
  EXPECT_FALSE(stepActive());
}

TEST(StepRunner, NormalEndRunsExitsInReverseOrderWithCodeZero) {
  std::string order;
  int code = runStep([&] {
    xytexit([&] { order += "a"; });
    xytexit([&] { order += "b"; });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, "ba");
}

TEST(StepRunner, ExitFailingDuringCleanUpIsLoggedAndDoesNotEndTheStepAgain) {
  LogCapture log;
  int later = 0;
  int failing = 0;
  int code = runStep([&] {
    xytexit([&] { ++later; });  // runs after the failing exit
    xytexit([&] {
      ++failing;
      xexit(120);  // e.g. the output service failing while it is closed
    });
    xexit(4);
  });
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(log.count(900, 3), 1);
  EXPECT_EQ(log.find(900, 3).inserts.at(0), "120");
  EXPECT_EQ(code, 120);  // the failure is recorded, not lost
}

// The clean-up that xexit runs deletes a pool while a frame the unwind has still to pass holds a
// block of it: the pool stands until that frame has returned its block, and then goes.
TEST(StepRunner, APoolTheExitsDeleteOutlivesTheFramesXexitUnwinds) {
  globalControlBlock();
  const std::size_t before = hostcore::livePoolCount();
  std::size_t blocksAtUnwind = 0;
  const int code = runStep([&] {
    MemPool* pool = xmpoolc(0, 1024, 0);
    xytexit([pool] { xmpoold(pool); });
    struct Held {
      MemPool* pool;
      void* block;
      std::size_t* blocks;
      ~Held() {
        *blocks = hostcore::poolBlockCount(pool);
        vmfree_handler(pool, block, -1, 4);
      }
    } held{pool, vmalcp_handler(pool, 64, 0x3006), &blocksAtUnwind};
    xexit(1012);
  });
  EXPECT_EQ(code, 1012);
  EXPECT_EQ(blocksAtUnwind, 1u);
  EXPECT_EQ(hostcore::livePoolCount(), before);
}

TEST(StepRunner, CodesAreTheLargestRecordedAndNegativeStatusesBecome120) {
  struct Case {
    int exitCode;
    int expected;
  };
  for (Case c : {Case{0, 0}, Case{4, 4}, Case{3000, 3000}, Case{static_cast<int>(0x80008001u), 120}}) {
    int code = runStep([&] {
      recordStepCode(4);
      xexit(c.exitCode);
    });
    EXPECT_EQ(code, std::max(4, c.expected)) << c.exitCode;
  }
}

// Whatever the log calls a WARNING or an ERROR, a catalog message or a line written as one,
// raises the step's code to at least 4; notes and the print file do not.
TEST(StepRunner, WarningsAndErrorsInTheLogRaiseTheStepCode) {
  LogCapture log;
  struct Case {
    const char* name;
    std::function<void()> write;
    int code;
  } cases[] = {
      {"note", [] { xpmlog(904, 1, 1, 2, "p.qrv", 0); }, 0},
      {"warning", [] { xpmlog(904, 7, "p.qrv"); }, kLoggedTroubleCode},
      {"error", [] { xpmlog(904, 2, "p.qrv", "gone"); }, kLoggedTroubleCode},
      {"plain line", [] { xpslog("%s", std::string_view("   Convergence criteria met.")); }, 0},
      {"error line", [] { xpslog("%s", std::string_view("ERROR: the bridge failed.")); }, kLoggedTroubleCode},
      {"failed status", [] { xprrlog(0, kStatusNoMessage); }, kLoggedTroubleCode},
      {"warning in the listing", [] { xps("%s%n", std::string_view("WARNING: a cell")); }, 0},
      {"warning, then a larger code", [] { xpmlog(904, 7, "p.qrv"); xexit(1012); }, 1012},
  };
  for (const Case& c : cases) EXPECT_EQ(runStep(c.write), c.code) << c.name;
}

TEST(StepRunner, UnexpectedExceptionEndsTheStepWith1012AndStillCleansUp) {
  LogCapture log;
  int runs = 0;
  int code = runStep([&] {
    xytexit([&] { ++runs; });
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(code, 1012);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.has(900, 5));
}

TEST(StepRunner, TaskRecordHoldsTheContextDuringTheStepOnly) {
  TaskRecord* during = nullptr;
  runStep([&] {
    during = currentTask();
    during->procedureContext = reinterpret_cast<QrvContext*>(&during);
    EXPECT_EQ(currentTask()->procedureContext, reinterpret_cast<QrvContext*>(&during));
    EXPECT_EQ(globalControlBlock().stepPool, stepPool());
    xexit(0);
  });
  EXPECT_NE(currentTask(), during);
}

TEST(Pools, DeletingAPoolReleasesEveryBlockAndHonoursZeroFill) {
  MemPool* pool = xmpoolc(0, 1024, 0x1006);
  ASSERT_NE(pool, nullptr);
  auto* zeroed = static_cast<unsigned char*>(vmalcp_handler(pool, 64, 0x3006));
  auto* raw = static_cast<unsigned char*>(vmalcp_handler(pool, 64, 0x3004));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  // A block not asked to be zeroed is not silently zero either.
  bool allZero = true;
  for (int i = 0; i < 64; ++i) allZero = allZero && raw[i] == 0;
  EXPECT_FALSE(allZero);
  for (int i = 0; i < 100; ++i) vmalcp_handler(pool, 16 + i, 0x2002);
  EXPECT_EQ(hostcore::poolBlockCount(pool), 102u);
  vmfree_handler(pool, raw, -1, 4);
  vmfree_handler(pool, zeroed, 64, 0);
  EXPECT_EQ(hostcore::poolBlockCount(pool), 100u);
  xmpoold(pool);  // the other 100 blocks go with the pool (LeakSanitizer checks)
}

TEST(Pools, ChildPoolsGoWithTheirParentAndStepPoolsWithTheStep) {
  globalControlBlock();  // the supervisor's own pools exist from the start
  std::size_t before = hostcore::livePoolCount();
  MemPool* parent = xmpoolc(0, 1024, 0);
  MemPool* child = nullptr;
  ASSERT_EQ(wmrpc(&child, 0, 1024, 0x5004, parent), 0);
  vmalcp_handler(child, 100, 0x3006);
  xmpoold(parent);
  EXPECT_EQ(hostcore::livePoolCount(), before);

  runStep([] {
    MemPool* p = xmpoolc(0, 1024, 0);
    vmalcp_handler(p, 10, 0x3006);
    vmalcp_handler(stepPool(), 10, 0x3006);
    vmalcp_handler(taskPool(), 10, 0x3006);
  });
  EXPECT_EQ(hostcore::livePoolCount(), before);
}

TEST(Pools, ExhaustionEndsTheStepWith1016OnlyWhenThePoolHandlesIt) {
  LogCapture log;
  void* result = reinterpret_cast<void*>(1);
  int code = runStep([&] {
    result = vmalcp_handler(stepPool(), std::size_t{1} << 50, 0x2006);  // caller handles null
    vmalcp_handler(stepPool(), std::size_t{1} << 50, 0x3006);         // pool handles it
    ADD_FAILURE() << "not reached";
  });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(code, 1016);
  EXPECT_TRUE(log.has(900, 1));
}

// A step that ends for want of memory where the caller saw the null says what asked for how much:
// the request that failed, not one reported already.
TEST(Pools, AStepThatEndsForWantOfMemoryNamesTheFailedRequest) {
  LogCapture log;
  const int code = runStep([&] {
    if (!vmalcp_handler(stepPool(), std::size_t{1} << 50, 0x2006)) xexit(1016);
  });
  EXPECT_EQ(code, 1016);
  ASSERT_TRUE(log.has(900, 9));
  EXPECT_EQ(log.find(900, 9).inserts, (std::vector<std::string>{"a memory pool", "1125899906842624", "1024.0 TiB"}));

  LogCapture handled;
  EXPECT_EQ(runStep([&] {
              vmalcp_handler(stepPool(), std::size_t{1} << 50, 0x2006);
              vmalcp_handler(stepPool(), std::size_t{1} << 50, 0x3006);
            }),
            1016);
  EXPECT_TRUE(handled.has(900, 1));
  EXPECT_FALSE(handled.has(900, 9));
}

// A size product that overflows is out of memory, never a small block: counts whose product in
// bytes wraps to 8 would otherwise be granted.
TEST(Pools, SizesThatOverflowAreOutOfMemory) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kWraps = kMax / sizeof(double) + 2;  // times 8 wraps to 8 bytes
  struct Case {
    std::size_t got, want;
  } cases[] = {
      {checkedSize(3, 4, sizeof(double)), 96},
      {checkedSize(std::int32_t{65536}, std::int32_t{65536}), std::size_t{1} << 32},  // wraps in int32
      {checkedSize(std::int32_t{-1}, sizeof(double)), kMax},
      {checkedSize(std::size_t{1} << 32, std::size_t{1} << 32), kMax},
      {checkedSize(kWraps, sizeof(double)), kMax},
      {largeBlockBytes(kMax - 100), kMax},
      {largeBlockBytes(kLargePage + 1), 2 * kLargePage},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  EXPECT_THROW(allocateLargeBlock(kMax - 100), std::bad_alloc);
  EXPECT_THROW(LargeBlockAllocator<double>().allocate(kWraps), std::bad_alloc);

  LogCapture log;
  double* result = reinterpret_cast<double*>(1);
  const int code = runStep([&] {
    result = poolArray<double>(stepPool(), kWraps, 0x2006);  // caller handles null
    poolArray<double>(stepPool(), kWraps, 0x3006);           // pool handles it
    ADD_FAILURE() << "not reached";
  });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(code, 1016);
  ASSERT_TRUE(log.has(900, 1));
  EXPECT_EQ(log.find(900, 1).inserts[0], std::to_string(kMax));
}

TEST(Pools, ReallocKeepsContentAndZeroFillsTheTail) {
  runStep([] {
    MemPool* pool = stepPool();
    auto* a = static_cast<int*>(vmalcp_handler(pool, 4 * sizeof(int), 0x3004));
    for (int i = 0; i < 4; ++i) a[i] = i + 1;
    auto* b = static_cast<int*>(xmrealc(pool, a, 4 * sizeof(int), 8 * sizeof(int), 0x3006));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], i + 1);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(b[i], 0);
    EXPECT_EQ(hostcore::poolBlockCount(pool), 1u);
  });
}

}  // namespace
}  // namespace qrv
