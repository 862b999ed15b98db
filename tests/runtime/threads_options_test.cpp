// Thread options, test switches and the wait on kernel events.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "host/log.h"
#include "host/settings.h"
#include "host/step.h"
#include "platform/kernel.h"
#include "runtime/threads.h"

namespace qrv {
namespace {

// Runs ztestthread, zquerythreads and jzWait against process-wide host state and checks what comes
// back. The option tests set macro variables or system options, make the call inside runStep and
// compare its outputs, the step code or the logged diagnostic. They share a fixture that resets
// the host settings afterwards, so a value set by one test does not reach the next. The wait tests
// use kernel events directly: one swaps the kernel's thread services for a single call, the other
// starts a worker and trades 50 rounds of work with it through signal and reset.
class ThreadOptions : public ::testing::Test {
 protected:
  void TearDown() override { resetHostSettings(); }
};

bool hasDiagnostic(const LogCapture& log, const std::string& text) {
  for (const LogRecord& r : log.records())
    if (r.kind == LogRecord::Kind::Diagnostic && r.text.find(text) != std::string::npos) return true;
  return false;
}

// The rows fix how the two variables combine: a nonzero number in either one gives 1, otherwise a
// readable 0 gives 0, and with no readable number the result is -1. So "0" with "1" gives 1 in
// both orders, "." with "0" gives 0, and "abc" alone counts as unset.
TEST_F(ThreadOptions, TestSwitchTable) {
  struct Case {
    std::optional<std::string> general, specific;  // "_testthread", "_testthreadzlev"
    // Length of the suffix handed to ztestthread. With 0 the specific variable is left out:
    // general unset and specific "1" gives -1, not 1.
    int length;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4, -1}, {"0", "1", 4, 1},          {"1", "0", 4, 1},
      {std::nullopt, "0", 4, 0},           {".", std::nullopt, 4, -1}, {".", "0", 4, 0},
      {"1", "0", 0, 1},                    {std::nullopt, "1", 0, -1}, {"abc", std::nullopt, 4, -1},
      {"2", std::nullopt, 4, 1},           {"0", "0", 4, 0},           {std::nullopt, ".", 4, -1},
  };
  for (const Case& c : cases) {
    // An empty optional sets nothing, so without this reset a row would still see the variables of
    // the row before.
    resetHostSettings();
    if (c.general) setMacroVariable("_testthread", *c.general);
    if (c.specific) setMacroVariable("_testthreadzlev", *c.specific);
    // -99 is no expected result, so a call that did not assign shows up as a mismatch.
    int got = -99;
    EXPECT_EQ(runStep([&] { got = ztestthread("zlev", c.length); }), 0);
    EXPECT_EQ(got, c.want) << c.general.value_or("-") << " / " << c.specific.value_or("-") << " length " << c.length;
  }
}

TEST_F(ThreadOptions, QueryThreadsReadsThreadsAndCpuCount) {
  struct Case {
    const char* threads;
    const char* cpus;
    std::uint8_t on;
    std::int32_t count;
  };
  // A nonzero THREADS is reported as 1, even for "2", and a fractional CPUCOUNT is cut, so "3.9"
  // gives 3.
  const Case cases[] = {{"1", "4", 1, 4}, {"0", "8", 0, 8}, {"1", "3.9", 1, 3}, {"2", "1", 1, 1}};
  for (const Case& c : cases) {
    setSystemOption("THREADS", c.threads);
    setSystemOption("CPUCOUNT", c.cpus);
    // The starting values 9 and -1 differ from all expected ones, which proves that both outputs
    // were written.
    std::uint8_t on = 9;
    std::int32_t count = -1, result = -1;
    EXPECT_EQ(runStep([&] { result = zquerythreads(&on, &count); }), 0);
    EXPECT_EQ(on, c.on) << c.threads;
    EXPECT_EQ(count, c.count) << c.cpus;
    EXPECT_EQ(result, c.count);
  }
  // setCpuCount is what the command line's --cpucount sets.
  setCpuCount(6);
  // The last row left CPUCOUNT at "1", so reading 6 below shows that setCpuCount takes effect over
  // the earlier option value.
  std::uint8_t on = 0;
  std::int32_t count = 0;
  runStep([&] { zquerythreads(&on, &count); });
  EXPECT_EQ(count, 6);
}

TEST_F(ThreadOptions, UnreadableOptionsEndTheStep) {
  struct Case {
    const char* option;
    const char* value;
    const char* diagnostic;
  };
  // "1e300" is a well-formed number but does not fit the 32-bit count; it must end the step just
  // as text does, not be clamped.
  const Case cases[] = {{"THREADS", "yes", "problem with global threads option"},
                        {"CPUCOUNT", "many", "problem with global cpucount option"},
                        {"CPUCOUNT", "1e300", "problem with global cpucount option"}};
  for (const Case& c : cases) {
    // Clears the bad option of the previous row, which could otherwise end the step before the
    // option under test is looked at.
    resetHostSettings();
    setSystemOption(c.option, c.value);
    LogCapture log;
    // Stays false when zquerythreads leaves the step without returning to its caller; the step
    // code alone would not show that.
    bool returned = false;
    const int code = runStep([&] {
      std::uint8_t on = 0;
      std::int32_t count = 0;
      zquerythreads(&on, &count);
      returned = true;
    });
    EXPECT_EQ(code, 1012) << c.option << "=" << c.value;
    EXPECT_FALSE(returned);
    EXPECT_TRUE(hasDiagnostic(log, c.diagnostic)) << c.diagnostic;
  }
}

// Thread services whose wait objects are missing: jzWait has nothing to wait through.
struct NoWaiters final : JzThreadServices {
  JzEvent* createEvent(const JzEventAttributes*, int, int) override { return nullptr; }
  JzThread* createThread(const JzThreadCreateRecord&) override { return nullptr; }
  JzThread* currentThread() override { return nullptr; }
  JzWaiter* defaultWaiter() override { return nullptr; }
};

TEST(ThreadsWait, WaitsThroughTheDefaultObjectOrReportsNone) {
  // Taken before the services are swapped further down, because this reference is what puts them
  // back.
  JzThreadServices& kernel = jzThreads();
  JzEvent* a = kernel.createEvent(nullptr);
  JzEvent* b = kernel.createEvent(nullptr);
  JzEvent* list[] = {a, b};
  // The signal carries 7, yet the waits below return kStatusOk: the code given to signal is not
  // the status of the wait. b also stays signalled after a wait, so the second wait succeeds
  // without a new signal.
  b->signal(7);
  int index = -1;
  EXPECT_EQ(jzWait(static_cast<JzWaiter*>(nullptr), 2, list, &index, 0, 0), kStatusOk);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(jzWait(&jzKernel(), 2, list, &index, 0, 0), kStatusOk);  // the kernel handle means the same
  EXPECT_EQ(index, 1);
  // b is still signalled but a is not, and with these last two arguments the wait times out. The
  // index then is 2, the length of the list, rather than a position in it.
  EXPECT_EQ(jzWait(static_cast<JzWaiter*>(nullptr), 2, list, &index, 1, 1), kStatusWaitTimedOut);
  EXPECT_EQ(index, 2);

  NoWaiters none;
  // The swap must be undone before none goes out of scope, or the kernel would keep a pointer to a
  // dead object. The check in between is an EXPECT, so a failure still reaches the restoring line.
  jzKernel().threads = &none;
  EXPECT_EQ(jzWait(static_cast<JzWaiter*>(nullptr), 2, list, &index, 0, 0), 0x803FC009u);
  jzKernel().threads = &kernel;
  a->destroy();
  b->destroy();
}

// Lives on the test's stack and is shared with the worker without a lock. The worker writes the
// two result fields, and the test reads them after the end event has reported the worker done.
struct WorkerWait {
  JzEvent* work;
  JzEvent* quit;
  int rounds = 0;
  bool hadThreadObject = false;
};

// A worker in the levelization's manner: waits for its work or its quit event through its own
// thread object, does one round per work signal and hands the buffer back by resetting.
int waitingWorker(void* arg) {
  auto* w = static_cast<WorkerWait*>(arg);
  w->hadThreadObject = jzThreads().currentThread() != nullptr;
  for (;;) {
    JzEvent* objects[] = {w->work, w->quit};
    int index = -1;
    jzWait(static_cast<JzWaiter*>(jzThreads().currentThread()), 2, objects, &index, 0, 0);
    // Index 0 is the work event. Quit at 1 ends the loop, and so does an index left at -1 by a
    // failed wait, so the worker cannot spin on an error.
    if (index != 0) return 0;
    ++w->rounds;
    // The reset is the hand-back the submitter polls for, so it comes after the round has been
    // counted.
    w->work->reset();
  }
}

TEST(ThreadsWait, WorkerHandshakeOverEvents) {
  JzThreadServices& kernel = jzThreads();
  WorkerWait w{kernel.createEvent(nullptr), kernel.createEvent(nullptr)};
  JzEvent* end = kernel.createEvent(nullptr);
  JzThreadCreateRecord r;
  r.routine = waitingWorker;
  r.argument = &w;
  // Signalled when the routine has ended, which gives the test something to wait on before it
  // tears down the shared state.
  r.endEvent = end;
  JzThread* t = kernel.createThread(r);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 50; ++i) {
    // One signal stands for one round. Signalling again before the worker's reset would merge two
    // rounds into one, and the count would end below 50.
    w.work->signal(0);
    // The submitting thread polls until the worker has handed the buffer back.
    while (w.work->test(nullptr)) std::this_thread::yield();
  }
  w.quit->signal(0);
  JzEvent* ended[] = {end};
  int index = -1;
  // This wait must come before rounds is read, the thread is released and the events are
  // destroyed, since the worker uses all of them until it ends.
  EXPECT_EQ(jzWait(static_cast<JzWaiter*>(nullptr), 1, ended, &index, 0, 0), kStatusOk);
  t->release();
  EXPECT_EQ(w.rounds, 50);
  EXPECT_TRUE(w.hadThreadObject);
  EXPECT_EQ(kernel.currentThread(), nullptr);  // the test's own thread is no kernel thread
  for (JzEvent* e : {w.work, w.quit, end}) e->destroy();
}

}  // namespace
}  // namespace qrv
