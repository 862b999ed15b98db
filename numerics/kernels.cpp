/*
 * Basic loops over vectors and over symmetric matrices stored as the lower triangle, row after
 * row. A packed row k is contiguous up to its diagonal; beyond it the elements come from column k,
 * where the step from row j - 1 to row j is j. Most of the packed dot products take a pointer to
 * the start of their row, not to the matrix.
 */
#include "numerics/kernels.h"

#include <algorithm>
#include <cmath>

#include "runtime/missing_value.h"

namespace qrv {

std::int64_t zisub(Index32 i, Index32 j) {
  // Either order of indices finds the same element: (1, 3) and (3, 1) both give 6 + 1 = 7.
  std::int64_t hi = std::max<std::int64_t>(i, j), lo = std::min<std::int64_t>(i, j);
  return hi * (hi + 1) / 2 + lo;
}

double zinner(const double* x, const double* y, Count32 n) { return zvdot11(x, y, n.v); }

double zvdot11(const double* x, const double* y, Count n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

double zvdotj1(const double* x, Stride s, const double* y, Count n) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) sum += x[i * s.v] * y[i];
  return sum;
}

// p must point at the diagonal element (k, k). For k = 1 and n = 3 the sum reads packed offsets 2
// and 4.
double zvdott1(const double* p, Index32 k, const double* y, Count32 n) {
  assert(n <= 0 || (k >= 0 && k < n));
  double sum = 0.0;
  // Down column k: element (i, k) lies i positions after element (i-1, k).
  const double* a = p;
  for (std::int64_t i = k; i < n; ++i) {
    sum += *a * y[i];
    a += i + 1;
  }
  return sum;
}

// Full row k of a packed symmetric matrix against y[j*s], j < n.
static double packedRowDot(const double* p, std::int64_t k, const double* y, std::int64_t s, std::int64_t n) {
  double sum = 0.0;
  std::int64_t j = 0;
  for (; j <= k && j < n; ++j) sum += p[j] * y[j * s];
  // Beyond the diagonal: column k, element (j, k) is j positions after (j-1, k).
  const double* a = p + k;
  for (; j < n; ++j) {
    a += j;
    sum += *a * y[j * s];
  }
  return sum;
}

double zvdots1(const double* p, Index32 k, const double* y, Count32 n) {
  if (n <= 0) return 0.0;
  // From k = n - 1 upward all n elements lie in the contiguous part, so the clamp leaves the sum
  // unchanged.
  std::int64_t kk = std::min<std::int64_t>(k, n - 1);
  return packedRowDot(p, kk, y, 1, n);
}

double zvdotsj(const double* p, Index32 k, const double* y, Stride s, Count32 n) {
  return packedRowDot(p, k, y, s.v, n);
}

double zvdotss(const double* p, Index32 ka, const double* q, Index32 kb, Count32 n) {
  std::int64_t a = ka, b = kb;
  // Ordering the rows leaves three stretches: both contiguous, only q contiguous, both down their
  // columns. Rows 1 and 2 with n = 4 change over after m = 1 and m = 2.
  if (b < a) {
    std::swap(p, q);
    std::swap(a, b);
  }
  // Now a <= b: row a is contiguous up to a, row b up to b.
  double sum = 0.0;
  std::int64_t m = 0;
  for (; m <= a && m < n; ++m) sum += p[m] * q[m];
  const double* pa = p + a;
  for (; m <= b && m < n; ++m) {
    pa += m;
    sum += *pa * q[m];
  }
  const double* qb = q + b;
  for (; m < n; ++m) {
    pa += m;
    qb += m;
    sum += *pa * *qb;
  }
  return sum;
}

// Sums from column j0 on, with y still indexed from column 0. j0 may lie past the diagonal, so the
// column address is computed directly.
double zvdotsl(const double* p, Index32 k, const double* y, Index32 j0, Count32 n) {
  assert(j0 >= 0 && j0 < n);
  double sum = 0.0;
  std::int64_t m = j0;
  for (; m <= k && m < n; ++m) sum += p[m] * y[m];
  if (m < n) {
    // Element (m, k) for m > k starts at packedRow(m) + k relative to row 0.
    const double* a = p - packedRow(k) + packedRow(m) + k;
    for (; m < n; ++m) {
      sum += *a * y[m];
      a += m + 1;
    }
  }
  return sum;
}

double zvsum(const double* x, Count n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double zvamx(const double* x, Count n) {
  double g = 0.0;
  for (std::int64_t i = 0; i < n; ++i) g = std::max(g, std::fabs(x[i]));
  return g;
}

double zvamxj(const double* x, Stride s, Count n) {
  assert(n >= 1);
  double g = std::fabs(x[0]);
  for (std::int64_t i = 1; i < n; ++i) g = std::max(g, std::fabs(x[i * s.v]));
  return g;
}

double zvenorm(Count n, Stride s, const double* x) {
  if (n < 1) return 0.0;
  double g = s.v == 1 ? zvamx(x, n) : zvamxj(x, s, n);
  if (g == 0.0) return 0.0;
  // Dividing by the largest element keeps the squares from overflowing: (3, 4) gives 0.75 and 1,
  // root 1.25, times 4 is 5. Elements too small to matter are dropped.
  double h = g > 1.0 ? std::sqrt(g) : g;
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double v = x[i * s.v];
    double t = (std::fabs(v) + h == h) ? 0.0 : v / g;
    if (1.0 + t != 1.0) sum += t * t;
  }
  return std::sqrt(sum) * g;
}

// Has no shortcut for a = 0, so a NaN in x still reaches y. x and y may be the same vector.
void zvscl11(double* y, const double* x, Count n, Real a) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = a.v * x[i];
}

// Adds a to each element, where zvscl11 multiplies.
void zvsca11(double* y, const double* x, Count n, Real a) {
  for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] + a.v;
}

void zvaxpy(double* z, const double* y, const double* x, Count32 n, Real a) {
  if (n <= 0) return;
  if (z == y) {
    if (a.v == 0.0) return;
    for (std::int32_t i = 0; i < n; ++i) z[i] += a.v * x[i];
    return;
  }
  if (a.v == 0.0) {
    // A plain copy, so non-finite values in x cannot leak in through 0*x.
    std::copy(y, y + n.v, z);
    return;
  }
  for (std::int32_t i = 0; i < n; ++i) z[i] = y[i] + a.v * x[i];
}

void zvxay11(double* y, const double* x, Count n, Real a) {
  if (a.v == 0.0) return;
  if (x == y) {
    double f = 1.0 + a.v;
    for (std::int64_t i = 0; i < n; ++i) y[i] *= f;
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) y[i] += a.v * x[i];
}

// Adds w * x * x' to the packed matrix a: x = (1, 2) and w = 3 add 3, 6, 12. The checks come
// before the first update, so a return of 0 means a is untouched.
std::int32_t zscp(const double* x, Count32 n, double* a, Real w) {
  assert(n >= 0);
  for (std::int32_t i = 0; i < n; ++i)
    if (isMissing(x[i])) return 0;
  if (isMissing(w.v) || w.v == 0.0) return 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* row = a + packedRow(i);
    zvaxpy(row, row, x, i + 1, Real{x[i] * w.v});
  }
  return 1;
}

}  // namespace qrv
