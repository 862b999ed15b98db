// The stored entries of the mixed model equations in one GROUP block's columns that lie left of
// the diagonal. C keeps its upper triangle by rows, so a block row's entries left of its diagonal
// sit in the rows above it: they are gathered once, for all subjects, in one pass over C.
#pragma once

#include <cstdint>
#include <memory>

#include "mme/group_memory.h"

namespace qrv {

struct QrvContext;
struct RandomSpec;

class BlockColumnsAbove {
 public:
  // GROUP block `group` of `r` in the group's equations, with `values` parallel to C's stored
  // values (C's own or a copy of them).
  BlockColumnsAbove(QrvContext* ctx, const RandomSpec& r, std::int64_t group, const double* values);

  // The first column of the block's columns of subject 0.
  std::int64_t base() const { return base_; }
  // Slot of column j among the block's columns of every subject (subject by subject), or -1.
  std::int64_t slot(std::int64_t j) const {
    const std::int64_t off = j - base_;
    if (off < 0 || off >= span_ || off % width_ >= n_) return -1;
    return (off / width_) * n_ + off % width_;
  }
  // The entries of slot `sl` are [begin(sl), end(sl)): the row above that holds each, its value.
  std::int64_t begin(std::int64_t sl) const { return (*starts_)[sl]; }
  std::int64_t end(std::int64_t sl) const { return (*starts_)[sl + 1]; }
  std::int64_t row(std::int64_t at) const { return (*rows_)[at]; }
  double value(std::int64_t at) const { return (*values_)[at]; }
  std::int64_t size() const { return (*starts_)[slots_]; }

 private:
  std::int64_t base_, n_, width_, span_, slots_;
  std::unique_ptr<AllocatorScratch<std::int64_t>> starts_, rows_;
  std::unique_ptr<AllocatorScratch<double>> values_;
};

}  // namespace qrv
