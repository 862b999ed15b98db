#include "mme/ginverse.h"

#include <cmath>
#include <vector>

#include "runtime/missing_value.h"

namespace qrv {

namespace {

constexpr double kNegativePivot = -1e-4;

// Element (i, j), i >= j, of a packed lower triangle stored either way.
class Packed {
 public:
  Packed(double* data, std::int64_t n, std::int16_t packing) : d_(data), n_(n), upper_(packing == kPackUpperByRows) {}
  double& operator()(std::int64_t i, std::int64_t j) const {
    return upper_ ? d_[j * n_ - j * (j - 1) / 2 + (i - j)] : d_[i * (i + 1) / 2 + j];
  }

 private:
  double* d_;
  std::int64_t n_;
  bool upper_;
};

// X (lower triangular, in place) -> X'X, lower triangle. Column by column in ascending order,
// each element is written after the last read of its old value.
void productInPlace(const Packed& x, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t m = k; m < n; ++m) {
      double s = 0.0;
      for (std::int64_t t = m; t < n; ++t) s += x(t, m) * x(t, k);
      x(m, k) = s;
    }
}

// L (lower triangular, in place) -> L^-1 over the kept pivots: a dependent row and column of
// the inverse are zero.
void invertRootInPlace(const Packed& l, std::int64_t n, const std::vector<char>& dependent) {
  for (std::int64_t k = 0; k < n; ++k) {
    if (dependent[k]) {
      for (std::int64_t m = k; m < n; ++m) l(m, k) = 0.0;
      continue;
    }
    l(k, k) = 1.0 / l(k, k);
    for (std::int64_t m = k + 1; m < n; ++m) {
      if (dependent[m]) {
        l(m, k) = 0.0;
        continue;
      }
      double s = 0.0;
      for (std::int64_t w = k; w < m; ++w) s += l(m, w) * l(w, k);
      l(m, k) = -s / l(m, m);
    }
  }
}

// A NaN or infinite pivot is never a kept one: it counts as dependent and leaves the
// log-determinant missing, never a bare NaN.
void setOut(double* logDet, std::int64_t* rank, double ld, std::int64_t r, bool nonFinite = false) {
  if (logDet != nullptr) *logDet = nonFinite ? missingValue() : ld;
  if (rank != nullptr) *rank = r;
}

}  // namespace

int QrvGinverse3(double* lp, std::int64_t n, double* logDet, std::int64_t* rank, std::int16_t mode,
                 std::int16_t packing, double tolerance) {
  setOut(logDet, rank, 0.0, 0);
  if (n <= 0) return 0;
  const Packed l(lp, n, packing);
  if (mode >= 2) {
    productInPlace(l, n);
    return 0;
  }
  const double x = isMissing(tolerance) ? kGinverseDefaultTolerance : tolerance;
  // A row is dependent when its squared root pivot is small against the squared norm of the
  // row (the diagonal of L L'): each row is judged by its own scale, whatever its units.
  std::vector<char> dependent(n, 0);
  double ld = 0.0;
  std::int64_t r = 0;
  bool nonFinite = false;
  for (std::int64_t k = 0; k < n; ++k) {
    double rk = 0.0;
    for (std::int64_t j = 0; j <= k; ++j) rk += l(k, j) * l(k, j);
    const double t = l(k, k);
    if (!std::isfinite(rk)) {
      dependent[k] = 1;
      nonFinite = true;
    } else if (t <= 0.0 || t * t <= rk * x) {
      dependent[k] = 1;
    } else {
      ld += std::log(t * t);
      r += 1;
    }
  }
  invertRootInPlace(l, n, dependent);
  setOut(logDet, rank, ld, r, nonFinite);
  if (mode == 1) return 0;
  productInPlace(l, n);
  return 0;
}

int QrvGinverse4(double* ap, std::int64_t n, double* logDet, std::int64_t* rank, std::int32_t mode,
                 std::int16_t packing, double tolerance, std::int16_t* pdFlag) {
  setOut(logDet, rank, 0.0, 0);
  if (pdFlag != nullptr) *pdFlag = 1;
  if (n <= 0) return 0;
  const Packed a(ap, n, packing);
  const double x = isMissing(tolerance) ? kGinverseDefaultTolerance : tolerance;
  std::vector<double> q(n);
  for (std::int64_t k = 0; k < n; ++k) q[k] = std::fabs(a(k, k));
  std::vector<char> dependent(n, 0);
  double ld = 0.0;
  std::int64_t r = 0;
  bool nonFinite = false;
  for (std::int64_t k = 0; k < n; ++k) {
    double h = a(k, k);
    for (std::int64_t j = 0; j < k; ++j) h -= a(k, j) * a(k, j);
    if (!std::isfinite(h)) {
      nonFinite = true;
      dependent[k] = 1;
      for (std::int64_t m = k; m < n; ++m) a(m, k) = 0.0;
      continue;
    }
    if (h <= q[k] * x) {
      if (h < kNegativePivot) {
        if (pdFlag != nullptr) *pdFlag = 0;
        setOut(logDet, rank, ld, r);
        return 103;
      }
      dependent[k] = 1;
      for (std::int64_t m = k; m < n; ++m) a(m, k) = 0.0;
      continue;
    }
    ld += std::log(h);
    r += 1;
    const double root = std::sqrt(h);
    a(k, k) = root;
    for (std::int64_t m = k + 1; m < n; ++m) {
      double s = a(m, k);
      for (std::int64_t j = 0; j < k; ++j) s -= a(m, j) * a(k, j);
      a(m, k) = s / root;
    }
  }
  setOut(logDet, rank, ld, r, nonFinite);
  if (mode == 1) return 0;
  // The inversion drops exactly the pivots the factorization dropped.
  invertRootInPlace(a, n, dependent);
  productInPlace(a, n);
  return 0;
}

}  // namespace qrv
