// Kernel events, threads and waits, and the supervisor's wait elements, on the C++ standard
// library. All event and wait-element state sits under one kernel mutex with one condition
// variable: signals are rare next to the work between them, and a single lock keeps waits on
// several events free of lock-order questions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/host_internal.h"
#include "host/math_errors.h"
#include "platform/kernel_threads.h"
#include "platform/messages.h"

namespace qrv {
namespace {

struct KernelSync {
  std::mutex mutex;
  std::condition_variable changed;
};

KernelSync& sync() {
  static KernelSync* s = new KernelSync;  // outlives every thread, also at process exit
  return *s;
}

// An event stays signalled until reset: a wait that succeeds does not consume the signal, so
// several waiters can all see it.
class HostEvent final : public JzEvent {
 public:
  explicit HostEvent(WaitElement* element) : element_(element) {}

  void signal(std::uint64_t status) override {
    KernelSync& k = sync();
    std::lock_guard lock(k.mutex);
    signalled_ = true;
    status_ = status;
    // Posting the wait element under the same mutex lets wtgwait see this signal too. A later
    // reset of the event leaves posted set; wtforev clears it.
    if (element_ != nullptr) element_->posted = 1;
    // All waiters share one condition variable, so all must be woken; each then checks its own
    // condition again.
    k.changed.notify_all();
  }

  // The status is cut to its low 32 bits, and is left untouched when the event is not signalled.
  bool test(std::uint32_t* status) override {
    std::lock_guard lock(sync().mutex);
    if (signalled_ && status != nullptr) *status = static_cast<std::uint32_t>(status_);
    return signalled_;
  }

  void reset() override {
    std::lock_guard lock(sync().mutex);
    signalled_ = false;
    status_ = 0;
  }

  void destroy() override { delete this; }

  // Under the kernel mutex.
  bool signalledLocked() const { return signalled_; }

 private:
  ~HostEvent() = default;

  WaitElement* element_;
  bool signalled_ = false;
  std::uint64_t status_ = 0;
};

// The caller must hold the kernel mutex. A null entry counts as not signalled, so a wait for all
// events with a null among them can end only by timeout. The cast requires that the event be a
// HostEvent.
bool isSignalled(JzEvent* e) { return e != nullptr && static_cast<HostEvent*>(e)->signalledLocked(); }

// Waits for one event, or for all of them when all is nonzero. The index receives the lowest
// signalled position, 0 when all were required, or count on a timeout. With three events of which
// 1 and 2 are signalled, it is 1; after a timeout it is 3.
StatusCode waitOn(int count, JzEvent* const* events, int* index, std::uint8_t all, std::int32_t timeoutMs) {
  int found = count;
  if (count <= 0 || events == nullptr) {
    if (index != nullptr) *index = count > 0 ? count : 0;
    return kStatusNoWaitable;
  }
  auto ready = [&] {
    found = count;
    if (all != 0) {
      for (int i = 0; i < count; ++i)
        if (!isSignalled(events[i])) return false;
      found = 0;
      return true;
    }
    for (int i = 0; i < count; ++i) {
      if (isSignalled(events[i])) {
        found = i;
        return true;
      }
    }
    return false;
  };
  KernelSync& k = sync();
  std::unique_lock lock(k.mutex);
  StatusCode status = kStatusOk;
  // Zero or a negative timeout means waiting without limit, not polling.
  if (timeoutMs <= 0) {
    k.changed.wait(lock, ready);
  } else if (!k.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    found = count;
    status = kStatusWaitTimedOut;
  }
  if (index != nullptr) *index = found;
  return status;
}

class DefaultWaiter final : public JzWaiter {
 public:
  StatusCode wait(int count, JzEvent* const* events, int* index, std::uint8_t all, std::int32_t timeoutMs) override {
    return waitOn(count, events, index, all, timeoutMs);
  }
};

class HostThread;
// Set by run for the length of the routine, so it is null on threads that were not started through
// HostThread.
thread_local HostThread* tlsCurrent = nullptr;
std::atomic<std::int64_t> gRunning{0};  // kernel threads started and not yet ended

class HostThread final : public JzThread {
 public:
  explicit HostThread(const JzThreadCreateRecord& r) : record_(r) {}

  bool start() {
    try {
      // The std::thread constructor throws when the system cannot create a thread, which start
      // reports as false.
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  StatusCode wait(int count, JzEvent* const* events, int* index, std::uint8_t all, std::int32_t timeoutMs) override {
    return waitOn(count, events, index, all, timeoutMs);
  }

  // A result of 1 means the routine has returned, though the underlying thread may still be
  // signalling its end event; join waits for that as well.
  int ended(int, int) override {
    std::lock_guard lock(sync().mutex);
    return ended_ ? 1 : 0;
  }

  void join() override {
    // Serialises callers: a second one waits here until the first has joined, then finds the
    // thread no longer joinable.
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }

  // Joining comes first because destroying a joinable std::thread terminates the process. The call
  // must come from another thread, as a thread cannot join itself. If start failed there is
  // nothing to join, and the object is simply deleted.
  void release() override {
    join();
    delete this;
  }

 private:
  ~HostThread() = default;

  void run() {
    tlsCurrent = this;
    const int result = record_.routine(record_.argument);
    // Must run on this thread, since the registration and the trap settings it restores belong to
    // the thread.
    hostcore::endThreadMathErrors();
    tlsCurrent = nullptr;
    --gRunning;
    {
      // This scope ends before the signal below, which takes the same non-recursive mutex.
      std::lock_guard lock(sync().mutex);
      ended_ = true;
    }
    // The end event is signalled last: its waiter may release this thread right away.
    if (record_.endEvent != nullptr) record_.endEvent->signal(static_cast<std::uint64_t>(static_cast<std::int64_t>(result)));
  }

  JzThreadCreateRecord record_;
  std::thread thread_;
  std::mutex joinMutex_;
  bool ended_ = false;  // under the kernel mutex
};

class HostThreadServices final : public JzThreadServices {
 public:
  JzEvent* createEvent(const JzEventAttributes* attributes, int, int) override {
    return new HostEvent(attributes != nullptr ? attributes->waitElement : nullptr);
  }

  JzThread* createThread(const JzThreadCreateRecord& record) override {
    if (record.routine == nullptr) return nullptr;
    auto* t = new HostThread(record);
    // Counted before the start, because a short routine could finish and decrement the counter
    // before start returns. A failed start takes the count back.
    const std::int64_t running = ++gRunning;
    if (!t->start()) {
      --gRunning;
      t->release();
      return nullptr;
    }
    if (!hostcore::tlsQuietThreads) hostcore::noteThreads("kernel threads running", running);
    return t;
  }

  JzThread* currentThread() override { return tlsCurrent; }
  JzWaiter* defaultWaiter() override { return &defaultWaiter_; }

  JzMathRegistration* registerMathHandler(JzThread* thread, JzMathErrorHandler handler, void* argument,
                                          int) override {
    // Passing tlsCurrent makes the callee return null unless a kernel thread registers a handler
    // for itself.
    return hostcore::registerMathHandler(tlsCurrent, thread, handler, argument);
  }

  void unregisterMathHandler(JzThread* thread, JzMathRegistration* registration) override {
    if (thread == tlsCurrent) hostcore::unregisterMathHandler(registration);
  }

  [[noreturn]] void jumpBack(JzThread*, JzJumpBuffer* buffer) override { hostcore::jumpBack(buffer); }

 private:
  DefaultWaiter defaultWaiter_;
};

}  // namespace

namespace hostcore {

thread_local bool tlsQuietThreads = false;

// Writes only if the DEBUG text contains THREADS in any case. The setting is read again on each
// call.
void noteThreads(std::string_view what, std::int64_t count) {
  std::string debug;
  if (xyrcgef("DEBUG", debug) != 0 || upperKey(debug).find("THREADS") == std::string::npos) return;
  xebug("threads: %*s: %d", what, count);
}

}  // namespace hostcore

JzThreadServices& jzThreads() {
  // Installed once in the kernel handle; tests may put other services in the slot afterwards.
  static const bool installed = [] {
    jzKernel().threads = new HostThreadServices;
    return true;
  }();
  (void)installed;
  return *jzKernel().threads;
}

// Clears any earlier post, so an element must be armed before the work that will post it begins;
// otherwise that post is lost.
void wtforev(WaitElement* element) {
  std::lock_guard lock(sync().mutex);
  element->armed = 1;
  element->posted = 0;
}

int wtgwait(int, int count, int needed, WaitElement* const* list) {
  if (count <= 0 || list == nullptr) return static_cast<int>(kStatusNoWaitable);
  if (needed < 1) needed = 1;
  // Asking for more than the list holds means all of it: needed 5 with count 3 waits for three
  // posts.
  if (needed > count) needed = count;
  KernelSync& k = sync();
  std::unique_lock lock(k.mutex);
  k.changed.wait(lock, [&] {
    int posted = 0;
    // Null entries never count as posted, so needed must not exceed the number of real elements or
    // the wait does not end. The posts are left set on return.
    for (int i = 0; i < count; ++i) posted += list[i] != nullptr && list[i]->posted != 0 ? 1 : 0;
    return posted >= needed;
  });
  return 0;
}


}  // namespace qrv
