// Connecting-letters display of LS-means: the means in descending order, each group of means that
// are not significantly different joined by a line in one of 24 display columns.
#include <algorithm>
#include <cstring>
#include <utility>

#include "inference/mc_request.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

// Indexed by a counter that is raised before use, so the first line gets index 1, 'A', the 26th
// gets index 0, 'Z', and the 27th starts again at 'A'.
constexpr char kLetters[] = "ZABCDEFGHIJKLMNOPQRSTUVWXY";
// 1-based display columns in the order a new line tries them.
constexpr int kPreference[kMcLineColumns] = {16, 8, 20, 12, 4, 22, 18, 14, 10, 6, 2, 23,
                                             21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1, 24};

// A pair without a comparison of its own (two means other than the control) has no evidence of a
// difference, so it counts as not significant and may share a line.
bool notSignificant(const McRequest* r, int a, int b) {
  // DiffIdx answers -1 for a pair that the method does not compare. An adjusted p exactly equal to
  // alpha counts as significant.
  const int idx = DiffIdx(r, a, b);
  if (idx < 0 || idx >= r->nComparisons) return true;
  return r->adjustedP[idx] > r->alpha;
}

}  // namespace

// Sorts v in descending order in place by a Shell sort and applies the same swaps to index, which
// may be null. Values that are already non-increasing, ties included, return untouched.
void MSort(double* v, int count, std::int32_t* index) {
  bool sorted = true;
  for (int k = 1; k < count && sorted; ++k) sorted = !(v[k] > v[k - 1]);
  if (sorted) return;
  // P becomes the smallest power of two not below count, so 5 values are sorted with gaps 4, 2 and
  // 1.
  int P = 1;
  while (P < count) P *= 2;
  for (int gap = P / 2; gap >= 1; gap /= 2)
    for (int j = 0; j + gap < count; ++j)
      for (int k = j; k >= 0 && v[k + gap] > v[k]; k -= gap) {
        std::swap(v[k], v[k + gap]);
        if (index) std::swap(index[k], index[k + gap]);
      }
}

// Gives the position of the pair's p-value in adjustedP, or -1 when the method has no such
// comparison.
int DiffIdx(const McRequest* r, int a, int b) {
  const int K = r->K;
  switch (r->method) {
    case kMcAllPairs: {
      if (a == b) return -1;
      if (a > b) std::swap(a, b);
      // Pairs are numbered along the rows of the upper triangle: with K = 4, the pair (1,3) gives
      // 4 - 1 + 1 = 4, after (0,1), (0,2), (0,3) and (1,2).
      return a * K - a * (a + 1) / 2 + (b - a - 1);
    }
    case kMcControl:
    case kMcControlUpper:
    case kMcControlLower: {
      // The control has no slot of its own, so means after it move down by one: with control 2,
      // mean 1 has index 1 and mean 3 has index 2.
      const int c = r->control;
      if (a == c && b != c) return b < c ? b : b - 1;
      if (b == c && a != c) return a < c ? a : a - 1;
      return -1;
    }
    case kMcAverage:
      return b;
    default:
      return -1;
  }
}

// Column comes first because zmclsml numbers the columns in one pass and needs lines of the same
// column side by side.
int CompareLines(const McLine* x, const McLine* y) {
  if (x->column != y->column) return x->column < y->column ? -1 : 1;
  if (x->first != y->first) return x->first < y->first ? -1 : 1;
  if (x->last != y->last) return x->last < y->last ? -1 : 1;
  return 0;
}

void ShellSortLines(McLine* lines, int count) {
  for (int gap = count / 2; gap >= 1; gap /= 2)
    for (int i = gap; i < count; ++i)
      for (int j = i - gap; j >= 0 && CompareLines(&lines[j], &lines[j + gap]) > 0; j -= gap)
        std::swap(lines[j], lines[j + gap]);
}

// Sorts the means, finds how far down each one's group reaches, then draws the lines row by row.
// The arrays stay in out->pool, or the step pool when that is null. A return of 1 comes midway,
// with the lines unsorted and the column flags not yet set.
int zmclsml(McRequest* r, McLines* out) {
  out->order = nullptr;
  out->used = nullptr;
  out->groupEnd = nullptr;
  out->display = nullptr;
  const int K = r->K;
  if (!r->estimates) return 2;
  for (int k = 0; k < K; ++k)
    if (isMissing(r->estimates[k])) return 2;
  if (!r->adjustedP) return 3;
  for (int k = 0; k < r->nComparisons; ++k)
    if (isMissing(r->adjustedP[k])) return 3;
  if (K <= 0) return 2;

  MemPool* pool = out->pool ? out->pool : stepPool();
  out->order = poolArray<std::int32_t>(pool, K);
  out->used = poolArray<std::int32_t>(pool, kMcLineColumns);
  out->groupEnd = poolArray<std::int32_t>(pool, K);
  // One row for each mean and one between neighbours: 4 means take 7 rows.
  const int rows = 2 * K - 1;
  out->display = poolArray<char>(pool, static_cast<std::size_t>(rows) * kMcLineColumns);
  out->lines = poolArray<McLine>(pool, K);
  out->nLines = 0;
  out->usedColumns = 0;

  for (int k = 0; k < K; ++k) out->order[k] = k;
  // The estimates are const, so a copy is sorted; order[row] then names the LS-mean shown in that
  // row.
  double* copy = poolArray<double>(pool, K);
  std::copy_n(r->estimates, K, copy);
  MSort(copy, K, out->order);
  vmfree_handler(pool, copy, -1, 4);

  std::int32_t* end = out->groupEnd;
  // cur carries the furthest end so far, and the scan from the bottom stops there, so group ends
  // never move up from one row to the next.
  int cur = 0;
  for (int row = 0; row < K; ++row) {
    for (int i = K - 1; i >= std::max(row, cur); --i) {
      if (i == row) {
        cur = row;
        break;
      }
      if (notSignificant(r, out->order[row], out->order[i])) {
        cur = i;
        break;
      }
    }
    end[row] = cur;
  }

  int colEnd[kMcLineColumns];
  char chars[kMcLineColumns];
  std::fill_n(colEnd, kMcLineColumns, -1);
  std::fill_n(chars, kMcLineColumns, ' ');
  int counter = 0;
  for (int row = 0; row < K; ++row) {
    bool needed = true;
    // A line that ended above this row frees its column. One that already reaches end[row] covers
    // this group, so no new line is drawn.
    for (int c = 0; c < kMcLineColumns; ++c) {
      if (colEnd[c] < row) chars[c] = ' ';
      else if (colEnd[c] >= end[row]) needed = false;
    }
    // The row between two means is written after ended lines are blanked and before a new one
    // starts, so it shows only lines that join both neighbours.
    if (row > 0) std::memcpy(out->display + (2 * row - 1) * kMcLineColumns, chars, kMcLineColumns);
    if (needed) {
      int column = -1;
      for (int c : kPreference)
        if (chars[c - 1] == ' ') {
          column = c;
          break;
        }
      if (column < 0) return 1;
      ++counter;
      const char letter = kLetters[counter % 26];
      colEnd[column - 1] = end[row];
      chars[column - 1] = letter;
      // first and last are rows of the sorted display, not LS-mean numbers.
      out->lines[out->nLines++] = McLine{column, row, end[row], letter};
    }
    std::memcpy(out->display + 2 * row * kMcLineColumns, chars, kMcLineColumns);
  }

  ShellSortLines(out->lines, out->nLines);
  // Display columns become consecutive ranks: lines in columns 8 and 16 get 1 and 2. The used
  // flags below still refer to the original display columns.
  int rank = 0, previous = -1;
  for (int l = 0; l < out->nLines; ++l) {
    if (out->lines[l].column != previous) {
      previous = out->lines[l].column;
      ++rank;
    }
    out->lines[l].column = rank;
  }
  for (int c = 0; c < kMcLineColumns; ++c) {
    out->used[c] = 0;
    for (int row = 0; row < rows && !out->used[c]; ++row)
      if (out->display[row * kMcLineColumns + c] != ' ') out->used[c] = 1;
    out->usedColumns += out->used[c];
  }
  return 0;
}

}  // namespace qrv
