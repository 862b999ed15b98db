// The step runner, the step exit and end-of-task exits.
#include "host/step.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "host/host_internal.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

// Unwinds a step to runStep. Only the host knows this type.
struct StepExit {};
// Unwinds an end-of-task exit that called xexit back to the exit runner.
struct ExitAbandoned {};

struct StepState {
  TaskRecord task;
  std::vector<std::function<void()>> exits;
  bool exitsRan = false;
  bool runningExits = false;
  // From xexit until the unwind reaches runStep: the step's frames still stand, and their
  // destructors may still use what the exits release.
  std::atomic<bool> unwinding{false};
  std::mutex releasesMutex;
  std::vector<std::function<void()>> releasesAfterUnwind;
  // Raised from whichever thread writes to the log.
  std::atomic<int> code{0};
  // The last request for memory that failed, until a step exit for want of memory names it.
  std::mutex failedMutex;
  std::size_t failedBytes = 0;
  const char* failedWhat = nullptr;
};

StepState* gStep = nullptr;

int effectiveCode(int code) { return code < 0 ? 120 : code; }

// Runs one clean-up routine: a failure in it is logged and recorded, and clean-up goes on.
void runCleanUp(const std::function<void()>& routine) {
  try {
    routine();
  } catch (const ExitAbandoned&) {
    // already logged by xexit
  } catch (const std::bad_alloc&) {
    xpmlog(hostcore::kHostCatalog, 4, "out of memory");
    recordStepCode(1016);
  } catch (const std::exception& e) {
    xpmlog(hostcore::kHostCatalog, 4, e.what());
    recordStepCode(1012);
  }
}

void runExits(StepState& st) {
  if (st.exitsRan) return;
  st.exitsRan = true;
  st.runningExits = true;
  // Exits may register further exits; take them one at a time from the back.
  while (!st.exits.empty()) {
    std::function<void()> exitRoutine = std::move(st.exits.back());
    st.exits.pop_back();
    runCleanUp(exitRoutine);
  }
  st.runningExits = false;
}

// The releases held back while xexit unwound the step, in the order they were asked for. They
// run as clean-up does: an xexit or a failure in one is logged and the others still run.
void runReleasesAfterUnwind(StepState& st) {
  st.unwinding = false;
  st.runningExits = true;
  for (;;) {
    std::vector<std::function<void()>> releases;
    {
      std::lock_guard lock(st.releasesMutex);
      releases.swap(st.releasesAfterUnwind);
    }
    if (releases.empty()) break;
    for (const auto& release : releases) runCleanUp(release);
  }
  st.runningExits = false;
}

// The ERROR of a step that ends for want of memory: what asked for how much, where a request
// failed without a message of its own.
void reportFailedAllocation(StepState& st) {
  std::size_t bytes = 0;
  const char* what = nullptr;
  {
    std::lock_guard lock(st.failedMutex);
    std::swap(bytes, st.failedBytes);
    std::swap(what, st.failedWhat);
  }
  if (what == nullptr) return;
  char shown[32];
  const double b = static_cast<double>(bytes);
  if (b >= 1099511627776.0) std::snprintf(shown, sizeof shown, "%.1f TiB", b / 1099511627776.0);
  else if (b >= 1073741824.0) std::snprintf(shown, sizeof shown, "%.1f GiB", b / 1073741824.0);
  else std::snprintf(shown, sizeof shown, "%.1f MiB", b / 1048576.0);
  xpmlog(hostcore::kHostCatalog, 9, std::string_view(what), std::to_string(bytes), std::string_view(shown));
}

}  // namespace

bool stepActive() { return gStep != nullptr; }

void recordStepCode(int code) {
  StepState* st = gStep;
  if (!st) return;
  const int wanted = effectiveCode(code);
  int now = st->code.load();
  while (now < wanted && !st->code.compare_exchange_weak(now, wanted)) {
  }
}

void xytexit(std::function<void()> exitRoutine) {
  if (!exitRoutine) return;
  if (gStep) gStep->exits.push_back(std::move(exitRoutine));
  else xebug("xytexit: no step is running; the exit is not registered");
}

void xexit(int code, int) {
  StepState* st = gStep;
  if (!st) {
    xpmlog(hostcore::kHostCatalog, 6, code);
    std::terminate();
  }
  if (st->runningExits) {
    // A failure inside clean-up: logged, recorded, and clean-up goes on with the next exit.
    xpmlog(hostcore::kHostCatalog, 3, effectiveCode(code));
    recordStepCode(code);
    throw ExitAbandoned{};
  }
  if (code == 1016) reportFailedAllocation(*st);
  recordStepCode(code);
  st->unwinding = true;
  runExits(*st);
  throw StepExit{};
}

namespace hostcore {

void noteFailedAllocation(std::size_t bytes, const char* what) {
  StepState* st = gStep;
  if (!st) return;
  std::lock_guard lock(st->failedMutex);
  st->failedBytes = bytes;
  st->failedWhat = what;
}

void releaseAfterUnwind(std::function<void()> release) {
  StepState* st = gStep;
  if (st && st->unwinding) {
    std::lock_guard lock(st->releasesMutex);
    st->releasesAfterUnwind.push_back(std::move(release));
    return;
  }
  release();
}

}  // namespace hostcore

int runStep(const std::function<void()>& body) {
  if (gStep) {
    xpmlog(hostcore::kHostCatalog, 7);
    return 1012;
  }
  StepState st;
  gStep = &st;
  hostcore::beginStepPools();
  GlobalControlBlock& gcb = globalControlBlock();
  TaskRecord* previousTask = gcb.task;
  gcb.task = &st.task;
  gcb.stepPool = stepPool();
  gcb.taskPool = taskPool();
  // When the body returns or an exception leaves it, the frame that may hold the procedure
  // context is gone: the exits then run with the context slot cleared.
  try {
    body();
    st.task.procedureContext = nullptr;
    runExits(st);
  } catch (const StepExit&) {
    runReleasesAfterUnwind(st);
  } catch (const std::bad_alloc&) {
    st.task.procedureContext = nullptr;
    xpmlog(hostcore::kHostCatalog, 5, "out of memory");
    recordStepCode(1016);
    runExits(st);
  } catch (const std::exception& e) {
    st.task.procedureContext = nullptr;
    xpmlog(hostcore::kHostCatalog, 5, e.what());
    recordStepCode(1012);
    runExits(st);
  }
  xpoflsh();
  // What the log says from here on is the step's, not its last BY group's.
  hostcore::setLogByGroup({});
  // Output data sets of a failed step are discarded, never left half written.
  endStepData(st.code.load() < 1000);
  hostcore::releaseStepExtensions();
  hostcore::releaseStepPools();
  gcb.task = previousTask;
  gcb.stepPool = stepPool();
  gcb.taskPool = taskPool();
  // Completing the outputs may have failed the step: the code is read after.
  const int code = st.code.load();
  gStep = nullptr;
  return code;
}

}  // namespace qrv
