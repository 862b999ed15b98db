// Sparse L D L' with pivot dropping for symmetric positive semidefinite matrices held as their
// upper triangle by rows. Columns are eliminated in a fill-reducing order over the "random"
// columns (ordering.h), then the leading "fixed" columns in natural order, so that of two dependent
// fixed columns the later one is dropped.
//
// The factor is supernodal: runs of columns whose rows below coincide (or nearly, with a few
// explicit zeros) are held as dense blocks, updated from earlier blocks through BLAS-3 and
// factored by the dense pivot-dropping L D L', so each pivot is still judged one column at a
// time, in elimination order. Selected inversion works on the same blocks and gives the inverse
// on the factor's pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "host/jzesm/dense_ldl.h"
#include "runtime/large_blocks.h"

namespace qrv::jzesm {

// Numeric factorizations done in this process: whole ones, and those of the root's block alone
// that settling spanned fixed columns makes. Benchmarks and tests of the work read them; the fit
// never does.
struct FactorCounts {
  std::uint64_t whole = 0, rootOnly = 0;
};
FactorCounts factorCounts();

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
  // column is dropped exactly when a natural-order factorization of the fixed block drops it: where
  // random columns span it, a random column is dropped instead, or its small pivot is kept when
  // the equations are merely ill-conditioned there. A natural-order factorization (no random
  // columns) also drops a pivot no larger than the rounding its dependency carries
  // (pivotRoundingFloor). dropScale (may be null): per fixed column in original order (every
  // column in natural order), the size the drop test of the natural-order factorization compares
  // its pivot with in place of its diagonal.
  // randomShares (may be null): per random column in original order (from the first after the
  // fixed columns), the share of its diagonal beyond the fixed columns' span (0: the whole), which
  // the judgment of a fixed column that random columns span takes as the random column's size.
  void factor(const double* values, const PivotRule& rule, const double* dropScale = nullptr,
              const double* randomShares = nullptr);
  // A fixed column that random columns span keeps a positive pivot (MatrixObject::keepSpannedFixed).
  bool keepSpannedFixed = false;
  // b: nrhs vectors of n in original order, overwritten by the g-inverse solution. With
  // randomOnly, the solution of the random block alone (its fixed entries are taken as 0 and come
  // back 0): the leading block of the elimination is that block's own factor.
  void solve(double* b, std::int64_t nrhs, bool randomOnly = false) const;
  // The random block's log-determinant and rank from the same factor (its kept pivots).
  double randomLogDet() const;
  std::int64_t randomRank() const;
  // The smallest ratio of a kept fixed column's pivot to its diagonal (1 without such a column):
  // how many digits the elimination of the columns before it took from that column.
  double smallestFixedPivotRatio() const;
  // Replaces the fixed columns' pivots and their part of L (among themselves) by the L D L' of s,
  // the fixed block's Schur complement taken again elsewhere (order = fixed columns, row-major,
  // natural order); which fixed columns are kept stays. False, factor unchanged, where a kept
  // pivot of s is not positive or an entry of its L lies outside the factor's pattern.
  bool replaceFixedSchur(const double* s);
  // Inverse entries on the factor's pattern; needed before the two readers below, and computed
  // once a factor. Its storage stays for the next call until releaseInverse: at every evaluation
  // of a fit a fresh allocation of that size costs more in page faults than the inversion saves.
  void selectedInverse();
  void inverseDiagonal(double* out) const;
  // out[p] = inverse entry at stored position p of a (same pattern as analyzed).
  void inverseOnPattern(const UpperCsr& a, double* out) const;

  const PivotTally& tally() const { return tally_; }
  // Natural-order factorizations: the kept column (original index) whose pivot stands fewest
  // digits above the rounding of its dependency, when fewer than kPivotDigitsWatched; else -1.
  std::int64_t weakestColumn() const { return weakest_; }
  double weakestPivotDigits() const { return weakestDigits_; }
  bool dropped(std::int64_t originalColumn) const { return d_[pinv_[originalColumn]] == 0.0; }
  // Columns of the widest dense block of the factor.
  std::int64_t denseOrder() const { return widest_; }
  std::int64_t supernodes() const { return static_cast<std::int64_t>(first_.size()) - 1; }
  std::int64_t supernodeOf(std::int64_t originalColumn) const { return superOf_[pinv_[originalColumn]]; }
  // Entries of L (the dense blocks' lower triangles, explicit zeros of merged columns included).
  double factorNonzeros() const;
  // Floating-point operations (a multiply-add counts two) of a factorization and of a selected
  // inversion on this structure, the explicit zeros of merged columns included.
  double factorFlops() const;
  double inverseFlops() const;
  // Bytes held by L (values and row indices) and by the selected inverse.
  double factorBytes() const { return 8.0 * static_cast<double>(lx_.size() + rows_.size()); }
  double inverseBytes() const { return 8.0 * static_cast<double>(zx_.size()); }
  // Frees the selected inverse and its scratch.
  void releaseInverse();
  const std::vector<std::int64_t>& permutation() const { return perm_; }

 private:
  void factorOnce(const PivotRule& rule);
  // Scratch whose every element is written before it is read: growing it clears nothing.
  using Scratch = std::vector<double, UninitializedLargeAllocator<double>>;
  void updateFrom(std::int64_t d, std::int64_t p1, std::int64_t p2, std::int64_t s, const std::int64_t* map,
                  Scratch& work);
  struct Batch {
    std::int64_t s, columns;
    std::vector<double> panel;  // columns of width(s) entries
  };
  bool batchUpdate(std::int64_t d, std::int64_t p1, std::int64_t p2, Batch& batch);
  void flushBatch(Batch& batch);
  std::int64_t resolveSpannedFixed(const PivotRule& rule);
  std::int64_t dropRandomInNaturalOrder();
  std::vector<std::int64_t> randomCircuit(const double* v, const std::int64_t* columns, std::int64_t count) const;
  void factorRootAgain(const PivotRule& rule);
  bool dropRoundingPivots(const PivotRule& rule);
  double rootDiagonalSum(std::int64_t k) const;
  std::vector<double> rootDiagonalBounds() const;
  void findWeakestPivot();
  const std::vector<char>& fixedBlockDrops(const PivotRule& rule, const double* dropScale);
  struct InverseScratch {
    std::vector<double> inv;
    std::vector<std::int64_t> loc;
  };
  bool blasInverse(std::int64_t s) const;
  bool byLoops(std::int64_t s) const;
  void startInverse(std::int64_t s, double* lh, InverseScratch& scratch);
  void finishInverse(std::int64_t s, const double* lh, bool updateZ11);
  void loopZ21(std::int64_t s, const double* lh, std::int64_t bb0, std::int64_t bb1, std::vector<std::int64_t>& loc);
  void invertSupernode(std::int64_t s, InverseScratch& scratch);
  std::vector<double> unitBackSolve(std::int64_t k) const;  // L'^-1 e_k, permuted order, entries 0..k
  double zAt(std::int64_t hi, std::int64_t lo) const;  // inverse entry, permuted indices, hi >= lo

  std::int64_t width(std::int64_t s) const { return first_[s + 1] - first_[s]; }
  std::int64_t height(std::int64_t s) const { return rowp_[s + 1] - rowp_[s]; }
  struct Block {
    std::int64_t first, width, height, below;  // below: rows under its columns
    const std::int64_t* rows;
    const double* l;
  };
  Block block(std::int64_t s) const {
    return {first_[s], width(s), height(s), height(s) - width(s), &rows_[rowp_[s]], &lx_[xp_[s]]};
  }

  std::int64_t n_ = 0;
  std::int64_t q_ = 0;                          // random columns: permuted positions 0..q_-1, fixed after
  std::vector<std::int64_t> perm_, pinv_;       // new -> old, old -> new
  // Permuted lower triangle by columns (rows r >= k of column k), with each entry's CSR position:
  // the values are read from the caller's array (values_, during factor) rather than copied. Once
  // the supernodes are known, ali_ holds each entry's place among its supernode's rows (rows_).
  // Rows and CSR positions in 32 bits: they are the largest arrays of the analysis, and a matrix
  // with 2^32 stored entries is refused as too large for memory.
  std::vector<std::int64_t> alp_;
  std::vector<std::uint32_t> ali_, asrc_;
  std::vector<std::int64_t> diagSrc_;           // CSR position of each permuted column's diagonal, or -1
  const double* values_ = nullptr;
  std::vector<double> scale_;
  std::vector<double> dropScale_;  // empty: scale_
  const double* randomShares_ = nullptr;  // during factor only
  // Supernodes: columns first_[s]..first_[s+1]-1; rows_[rowp_[s]..] its columns then the rows
  // below, ascending; its block of L (height x width, column-major) at lx_[xp_[s]].
  std::vector<std::int64_t> first_, superOf_, rowp_, rows_, xp_;
  std::int64_t widest_ = 0;
  std::vector<double, UninitializedLargeAllocator<double>> lx_;  // each block cleared as it is factored
  std::vector<double> d_;
  std::vector<double> raw_;                      // every pivot before the drop decision
  std::vector<std::int64_t> map_, link_;         // factor scratch: row places; list heads, links, positions
  std::vector<char> forced_;                     // kForceDrop / kForceKeep / kForceZero by permuted position
  std::vector<double> excess_;                   // belowExcess of a dropped column that broke the PSD bound
  std::vector<double> fixedValues_;              // the fixed block's values of the last decision
  std::vector<char> fixedDrops_;                 // ... and the fixed columns it dropped
  double fixedTolerance_ = 0.0;
  LargeVector<double> zx_;                       // selected inverse, laid out as lx_
  // Factorizations so far (analyze, factor and replaceFixedSchur each count one), and the one zx_
  // is the inverse of: a second reader of the same factor finds it computed.
  std::uint64_t factorings_ = 0, inverseOf_ = ~std::uint64_t{0};
  Scratch z22_, lh_;                             // its scratch
  PivotTally tally_;
  // While fixed columns are settled: the root's block before its own elimination, and the tally
  // of every pivot before it.
  bool keepRootInput_ = false;
  std::vector<double> rootInput_;
  PivotTally tallyBeforeRoot_;
  std::int64_t weakest_ = -1;
  double weakestDigits_ = 0.0;
};

}  // namespace qrv::jzesm
