// The host's step runner: runs a step body the way the supervisor runs a procedure step, and
// returns the step's code. Tests and the quorvel program use it.
//
//   int code = runStep([&] { ... module code that may call xexit ... });
//
// During the step the step and task pools, the task record and the end-of-task exits exist.
// The code is the largest one recorded: by xexit (a negative code counts as 120), 1016 when an
// allocation failed, 1012 when an unexpected exception left the body, and at least
// kLoggedTroubleCode once a WARNING or an ERROR went to the log during the step: a step in which
// something failed never ends with code 0. End-of-task exits run
// exactly once (inside xexit, or after a normal end); then every pool, private pool and
// extension the step left behind is released.
#pragma once

#include <functional>

namespace qrv {

inline constexpr int kLoggedTroubleCode = 4;

int runStep(const std::function<void()>& body);

// True while a step runs.
bool stepActive();

// Raises the code of the running step to at least `code` (negative codes count as 120).
void recordStepCode(int code);

}  // namespace qrv

#include <cstddef>

namespace qrv {
class MemPool;
namespace hostcore {
// Inspection for tests: blocks held by a pool, and pools that exist.
std::size_t poolBlockCount(MemPool* pool);
std::size_t livePoolCount();
}  // namespace hostcore
}  // namespace qrv
