// Dense L D L' with pivot dropping, on column-major storage, and what follows from it:
// solves and the full generalized inverse. The sparse factor hands its dense trailing block here,
// and the dense and diagonal matrix objects invert through it.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv::jzesm {

// How a pivot is judged. A pivot h of column k is dropped when h <= dropTolerance * scale[k];
// it is "clearly negative" (the matrix is not positive semidefinite) when
// h < -negativeTolerance * (negativeRelative ? scale[k] : 1).
struct PivotRule {
  double dropTolerance = 1.110223024625157e-12;
  double negativeTolerance = 1e-4;
  bool negativeRelative = true;
};

struct PivotTally {
  std::int64_t rank = 0;
  double logDet = 0.0;
  bool notPsd = false;
};

inline bool pivotDropped(double h, double scale, const PivotRule& rule) { return h <= rule.dropTolerance * scale; }
inline bool pivotNegative(double h, double scale, const PivotRule& rule) {
  return h < -rule.negativeTolerance * (rule.negativeRelative ? scale : 1.0);
}

// Factors the lower triangle of the n x n column-major matrix a (leading dimension lda) in place:
// the strict lower triangle becomes L (unit diagonal implied), d the pivots (0 when dropped; a
// dropped column of L is zero). scale[k] is the pivot test's scale of column k (its original
// absolute diagonal). A clearly negative pivot is dropped as well and sets tally.notPsd.
void denseLdl(double* a, std::int64_t n, std::int64_t lda, const double* scale, const PivotRule& rule,
              double* d, PivotTally& tally);

// Solves in place with the factor: b holds nrhs columns of n (leading dimension ldb);
// the result is L'^-1 D+ L^-1 b.
void denseLdlSolve(const double* l, std::int64_t n, std::int64_t lda, const double* d, double* b,
                   std::int64_t nrhs, std::int64_t ldb);

// Overwrites the factor with the lower triangle of the generalized inverse L'^-1 D+ L^-1.
void denseLdlInverse(double* l, std::int64_t n, std::int64_t lda, const double* d);

// Packed lower-by-rows <-> full column-major (lower triangle only).
void unpackLower(const double* packed, std::int64_t n, double* full);
void packLower(const double* full, std::int64_t n, double* packed);

}  // namespace qrv::jzesm
