// Starting values, bounds and the PARMS grid of the covariance parameters, and EM-REML.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// EM-REML modes.
inline constexpr std::int32_t kEmEstimate = 0;
inline constexpr std::int32_t kEmStartValues = 1;
// Result when the residual variance falls to SINGRES= or below.
inline constexpr int kEmResidualFailed = -32;

// EM-REML updates of the VC variances and the residual variance on the built equations, at most
// `limit` iterations (estimation mode: limit + 1 updates). theta holds the last values, absolute
// variances. Every RANDOM structure is read in its VC layout (one variance per effect and GROUP
// level) on equations built at the current theta. 0 or kEmResidualFailed.
int QrvEMREML(QrvContext* ctx, std::int64_t limit, std::int32_t mode);

// Lower and upper bounds of every covariance parameter by TYPE, with LOWERB= and UPPERB=, in the
// optimizer status. Crossing bounds end the step (message 100, 1012).
void QrvThetaSetBound(QrvContext* ctx);

// Starting values (PARMS, EM-REML steps or moments), the block objects for them, parameters
// held by equal bounds, the bounds compacted to the free parameters. 0, the code of
// QrvThetaParms, or the EM-REML code.
int QrvThetaInitialize(QrvContext* ctx);

// VC variances at or below 0 raised to 100 x SINGRES=.
void QrvThetaAdjust(QrvContext* ctx);
// Direction 1 divides the RANDOM entries by sigma2 (the ratio scale of the optimizer), any
// other direction multiplies them back; nothing under NOPROFILE.
void QrvThetaProfile(QrvContext* ctx, std::int32_t direction);

// The PARMS grid or PARMSDATA= sets: every point evaluated, the best kept as starting values
// (with BLUP: the first point as the final values). 0, or kFitNotStarted when no point can start a fit.
int QrvThetaParms(QrvContext* ctx);

// After the fit, where the PARMS values stand (held, or under NOITER without a profiled residual
// variance): a held root diagonal that stood at the fit's floor for a zero reported as 0, and a
// note for every value reported beyond the rounding of the value given.
void QrvReportHeldValues(QrvContext* ctx);

// The odometer over the value lists: advances parameter `last` fastest, writes the values of
// the parameters whose position changed into theta. 1 while combinations remain, 0 after the last.
int QrvThetaUpdate(std::int64_t last, double* theta, std::int64_t* positions, const std::int64_t* ends,
                   const double* values);

}  // namespace qrv
