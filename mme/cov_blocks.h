// Values of the G blocks of RANDOM statements and the R blocks of the REPEATED statement, one
// block of one GROUP level at a time, from that block's covariance parameters.
#pragma once

#include <cstdint>

#include "platform/matrix_service.h"

namespace qrv {

struct RandomSpec;

// The spread of column `column` of a G block of `r`: its effect's root mean square over the used
// rows (RandomSpec::effectSpread), 1 where the data pass gave none. The unit of the data in which
// the bounds and the condition of G are judged.
double qrvColumnSpread(const RandomSpec& r, std::int64_t column);

// Returned (instead of ending the step) when a covariance block is not positive semidefinite:
// a negative variance, a correlation out of its range, a value that is not a number. The
// evaluation of that parameter point is rejected; its log-determinant is the missing value.
inline constexpr int kQrvPointRejected = 5;

// The parameters of a UN or CHOL root of band b (by rows, the entries within the band) as the
// full packed root of order n (lower by rows), zero outside the band.
void qrvExpandBandedRoot(const double* theta, std::int64_t n, std::int64_t band, double* full);

// Fills the G block of order n from the block's parameters theta. band is the statement's order
// (1 makes TOEP the one-parameter diagonal form). For VC, effectColumns[e] is the column count of
// effect e (nEffects of them, summing to n); each of an effect's columns repeats its variance.
// UN and CHOL blocks receive the packed lower-triangular root (its entries within the band) as
// the full root. Unknown codes leave the values as they are. The block's stateWord becomes 0 and
// the block is finished.
void qrvFillGBlock(std::int32_t typeCode, std::int32_t band, std::int64_t n, const std::int32_t* effectColumns,
                   std::int32_t nEffects, const double* theta, MatrixObject& block);

// Fills the R block of order n. unitResidual selects the form of the equations (residual variance
// factored out) rather than the absolute scale; sigma2 is the residual variance of the absolute
// form of VC (a profiled AR(1) reads it after its correlation). Under noProfile the variances are
// parameters of the block itself, and the form of the equations divides them by sigma2 (an even
// power of two: QrvContext::rSideScale).
void qrvFillRBlock(std::int32_t typeCode, std::int64_t n, const double* theta, bool noProfile, bool unitResidual,
                   double sigma2, MatrixObject& block);

// True when the filled block (dense or diagonal) is not positive semidefinite: some value is not a
// number, a diagonal value is negative, or its smallest eigenvalue lies below -tolerance times its
// largest in magnitude. A singular but semidefinite block passes.
bool qrvBlockIndefinite(const MatrixObject& block, double tolerance);

// True when every value of the block is a number (a block holding a root L of L L' needs no more).
bool qrvBlockFinite(const MatrixObject& block);

}  // namespace qrv
