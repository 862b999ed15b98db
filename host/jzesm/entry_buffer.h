// The entries of a sparse symmetric matrix under assembly, kept as they come: a key (row << 32 |
// column, row <= column) and a value in two arrays side by side. Whenever the buffer has doubled
// since it was last combined, the entries added since are summed into the combined ones (sorted,
// one a position) and new positions merged in, so memory follows the distinct entries however
// often a position is added to. Combined, the two arrays are the rows of the finished matrix:
// nothing is copied and no second table is built.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "host/jzesm/paged_array.h"

namespace qrv::jzesm {

class EntryBuffer {
 public:
  static std::int64_t key(std::int64_t i, std::int64_t j) { return (i << 32) | j; }
  static std::int64_t rowOf(std::int64_t key) { return key >> 32; }
  static std::int64_t columnOf(std::int64_t key) { return key & 0xFFFFFFFF; }

  // Empties the buffer for a matrix of this order and returns its memory; never throws.
  void reset(std::int64_t order);
  // Throws std::bad_alloc, leaving the entries as they were.
  void add(std::int64_t key, double value) {
    if (keys.size() >= limit_) combine();
    if (keys.empty()) reserve();
    keys.push_back(key);
    try {
      values.push_back(value);
    } catch (...) {
      keys.resize(keys.size() - 1);
      throw;
    }
  }
  std::size_t size() const { return keys.size(); }
  // Address space for the entries up to the first combine, on huge pages.
  void reserve() {
    keys.reserve(limit_);
    values.reserve(limit_);
  }
  bool empty() const { return keys.empty(); }
  // Adds the sum of the entries at key, if any, to v (a scan: reads during assembly are rare).
  void addSum(std::int64_t key, double& v) const;

  // Sorts the entries by key and sums equal keys in place. Throws std::bad_alloc, leaving the
  // entries valid (their sums unchanged).
  void combine();
  // After combine: every row's diagonal first, diagonal[r] (0 when null) plus any entry the
  // buffer has there. Throws std::bad_alloc before changing anything.
  void insertDiagonals(const double* diagonal);
  // After combine: the order + 1 offsets of the rows (taken: the buffer must be reset then).
  const std::vector<std::int64_t>& rowStarts() const { return rows_; }
  std::vector<std::int64_t> takeRowStarts() { return std::move(rows_); }

  PagedArray<std::int64_t> keys;
  PagedArray<double> values;

 private:
  std::int64_t order_ = 0;
  std::size_t limit_ = 0;     // combine when this many entries are held
  std::size_t combined_ = 0;  // entries [0, combined_) are sorted with one entry a position
  std::vector<std::int64_t> rows_;  // the order + 1 starts of the rows of the combined entries
};

}  // namespace qrv::jzesm
