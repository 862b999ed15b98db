#include "runtime/threads.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "platform/kernel.h"
#include "platform/messages.h"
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
