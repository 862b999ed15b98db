#include "host/blas_threads.h"

#include <dlfcn.h>
#include <sys/mman.h>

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

using Dtrsm = void(const char*, const char*, const char*, const char*, const int*, const int*, const double*,
                   const double*, const int*, double*, const int*);

// Room for the buffer, asked for as the library asks (private anonymous memory, read and write),
// and given back at once.
bool roomForBuffer() {
  void* probe = ::mmap(nullptr, kBlasBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, kBlasBufferBytes);
  return true;
}

// A threaded OpenBLAS starts its worker threads in its initialiser, before main and before any
// call could set their number: as many as the environment or the processors say, and each then
// busy-waits for work the program never gives it. The executable's pre-initialisation functions
// run after the libraries are loaded but before any library's initialiser, so the library's
// counts are set there to the one thread the program uses (the caller's): its initialiser then
// takes them as set and starts no worker. The counts are read first: a library that has none
// (a single-threaded build), or has set them already, is left as it is.
void startBlasOnOneThread(int, char**, char**) {
  auto* cpus = static_cast<int*>(::dlsym(RTLD_DEFAULT, "blas_cpu_number"));
  auto* threads = static_cast<int*>(::dlsym(RTLD_DEFAULT, "blas_num_threads"));
  if (cpus == nullptr || threads == nullptr || *cpus != 0 || *threads != 0) return;
  *cpus = 1;
  *threads = 1;
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kStartBlasOnOneThread)(int, char**, char**) =
    &startBlasOnOneThread;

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

bool blasBufferReady() {
  thread_local bool ready = false;
  if (ready) return true;
  auto* dtrsm = blasCall<Dtrsm>("dtrsm_");
  if (dtrsm == nullptr) return ready = true;  // no BLAS in the process: nothing can hang
  if (!roomForBuffer()) return false;
  // A 1 x 1 solve takes the buffer (the product has a path without one for small orders), and
  // the library keeps it.
  const int one = 1;
  const double alpha = 1.0, a = 1.0;
  double b = 1.0;
  dtrsm("L", "L", "N", "U", &one, &one, &alpha, &a, &one, &b, &one);
  return ready = true;
}

}  // namespace qrv
