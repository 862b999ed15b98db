#include "host/blas_threads.h"

#include <dlfcn.h>

#include <algorithm>

#include "platform/supervisor.h"

namespace qrv {
namespace {

// The BLAS library's thread calls, looked up at run time: a build without them (reference BLAS,
// or a single-threaded library that lacks them) needs no setting.
template <class F>
F* blasCall(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

constexpr int kThreadsThatPay = 1;

}  // namespace

int blasThreading() {
  auto* parallel = blasCall<int()>("openblas_get_parallel");
  return parallel ? parallel() : -1;
}

int blasThreads() {
  auto* get = blasCall<int()>("openblas_get_num_threads");
  return get ? std::max(get(), 1) : 1;
}

int blasThreadsFor(bool threadsOn, int cpuCount) {
  if (!threadsOn || cpuCount <= 1) return 1;
  return std::min(cpuCount, kThreadsThatPay);
}

void ownBlasThreads() {
  double threads = 0, cpus = 1;
  const bool threadsOn = xyrngef("THREADS", threads) == 0 && threads != 0;
  if (xyrngef("CPUCOUNT", cpus) != 0 || !(cpus >= 1 && cpus < 2147483648.0)) cpus = 1;
  const int wanted = blasThreadsFor(threadsOn, static_cast<int>(cpus));
  if (auto* set = blasCall<void(int)>("openblas_set_num_threads"); set && blasThreads() != wanted) set(wanted);
}

}  // namespace qrv
