// Variances of per-observation predictions, l' C^- l for the sparse design row l of each
// observation, without a solve with the whole factor per row.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

class MatrixObject;

// The generalized inverse of the mixed model equations on their stored pattern, taken once. The
// columns of one observation's row meet in the equations (their cross product is a stored entry),
// so l' C^- l is a sum over the row's pairs of stored entries; a row with a pair that is not
// stored (an observation the fit did not use) is left to the caller's solve.
class PatternInverse {
 public:
  // Unusable (every form is left to the caller) when the object keeps no sparse pattern or the
  // service cannot invert on it.
  explicit PatternInverse(MatrixObject* c);
  bool usable() const { return !inverse_.empty(); }
  // l' C^- l over the first n entries of the row; false when a pair of them is not stored.
  bool form(const std::int64_t* index, const double* value, std::int64_t n, double* result) const;

 private:
  // The inverse's entry (i, j), i <= j, or false when (i, j) is not stored.
  bool entry(std::int64_t i, std::int64_t j, double* value) const;
  const MatrixObject* c_ = nullptr;
  std::vector<double> inverse_;
};

}  // namespace qrv
