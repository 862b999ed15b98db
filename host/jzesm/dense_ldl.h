// Dense L D L' with pivot dropping, on column-major storage, and what follows from it:
// solves and the full generalized inverse. The sparse factor hands its dense trailing block here,
// and the dense and diagonal matrix objects invert through it.
#pragma once

#include <cmath>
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
  bool nonFinite = false;  // a pivot was NaN or infinite: rank and logDet are not usable
};

inline bool pivotDropped(double h, double scale, const PivotRule& rule) { return h <= rule.dropTolerance * scale; }
inline bool pivotNegative(double h, double scale, const PivotRule& rule) {
  return h < -rule.negativeTolerance * (rule.negativeRelative ? scale : 1.0);
}

// Values a pivot can take, and what it means for the factor.
enum class Pivot { kept, dropped, negative, nonFinite };

inline Pivot judgePivot(double h, double scale, const PivotRule& rule) {
  if (!std::isfinite(h)) return Pivot::nonFinite;
  if (!pivotDropped(h, scale, rule)) return Pivot::kept;
  return pivotNegative(h, scale, rule) ? Pivot::negative : Pivot::dropped;
}

// A PSD matrix has |a(r, j)|^2 <= a(j, j) a(r, r) in every Schur complement, so below a dropped
// pivot (at most tol times its diagonal) the column must be small too; an entry beyond
// sqrt(tol * scale_j * scale_r) means the matrix is not PSD (a zero diagonal with a non-zero
// entry beside it, for one).
inline bool belowDroppedPivotBreaksPsd(double entry, double scaleJ, double scaleR, const PivotRule& rule) {
  return std::fabs(entry) > std::sqrt(rule.dropTolerance * scaleJ * scaleR);
}

// entry^2 / scaleR, which breaks the bound above when it exceeds tol * scaleJ: the size of the
// pivot of column j that the entry would need to be PSD (infinite beside a zero diagonal).
inline double belowExcess(double entry, double scaleR) {
  if (entry == 0.0) return 0.0;
  return scaleR > 0.0 ? entry * entry / scaleR : HUGE_VAL;
}

// Records pivot h in the tally: returns the value kept in D (0 when the pivot is dropped).
inline double tallyPivot(double h, Pivot outcome, PivotTally& tally) {
  switch (outcome) {
    case Pivot::kept:
      tally.rank += 1;
      tally.logDet += std::log(h);
      return h;
    case Pivot::negative: tally.notPsd = true; break;
    case Pivot::nonFinite: tally.nonFinite = true; break;
    case Pivot::dropped: break;
  }
  return 0.0;
}

// Factors the lower triangle of the n x n column-major matrix a (leading dimension lda) in place:
// the strict lower triangle becomes L (unit diagonal implied), d the pivots (0 when dropped; a
// dropped column of L is zero). scale[k] is the pivot test's scale of column k (its original
// absolute diagonal); dropScale[k], when given, takes its place in the drop test alone (a pivot
// is still clearly negative, and the column below a dropped one too large, beside scale). A clearly negative pivot, or a dropped one with a large column below it,
// is dropped as well and sets tally.notPsd; a NaN or infinite one sets tally.nonFinite.
// Optional: forced[k] 1 drops column k whatever its pivot, 2 keeps a positive pivot however
// small, 3 takes its pivot as zero (dropped whatever its sign, nothing below it checked); raw[k]
// receives the pivot before the decision; excess[k] (start it at 0) the largest belowExcess of
// the entries that broke the bound below a dropped column k.
void denseLdl(double* a, std::int64_t n, std::int64_t lda, const double* scale, const PivotRule& rule,
              double* d, PivotTally& tally, const char* forced = nullptr, double* raw = nullptr,
              double* excess = nullptr, const double* dropScale = nullptr);

inline constexpr char kForceDrop = 1;
inline constexpr char kForceKeep = 2;
inline constexpr char kForceZero = 3;

// Whether the column below a dropped pivot is checked against the PSD bound.
inline bool checkedBelow(char force) { return force != kForceDrop && force != kForceZero; }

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
