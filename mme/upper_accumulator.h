// Sums the upper triangle of a symmetric matrix from many small contributions. The leading rows
// (the fixed-effect columns, which every observation touches) and the diagonal are summed
// densely, so that the matrix service receives each of their positions once; the other
// contributions go to the service as they come. The dense rows are stored by column: an
// observation's random column meets all of them in one or two cache lines.
//
// The square of the dense rows among themselves (X'X, whose factorization decides which fixed
// columns depend on others) is summed with compensation: each sum carries the rounding error of
// its additions beside it, so that it ends within a unit or two of the last place whatever the
// number of rows. Plain sums lose about sqrt(rows) units, and a column that depends on others
// then keeps a pivot that no tolerance tells from a small true one.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/matrix_service.h"

namespace qrv {

class UpperAccumulator {
 public:
  // denseRows: leading rows summed densely (fewer when they would take too much memory).
  UpperAccumulator(MatrixObject* target, std::int64_t denseRows);

  // (i, j) with i <= j.
  void add(std::int64_t i, std::int64_t j, double v) {
    if (i < dense_) {
      const std::size_t at = static_cast<std::size_t>(j * dense_ + i);
      if (j < dense_) compensatedAdd(denseValues_[at], compensation_[at], v);
      else denseValues_[at] += v;
    } else if (i == j) {
      diagonal_[static_cast<std::size_t>(i)] += v;
    } else {
      const int st = target_->add(i, j, 1, v);
      if (status_ == kMatrixOk) status_ = st;
    }
  }

  // Every product (w x_j) x_k, j <= k, of a row's entries (columns strictly increasing): the
  // same sums as add() of each in turn.
  void addRow(const std::int64_t* cols, const double* x, std::int64_t n, double w) {
    std::int64_t f = 0;
    while (f < n && cols[f] < dense_) ++f;
    for (std::int64_t j = 0; j < f; ++j) {
      const std::int64_t i = cols[j];
      const double wx = w * x[j];
      for (std::int64_t k = j; k < f; ++k) {
        const std::size_t at = static_cast<std::size_t>(cols[k] * dense_ + i);
        compensatedAdd(denseValues_[at], compensation_[at], wx * x[k]);
      }
      for (std::int64_t k = f; k < n; ++k) denseValues_[static_cast<std::size_t>(cols[k] * dense_ + i)] += wx * x[k];
    }
    for (std::int64_t j = f; j < n; ++j) {
      const std::int64_t i = cols[j];
      const double wx = w * x[j];
      diagonal_[static_cast<std::size_t>(i)] += wx * x[j];
      for (std::int64_t k = j + 1; k < n; ++k) {
        const int st = target_->add(i, cols[k], 1, wx * x[k]);
        if (status_ == kMatrixOk) status_ = st;
      }
    }
  }

  // Asks the cache for what a row with column j sums into. Inlined always: as a call, it would
  // look free of effects to the compiler and be dropped.
  [[gnu::always_inline]] void prefetch(std::int64_t j) const {
    if (j < dense_) return;
    if (dense_ > 0) {
      const double* at = denseValues_.data() + j * dense_;
      __builtin_prefetch(at, 1);
      __builtin_prefetch(at + dense_ - 1, 1);
    }
    __builtin_prefetch(diagonal_.data() + j, 1);
  }

  // Hands the dense rows to the service (positions whose sum is exactly 0 are left out) and
  // returns the first failing status of any add, else 0.
  int flush();

 private:
  // sum + error = the exact sum of the old pair and v (Knuth's two-sum); the error is gathered.
  static void compensatedAdd(double& sum, double& error, double v) {
    const double t = sum + v;
    const double back = t - sum;
    error += (sum - (t - back)) + (v - back);
    sum = t;
  }

  MatrixObject* target_;
  std::int64_t order_;
  std::int64_t dense_;
  std::vector<double> denseValues_;
  std::vector<double> compensation_;  // of the dense rows' first dense_ columns, laid out alike
  std::vector<double> diagonal_;  // of the other rows (indexed by row): summed here, handed over once
  int status_ = kMatrixOk;
};

}  // namespace qrv
