#include "host/jzesm/objects.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "host/blas_threads.h"
#include "host/jzesm/manager.h"
#include "runtime/missing_value.h"

namespace qrv::jzesm {

namespace {

// The iterative solve recomputes its residual exactly every this many iterations.
constexpr std::int64_t kResidualRefresh = 50;

PivotRule factorRule(const Manager& m) {
  PivotRule rule;
  rule.dropTolerance = m.tolerances.singular;
  return rule;
}

double packedLengthOf(std::int64_t n) { return 0.5 * static_cast<double>(n) * static_cast<double>(n + 1); }

}  // namespace

// ---------------------------------------------------------------- SparseObject

SparseObject::SparseObject(const Manager& manager, std::int64_t n) : manager_(manager) { reset(n, n); }

int SparseObject::reset(std::int64_t rows, std::int64_t cols) {
  if (rows < 0 || rows >= kMaxSparseOrder) return kMatrixBadArgument;
  ldl_ = SparseLdl{};  // the factor and the kept inverse storage go with the old matrix
  rs_.clear();
  ci_.clear();
  vals_.clear();
  patternChanged_ = true;
  factored_ = false;
  rank = 0;
  logDet = 0.0;
  weakestColumn = -1;
  stateWord = kMatrixStateRefilled;
  order = rows;
  pending_.reset(rows);
  try {
    compress();  // rows of zero diagonals, until the first finish
  } catch (const std::bad_alloc&) {
    order = 0;
    pending_.reset(0);
    compress();
    return kMatrixNoMemory;
  }
  resetRows_ = true;
  assembling_ = true;  // further adds extend the (empty) pattern
  return kMatrixOk;
}

int SparseObject::destroy() { return reset(0, 0); }

void SparseObject::publish() {
  rowStarts = rs_.data();
  colIdx = ci_.data();
  values = vals_.data();
  nnz = static_cast<std::int64_t>(ci_.size());
  packedLength = packedLengthOf(order);
}

// Rows of the upper triangle, the diagonal first (present even when 0), then ascending columns;
// in an upper triangle the diagonal is a row's smallest column, so rows are simply ascending.
// The pending entries, combined in place, become the rows themselves; only after an earlier
// finish are the rows and the pending entries merged, row by row, into new rows.
void SparseObject::compress() {
  const std::int64_t n = order;
  pending_.combine();
  if (rs_.empty() || resetRows_) {
    // The rows of reset hold the diagonals only, with the sums added to them in place.
    pending_.insertDiagonals(rs_.empty() ? nullptr : vals_.data());
    for (std::int64_t& k : pending_.keys) k = EntryBuffer::columnOf(k);
    rs_ = pending_.takeRowStarts();
    ci_ = std::move(pending_.keys);
    vals_ = std::move(pending_.values);
    ci_.shrink(ci_.size());
    vals_.shrink(vals_.size());
  } else {
    const std::vector<std::int64_t>& ps = pending_.rowStarts();
    const std::int64_t* pk = pending_.keys.data();
    const double* pv = pending_.values.data();
    std::vector<std::int64_t> rs(n + 1, 0);
    // Merges row i of the old rows, the pending entries and the diagonal; emit(column, value).
    auto mergeRow = [&](std::int64_t i, auto&& emit) {
      std::int64_t a = rs_[i];
      const std::int64_t aEnd = rs_[i + 1];
      std::int64_t b = ps[i];
      const std::int64_t bEnd = ps[i + 1];
      auto col = [&](std::int64_t e) { return EntryBuffer::columnOf(pk[e]); };
      if ((a == aEnd || ci_[a] != i) && (b == bEnd || col(b) != i)) emit(i, 0.0);
      while (a < aEnd || b < bEnd) {
        if (b == bEnd || (a < aEnd && ci_[a] < col(b))) {
          emit(ci_[a], vals_[a]);
          ++a;
        } else if (a == aEnd || col(b) < ci_[a]) {
          emit(col(b), pv[b]);
          ++b;
        } else {
          emit(ci_[a], vals_[a] + pv[b]);
          ++a, ++b;
        }
      }
    };
    for (std::int64_t i = 0; i < n; ++i) {
      std::int64_t count = 0;
      mergeRow(i, [&](std::int64_t, double) { ++count; });
      rs[i + 1] = rs[i] + count;
    }
    PagedArray<std::int64_t> ci;
    PagedArray<double> vals;
    ci.resize(static_cast<std::size_t>(rs[n]));
    vals.resize(static_cast<std::size_t>(rs[n]));
    for (std::int64_t i = 0; i < n; ++i) {
      std::int64_t e = rs[i];
      mergeRow(i, [&](std::int64_t c, double v) {
        ci[e] = c;
        vals[e] = v;
        ++e;
      });
    }
    rs_ = std::move(rs);
    ci_ = std::move(ci);
    vals_ = std::move(vals);
  }
  pending_.reset(n);
  assembling_ = false;
  resetRows_ = false;
  patternChanged_ = true;
  factored_ = false;
  publish();
}

int SparseObject::ensureCompressed() {
  if (!assembling_) return kMatrixOk;
  try {
    compress();
  } catch (const std::bad_alloc&) {
    return kMatrixNoMemory;  // the entries stay pending
  }
  return kMatrixOk;
}

int SparseObject::finish(double) { return ensureCompressed(); }

void SparseObject::valuesChanged() {
  factored_ = false;
  stateWord = kMatrixStateRefilled;
}

std::int64_t SparseObject::find(std::int64_t i, std::int64_t j) const {
  if (rs_.empty()) return -1;
  const auto first = ci_.begin() + rs_[i], last = ci_.begin() + rs_[i + 1];
  if (first == last) return -1;
  if (*first == j) return rs_[i];  // the diagonal
  const auto it = std::lower_bound(first + 1, last, j);
  return (it != last && *it == j) ? it - ci_.begin() : -1;
}

int SparseObject::add(std::int64_t i, std::int64_t j, int, double value) {
  if (i > j) std::swap(i, j);
  if (i < 0 || j >= order) return kMatrixBadArgument;
  // Stored positions change in place; every diagonal is one, also during assembly (the rows
  // then are those of reset or of the last finish), so diagonals never enter the pending entries.
  if (!assembling_ || i == j) {
    const std::int64_t e = find(i, j);
    if (e >= 0) {
      vals_[e] += value;
      valuesChanged();
      return kMatrixOk;
    }
    assembling_ = true;  // a new position: the next finish merges it in
  }
  try {
    pending_.add(EntryBuffer::key(i, j), value);
  } catch (const std::bad_alloc&) {
    return kMatrixNoMemory;
  }
  valuesChanged();
  return kMatrixOk;
}

int SparseObject::get(std::int64_t i, std::int64_t j, double* value) {
  if (i > j) std::swap(i, j);
  if (i < 0 || j >= order || value == nullptr) return kMatrixBadArgument;
  double v = 0.0;
  const std::int64_t e = find(i, j);
  if (e >= 0) v += vals_[e];
  if (assembling_) pending_.addSum(EntryBuffer::key(i, j), v);
  *value = v;
  return kMatrixOk;
}

int SparseObject::fill(double value) {
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  std::fill(vals_.begin(), vals_.end(), value);
  valuesChanged();
  return kMatrixOk;
}

int SparseObject::scale(double factor) {
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  for (double& v : vals_) v *= factor;
  valuesChanged();
  return kMatrixOk;
}

int SparseObject::ensureFactored() {
  try {
    if (assembling_) compress();
    if (patternChanged_ || analyzedFixed_ != fixedColumns) {
      ldl_.analyze(csr(), fixedColumns);
      analyzedFixed_ = fixedColumns;
      patternChanged_ = false;
      factored_ = false;
    }
    if (!factored_ || stateWord != kMatrixStateFactored) {
      factored_ = false;
      if (!blasBufferReady()) return kMatrixNoMemory;  // the BLAS would wait for it for ever
      ldl_.keepSpannedFixed = keepSpannedFixed;
      ldl_.factor(values, factorRule(manager_), pivotScales, randomBeyondShares);
      factored_ = true;
      stateWord = kMatrixStateFactored;
      const PivotTally& t = ldl_.tally();
      rank = t.rank;
      logDet = t.notPsd || t.nonFinite ? missingValue() : t.logDet;
      weakestColumn = ldl_.weakestColumn();
      weakestPivotDigits = ldl_.weakestPivotDigits();
    }
  } catch (const std::bad_alloc&) {
    patternChanged_ = true;  // analyze again next time
    return kMatrixNoMemory;
  }
  if (ldl_.tally().nonFinite) return kMatrixNotFinite;
  return ldl_.tally().notPsd ? kMatrixNotPsd : kMatrixOk;
}

// Failures that leave no usable factor: solutions and inverses are refused too.
int SparseObject::ensureUsableFactor() {
  const int status = ensureFactored();
  return status == kMatrixNotPsd ? kMatrixOk : status;
}

int SparseObject::factor(int) { return ensureFactored(); }

// A matrix that is not PSD still gets the solution over its kept pivots; the missing
// log-determinant is how callers learn of it.
int SparseObject::solve(const double* b, double* x, std::int64_t count) {
  if (count < 0 || (count > 0 && (b == nullptr || x == nullptr))) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  return solveWithFactor(b, x, count);
}

int SparseObject::randomBlockSolve(const double* b, double* x, std::int64_t count) {
  if (count < 0 || (count > 0 && (b == nullptr || x == nullptr)) || fixedColumns < 0) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  if (x != b) std::copy(b, b + order * count, x);
  ldl_.solve(x, count, true);
  return kMatrixOk;
}

int SparseObject::fixedPivotRatio(double* ratio) {
  if (ratio == nullptr || fixedColumns < 0) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  *ratio = ldl_.smallestFixedPivotRatio();
  return kMatrixOk;
}

int SparseObject::randomBlockFactor(double* logDet, std::int64_t* rank, std::int8_t* fixedKept) {
  if (logDet == nullptr || rank == nullptr || fixedColumns < 0) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  *logDet = ldl_.randomLogDet();
  *rank = ldl_.randomRank();
  if (fixedKept != nullptr)
    for (std::int64_t j = 0; j < std::min(fixedColumns, order); ++j) fixedKept[j] = ldl_.dropped(j) ? 0 : 1;
  return kMatrixOk;
}

int SparseObject::replaceFixedBlock(const double* schur) {
  if (schur == nullptr || fixedColumns < 0) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  if (ldl_.tally().notPsd || !ldl_.replaceFixedSchur(schur)) return kMatrixBadArgument;
  logDet = ldl_.tally().logDet;
  return kMatrixOk;
}

int SparseObject::solveWithFactor(const double* b, double* x, std::int64_t count) {
  if (count < 0 || (count > 0 && (b == nullptr || x == nullptr))) return kMatrixBadArgument;
  if (!factored_) {
    if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  }
  if (ldl_.tally().nonFinite) return kMatrixNotFinite;
  if (x != b) std::copy(b, b + order * count, x);
  ldl_.solve(x, count);
  return kMatrixOk;
}

// Runs read on the selected inverse, computed for the call; its storage is kept for the next
// one (released with the object, or when memory runs out).
template <class Read>
int SparseObject::withInverse(double* out, Read read) {
  if (out == nullptr && order > 0) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  try {
    ldl_.selectedInverse();
    read();
  } catch (const std::bad_alloc&) {
    ldl_.releaseInverse();
    return kMatrixNoMemory;
  }
  return kMatrixOk;
}

int SparseObject::inverseDiagonal(double* out) {
  return withInverse(out, [&] { ldl_.inverseDiagonal(out); });
}

int SparseObject::inverseOnPattern(double* out) {
  return withInverse(out, [&] { ldl_.inverseOnPattern(csr(), out); });
}

void SparseObject::multiply(const double* x, double* y) const {
  std::fill(y, y + order, 0.0);
  for (std::int64_t i = 0; i < order; ++i) {
    double sum = 0.0;
    const double xi = x[i];
    for (std::int64_t e = rs_[i]; e < rs_[i + 1]; ++e) {
      const std::int64_t j = ci_[e];
      sum += vals_[e] * x[j];
      if (j != i) y[j] += vals_[e] * xi;
    }
    y[i] += sum;
  }
}

// Success is judged on the true residual b - Mx, never on the recurrence alone: r'Pr within
// tolerance^2 of its start (P the Jacobi preconditioner), and rows that P leaves out (a zero
// diagonal: a zero row of a PSD matrix) must have no residual either.
int SparseObject::iterativeSolve(const double* b, double* x, int, std::int64_t limit, std::int64_t* iterations,
                                 double tolerance, double* change) {
  if (b == nullptr || x == nullptr || limit < 1) return kMatrixBadArgument;
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  const std::int64_t n = order;
  if (iterations) *iterations = 0;
  if (n == 0) return kMatrixOk;
  // Jacobi preconditioner. A diagonal counts as zero against the matrix's own scale (its largest
  // diagonal), not against an absolute tolerance that a matrix in small units falls under.
  std::vector<double> m(n), r(n), d(n), q(n);
  double biggest = 0.0;
  for (std::int64_t i = 0; i < n; ++i) biggest = std::max(biggest, vals_[rs_[i]]);
  for (std::int64_t i = 0; i < n; ++i) {
    const double a = vals_[rs_[i]];
    m[i] = a > manager_.tolerances.singular * biggest ? 1.0 / a : 0.0;
  }
  double bScale = 0.0;
  for (std::int64_t i = 0; i < n; ++i) bScale = std::max(bScale, std::fabs(b[i]));
  // Exact residual and its preconditioned square; false when a left-out row keeps a residual.
  auto trueResidual = [&](double& rr) {
    multiply(x, q.data());
    rr = 0.0;
    bool leftOutClean = true;
    for (std::int64_t i = 0; i < n; ++i) {
      r[i] = b[i] - q[i];
      rr += r[i] * m[i] * r[i];
      if (m[i] == 0.0 && !(std::fabs(r[i]) <= tolerance * bScale)) leftOutClean = false;
    }
    return leftOutClean;
  };
  double rho = 0.0;
  bool clean = trueResidual(rho);
  const double target = rho * tolerance * tolerance;
  if (change) *change = rho;
  if (!std::isfinite(rho)) return kMatrixSolveBreakdown;
  if (rho <= target) return clean ? kMatrixOk : kMatrixSolveBreakdown;
  for (std::int64_t i = 0; i < n; ++i) d[i] = m[i] * r[i];
  for (std::int64_t it = 0; it < limit; ++it) {
    multiply(d.data(), q.data());
    double dq = 0.0;
    for (std::int64_t i = 0; i < n; ++i) dq += d[i] * q[i];
    if (!(dq > 0.0)) {
      // No further descent: a solution already reached, or a breakdown (singular or indefinite
      // direction, values that are not numbers) with nothing usable in x.
      double rr = 0.0;
      const bool ok = trueResidual(rr);
      return ok && rr <= target ? kMatrixOk : kMatrixSolveBreakdown;
    }
    const double alpha = rho / dq;
    for (std::int64_t i = 0; i < n; ++i) x[i] += alpha * d[i];
    double next = 0.0;
    if ((it + 1) % kResidualRefresh == 0) {
      clean = trueResidual(next);
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        r[i] -= alpha * q[i];
        next += r[i] * m[i] * r[i];
      }
    }
    bool restart = false;
    if (next <= target) {  // the recurrence says converged: believe only the true residual
      clean = trueResidual(next);
      if (next <= target) {
        if (iterations) *iterations = it + 1;
        if (change) *change = next;
        manager_.reportIteration(userPointer, it + 1, next);
        return clean ? kMatrixOk : kMatrixSolveBreakdown;
      }
      restart = true;  // drifted: go on from the true residual along a fresh direction
    }
    for (std::int64_t i = 0; i < n; ++i) d[i] = m[i] * r[i] + (restart ? 0.0 : (next / rho) * d[i]);
    rho = next;
    if (iterations) *iterations = it + 1;
    if (change) *change = rho;
    manager_.reportIteration(userPointer, it + 1, rho);
  }
  double rr = 0.0;
  clean = trueResidual(rr);
  if (!std::isfinite(rr)) return kMatrixSolveBreakdown;
  return clean && rr <= target ? kMatrixOk : kMatrixIterationLimit;
}

int SparseObject::blockUpdate(MatrixObject* source, MatrixObject* zz, std::int64_t column, std::int64_t zzColumn,
                              double scale) {
  auto* z = dynamic_cast<SparseObject*>(zz);
  if (zz != nullptr && z == nullptr) return kMatrixBadArgument;
  if (auto* sparse = dynamic_cast<SparseObject*>(source); sparse != nullptr && sparse != this)
    return blockUpdateFromSparse(*sparse, z, column, zzColumn, scale);
  auto* src = dynamic_cast<BlockObject*>(source);
  if (src == nullptr) return kMatrixBadArgument;
  const std::int64_t n = src->order;
  if (column < 0 || column + n > order) return kMatrixBadArgument;
  if (z != nullptr && (zzColumn < 0 || zzColumn + n > z->order)) return kMatrixBadArgument;
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  if (z != nullptr)
    if (const int st = z->ensureCompressed(); st != kMatrixOk) return st;
  const double f = isMissing(scale) ? 1.0 : scale;
  std::int64_t placed = 0, needed = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j)
      if (src->element(i, j) != 0.0) ++needed;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t row = column + i;
    for (std::int64_t e = rs_[row]; e < rs_[row + 1]; ++e) {
      const std::int64_t j = ci_[e] - column;
      if (j < i || j >= n) continue;
      double base = 0.0;
      if (z != nullptr) {
        const std::int64_t ze = z->find(zzColumn + i, zzColumn + j);
        if (ze >= 0) base = z->vals_[ze];
      }
      const double s = src->element(i, j);
      if (s != 0.0) ++placed;
      vals_[e] = base + s * f;
    }
  }
  valuesChanged();
  // Every non-zero of the source needs a stored position.
  return placed == needed ? kMatrixOk : kMatrixBadArgument;
}

// The same update from a sparse source (a relationship inverse): every stored position of this
// object's block is rewritten, walking each row of the block beside the source's and Z'Z's rows,
// so the cost is the stored entries of the block, not its square.
int SparseObject::blockUpdateFromSparse(SparseObject& src, SparseObject* z, std::int64_t column,
                                        std::int64_t zzColumn, double scale) {
  const std::int64_t n = src.order;
  if (column < 0 || column + n > order) return kMatrixBadArgument;
  if (z != nullptr && (zzColumn < 0 || zzColumn + n > z->order)) return kMatrixBadArgument;
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  if (const int st = src.ensureCompressed(); st != kMatrixOk) return st;
  if (z != nullptr)
    if (const int st = z->ensureCompressed(); st != kMatrixOk) return st;
  const double f = isMissing(scale) ? 1.0 : scale;
  // Rows of an upper triangle ascend (the diagonal first); a cursor walks each in step with this row.
  auto cursor = [](const SparseObject& m, std::int64_t row, std::int64_t& e, std::int64_t& end) {
    e = m.rs_.empty() ? 0 : m.rs_[row];
    end = m.rs_.empty() ? 0 : m.rs_[row + 1];
  };
  auto valueAt = [](const SparseObject& m, std::int64_t& e, std::int64_t end, std::int64_t col) {
    while (e < end && m.ci_[e] < col) ++e;
    return e < end && m.ci_[e] == col ? m.vals_[e] : 0.0;
  };
  std::int64_t placed = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t row = column + i;
    std::int64_t se = 0, send = 0, ze = 0, zend = 0;
    cursor(src, i, se, send);
    if (z != nullptr) cursor(*z, zzColumn + i, ze, zend);
    for (std::int64_t e = rs_[row]; e < rs_[row + 1]; ++e) {
      const std::int64_t j = ci_[e] - column;
      if (j < i || j >= n) continue;
      const double base = z != nullptr ? valueAt(*z, ze, zend, zzColumn + j) : 0.0;
      const double s = valueAt(src, se, send, j);
      if (s != 0.0) ++placed;
      vals_[e] = base + s * f;
    }
  }
  std::int64_t needed = 0;
  for (double v : src.vals_) needed += v != 0.0 ? 1 : 0;
  valuesChanged();
  // Every non-zero of the source needs a stored position.
  return placed == needed ? kMatrixOk : kMatrixBadArgument;
}

int SparseObject::quadraticForm(const double* u, double* result, std::int64_t mode, std::int64_t first,
                                std::int64_t last) {
  if (result == nullptr || mode != 1) return kMatrixBadArgument;
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  if (first < 0 || last >= order || (first <= last && u == nullptr)) return kMatrixBadArgument;
  double sum = 0.0;
  for (std::int64_t i = first; i <= last; ++i)
    for (std::int64_t e = rs_[i]; e < rs_[i + 1]; ++e) {
      const std::int64_t j = ci_[e];
      if (j > last) continue;
      const double t = u[i - first] * vals_[e] * u[j - first];
      sum += j == i ? t : 2.0 * t;
    }
  *result = sum;
  return kMatrixOk;
}

int SparseObject::inverseQuadraticForm(const double* rows, double* packed, std::int64_t count, int mode) {
  if (mode != 22 || count < 0 || (count > 0 && (rows == nullptr || packed == nullptr))) return kMatrixBadArgument;
  if (count == 0) return kMatrixOk;
  std::vector<double> x(static_cast<std::size_t>(order * count));
  if (const int st = solve(rows, x.data(), count); st != kMatrixOk) return st;
  for (std::int64_t i = 0; i < count; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      const double* ri = rows + i * order;
      const double* xj = x.data() + j * order;
      for (std::int64_t k = 0; k < order; ++k) s += ri[k] * xj[k];
      packed[i * (i + 1) / 2 + j] = s;
    }
  return kMatrixOk;
}

int SparseObject::packedCopy(double* out, int mode) {
  if (mode != 1 || (out == nullptr && order > 0)) return kMatrixBadArgument;
  if (const int st = ensureCompressed(); st != kMatrixOk) return st;
  std::fill(out, out + order * (order + 1) / 2, 0.0);
  for (std::int64_t i = 0; i < order; ++i)
    for (std::int64_t e = rs_[i]; e < rs_[i + 1]; ++e) {
      const std::int64_t j = ci_[e];
      out[j * (j + 1) / 2 + i] = vals_[e];
    }
  return kMatrixOk;
}

// A row l is estimable when it is orthogonal to the null space of the factored matrix. Each
// dropped column k gives a null vector e_k - G A e_k; l is non-estimable when |l . v| exceeds
// tolerance times the largest |l_j| for some such v scaled to a largest entry of 1.
int SparseObject::estimability(const double* rows, std::int64_t count, std::int64_t* nonEstimable,
                               std::int32_t* flags, char mode, double tolerance) {
  if (mode != 'A' || count < 0 || (count > 0 && rows == nullptr)) return kMatrixBadArgument;
  if (const int st = ensureUsableFactor(); st != kMatrixOk) return st;
  const std::int64_t n = order;
  std::vector<std::vector<double>> nullVectors;
  std::vector<double> unit(n, 0.0), column(n), x(n);
  for (std::int64_t k = 0; k < n; ++k) {
    if (!ldl_.dropped(k)) continue;
    unit[k] = 1.0;
    multiply(unit.data(), column.data());
    unit[k] = 0.0;
    x = column;
    ldl_.solve(x.data(), 1);
    for (double& v : x) v = -v;
    x[k] += 1.0;
    double big = 0.0;
    for (double v : x) big = std::max(big, std::fabs(v));
    if (big > 0.0)
      for (double& v : x) v /= big;
    nullVectors.push_back(x);
  }
  std::int64_t bad = 0;
  for (std::int64_t r = 0; r < count; ++r) {
    const double* l = rows + r * n;
    double big = 0.0;
    for (std::int64_t j = 0; j < n; ++j) big = std::max(big, std::fabs(l[j]));
    bool estimable = true;
    for (const auto& v : nullVectors) {
      double dot = 0.0;
      for (std::int64_t j = 0; j < n; ++j) dot += l[j] * v[j];
      if (std::fabs(dot) > tolerance * big) {
        estimable = false;
        break;
      }
    }
    if (!estimable) ++bad;
    if (flags) flags[r] = estimable ? 0 : 1;
  }
  if (nonEstimable) *nonEstimable = bad;
  return kMatrixOk;
}

// ---------------------------------------------------------------- BlockObject

BlockObject::BlockObject(const Manager& manager, MatrixKind kind, std::int64_t n) : manager_(manager), kind_(kind) {
  reset(n, n);
}

int BlockObject::reset(std::int64_t rows, std::int64_t) {
  if (rows < 0 || rows > kMaxBlockOrder) return kMatrixBadArgument;
  const std::int64_t len = kind_ == MatrixKind::diagonal ? rows : rows * (rows + 1) / 2;
  try {
    data_.assign(static_cast<std::size_t>(len), 0.0);
  } catch (const std::bad_alloc&) {
    return kMatrixNoMemory;
  }
  order = rows;
  packedData = data_.data();
  nnz = len;
  packedLength = packedLengthOf(rows);
  rank = 0;
  logDet = 0.0;
  stateWord = kMatrixStateRefilled;
  return kMatrixOk;
}

int BlockObject::destroy() { return reset(0, 0); }

double* BlockObject::slot(std::int64_t i, std::int64_t j) {
  if (i < j) std::swap(i, j);
  if (kind_ == MatrixKind::diagonal) return i == j ? &data_[i] : nullptr;
  return &data_[i * (i + 1) / 2 + j];
}

double BlockObject::element(std::int64_t i, std::int64_t j) const {
  return const_cast<BlockObject*>(this)->slot(i, j) ? *const_cast<BlockObject*>(this)->slot(i, j) : 0.0;
}

int BlockObject::add(std::int64_t i, std::int64_t j, int, double value) {
  if (std::min(i, j) < 0 || std::max(i, j) >= order) return kMatrixBadArgument;
  double* p = slot(i, j);
  if (p == nullptr) return value == 0.0 ? kMatrixOk : kMatrixBadArgument;
  *p += value;
  stateWord = kMatrixStateRefilled;
  return kMatrixOk;
}

int BlockObject::get(std::int64_t i, std::int64_t j, double* value) {
  if (std::min(i, j) < 0 || std::max(i, j) >= order || value == nullptr) return kMatrixBadArgument;
  *value = element(i, j);
  return kMatrixOk;
}

int BlockObject::fill(double value) {
  std::fill(data_.begin(), data_.end(), value);
  stateWord = kMatrixStateRefilled;
  return kMatrixOk;
}

int BlockObject::scale(double factor) {
  for (double& v : data_) v *= factor;
  stateWord = kMatrixStateRefilled;
  return kMatrixOk;
}

// The pivot rule of the sparse factor: a pivot at or below tolerance (missing: SINGCHOL=) times
// the absolute original diagonal is dropped; below -1e-4 times it, or a dropped pivot with a large
// entry below it, the block is not PSD (103, values kept); a NaN or infinite pivot gives 104.
int BlockObject::invert(int, double tolerance) {
  PivotRule rule;
  rule.dropTolerance = isMissing(tolerance) ? manager_.tolerances.singChol : tolerance;
  const std::int64_t n = order;
  PivotTally tally;
  auto refuse = [&] {
    logDet = missingValue();
    return tally.nonFinite ? kMatrixNotFinite : kMatrixNotPsd;
  };
  if (kind_ == MatrixKind::diagonal) {
    std::vector<double> inv(data_.size());
    for (std::int64_t k = 0; k < n; ++k) {
      const double h = data_[k];
      const double kept = tallyPivot(h, judgePivot(h, std::fabs(h), rule), tally);
      if (tally.notPsd || tally.nonFinite) return refuse();
      inv[k] = kept == 0.0 ? 0.0 : 1.0 / kept;
    }
    data_ = std::move(inv);
  } else {
    std::vector<double> full(static_cast<std::size_t>(n * n), 0.0), scaleK(n), d(n);
    unpackLower(data_.data(), n, full.data());
    for (std::int64_t k = 0; k < n; ++k) scaleK[k] = std::fabs(full[k + k * n]);
    denseLdl(full.data(), n, n, scaleK.data(), rule, d.data(), tally);
    if (tally.notPsd || tally.nonFinite) return refuse();
    denseLdlInverse(full.data(), n, n, d.data());
    packLower(full.data(), n, data_.data());
  }
  packedData = data_.data();
  rank = tally.rank;
  logDet = tally.logDet;
  stateWord = kMatrixStateRefilled;
  return kMatrixOk;
}

int BlockObject::quadraticForm(const double* u, double* result, std::int64_t mode, std::int64_t first,
                               std::int64_t last) {
  if (result == nullptr || mode != 1 || first < 0 || last >= order || (first <= last && u == nullptr))
    return kMatrixBadArgument;
  double sum = 0.0;
  for (std::int64_t i = first; i <= last; ++i) {
    sum += u[i - first] * element(i, i) * u[i - first];
    if (kind_ == MatrixKind::diagonal) continue;
    for (std::int64_t j = first; j < i; ++j) sum += 2.0 * u[i - first] * element(i, j) * u[j - first];
  }
  *result = sum;
  return kMatrixOk;
}

int BlockObject::packedCopy(double* out, int mode) {
  if (mode != 1 || (out == nullptr && order > 0)) return kMatrixBadArgument;
  for (std::int64_t i = 0; i < order; ++i)
    for (std::int64_t j = 0; j <= i; ++j) out[i * (i + 1) / 2 + j] = element(i, j);
  return kMatrixOk;
}

}  // namespace qrv::jzesm
