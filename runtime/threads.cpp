#include "runtime/threads.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "platform/kernel.h"
#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"

namespace qrv {

namespace {

constexpr std::string_view kTestSwitch = "_testthread";

// A system option as a whole number; a value that is not a usable number counts as an option
// that cannot be read.
double readThreadOption(std::string_view name, const char* diagnostic) {
  double value = 0.0;
  if (xyrngef(name, value) != 0 || isMissing(value) || !std::isfinite(value) ||
      std::fabs(value) >= 2147483648.0) {
    xebug(diagnostic);
    xexit(1012);
  }
  return value;
}

int readSwitch(MacroAnchor* anchor, std::string_view name) {
  double value = 0.0;
  if (xjsymgn(anchor, name, value, 78, 0) < 0 || isMissing(value) || std::isnan(value)) return -1;
  return value != 0.0 ? 1 : 0;
}

}  // namespace

std::int32_t zquerythreads(std::uint8_t* threadsOn, std::int32_t* cpuCount) {
  const double threads = readThreadOption("THREADS", "problem with global threads option");
  *threadsOn = threads != 0.0 ? 1 : 0;
  const double cpus = readThreadOption("CPUCOUNT", "problem with global cpucount option");
  *cpuCount = static_cast<std::int32_t>(std::trunc(cpus));
  return *cpuCount;
}

int ztestthread(const char* suffix, std::int32_t length) {
  MacroAnchor* anchor = xalanch();
  int result = readSwitch(anchor, kTestSwitch);
  if (length > 0 && suffix != nullptr) {
    const std::size_t size = static_cast<std::size_t>(length) + kTestSwitch.size();
    MemPool* pool = taskPool();
    auto* block = static_cast<char*>(pool->allocate(size, 0x3006));
    const int n = xpsstr(std::span<char>(block, size), "_testthread%*s", length,
                         std::string_view(suffix, static_cast<std::size_t>(length)));
    result = std::max(result, readSwitch(anchor, std::string_view(block, static_cast<std::size_t>(n))));
    pool->free(block, static_cast<std::int64_t>(size), 0);
  }
  return result;
}

void zperform(const StmtNode* first, ThreadSettings* settings) {
  ThreadSettings& s = *settings;
  s = ThreadSettings{};
  int performs = 0;
  for (const StmtNode* n = first; n != nullptr; n = n->next) {
    if (std::string_view(n->stmtName, 7) != "PERFORM") continue;
    ++performs;
    s.performStmt = n;
  }
  if (performs > 1) xpmlog(210, 1300);

  std::int64_t hostCpus = 0;
  if (jzKernel().readProperty(toKernelName("host.cpucount"), hostCpus) != kStatusOk || hostCpus == 0) hostCpus = 1;
  s.hostCpuCount = static_cast<std::int32_t>(std::clamp<std::int64_t>(hostCpus, INT32_MIN, INT32_MAX));

  zquerythreads(&s.threadsOn, &s.threadCount);

  const StmtNode* p = s.performStmt;
  if (p == nullptr) return;
  if (p->bit(1)) s.threadsOn = 1;
  if (p->bit(2)) s.threadsOn = 0;
  s.flags[0] = p->bit(6) ? 1 : 0;
  s.flags[1] = p->bit(9) ? 1 : 0;
  s.flags[2] = p->bit(6) && !p->bit(7) ? 1 : 0;
  s.flags[3] = p->bit(8) ? 1 : 0;
  s.flags[4] = p->bit(10) ? 1 : 0;
  const OptionSlot* count = p->slot(1);
  if (p->bit(3)) {
    s.threadCount = 1;
  } else if (p->bit(4)) {
    s.threadCount = 1024;
  } else if (p->bit(5)) {
    s.threadCount = s.hostCpuCount;
  } else if (count != nullptr && count->present != 0 && !isMissing(count->value.number) &&
             !std::isnan(count->value.number)) {
    // Saturated: a count beyond the int32 range must not wrap.
    s.threadCount = static_cast<std::int32_t>(std::clamp(std::trunc(count->value.number), -2147483648.0, 2147483647.0));
  }
}

StatusCode jzWait(JzWaiter* waiting, int count, JzEvent* const* objects, int* index, int flag,
                  std::int64_t timeoutMs) {
  JzWaiter* waiter = waiting;
  if (waiter == nullptr) {
    JzThreadServices& kernel = jzThreads();
    waiter = kernel.currentThread();
    if (waiter == nullptr) waiter = kernel.defaultWaiter();
  }
  if (waiter == nullptr) return kStatusNoWaitable;
  const auto timeout = static_cast<std::int32_t>(std::clamp<std::int64_t>(timeoutMs, 0, INT32_MAX));
  return waiter->wait(count, objects, index, static_cast<std::uint8_t>(flag), timeout);
}

StatusCode jzWait(JzHandle*, int count, JzEvent* const* objects, int* index, int flag, std::int64_t timeoutMs) {
  return jzWait(static_cast<JzWaiter*>(nullptr), count, objects, index, flag, timeoutMs);
}

}  // namespace qrv
