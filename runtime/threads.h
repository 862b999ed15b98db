// Thread settings of the system (THREADS, CPUCOUNT, "host.cpucount", a PERFORMANCE-style
// statement), the "_testthread" switches that force or forbid worker threads, and the wait on
// kernel events.
#pragma once

#include <cstdint>

#include "platform/kernel_threads.h"
#include "platform/status.h"

namespace qrv {

struct StmtNode;

// Reads THREADS (threads on when nonzero) and CPUCOUNT (truncated); returns the CPU count. An
// option that cannot be read ends the step with 1012 after a diagnostic.
std::int32_t zquerythreads(std::uint8_t* threadsOn, std::int32_t* cpuCount);

// The test switch: -1 when neither "_testthread" nor "_testthread" followed by the suffix is
// defined with a number, else the larger of their settings (0 forbids, 1 forces threads).
int ztestthread(const char* suffix, std::int32_t length);

struct ThreadSettings {
  const StmtNode* performStmt = nullptr;  // the last statement whose name begins "PERFORM"
  std::int32_t threadCount = 0;
  std::int32_t hostCpuCount = 0;
  std::uint8_t threadsOn = 0;
  std::uint8_t flags[5] = {0, 0, 0, 0, 0};
};

// Fills the settings from the system options, the kernel property "host.cpucount" (1 when it
// cannot be read or is 0) and the statement list; more than one PERFORM statement draws 210/1300
// and the last one counts. Its options: 1 threads on, 2 threads off; 3 one thread, else 4 1024
// threads, else 5 the host CPU count, else the number in slot 1, else CPUCOUNT; the flags are
// options 6, 9, 6 without 7, 8 and 10. Library capability: no statement of this procedure calls it.
void zperform(const StmtNode* first, ThreadSettings* settings);

// Waits on kernel events through `waiting`, or, when it is null, through the calling thread's
// object or else the kernel's default wait object. `flag` 0 waits for any event, 1 for all;
// `timeoutMs` 0 waits without limit. kStatusNoWaitable when there is nothing to wait through.
StatusCode jzWait(JzWaiter* waiting, int count, JzEvent* const* objects, int* index, int flag,
                  std::int64_t timeoutMs);
// The kernel handle as the waiting object means the same as null.
StatusCode jzWait(JzHandle* kernel, int count, JzEvent* const* objects, int* index, int flag,
                  std::int64_t timeoutMs);

}  // namespace qrv
