// The BLAS library's threads and work buffer. The program sets the threads itself, so that no run
// depends on an environment variable or on which BLAS build the machine selects to be fast.
#pragma once

#include <cstddef>

namespace qrv {

// How the BLAS library in the process runs its calls: 0 on the caller's thread only (a
// single-threaded build), 1 on worker threads of its own, 2 on OpenMP threads, -1 a BLAS that does
// not say (one without thread control runs on the caller's thread).
int blasThreading();

// The threads one BLAS call may use (1 for a library without thread control).
int blasThreads();

// The threads the program gives the BLAS: one. The matrix service's blocks are factored one after
// another and are small next to what wakes threaded kernels profitably; on a busy machine worker
// threads that wait for the next block by spinning take the cores from the work. THREADS (0 for off)
// and CPUCOUNT bound the count.
int blasThreadsFor(bool threadsOn, int cpuCount);

// Sets the BLAS threads from the system options THREADS and CPUCOUNT (at the start of each step).
void ownBlasThreads();

// The address space OpenBLAS maps for a thread's work buffer at its first level-3 call (128 MB
// and a page on x86-64; tests/host/blas_threads_test.cpp measures it).
inline constexpr std::size_t kBlasBufferBytes = (std::size_t{128} << 20) + 4096;

// Whether a level-3 BLAS call on this thread can have its work buffer. OpenBLAS retries a
// mapping that fails for ever (under an address-space limit, or a strict commit limit), so a call
// without room would never return. The first time the room is there, a small call takes the
// buffer, which the library keeps for every later call; until then each asks the system again.
// Callers that find no room report a lack of memory instead of calling.
bool blasBufferReady();

}  // namespace qrv
