// The thread-puddle extension "jzepdl": worker threads of the kernel bound to one work routine,
// fed through a queue. The owner enqueues a batch, asks for an event once the batch is done,
// waits for it and resets the puddle for the next batch.
#include "host/puddle.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "host/host_internal.h"
#include "platform/kernel_threads.h"

namespace qrv {
namespace {

class HostPuddle final : public JzPuddle {
 public:
  HostPuddle(PuddleRoutine routine, void* context) : routine_(routine), context_(context) {}

  // Starts `n` workers; false (with every started worker stopped again) when one cannot start.
  bool start(int n) {
    hostcore::tlsQuietThreads = true;
    for (int i = 0; i < n; ++i) {
      JzThreadCreateRecord r;
      r.routine = &HostPuddle::workerMain;
      r.argument = this;
      JzThread* t = jzThreads().createThread(r);
      if (t == nullptr) break;
      workers_.push_back(t);
    }
    hostcore::tlsQuietThreads = false;
    if (workers_.size() != static_cast<std::size_t>(n)) return false;
    hostcore::noteThreads("puddle threads", n);
    return true;
  }

  StatusCode enqueue(void* item, int, int, int) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return kStatusPuddleStopped;
      queue_.push_back(item);
      ++pending_;
    }
    work_.notify_one();
    return kStatusOk;
  }

  StatusCode signalWhenIdle(JzEvent* event) override {
    if (event == nullptr) return kStatusNoWaitable;
    {
      std::lock_guard lock(mutex_);
      if (completion_ != nullptr) return kStatusPuddleBusy;
      if (pending_ != 0) {
        completion_ = event;
        return kStatusOk;
      }
    }
    event->signal(0);
    return kStatusOk;
  }

  StatusCode reset() override {
    std::lock_guard lock(mutex_);
    completion_ = nullptr;
    return kStatusOk;
  }

  StatusCode stop(int, int, int) override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    return kStatusOk;
  }

  void destroy() override {
    stop(0, 0, 0);
    for (JzThread* t : workers_) t->release();
    if (!workers_.empty()) hostcore::noteThreads("puddle work items", static_cast<std::int64_t>(done_));
    delete this;
  }

 private:
  ~HostPuddle() = default;

  static int workerMain(void* self) {
    static_cast<HostPuddle*>(self)->work();
    return 0;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      void* item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      routine_(context_, item);
      lock.lock();
      ++done_;
      if (--pending_ == 0 && completion_ != nullptr) {
        // Signalled under the puddle's lock, so reset() cannot slip in between.
        JzEvent* done = completion_;
        completion_ = nullptr;
        done->signal(0);
      }
    }
  }

  PuddleRoutine routine_;
  void* context_;
  std::vector<JzThread*> workers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<void*> queue_;
  std::size_t pending_ = 0;  // enqueued and not yet done
  std::size_t done_ = 0;     // items run, for the DEBUG=THREADS note
  bool stopping_ = false;
  JzEvent* completion_ = nullptr;
};

class PuddleExtension final : public JzPuddleExtension {
 public:
  JzPuddle* createPuddle(const PuddleCreateRecord& record) override {
    const auto threads = static_cast<std::int64_t>(record.word[0]);
    auto routine = reinterpret_cast<PuddleRoutine>(record.word[3]);
    if (routine == nullptr || threads < 1 || threads > kMaxThreads) return nullptr;
    auto* p = new HostPuddle(routine, reinterpret_cast<void*>(record.word[7]));
    if (!p->start(static_cast<int>(threads))) {
      p->destroy();
      return nullptr;
    }
    return p;
  }

 private:
  static constexpr std::int64_t kMaxThreads = 1024;
};

}  // namespace

std::unique_ptr<JzExtension> makePuddleExtension() { return std::make_unique<PuddleExtension>(); }

}  // namespace qrv
