// The Estimates and Contrasts tables of a BY group: one row per ESTIMATE row (t, limits) and one
// per CONTRAST statement (joint F).
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Flags the fixed rows of every ESTIMATE and CONTRAST entry that are not estimable, while X'X is
// factored; messages of the row builder are written here, once per BY group.
std::int32_t QrvCheckEstimability(QrvContext* ctx);

std::int32_t QrvTableEstimate(QrvContext* ctx);
std::int32_t QrvTableContrast(QrvContext* ctx);

}  // namespace qrv
