// The kernel's events, threads and waits, the supervisor's wait elements, and the puddle
// extension through its own interface.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/kernel.h"
#include "platform/kernel_threads.h"

namespace qrv {
namespace {

// Owns a set of events made without attributes and destroys them at scope end, so nothing may
// still signal or wait on them by then. The vector keeps the pointers contiguous, which lets
// e.data() serve as the array a wait takes.
struct Events {
  std::vector<JzEvent*> e;
  explicit Events(int n) {
    for (int i = 0; i < n; ++i) e.push_back(jzThreads().createEvent(nullptr));
  }
  ~Events() {
    for (JzEvent* x : e) x->destroy();
  }
};

TEST(KernelThreadsEvents, SignalTestResetKeepTheStatus) {
  Events ev(1);
  JzEvent* e = ev.e[0];
  std::uint32_t status = 0;
  EXPECT_FALSE(e->test(&status));
  e->signal(0x803FC002u);
  EXPECT_TRUE(e->test(&status));
  EXPECT_EQ(status, 0x803FC002u);
  EXPECT_TRUE(e->test(nullptr));  // testing does not reset
  // Signalling an event that is already signalled replaces its status.
  e->signal(5);
  EXPECT_TRUE(e->test(&status));
  EXPECT_EQ(status, 5u);
  e->reset();
  EXPECT_FALSE(e->test(&status));
}

TEST(KernelThreadsEvents, WaitForAnyAllAndTimeOut) {
  Events ev(3);
  JzWaiter* w = jzThreads().defaultWaiter();
  ASSERT_NE(w, nullptr);
  int index = -1;
  // The fourth argument chooses any (0) or all (1) of the events. The last is 1 where the
  // condition is not met, so the call returns a time-out instead of blocking; index then holds the
  // count, 3.
  EXPECT_EQ(w->wait(3, ev.e.data(), &index, 0, 1), kStatusWaitTimedOut);
  EXPECT_EQ(index, 3);
  ev.e[2]->signal(0);
  ev.e[1]->signal(0);
  EXPECT_EQ(w->wait(3, ev.e.data(), &index, 0, 0), kStatusOk);
  EXPECT_EQ(index, 1);  // the lowest signalled
  // Events 1 and 2 are signalled but event 0 is not, so a wait for all still times out.
  EXPECT_EQ(w->wait(3, ev.e.data(), &index, 1, 1), kStatusWaitTimedOut);
  ev.e[0]->signal(0);
  EXPECT_EQ(w->wait(3, ev.e.data(), &index, 1, 0), kStatusOk);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(w->wait(0, ev.e.data(), &index, 0, 0), kStatusNoWaitable);
}

// The returned value becomes the status of the thread's end event, here 42.
int returnsArgument(void* arg) { return *static_cast<int*>(arg); }

int recordsCurrentThread(void* arg) {
  *static_cast<JzThread**>(arg) = jzThreads().currentThread();
  return 0;
}

TEST(KernelThreadsEvents, ThreadsSignalTheirEndEventWithTheResult) {
  Events ev(2);
  int value = 42;
  JzThreadCreateRecord r;
  r.routine = returnsArgument;
  r.argument = &value;
  r.endEvent = ev.e[0];
  JzThread* t = jzThreads().createThread(r);
  ASSERT_NE(t, nullptr);
  int index = -1;
  // Blocks until the thread ends, so the status read next is already the routine's result.
  EXPECT_EQ(jzThreads().defaultWaiter()->wait(1, ev.e.data(), &index, 0, 0), kStatusOk);
  std::uint32_t status = 0;
  EXPECT_TRUE(ev.e[0]->test(&status));
  EXPECT_EQ(status, 42u);
  t->join();
  EXPECT_EQ(t->ended(), 1);
  t->release();

  JzThread* seen = nullptr;
  r.routine = recordsCurrentThread;
  r.argument = &seen;
  // With no end event, join alone makes it certain that the thread has written `seen` before it is
  // read.
  r.endEvent = nullptr;
  JzThread* u = jzThreads().createThread(r);
  u->join();
  EXPECT_EQ(seen, u);
  u->release();
  EXPECT_EQ(jzThreads().currentThread(), nullptr);

  // A record without a routine gives no thread.
  JzThreadCreateRecord none;
  EXPECT_EQ(jzThreads().createThread(none), nullptr);
}

TEST(KernelThreadsEvents, WaitElementsArePostedByTheirEvents) {
  WaitElement a, b;
  wtforev(&a);
  wtforev(&b);
  JzEventAttributes attrA, attrB;
  // The link is made through the attributes at creation; signalling the event later posts the
  // element.
  attrA.waitElement = &a;
  attrB.waitElement = &b;
  JzEvent* ea = jzThreads().createEvent(&attrA);
  JzEvent* eb = jzThreads().createEvent(&attrB);
  EXPECT_EQ(a.posted, 0u);
  eb->signal(0);
  // The list names a first although b alone is posted: the third argument of wtgwait says how many
  // must be posted, not which.
  WaitElement* list[] = {&a, &b};
  EXPECT_EQ(wtgwait(0, 2, 1, list), 0);  // one of two is enough
  ea->signal(0);
  EXPECT_EQ(wtgwait(0, 2, 2, list), 0);
  EXPECT_EQ(a.posted, 1u);
  wtforev(&a);  // re-armed: not posted
  EXPECT_EQ(a.posted, 0u);
  EXPECT_EQ(wtgwait(0, 0, 1, list), static_cast<int>(kStatusNoWaitable));
  ea->destroy();
  eb->destroy();
}

struct Tally {
  std::atomic<int> done{0};
};
// The item itself is the tally. The counter is atomic because several puddle threads may add to it
// at once.
void countItem(void*, void* item) { static_cast<Tally*>(item)->done.fetch_add(1); }

// Words 0 and 1 both carry the thread count and word 3 the routine's address. A count of 0 or a
// null routine makes createPuddle return null.
PuddleCreateRecord puddleRecord(int threads, PuddleRoutine routine) {
  PuddleCreateRecord r;
  r.word[0] = r.word[1] = static_cast<std::uint64_t>(threads);
  r.word[2] = 1;
  r.word[3] = reinterpret_cast<std::uint64_t>(routine);
  r.word[6] = 0x80000000u;
  return r;
}

TEST(KernelThreadsPuddle, CompletionEventStopAndDestroy) {
  auto* ext = jzKernel().loadExtensionAs<JzPuddleExtension>("jzepdl");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->createPuddle(puddleRecord(0, countItem)), nullptr);
  EXPECT_EQ(ext->createPuddle(puddleRecord(2, nullptr)), nullptr);
  JzPuddle* p = ext->createPuddle(puddleRecord(3, countItem));
  ASSERT_NE(p, nullptr);

  Events ev(2);
  // Nothing pending: the event comes at once.
  EXPECT_EQ(p->signalWhenIdle(ev.e[0]), kStatusOk);
  EXPECT_TRUE(ev.e[0]->test(nullptr));
  p->reset();
  // Without this reset the signal from the idle puddle would satisfy the wait below before the 200
  // items have run.
  ev.e[0]->reset();

  Tally tally;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(p->enqueue(&tally), kStatusOk);
  EXPECT_EQ(p->signalWhenIdle(ev.e[0]), kStatusOk);
  int index = -1;
  jzThreads().defaultWaiter()->wait(1, ev.e.data(), &index, 0, 0);
  EXPECT_EQ(tally.done.load(), 200);
  p->reset();

  // Destroying drains what is queued, then the threads end.
  for (int i = 0; i < 100; ++i) p->enqueue(&tally);
  p->stop();
  // The refused item is not counted: 200 earlier items and the 100 queued before the stop make
  // 300, not 301.
  EXPECT_EQ(p->enqueue(&tally), kStatusPuddleStopped);
  p->destroy();
  EXPECT_EQ(tally.done.load(), 300);
  jzKernel().releaseExtension(ext);
}

}  // namespace
}  // namespace qrv
