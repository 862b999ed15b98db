// Sweep operator with pivot selection on packed symmetric matrices.
//
// Swept status (`SweepFlags`) is one character per row: '0' not swept, '1' swept.
#pragma once

#include <cstdint>

#include "numerics/kernels.h"

namespace qrv {

struct SweepControl;

// Tie margin of pivot selection: a later row replaces the current choice only when its ratio
// is larger by more than this.
inline constexpr double kSweepTieMargin = 1.053671212772351e-8;
// The single-pivot sweep refuses only a practically zero pivot.
inline constexpr double kSweepTinyPivot = 2.225073858507202e-308;
// Option "f": a reference diagonal at or below this magnitude is set to 0.
inline constexpr double kSweepFlushDiagonal = 1.110223024625157e-16;

// Sweeps the pivots first..last of the packed matrix a of order n, always the candidate with the
// largest ratio of current diagonal to reference diagonal |d[k]| (the diagonal itself without d;
// its magnitude for tol < 0), while that ratio exceeds |tol|. Options: "0" resets all flags,
// "d" fills d from the diagonal first ("f" with it flushes tiny entries to 0), "z" zeroes the row
// and column of each unswept pivot of the range afterwards. logdet, when given, receives the sum
// of the logs of the pivots. ctl is a control block prepared by zpsweepi (or none); nthreads is
// the thread count for orders above 250 (negative: one per processor). work: n doubles.
// Returns the number of pivots swept.
std::int32_t zsweepr(double* a, Index32 first, Index32 last, Count32 n, char* flags, double* d, double tol,
                     double* work, double* logdet, const char* opts, SweepControl* ctl, std::int32_t nthreads);

// Dependency record of zlevswp: the row length s of a row-major matrix M, and M.
struct SweepDependency {
  std::int32_t rowLength;
  double* m;
};

// Sweeps pivot k. Returns 1 when it is swept afterwards; otherwise copies the entries of row k
// left of the diagonal whose magnitude exceeds tol into column k of dep->m (when dep is given),
// zeroes row and column k, and returns 0.
std::int32_t zlevswp(double* a, Index32 k, Count32 n, char* flags, double* work, SweepDependency* dep, double tol);

}  // namespace qrv
