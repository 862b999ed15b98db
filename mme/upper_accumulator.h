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

  // Asks the cache for the dense rows' entries of column j.
  void prefetch(std::int64_t j) const {
    if (dense_ == 0) return;
    const double* at = denseValues_.data() + j * dense_;
    __builtin_prefetch(at);
    __builtin_prefetch(at + dense_ - 1);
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
