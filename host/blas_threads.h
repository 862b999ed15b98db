// The BLAS library's threads. The program sets them itself, so that no run depends on an
// environment variable or on which BLAS build the machine selects to be fast.
#pragma once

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

}  // namespace qrv
