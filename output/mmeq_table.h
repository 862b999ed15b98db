// The mixed model equations of a BY group as a table: one row per equation, labelled by effect,
// levels, subject and group, with the coefficient row and the right-hand side.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Table MMEq under the MMEQ option. 0.
std::int32_t QrvTableMMEq(QrvContext* ctx);

}  // namespace qrv
