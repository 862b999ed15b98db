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

// Whether a block's parameters (a root L packed by rows) are printed as the covariances L L':
// those of a UN block of full order.
bool qrvPrintedAsCovariances(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count);

// The covariance parameters `theta` (nCovParms values, a profiled fit's on the natural scale) as
// the table prints them, in place: centred blocks for their covariates as read, full UN blocks as
// covariances.
void qrvPrintedCovParms(const QrvContext* ctx, double* theta);
// The second half of it: the roots of full UN blocks as their covariances, in place.
void qrvRootsToCovariances(const QrvContext* ctx, double* theta);

}  // namespace qrv
