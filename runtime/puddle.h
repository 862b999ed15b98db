// Thread puddles: worker threads of the kernel bound to one work routine, fed with work items and
// waited on as a whole. Only the owner thread calls these, in the order zpudi, then any number of
// batches (zpudenq ..., zpudwt), then zpudt. The work routine touches only what its item owns
// until zpudwt returns.
#pragma once

#include <cstdint>

#include "platform/kernel_threads.h"

namespace qrv {

struct Puddle {
  JzPuddleExtension* extension = nullptr;  // "jzepdl"
  JzPuddle* puddle = nullptr;
};

// Puddle failures end the step (diagnostic, code 1012) instead of being returned.
inline constexpr std::int32_t kPuddleFatal = 1;

// Creates a puddle of `threads` workers that run `routine`(context, item) on each item.
// 0 created; 1 the extension is missing; 2 the puddle was refused (1 and 2 only without
// kPuddleFatal in `flags`).
std::int32_t zpudi(Puddle* puddle, std::int32_t threads, std::int32_t flags, PuddleRoutine routine);
// Hands one item to the workers and returns at once.
std::int32_t zpudenq(Puddle* puddle, void* item);
// Returns when every item enqueued so far is done; the puddle is then ready for the next batch.
void zpudwt(Puddle* puddle);
// Stops and destroys the puddle and releases the extension, each when present; clears both.
void zpudt(Puddle* puddle);

}  // namespace qrv
