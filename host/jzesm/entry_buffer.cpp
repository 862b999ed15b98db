#include "host/jzesm/entry_buffer.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace qrv::jzesm {

namespace {

// The buffer is combined no earlier than this many entries (and never before it holds as many
// entries as the matrix has rows, which bounds the cost of the row counts).
constexpr std::size_t kFirstLimit = std::size_t{1} << 16;
// Rows longer than this sum their repeated columns before sorting.
constexpr std::int64_t kShortRow = 64;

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
  std::int64_t start[257] = {}, next[256];
  for (std::int64_t e = 0; e < n; ++e) ++start[((EntryBuffer::rowOf(r.k[e]) >> shift) & 255) + 1];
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
        for (int d = (EntryBuffer::rowOf(key) >> shift) & 255; d != b; d = (EntryBuffer::rowOf(key) >> shift) & 255) {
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
  for (int b = 0; b < 256; ++b)
    if (start[b + 1] - start[b] > 1) distributeByRow(Run{r.k + start[b], r.v + start[b]}, start[b + 1] - start[b], shift - 8);
}

}  // namespace

void EntryBuffer::reset(std::int64_t order) {
  keys.clear();
  values.clear();
  order_ = order;
  limit_ = std::max<std::size_t>(kFirstLimit, static_cast<std::size_t>(order));
}

void EntryBuffer::addSum(std::int64_t key, double& v) const {
  double s = 0.0;
  bool found = false;
  for (std::size_t e = 0; e < keys.size(); ++e)
    if (keys[e] == key) s += values[e], found = true;
  if (found) v += s;
}

// Rows first; then each row by column and equal keys summed, as the entries move down
// over the room the sums free. A long row sums its repeated columns first, through a map from
// column to position, and sorts only its distinct entries: positions added to many times (the
// rows of fixed effects that every observation meets) cost a pass, not a sort.
void EntryBuffer::combine(std::vector<std::int64_t>* startsOut) {
  const std::int64_t n = order_;
  const std::size_t count = keys.size();
  std::vector<std::int64_t> local;
  std::vector<std::int64_t>& starts = startsOut ? *startsOut : local;
  starts.assign(static_cast<std::size_t>(n) + 1, 0);
  std::int64_t* k = keys.data();
  double* v = values.data();
  const bool sorted = std::is_sorted(k, k + count);
  if (!sorted && n > 1) {
    const int bits = std::bit_width(static_cast<std::uint64_t>(n - 1));
    distributeByRow(Run{k, v}, static_cast<std::int64_t>(count), 8 * ((bits - 1) / 8));
  }
  // The entries are in row order now: the starts of the rows in one pass.
  std::int64_t longest = 0;
  for (std::size_t e = 0; e < count;) {
    const std::int64_t row = rowOf(k[e]);
    const std::size_t first = e;
    while (e < count && rowOf(k[e]) == row) ++e;
    starts[row + 1] = static_cast<std::int64_t>(e - first);
    longest = std::max(longest, static_cast<std::int64_t>(e - first));
  }
  for (std::int64_t r = 0; r < n; ++r) starts[r + 1] += starts[r];
  std::vector<std::int64_t> where;  // column -> position of its entry in the current long row
  if (!sorted && longest > kShortRow) where.assign(static_cast<std::size_t>(n), -1);
  // An entry starts from 0.0 + value, as a sum of one term (so -0.0 is stored as 0.0).
  std::int64_t w = 0, from = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t end = starts[r + 1];
    starts[r] = w;
    if (!sorted && end - from > kShortRow) {
      std::int64_t u = from;
      for (std::int64_t e = from; e < end; ++e) {
        std::int64_t& at = where[static_cast<std::size_t>(columnOf(k[e]))];
        if (at >= 0) {
          v[at] += v[e];
        } else {
          at = u;
          k[u] = k[e];
          v[u] = 0.0 + v[e];
          ++u;
        }
      }
      for (std::int64_t e = from; e < u; ++e) where[static_cast<std::size_t>(columnOf(k[e]))] = -1;
      sortRun(Run{k + from, v + from}, u - from, 2 * std::bit_width(static_cast<std::uint64_t>(u - from)));
      if (w != from) {  // down over the room earlier rows freed
        std::copy(k + from, k + u, k + w);
        std::copy(v + from, v + u, v + w);
      }
      w += u - from;
    } else {
      if (!sorted) sortRun(Run{k + from, v + from}, end - from, 2 * std::bit_width(static_cast<std::uint64_t>(end - from)));
      for (std::int64_t e = from; e < end; ++e) {
        if (w > starts[r] && k[w - 1] == k[e]) {
          v[w - 1] += v[e];
        } else {
          k[w] = k[e];
          v[w] = 0.0 + v[e];
          ++w;
        }
      }
    }
    from = end;
  }
  starts[n] = w;
  keys.resize(static_cast<std::size_t>(w));  // the pages stay, to be filled again
  values.resize(static_cast<std::size_t>(w));
  limit_ = std::max({kFirstLimit, static_cast<std::size_t>(n), 2 * static_cast<std::size_t>(w)});
}

// From the last row back, every row moves up by the diagonals still to be inserted before it.
void EntryBuffer::insertDiagonals(std::vector<std::int64_t>& starts) {
  const std::int64_t n = order_;
  std::int64_t missing = 0;
  for (std::int64_t r = 0; r < n; ++r)
    if (starts[r] == starts[r + 1] || keys[starts[r]] != key(r, r)) ++missing;
  if (missing == 0) return;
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
  for (std::int64_t r = n - 1; r >= 0 && shift > 0; --r) {
    const std::int64_t b = starts[r], e = starts[r + 1];
    const bool lacks = b == e || k[b] != key(r, r);
    std::copy_backward(k + b, k + e, k + e + shift);
    std::copy_backward(v + b, v + e, v + e + shift);
    starts[r + 1] = e + shift;
    if (lacks) {
      --shift;
      k[b + shift] = key(r, r);
      v[b + shift] = 0.0;
    }
  }
}

}  // namespace qrv::jzesm
