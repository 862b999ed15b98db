// Tables about how the fit ran: the optimization set-up, the iteration history, the convergence
// status, the seconds per section of the step and the sparsity of the mixed model equations.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

std::int32_t QrvTableOptInfo(QrvContext* ctx);
// The first call (ctx->iterHistoryOpen clear) binds the table and sets the flag; every later call
// emits one row. The caller closes the table and clears the flag.
std::int32_t QrvTableIterHistory(QrvContext* ctx);
std::int32_t QrvTableConvergenceStatus(QrvContext* ctx);
std::int32_t QrvTableTiming(QrvContext* ctx);
std::int32_t QrvTableMMEqSparsity(QrvContext* ctx);

}  // namespace qrv
