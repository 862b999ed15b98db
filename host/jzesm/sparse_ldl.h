// Sparse L D L' with pivot dropping for symmetric positive semidefinite matrices held as their
// upper triangle by rows. Columns are eliminated in a fill-reducing order (AMD) over the
// "random" columns, then the leading "fixed" columns in natural order, so that of two dependent
// fixed columns the later one is dropped. The trailing part of the factor that is nearly dense
// is factored as one dense block through BLAS; the rest is an up-looking sparse factor.
// Selected inversion (Takahashi's equations) gives the inverse on the factor's pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "host/jzesm/dense_ldl.h"

namespace qrv::jzesm {

struct UpperCsr {
  std::int64_t n = 0;
  const std::int64_t* rowStarts = nullptr;
  const std::int64_t* colIdx = nullptr;
  const double* values = nullptr;
};

class SparseLdl {
 public:
  // Ordering and symbolic analysis of the pattern; fixedColumns < 0 keeps natural order.
  void analyze(const UpperCsr& a, std::int64_t fixedColumns);
  // Numeric factorization of values on the analyzed pattern (parallel to the CSR values). A fixed
  // column is dropped only when a natural-order factorization of the fixed block drops it: where
  // random columns span it, a random column is dropped instead, or its small pivot is kept when
  // the equations are merely ill-conditioned there.
  void factor(const double* values, const PivotRule& rule);
  // b: nrhs vectors of n in original order, overwritten by the g-inverse solution.
  void solve(double* b, std::int64_t nrhs) const;
  // Inverse entries on the factor's pattern; needed before the two readers below.
  void selectedInverse();
  void inverseDiagonal(double* out) const;
  // out[p] = inverse entry at stored position p of a (same pattern as analyzed).
  void inverseOnPattern(const UpperCsr& a, double* out) const;

  const PivotTally& tally() const { return tally_; }
  bool dropped(std::int64_t originalColumn) const { return pivot(pinv_[originalColumn]) == 0.0; }
  std::int64_t denseOrder() const { return t_; }
  // Bytes held by L (indices and values, the dense tail as a full square) and by the inverse.
  double factorBytes() const { return 16.0 * static_cast<double>(li_.size()) + 8.0 * static_cast<double>(dense_.size()); }
  double inverseBytes() const { return 8.0 * static_cast<double>(zx_.size() + zd_.size() + zdense_.size()); }
  // Frees the selected inverse once its readers are done.
  void releaseInverse();
  const std::vector<std::int64_t>& permutation() const { return perm_; }

 private:
  double pivot(std::int64_t k) const { return k < s_ ? d_[k] : dt_[k - s_]; }
  void factorOnce(const PivotRule& rule);
  bool resolveSpannedFixed(const PivotRule& rule);
  std::vector<char> fixedBlockDrops(const PivotRule& rule) const;
  std::vector<double> unitBackSolve(std::int64_t k) const;  // L'^-1 e_k, permuted order
  double zAt(std::int64_t hi, std::int64_t lo) const;  // inverse entry, permuted indices, hi >= lo

  std::int64_t n_ = 0, s_ = 0, t_ = 0;          // order, sparse columns, dense tail
  std::int64_t q_ = 0;                          // random columns: permuted positions 0..q_-1, fixed after
  std::vector<std::int64_t> perm_, pinv_;       // new -> old, old -> new
  // Permuted upper triangle by columns (rows i <= k of column k), and where each stored value goes.
  std::vector<std::int64_t> ap_, ai_, valueSlot_;
  std::vector<double> ax_, scale_;
  std::vector<std::int64_t> parent_, lp_, lnz_, li_;
  std::vector<double> lx_, d_;
  std::vector<double> raw_;                      // every pivot before the drop decision
  std::vector<char> forced_;                     // kForceDrop / kForceKeep by permuted position
  std::vector<double> dense_, dt_;               // tail block (t x t, column-major) and its pivots
  std::vector<double> zx_, zd_, zdense_;         // selected inverse
  PivotTally tally_;
};

}  // namespace qrv::jzesm
