/*
 * Keeps a run serial: clears its threaded flag, starts no workers, releases nothing.
 */
#include "levelize/levelize.h"

namespace qrv {

int zlevrinit(LevRunContext* run, LevState*) {
  run->threaded = 0;
  return 0;
}

int ThreadInit(LevRunContext*) { return 0; }

void CleanupEThreads(LevRunContext*) {}

}  // namespace qrv
