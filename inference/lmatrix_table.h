// The "Coef" table of the E options: the coefficient rows L of one request, one column per row of
// L and one table row per parameter of the mixed model equations.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct LsmCoef;

// Prints rows (each p doubles long, or p + q with fullOrder) under the title text of the given
// length. With randomRows the random-effect parameters get table rows too, subject by subject and
// group by group, with Subject and Group columns; coefficients below ZETA= in magnitude show as 0.
// The tables of a BY group are numbered 1, 2, ... in the LMatrix column. Returns 0.
std::int32_t QrvTableLMatrix(QrvContext* ctx, const char* title, std::int32_t titleLength, const LsmCoef* rows,
                             std::int32_t randomRows, std::int32_t fullOrder);

}  // namespace qrv
