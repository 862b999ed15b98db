#include "mme/upper_accumulator.h"

#include <algorithm>
#include <new>

namespace qrv {

namespace {
// Dense rows cost order doubles each; beyond this many doubles they go to the service directly.
constexpr std::int64_t kDenseBudget = std::int64_t{1} << 23;
}  // namespace

UpperAccumulator::UpperAccumulator(MatrixObject* target, std::int64_t denseRows)
    : target_(target), order_(target ? target->order : 0), dense_(0) {
  if (order_ > 0) dense_ = std::clamp<std::int64_t>(denseRows, 0, std::min(order_, kDenseBudget / order_));
  denseValues_.assign(static_cast<std::size_t>(dense_ * order_), 0.0);
  diagonal_.assign(static_cast<std::size_t>(order_), 0.0);
}

void UpperAccumulator::noMemory() {
  // The vectors grow together: drop a partly appended contribution.
  const std::size_t n = std::min({rows_.size(), cols_.size(), vals_.size()});
  rows_.resize(n), cols_.resize(n), vals_.resize(n);
  record(kMatrixNoMemory);
}

// The kept contributions into position order: a counting sort by row (stable), then each row by
// column (stable), then equal positions summed in the order they came.
void UpperAccumulator::handOverEntries() {
  const std::size_t n = rows_.size();
  if (n == 0) return;
  try {
    std::vector<std::size_t> start(static_cast<std::size_t>(order_) + 1, 0);
    for (const std::uint32_t r : rows_) ++start[r + 1];
    for (std::int64_t r = 0; r < order_; ++r) start[r + 1] += start[r];
    std::vector<std::uint32_t> cols(n);
    std::vector<double> vals(n);
    {
      std::vector<std::size_t> next(start.begin(), start.end() - 1);
      for (std::size_t e = 0; e < n; ++e) {
        const std::size_t to = next[rows_[e]]++;
        cols[to] = cols_[e];
        vals[to] = vals_[e];
      }
    }
    std::vector<std::size_t> perm;
    for (std::int64_t r = dense_; r < order_; ++r) {
      const std::size_t b = start[r], e = start[r + 1];
      if (b == e) continue;
      if (e - b <= 64) {
        for (std::size_t a = b + 1; a < e; ++a) {  // insertion: stable
          const std::uint32_t c = cols[a];
          const double v = vals[a];
          std::size_t to = a;
          for (; to > b && cols[to - 1] > c; --to) cols[to] = cols[to - 1], vals[to] = vals[to - 1];
          cols[to] = c, vals[to] = v;
        }
      } else if (!std::is_sorted(cols.begin() + b, cols.begin() + e)) {
        perm.resize(e - b);
        for (std::size_t a = 0; a < perm.size(); ++a) perm[a] = b + a;
        std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) { return cols[x] < cols[y]; });
        std::vector<std::uint32_t> c(perm.size());
        std::vector<double> v(perm.size());
        for (std::size_t a = 0; a < perm.size(); ++a) c[a] = cols[perm[a]], v[a] = vals[perm[a]];
        std::copy(c.begin(), c.end(), cols.begin() + b);
        std::copy(v.begin(), v.end(), vals.begin() + b);
      }
      for (std::size_t a = b; a < e;) {
        const std::uint32_t c = cols[a];
        double sum = vals[a++];
        while (a < e && cols[a] == c) sum += vals[a++];
        record(target_->add(r, c, 1, sum));
      }
    }
  } catch (const std::bad_alloc&) {
    record(kMatrixNoMemory);
  }
  rows_.clear(), cols_.clear(), vals_.clear();
}

int UpperAccumulator::flush() {
  for (std::int64_t i = 0; i < dense_; ++i)
    for (std::int64_t j = i; j < order_; ++j) {
      double& v = denseValues_[static_cast<std::size_t>(j * dense_ + i)];
      if (v != 0.0) record(target_->add(i, j, 1, v));
      v = 0.0;
    }
  // Diagonals are stored positions: changed in place, never pending.
  for (std::int64_t i = dense_; i < order_; ++i) {
    double& v = diagonal_[static_cast<std::size_t>(i)];
    if (v != 0.0) record(target_->add(i, i, 1, v));
    v = 0.0;
  }
  handOverEntries();
  return status_;
}

}  // namespace qrv
