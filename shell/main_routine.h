// The procedure's main routine and its start-up and clean-up.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Start-up of the context before the statements are parsed: the matrix service, the step's
// sub-records and the numeric constants. 0.
std::int32_t QrvInit(QrvContext* ctx);
// Releases everything the step holds, once; later calls do nothing.
void QrvCleanUp(QrvContext* ctx);
// Closes with delete both utility files of the step and zeroes their record. 0.
std::int32_t QrvCleanUpUtFiles(QrvContext* ctx);
// The end-of-task exit: cleans up the context of the current task, if not done yet.
void QrvEndOfTask();

}  // namespace qrv
