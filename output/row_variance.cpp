/*
 * Takes the inverse of a sparse matrix on its stored pattern once, then answers quadratic forms by
 * looking up the pairs of a row's columns in it. The inverse array runs parallel to the stored
 * column indices, and an empty array marks the object unusable. The matrix is held by pointer, so
 * it has to outlive the object with its pattern unchanged.
 */
#include "output/row_variance.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/matrix_service.h"

namespace qrv {

PatternInverse::PatternInverse(MatrixObject* c) : c_(c) {
  if (c == nullptr || c->kind() != MatrixKind::sparse || c->order <= 0) return;
  if (c->finish(0.0) != kMatrixOk || c->rowStarts == nullptr || c->colIdx == nullptr) return;
  try {
    inverse_.assign(static_cast<std::size_t>(c->rowStarts[c->order]), 0.0);
  } catch (const std::bad_alloc&) {
    inverse_.clear();
    return;
  }
  if (c->inverseOnPattern(inverse_.data()) != kMatrixOk) inverse_.clear();
}

bool PatternInverse::entry(std::int64_t i, std::int64_t j, double* value) const {
  if (i < 0 || j >= c_->order) return false;
  const std::int64_t begin = c_->rowStarts[i], end = c_->rowStarts[i + 1];
  if (begin == end) return false;
  // The diagonal leads its row; the other columns follow in ascending order.
  if (i == j) {
    if (c_->colIdx[begin] != i) return false;
    *value = inverse_[static_cast<std::size_t>(begin)];
    return true;
  }
  // Offsets into colIdx are offsets into inverse_ too, so the position found here also locates the
  // value.
  const std::int64_t* first = c_->colIdx + begin + 1;
  const std::int64_t* last = c_->colIdx + end;
  const std::int64_t* at = std::lower_bound(first, last, j);
  if (at == last || *at != j) return false;
  *value = inverse_[static_cast<std::size_t>(at - c_->colIdx)];
  return true;
}

bool PatternInverse::form(const std::int64_t* index, const double* value, std::int64_t n, double* result) const {
  if (!usable()) return false;
  double sum = 0;
  for (std::int64_t a = 0; a < n; ++a) {
    if (value[a] == 0.0) continue;
    double g = 0;
    if (!entry(index[a], index[a], &g)) return false;
    sum += value[a] * value[a] * g;
    for (std::int64_t b = a + 1; b < n; ++b) {
      if (value[b] == 0.0) continue;
      // A column twice in one row is left to the dense spread of the solve.
      if (index[a] == index[b]) return false;
      const std::int64_t i = std::min(index[a], index[b]), j = std::max(index[a], index[b]);
      if (!entry(i, j, &g)) return false;
      // Only i <= j is looked up, so a pair counts twice: values 1 and 2 with entries 3, 1 and 2
      // for (i, i), (i, j) and (j, j) give 3 + 4 + 8 = 15.
      sum += 2 * value[a] * value[b] * g;
    }
  }
  *result = sum;
  return true;
}

}  // namespace qrv
