// The entries of a sparse symmetric matrix under assembly, kept as they come: a key (row << 32 |
// column, row <= column) and a value in two arrays side by side. Whenever the buffer has doubled
// since it was last combined, its entries are sorted and equal keys summed in place, so memory
// follows the distinct entries however often a position is added to. Combined, the two arrays
// are the rows of the finished matrix: nothing is copied and no second table is built.
#pragma once

#include <cstdint>
#include <vector>

#include "host/jzesm/paged_array.h"

namespace qrv::jzesm {

class EntryBuffer {
 public:
  static std::int64_t key(std::int64_t i, std::int64_t j) { return (i << 32) | j; }
  static std::int64_t rowOf(std::int64_t key) { return key >> 32; }
  static std::int64_t columnOf(std::int64_t key) { return key & 0xFFFFFFFF; }

  // Empties the buffer for a matrix of this order and returns its memory.
  void reset(std::int64_t order);
  // Throws std::bad_alloc, leaving the entries as they were.
  void add(std::int64_t key, double value) {
    if (keys.size() >= limit_) combine(nullptr);
    keys.push_back(key);
    try {
      values.push_back(value);
    } catch (...) {
      keys.resize(keys.size() - 1);
      throw;
    }
  }
  std::size_t size() const { return keys.size(); }
  bool empty() const { return keys.empty(); }
  // Adds the sum of the entries at key, if any, to v (a scan: reads during assembly are rare).
  void addSum(std::int64_t key, double& v) const;

  // Sorts the entries by key and sums equal keys in place; starts (when given) receives the
  // order + 1 offsets of the rows. Throws std::bad_alloc before changing anything.
  void combine(std::vector<std::int64_t>* starts);
  // After combine: a 0 at the front of every row without its diagonal. Throws std::bad_alloc
  // before changing anything.
  void insertDiagonals(std::vector<std::int64_t>& starts);

  PagedArray<std::int64_t> keys;
  PagedArray<double> values;

 private:
  std::int64_t order_ = 0;
  std::size_t limit_ = 0;  // combine when this many entries are held
};

}  // namespace qrv::jzesm
