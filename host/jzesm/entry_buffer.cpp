#include "host/jzesm/entry_buffer.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace qrv::jzesm {

namespace {

// The buffer is combined no earlier than this many entries (and never before it holds as many
// entries as the matrix has rows, which bounds the cost of the row counts).
constexpr std::size_t kFirstLimit = std::size_t{1} << 20;
// Rows with more new entries than this look their columns up in a map, shorter ones are sorted.
constexpr std::int64_t kShortRow = 64;
// Tails up to this many entries are sorted through a copy, keeping the order of arrival of equal
// keys; longer ones in place (their sums then in no set order).
constexpr std::int64_t kStableTail = std::int64_t{1} << 20;

// Sorting a row's entries by key: the keys and the values move together. Introsort (quicksort,
// insertion sort for short runs, heapsort when the partitions degenerate) works in place, which
// a sort of (key, value) pairs in a scratch copy would not.
struct Run {
  std::int64_t* k;
  double* v;
  void swap(std::int64_t a, std::int64_t b) const {
    std::swap(k[a], k[b]);
    std::swap(v[a], v[b]);
  }
};

void insertionSort(Run r, std::int64_t n) {
  for (std::int64_t a = 1; a < n; ++a) {
    const std::int64_t key = r.k[a];
    const double value = r.v[a];
    std::int64_t b = a;
    for (; b > 0 && r.k[b - 1] > key; --b) {
      r.k[b] = r.k[b - 1];
      r.v[b] = r.v[b - 1];
    }
    r.k[b] = key;
    r.v[b] = value;
  }
}

void heapSort(Run r, std::int64_t n) {
  auto siftDown = [&](std::int64_t root, std::int64_t end) {
    for (std::int64_t child; (child = 2 * root + 1) < end; root = child) {
      if (child + 1 < end && r.k[child] < r.k[child + 1]) ++child;
      if (!(r.k[root] < r.k[child])) return;
      r.swap(root, child);
    }
  };
  for (std::int64_t a = n / 2; a-- > 0;) siftDown(a, n);
  for (std::int64_t end = n - 1; end > 0; --end) {
    r.swap(0, end);
    siftDown(0, end);
  }
}

void sortRun(Run r, std::int64_t n, int depth) {
  while (n > 16) {
    if (depth-- == 0) return heapSort(r, n);
    // Median of three as the pivot value: it is never the unique largest key, so Hoare's
    // partition leaves both parts non-empty.
    const std::int64_t a = r.k[0], b = r.k[n / 2], c = r.k[n - 1];
    const std::int64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    std::int64_t i = -1, j = n;
    for (;;) {
      do ++i;
      while (r.k[i] < pivot);
      do --j;
      while (r.k[j] > pivot);
      if (i >= j) break;
      r.swap(i, j);
    }
    const std::int64_t left = j + 1;
    if (left < n - left) {
      sortRun(r, left, depth);
      r = Run{r.k + left, r.v + left};
      n -= left;
    } else {
      sortRun(Run{r.k + left, r.v + left}, n - left, depth);
      n = left;
    }
  }
  insertionSort(r, n);
}

// Entries into row order, in place: a most-significant-digit radix sort on the row, a byte at a
// time, each pass moving every entry straight into its bucket (American flag sort). With 256
// buckets a pass writes to few places at once, which caches and page tables follow; one pass
// over all the rows at once would miss at nearly every move.
void distributeByRow(Run r, std::int64_t n, int shift) {
  if (n <= 32) return insertionSort(r, n);  // by key: rows, and within them columns
  auto bucket = [shift](std::int64_t key) { return static_cast<int>((EntryBuffer::rowOf(key) >> shift) & 255); };
  std::int64_t start[257] = {}, next[256];
  for (std::int64_t e = 0; e < n; ++e) ++start[bucket(r.k[e]) + 1];
  int used = 0;
  for (int b = 0; b < 256; ++b) {
    used += start[b + 1] > 0;
    start[b + 1] += start[b];
    next[b] = start[b];
  }
  if (used > 1) {
    for (int b = 0; b < 256; ++b) {
      const std::int64_t end = start[b + 1];
      while (next[b] < end) {
        const std::int64_t e = next[b];
        std::int64_t key = r.k[e];
        double value = r.v[e];
        // Carry the entry to its bucket, take the one found there, until one belongs to b.
        for (int d = bucket(key); d != b; d = bucket(key)) {
          const std::int64_t to = next[d]++;
          std::swap(key, r.k[to]);
          std::swap(value, r.v[to]);
        }
        r.k[e] = key;
        r.v[e] = value;
        ++next[b];
      }
    }
  }
  if (shift == 0) return;
  for (int b = 0; b < 256; ++b) {
    const std::int64_t len = start[b + 1] - start[b];
    if (len > 1) distributeByRow(Run{r.k + start[b], r.v + start[b]}, len, shift - 8);
  }
}

// The t entries of k and v into the order of their keys, those of one key in the order they
// came: by column into a copy, then by row back (two stable counting sorts), so that each
// position's sum comes out the same whatever else arrived between its terms. rowStarts: the
// n + 1 starts of the rows. Throws std::bad_alloc before any entry moves.
void sortStably(std::int64_t* k, double* v, std::int64_t t, std::int64_t n, const std::vector<std::int64_t>& rowStarts) {
  struct Entry {
    std::int64_t key;
    double value;
  };
  std::vector<std::int64_t> at(static_cast<std::size_t>(n) + 1, 0);
  PagedArray<Entry> copy;  // key and value side by side: one place written a move
  copy.resize(static_cast<std::size_t>(t));
  for (std::int64_t e = 0; e < t; ++e) ++at[static_cast<std::size_t>(EntryBuffer::columnOf(k[e])) + 1];
  for (std::int64_t c = 0; c < n; ++c) at[c + 1] += at[c];
  for (std::int64_t e = 0; e < t; ++e) copy[at[static_cast<std::size_t>(EntryBuffer::columnOf(k[e]))]++] = {k[e], v[e]};
  std::copy(rowStarts.begin(), rowStarts.end() - 1, at.begin());
  for (const Entry& x : copy) {
    const std::int64_t to = at[static_cast<std::size_t>(EntryBuffer::rowOf(x.key))]++;
    k[to] = x.key;
    v[to] = x.value;
  }
}

}  // namespace

void EntryBuffer::reset(std::int64_t order) {
  keys.clear();
  values.clear();
  order_ = order;
  combined_ = 0;
  std::vector<std::int64_t>().swap(rows_);  // made by the first combine: reset never throws
  limit_ = std::max<std::size_t>(kFirstLimit, static_cast<std::size_t>(order));
}

void EntryBuffer::addSum(std::int64_t key, double& v) const {
  double s = 0.0;
  bool found = false;
  for (std::size_t e = 0; e < keys.size(); ++e)
    if (keys[e] == key) s += values[e], found = true;
  if (found) v += s;
}

// The entries added since the last time (the tail) are sorted, and each row's are summed into
// the combined entries of the row where their position is there already; only the new positions
// are merged in. Up to kStableTail entries the tail is sorted through a copy keeping the order of
// arrival of equal keys, so that every position is summed in the order its terms were added. A
// longer tail is put in row order in place; then a long row looks its columns up in a map from
// column to position (the rows of fixed effects, which every observation meets), so that a
// position added to many times costs a lookup per add, and a short row is sorted.
void EntryBuffer::combine() {
  const std::int64_t n = order_;
  const std::int64_t s = static_cast<std::int64_t>(combined_), size = static_cast<std::int64_t>(keys.size());
  if (rows_.empty()) rows_.assign(static_cast<std::size_t>(n) + 1, 0);
  if (size == s) return;
  std::int64_t* k = keys.data();
  double* v = values.data();
  const std::int64_t t = size - s;
  // The tail's rows, and the map for long ones: allocated before any entry changes.
  std::vector<std::int64_t> tail(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t e = s; e < size; ++e) ++tail[static_cast<std::size_t>(rowOf(k[e])) + 1];
  std::int64_t longest = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    longest = std::max(longest, tail[r + 1]);
    tail[r + 1] += tail[r];
  }
  bool sorted = std::is_sorted(k + s, k + size);
  if (!sorted && t <= kStableTail) {
    sortStably(k + s, v + s, t, n, tail);
    sorted = true;
  } else if (!sorted && n > 1) {
    const int bits = std::bit_width(static_cast<std::uint64_t>(n - 1));
    distributeByRow(Run{k + s, v + s}, t, 8 * ((bits - 1) / 8));
  }
  for (std::int64_t& start : tail) start += s;
  std::vector<std::int64_t> where;  // column -> position of its entry in the current row
  if (!sorted && longest > kShortRow) where.assign(static_cast<std::size_t>(n), -1);

  // Row by row: sums into the combined entries, new positions moved down to w (w never passes
  // the entry read); tail[r] becomes the offset of row r's new positions from s.
  // An entry starts from 0.0 + value, as a sum of one term (so -0.0 is stored as 0.0).
  std::int64_t w = s;
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t tb = tail[r], te = tail[r + 1], pb = rows_[r], pe = rows_[r + 1];
    const std::int64_t first = w;
    tail[r] = first - s;
    if (tb == te) continue;
    bool inOrder = sorted || std::is_sorted(k + tb, k + te);
    if (!inOrder && te - tb <= kShortRow) {
      sortRun(Run{k + tb, v + tb}, te - tb, 2 * std::bit_width(static_cast<std::uint64_t>(te - tb)));
      inOrder = true;
    }
    if (inOrder) {
      // Equal positions are neighbours: each is summed into the combined entry or the new one.
      std::int64_t* from = k + pb;
      for (std::int64_t e = tb; e < te; ++e) {
        if (w > first && k[w - 1] == k[e]) {
          v[w - 1] += v[e];
          continue;
        }
        from = std::lower_bound(from, k + pe, k[e]);
        if (from != k + pe && *from == k[e]) {
          v[from - k] += v[e];
        } else {
          k[w] = k[e];
          v[w] = 0.0 + v[e];
          ++w;
        }
      }
    } else {
      for (std::int64_t e = pb; e < pe; ++e) where[static_cast<std::size_t>(columnOf(k[e]))] = e;
      for (std::int64_t e = tb; e < te; ++e) {
        std::int64_t& at = where[static_cast<std::size_t>(columnOf(k[e]))];
        if (at >= 0) {
          v[at] += v[e];
        } else {
          at = w;
          k[w] = k[e];
          v[w] = 0.0 + v[e];
          ++w;
        }
      }
      for (std::int64_t e = pb; e < pe; ++e) where[static_cast<std::size_t>(columnOf(k[e]))] = -1;
      for (std::int64_t e = first; e < w; ++e) where[static_cast<std::size_t>(columnOf(k[e]))] = -1;
      sortRun(Run{k + first, v + first}, w - first, 2 * std::bit_width(static_cast<std::uint64_t>(w - first)));
    }
  }
  tail[n] = w - s;
  const std::int64_t u = w - s;
  keys.resize(static_cast<std::size_t>(w));  // the pages stay, to be filled again
  values.resize(static_cast<std::size_t>(w));
  // Now [0, s) is combined and [s, w) holds the new positions, by row and column: a valid buffer
  // whatever happens next. The new positions are merged into the rows from the last row back,
  // each row moving up by the new positions of the rows before it (read from a copy).
  if (u > 0 && s > 0) {
    const std::vector<std::int64_t> nk(k + s, k + w);
    const std::vector<double> nv(v + s, v + w);
    for (std::int64_t r = n - 1, out = w; r >= 0 && tail[r + 1] > 0; --r) {
      std::int64_t p = rows_[r + 1], q = tail[r + 1];
      const std::int64_t pb = rows_[r], qb = tail[r];
      while (q > qb) {
        if (p > pb && k[p - 1] > nk[q - 1]) {
          --out, --p;
          k[out] = k[p];
          v[out] = v[p];
        } else {
          --out, --q;
          k[out] = nk[q];
          v[out] = nv[q];
        }
      }
      if (out != p) {
        std::copy_backward(k + pb, k + p, k + out);
        std::copy_backward(v + pb, v + p, v + out);
      }
      out -= p - pb;
    }
  }
  for (std::int64_t r = 0; r <= n; ++r) rows_[r] += tail[r];
  combined_ = static_cast<std::size_t>(w);
  limit_ = std::max({kFirstLimit, static_cast<std::size_t>(n), combined_ + combined_ / 4 * 3});
}

// From the last row back, every row moves up by the diagonals still to be inserted before it.
void EntryBuffer::insertDiagonals(const double* diagonal) {
  std::vector<std::int64_t>& starts = rows_;
  const std::int64_t n = order_;
  std::int64_t missing = 0;
  for (std::int64_t r = 0; r < n; ++r)
    if (starts[r] == starts[r + 1] || keys[starts[r]] != key(r, r)) ++missing;
  const std::size_t count = keys.size();
  keys.resize(count + missing);
  try {
    values.resize(count + missing);
  } catch (...) {
    keys.resize(count);
    throw;
  }
  std::int64_t* k = keys.data();
  double* v = values.data();
  std::int64_t shift = missing;
  for (std::int64_t r = n - 1; r >= 0 && (shift > 0 || diagonal != nullptr); --r) {
    const std::int64_t b = starts[r], e = starts[r + 1];
    const bool lacks = b == e || k[b] != key(r, r);
    if (shift > 0) {
      std::copy_backward(k + b, k + e, k + e + shift);
      std::copy_backward(v + b, v + e, v + e + shift);
      starts[r + 1] = e + shift;
    }
    const double d = diagonal != nullptr ? diagonal[r] : 0.0;
    if (lacks) {
      --shift;
      k[b + shift] = key(r, r);
      v[b + shift] = d;
    } else if (diagonal != nullptr) {
      v[b + shift] = d + v[b + shift];
    }
  }
  combined_ = keys.size();
}

}  // namespace qrv::jzesm
