// The residual covariance matrix of chosen subjects and the matrices derived from it (REPEATED
// R, RCORR, RC, RI, RCI).
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Tables R, RCorr, CholR, InvR and InvCholR of the listed subjects, in one pass over the group's
// used rows. 0.
std::int32_t QrvTableR(QrvContext* ctx);

// Merges the count-prefixed ascending list into *merged (a step-pool block, null before the first
// call), keeping it ascending with equal elements repeated. A null list changes nothing.
void QrvMergeList(const std::int32_t* list, std::int32_t** merged);

}  // namespace qrv
