/*
 * Runs queued items on a fixed set of threads. Enqueuing adds an item and raises the pending count
 * under one mutex; a worker takes items in arrival order, runs the routine with the mutex
 * released, then lowers the count and wakes the waiter at zero.
 */
#include "numerics/sweep_puddle.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qrv {

struct SweepPuddleState {
  SweepPuddleRoutine routine = nullptr;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<void*> queue;
  // Items queued or still running; it falls only after the routine returns, so zero means the
  // batch is finished, not merely that the queue is empty.
  std::int64_t pending = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
};

namespace {

void workerLoop(SweepPuddleState* s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [s] { return s->stopping || !s->queue.empty(); });
    if (s->queue.empty()) return;  // stopping with nothing left
    void* item = s->queue.front();
    s->queue.pop_front();
    lock.unlock();
    s->routine(nullptr, item);
    lock.lock();
    if (--s->pending == 0) s->done.notify_all();
  }
}

}  // namespace

std::int32_t sweepPuddleInit(SweepPuddle* puddle, std::int32_t threads, SweepPuddleRoutine routine) {
  auto* s = new SweepPuddleState;
  s->routine = routine;
  for (std::int32_t t = 0; t < threads; ++t) s->workers.emplace_back(workerLoop, s);
  puddle->state = s;
  return 0;
}

void sweepPuddleEnqueue(SweepPuddle* puddle, void* item) {
  SweepPuddleState* s = puddle->state;
  {
    std::lock_guard lock(s->mutex);
    s->queue.push_back(item);
    ++s->pending;
  }
  s->work.notify_one();
}

void sweepPuddleWait(SweepPuddle* puddle) {
  SweepPuddleState* s = puddle->state;
  std::unique_lock lock(s->mutex);
  s->done.wait(lock, [s] { return s->pending == 0; });
}

void sweepPuddleTerm(SweepPuddle* puddle) {
  SweepPuddleState* s = puddle->state;
  // A null state, which this function itself leaves behind, makes a repeated call do nothing.
  if (s == nullptr) return;
  {
    std::lock_guard lock(s->mutex);
    s->stopping = true;
  }
  s->work.notify_all();
  for (auto& w : s->workers) w.join();
  delete s;
  puddle->state = nullptr;
}

}  // namespace qrv
