// The table of the covariance parameters of a BY group with their values.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Every RANDOM statement's parameters block by block over its GROUP= levels, then the REPEATED
// statement's, then the residual variance when it is a separate scale parameter. `estimated` 0
// (the estimation driver after a fit that failed or stopped early) shows every value missing:
// where the optimizer stopped is not an estimate. 0.
std::int32_t QrvTableCovParms(QrvContext* ctx, std::int32_t estimated);

// Σ = L L' in place over one UN block's root (packed lower by rows), as the table shows the block:
// from the last element back, so that every factor element is read before it is overwritten.
void factorToCovariance(double* block, std::int64_t n);

}  // namespace qrv
