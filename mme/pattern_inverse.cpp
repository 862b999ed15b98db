/*
 * Computes a symmetric inverse once, in a constructor, into an array parallel to the matrix's
 * stored values, and answers lookups from it. Each lookup searches the matrix's own row starts and
 * column indexes, so the matrix must outlive this object with its pattern unchanged. Quadratic
 * forms are summed from those lookups and fail where a needed entry is not stored.
 */
#include "mme/pattern_inverse.h"

#include <algorithm>
#include <utility>

#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "shell/context.h"

namespace qrv {

PatternInverse::PatternInverse(QrvContext* ctx) {
  // Equations without a column (a REPEATED model without fixed effects) have an empty inverse.
  if (ctx->mmeMatrix == nullptr && ctx->mmeOrder == 0) return;
  MatrixObject& c = qrvMatrixObject(ctx->mmeMatrix);
  c_ = &c;
  // At least one element, so usable() holds even when nnz is 0.
  inverse_.assign(static_cast<std::size_t>(std::max<std::int64_t>(c.nnz, 1)), 0.0);
  qrvMatrixCheck(c.inverseOnPattern(inverse_.data()));
}

PatternInverse::PatternInverse(MatrixObject* c, std::nothrow_t) : c_(c) {
  if (c == nullptr || c->kind() != MatrixKind::sparse || c->order <= 0) return;
  if (c->finish(0.0) != kMatrixOk || c->rowStarts == nullptr || c->colIdx == nullptr) return;
  try {
    inverse_.assign(static_cast<std::size_t>(c->rowStarts[c->order]), 0.0);
  } catch (const std::bad_alloc&) {
    inverse_.clear();
    return;
  }
  // c_ stays set after a failure, so usable() must be tested before find(), which would index an
  // empty array.
  if (c->inverseOnPattern(inverse_.data()) != kMatrixOk) inverse_.clear();
}

// Rows hold their diagonal entry first, then the columns after it in order.
bool PatternInverse::findStored(std::int64_t i, std::int64_t j, double* value) const {
  // Entries are kept for i <= j only: (7, 3) is looked up as (3, 7).
  if (i > j) std::swap(i, j);
  if (i < 0 || j >= c_->order) return false;
  const std::int64_t lo = c_->rowStarts[i], hi = c_->rowStarts[i + 1];
  if (lo == hi) return false;
  const bool diagonal = c_->colIdx[lo] == i;
  // A row without its diagonal yields the end position here, hence not found.
  const std::int64_t* it = j == i ? (diagonal ? c_->colIdx + lo : c_->colIdx + hi)
                                  : std::lower_bound(c_->colIdx + lo + (diagonal ? 1 : 0), c_->colIdx + hi, j);
  if (it == c_->colIdx + hi || *it != j) return false;
  *value = inverse_[static_cast<std::size_t>(it - c_->colIdx)];
  return true;
}

double PatternInverse::at(std::int64_t i, std::int64_t j) const {
  double value = 0.0;
  return find(i, j, &value) ? value : 0.0;
}

bool PatternInverse::form(const std::int64_t* index, const double* value, std::int64_t n, double* result) const {
  if (!usable()) return false;
  double sum = 0;
  for (std::int64_t a = 0; a < n; ++a) {
    if (value[a] == 0.0) continue;
    double g = 0;
    if (!find(index[a], index[a], &g)) return false;
    sum += value[a] * value[a] * g;
    for (std::int64_t b = a + 1; b < n; ++b) {
      if (value[b] == 0.0) continue;
      // A column twice in one row is left to the caller's solve.
      if (index[a] == index[b] || !find(index[a], index[b], &g)) return false;
      // Each pair is visited once but counts twice: values 1 and -1 give g11 + g22 - 2 g12.
      sum += 2 * value[a] * value[b] * g;
    }
  }
  *result = sum;
  return true;
}

}  // namespace qrv
