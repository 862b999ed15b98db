// The LS-means part of the first solve of a BY group: the coefficient rows of every LSMEANS
// effect and their ANOM variances while X'X is factored, then the estimability of the rows and of
// the difference rows, with the control level of each effect.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Forgets the previous BY group's rows and flags (they lived in its pool).
void QrvLSMeansReset(QrvContext* ctx);
// Rows (and ANOM variances l'(X'X)^- l) of every LSMEANS effect into the request's per-group
// arrays; effects that cannot have LS-means get none after their message.
void QrvLSMeansRows(QrvContext* ctx);
// Flags of the LS-means rows and of their difference rows; the control level of every effect.
std::int32_t QrvCheckLSMeansEstimability(QrvContext* ctx);

}  // namespace qrv
