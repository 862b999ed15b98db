// The solution of the mixed model equations: the fixed-effect estimates (BLUE) and the predictions
// of the random effects (BLUP) that RANDOM statements ask for.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

std::int32_t QrvTableParameterEstimates(QrvContext* ctx);
std::int32_t QrvTableSolutionR(QrvContext* ctx);

}  // namespace qrv
