// Sums the upper triangle of a symmetric matrix from many small contributions, and hands the
// matrix service each position once, in row and column order (so the service never sorts).
// The leading rows (the fixed-effect columns, which every observation touches) are summed densely,
// stored by column: an observation's random column meets all of them in one or two cache lines.
// The diagonal of the other rows is summed densely too; their off-diagonal contributions are kept
// as they come and sorted by position (stably, so each position sums its contributions in the
// order they were added) when handed over.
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
      if (rows_.size() >= kEntryLimit) handOverEntries();
      try {
        rows_.push_back(static_cast<std::uint32_t>(i));
        cols_.push_back(static_cast<std::uint32_t>(j));
        vals_.push_back(v);
      } catch (...) {
        noMemory();
      }
    }
  }

  // Hands the sums to the service (dense positions whose sum is exactly 0 are left out, every
  // kept off-diagonal position is stored) and returns the first failing status, else 0.
  int flush();

 private:
  // Kept off-diagonal contributions beyond which they are combined and handed over early, so that
  // memory follows the distinct positions of a design that adds to few positions very often.
  static constexpr std::size_t kEntryLimit = std::size_t{1} << 22;

  void handOverEntries();
  void noMemory();
  void record(int st) {
    if (status_ == kMatrixOk) status_ = st;
  }

  MatrixObject* target_;
  std::int64_t order_;
  std::int64_t dense_;
  std::vector<double> denseValues_;
  std::vector<double> diagonal_;  // rows dense_ and on (indexed by row)
  std::vector<std::uint32_t> rows_, cols_;
  std::vector<double> vals_;
  int status_ = kMatrixOk;
};

}  // namespace qrv
