// Sums the upper triangle of a symmetric matrix from many small contributions. The leading rows
// (the fixed-effect columns, which every observation touches) and the diagonal are summed
// densely, so that the matrix service receives each of their positions once; the other
// contributions go to the service as they come. The dense rows are stored by column: an
// observation's random column meets all of them in one or two cache lines.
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
      denseValues_[static_cast<std::size_t>(j * dense_ + i)] += v;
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
      for (std::int64_t k = j; k < n; ++k) denseValues_[static_cast<std::size_t>(cols[k] * dense_ + i)] += wx * x[k];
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
  MatrixObject* target_;
  std::int64_t order_;
  std::int64_t dense_;
  std::vector<double> denseValues_;
  std::vector<double> diagonal_;  // of the other rows (indexed by row): summed here, handed over once
  int status_ = kMatrixOk;
};

}  // namespace qrv
