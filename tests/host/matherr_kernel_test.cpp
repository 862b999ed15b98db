// Math errors of kernel threads: a registered thread's handler receives the error and jumps back
// to the thread's recovery point; other threads and unregistered code keep IEEE defaults.
#include <gtest/gtest.h>

#include <fenv.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/formats.h"
#include "platform/kernel_threads.h"
#include "runtime/missing_value.h"
#include "runtime/threads.h"

namespace qrv {
namespace {

volatile double vZero = 0.0;
volatile double vOne = 1.0;
volatile double vMinusOne = -1.0;
volatile double vHuge = DBL_MAX;
volatile double vTiny = DBL_MIN;
volatile int iZero = 0;
thread_local volatile double sink = 0.0;  // per thread: workers run at once

// The sanitizers would report the fault themselves; here the kernel is to take it.
__attribute__((no_sanitize("undefined"))) void integerDivide() { sink = 7 / iZero; }

struct Case {
  const char* what;
  void (*operation)();
  std::int32_t code;
};
const Case kCases[] = {
    {"1 / 0", [] { sink = vOne / vZero; }, kMathDivideByZero},
    {"0 / 0", [] { sink = vZero / vZero; }, kMathInvalid},
    {"sqrt(-1)", [] { sink = std::sqrt(vMinusOne); }, kMathInvalid},
    {"log(0)", [] { sink = std::log(vZero); }, kMathDivideByZero},
    {"log(-1)", [] { sink = std::log(vMinusOne); }, kMathInvalid},
    {"max * 2", [] { sink = vHuge * 2.0; }, kMathOverflow},
    {"exp(1000)", [] { sink = std::exp(1000.0 * vOne); }, kMathOverflow},
    {"integer 7 / 0", integerDivide, kMathIntegerDivide},
};
constexpr int kCaseCount = static_cast<int>(std::size(kCases));

struct Worker {
  JzJumpBuffer jump;
  JzMathRegistration* registration = nullptr;
  JzThread* self = nullptr;
  JzThread* handlerThread = nullptr;
  int next = 0;
  std::int32_t codes[kCaseCount] = {};
  bool resumed[kCaseCount] = {};
  int handlerCalls = 0;
  bool quietAfterUnregister = false;
};

int onMathError(JzThread* thread, void* argument, std::int32_t code) {
  auto* w = static_cast<Worker*>(argument);
  w->handlerThread = thread;
  w->codes[w->next] = code;
  ++w->handlerCalls;
  jzThreads().jumpBack(thread, &w->jump);
  return 2;
}

// Runs every case under one registration: after each jump the traps must be armed again.
int runCases(void* argument) {
  auto* w = static_cast<Worker*>(argument);
  w->self = jzThreads().currentThread();
  w->registration = jzThreads().registerMathHandler(w->self, onMathError, w);
  if (w->registration == nullptr) return 1;
  while (w->next < kCaseCount) {
    if (JZ_RECOVERY_POINT(&w->jump) != 0) {
      w->resumed[w->next] = true;
      ++w->next;
      continue;
    }
    kCases[w->next].operation();
    ++w->next;  // not trapped: resumed[] stays false
  }
  // Ordinary work does not trap: underflow, inexact results, missing values (quiet NaNs).
  sink = vTiny * 1e-10 + vOne / 3.0;
  const double missing = missingValue() + vOne;
  sink = isMissing(missing) ? 1.0 : 0.0;
  jzThreads().unregisterMathHandler(w->self, w->registration);
  feclearexcept(FE_ALL_EXCEPT);
  sink = vOne / vZero;  // IEEE default again: infinity and a raised flag
  w->quietAfterUnregister = std::isinf(sink) && fetestexcept(FE_DIVBYZERO) != 0;
  return 0;
}

int startAndJoin(JzThreadRoutine routine, void* argument) {
  JzEvent* end = jzThreads().createEvent(nullptr);
  JzThreadCreateRecord r;
  r.routine = routine;
  r.argument = argument;
  r.endEvent = end;
  JzThread* t = jzThreads().createThread(r);
  if (t == nullptr) return -1;
  int index = -1;
  JzEvent* list[] = {end};
  jzWait(static_cast<JzWaiter*>(nullptr), 1, list, &index, 0, 0);
  std::uint32_t status = 0;
  end->test(&status);
  t->release();
  end->destroy();
  return static_cast<int>(status);
}

TEST(KernelMathError, HandlerGetsEachErrorAndJumpsBackToTheRecoveryPoint) {
  Worker w;
  ASSERT_EQ(startAndJoin(runCases, &w), 0) << "registration refused";
  EXPECT_EQ(w.handlerCalls, kCaseCount);
  EXPECT_EQ(w.handlerThread, w.self);
  for (int i = 0; i < kCaseCount; ++i) {
    EXPECT_TRUE(w.resumed[i]) << kCases[i].what << " was not caught";
    EXPECT_EQ(w.codes[i], kCases[i].code) << kCases[i].what;
  }
  EXPECT_TRUE(w.quietAfterUnregister);
  // The test's own thread never had traps.
  EXPECT_TRUE(std::isinf(vOne / vZero));
}

struct Refusals {
  JzMathRegistration* fromOtherThread = reinterpret_cast<JzMathRegistration*>(1);
  JzMathRegistration* first = nullptr;
  JzMathRegistration* second = reinterpret_cast<JzMathRegistration*>(1);
  JzMathRegistration* noHandler = reinterpret_cast<JzMathRegistration*>(1);
  JzThread* other = nullptr;
};

int tryRegistrations(void* argument) {
  auto* r = static_cast<Refusals*>(argument);
  JzThread* self = jzThreads().currentThread();
  r->noHandler = jzThreads().registerMathHandler(self, nullptr, r);
  r->fromOtherThread = jzThreads().registerMathHandler(r->other, onMathError, r);
  r->first = jzThreads().registerMathHandler(self, onMathError, r);
  r->second = jzThreads().registerMathHandler(self, onMathError, r);
  return 0;  // ends with its registration in place: the kernel drops it
}

int idle(void*) { return 0; }

TEST(KernelMathError, RegistrationOnlyForTheCallingKernelThreadOnce) {
  // The test's thread is no kernel thread.
  EXPECT_EQ(jzThreads().registerMathHandler(jzThreads().currentThread(), onMathError, nullptr), nullptr);

  JzThreadCreateRecord idleRecord;
  idleRecord.routine = idle;
  Refusals r;
  r.other = jzThreads().createThread(idleRecord);
  ASSERT_NE(r.other, nullptr);
  ASSERT_EQ(startAndJoin(tryRegistrations, &r), 0);
  r.other->release();
  EXPECT_EQ(r.noHandler, nullptr);
  EXPECT_EQ(r.fromOtherThread, nullptr);
  EXPECT_NE(r.first, nullptr);
  EXPECT_EQ(r.second, nullptr);
}

// Several workers at once, each with its own handler argument and recovery point.
TEST(KernelMathError, ConcurrentWorkersRecoverIndependently) {
  constexpr int kWorkers = 4;
  Worker workers[kWorkers];
  JzEvent* ends[kWorkers];
  JzThread* threads[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    ends[i] = jzThreads().createEvent(nullptr);
    JzThreadCreateRecord r;
    r.routine = runCases;
    r.argument = &workers[i];
    r.endEvent = ends[i];
    threads[i] = jzThreads().createThread(r);
    ASSERT_NE(threads[i], nullptr);
  }
  int index = -1;
  EXPECT_EQ(jzWait(static_cast<JzWaiter*>(nullptr), kWorkers, ends, &index, 1, 0), kStatusOk);
  for (int i = 0; i < kWorkers; ++i) {
    threads[i]->release();
    ends[i]->destroy();
    EXPECT_EQ(workers[i].handlerCalls, kCaseCount) << "worker " << i;
    EXPECT_EQ(workers[i].handlerThread, workers[i].self);
    for (int c = 0; c < kCaseCount; ++c) EXPECT_EQ(workers[i].codes[c], kCases[c].code) << kCases[c].what;
  }
}

// The levelization's worker shape: wait for work or quit, make the recovery point, work; a math
// error signals the error event, which the submitting thread finds by polling.
struct PassWorker {
  JzEvent* work = nullptr;
  JzEvent* quit = nullptr;
  JzEvent* error = nullptr;
  JzJumpBuffer jump;
  JzMathRegistration* registration = nullptr;
  std::int32_t mathError = 0;
  int items = 0;
  bool failOnThird = false;
};

int passMathError(JzThread* thread, void* argument, std::int32_t code) {
  auto* w = static_cast<PassWorker*>(argument);
  w->mathError = code + 1;
  jzThreads().jumpBack(thread, &w->jump);
  return 2;
}

int passWorker(void* argument) {
  auto* w = static_cast<PassWorker*>(argument);
  JzThread* self = jzThreads().currentThread();
  w->registration = jzThreads().registerMathHandler(self, passMathError, w);
  for (;;) {
    JzEvent* objects[] = {w->work, w->quit};
    int index = -1;
    jzWait(static_cast<JzWaiter*>(self), 2, objects, &index, 0, 0);
    if (index != 0) break;
    if (JZ_RECOVERY_POINT(&w->jump) != 0) {
      w->error->signal(0x803FC009u);
      break;
    }
    w->mathError = 0;
    ++w->items;
    sink = w->failOnThird && w->items == 3 ? std::log(vZero) : std::log(vOne + w->items);
    w->work->reset();
  }
  jzThreads().unregisterMathHandler(self, w->registration);
  w->work->reset();
  return 0;
}

TEST(KernelMathError, WorkerFailureReachesTheSubmittingThread) {
  for (const bool fail : {false, true}) {
    PassWorker w;
    w.work = jzThreads().createEvent(nullptr);
    w.quit = jzThreads().createEvent(nullptr);
    w.error = jzThreads().createEvent(nullptr);
    w.failOnThird = fail;
    JzEvent* end = jzThreads().createEvent(nullptr);
    JzThreadCreateRecord r;
    r.routine = passWorker;
    r.argument = &w;
    r.endEvent = end;
    JzThread* t = jzThreads().createThread(r);
    ASSERT_NE(t, nullptr);
    bool failed = false;
    std::uint32_t status = 0;
    for (int buffer = 0; buffer < 5 && !failed; ++buffer) {
      w.work->signal(0);
      // Poll without blocking until the worker is idle or has failed.
      for (;;) {
        if (w.error->test(&status)) {
          failed = true;
          break;
        }
        if (!w.work->test(nullptr)) break;
        std::this_thread::yield();
      }
    }
    w.quit->signal(0);
    while (!end->test(nullptr)) std::this_thread::yield();
    t->release();
    EXPECT_EQ(failed, fail);
    if (fail) {
      EXPECT_EQ(status, 0x803FC009u);
      EXPECT_EQ(w.mathError, kMathDivideByZero + 1);
      EXPECT_EQ(w.items, 3);
    } else {
      EXPECT_EQ(w.items, 5);
      EXPECT_EQ(w.mathError, 0);
    }
    for (JzEvent* e : {w.work, w.quit, w.error, end}) e->destroy();
  }
}

// A worker formats CLASS values with math errors armed; its texts must be the serial ones, and
// no value may raise a math error on the way (huge, tiny, halfway and missing values).
struct FormatRun {
  std::string texts;
  int handlerCalls = 0;
  JzJumpBuffer jump;
};

const double kFormatValues[] = {1e300, -1e300, DBL_MAX, -DBL_MAX, 5e-324, DBL_MIN, 0.5, 2.5, -0.125,
                                1.0 / 3.0, 123456789012345678.0, 1e22, 1e-7, 0.0};
const char* const kFormats[] = {"BEST12.", "8.2", "12.3", "BEST5.", "BEST32.", "32.31"};

std::string formatAll() {
  std::string out;
  std::vector<double> values(std::begin(kFormatValues), std::end(kFormatValues));
  values.push_back(missingValue());
  values.push_back(specialMissing('A'));
  for (const char* name : kFormats) {
    FormatSpec spec;
    parseFormat(name, spec);
    const int width = spec.width > 0 ? spec.width : kDefaultNumericWidth;
    for (double v : values) {
      std::string text(static_cast<std::size_t>(width), '?');
      formatNumber(v, spec, width, text.data());
      out += text + "|";
    }
  }
  return out;
}

int countMathError(JzThread* thread, void* argument, std::int32_t) {
  auto* run = static_cast<FormatRun*>(argument);
  ++run->handlerCalls;
  jzThreads().jumpBack(thread, &run->jump);
  return 2;
}

int formatOnWorker(void* argument) {
  auto* run = static_cast<FormatRun*>(argument);
  JzThread* self = jzThreads().currentThread();
  JzMathRegistration* registration = jzThreads().registerMathHandler(self, countMathError, run);
  if (JZ_RECOVERY_POINT(&run->jump) == 0) run->texts = formatAll();
  jzThreads().unregisterMathHandler(self, registration);
  return 0;
}

TEST(KernelMathError, FormattingOnAnArmedWorkerMatchesTheSerialTexts) {
  FormatRun run;
  ASSERT_EQ(startAndJoin(formatOnWorker, &run), 0);
  EXPECT_EQ(run.handlerCalls, 0);
  EXPECT_EQ(run.texts, formatAll());
}

}  // namespace
}  // namespace qrv
