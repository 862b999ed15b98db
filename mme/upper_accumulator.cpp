#include "mme/upper_accumulator.h"

#include <algorithm>

namespace qrv {

namespace {
// Dense rows cost order doubles each; beyond this many doubles they go to the service directly.
constexpr std::int64_t kDenseBudget = std::int64_t{1} << 23;
}  // namespace

UpperAccumulator::UpperAccumulator(MatrixObject* target, std::int64_t denseRows)
    : target_(target), order_(target ? target->order : 0), dense_(0) {
  if (order_ > 0) dense_ = std::clamp<std::int64_t>(denseRows, 0, std::min(order_, kDenseBudget / order_));
  denseValues_.assign(static_cast<std::size_t>(dense_ * order_), 0.0);
  compensation_.assign(static_cast<std::size_t>(dense_ * dense_), 0.0);
  diagonal_.assign(static_cast<std::size_t>(order_), 0.0);
}

// By column, the order in which the dense rows are stored; the service puts the entries in row
// order whatever order they come in.
int UpperAccumulator::flush() {
  for (std::int64_t j = 0; j < order_; ++j) {
    double* column = denseValues_.data() + j * dense_;
    double* error = j < dense_ ? compensation_.data() + j * dense_ : nullptr;
    for (std::int64_t i = 0; i < std::min(j + 1, dense_); ++i) {
      if (error) {
        column[i] += error[i];
        error[i] = 0.0;
      }
      if (column[i] != 0.0) {
        const int st = target_->add(i, j, 1, column[i]);
        if (status_ == kMatrixOk) status_ = st;
      }
      column[i] = 0.0;
    }
  }
  for (std::int64_t i = dense_; i < order_; ++i) {
    double& v = diagonal_[static_cast<std::size_t>(i)];
    if (v != 0.0) {
      const int st = target_->add(i, i, 1, v);
      if (status_ == kMatrixOk) status_ = st;
    }
    v = 0.0;
  }
  return status_;
}

}  // namespace qrv
