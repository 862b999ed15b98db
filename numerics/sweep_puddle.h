// A minimal thread puddle for the parallel sweep: worker threads bound to one work routine, fed
// with items and waited on as a whole. Same calling order as the run-time puddle routines:
// init, then batches of enqueue ... wait, then term.
#pragma once

#include <cstdint>

namespace qrv {

using SweepPuddleRoutine = void (*)(void* context, void* item);

struct SweepPuddleState;

struct SweepPuddle {
  SweepPuddleState* state = nullptr;
};

std::int32_t sweepPuddleInit(SweepPuddle* puddle, std::int32_t threads, SweepPuddleRoutine routine);
void sweepPuddleEnqueue(SweepPuddle* puddle, void* item);
void sweepPuddleWait(SweepPuddle* puddle);
void sweepPuddleTerm(SweepPuddle* puddle);

}  // namespace qrv
