/*
 * Multiplies packed symmetric and lower-triangular matrices with each other, with rectangular
 * arrays and with vectors, mostly through inner products of rows. Since a symmetric matrix has
 * equal rows and columns, a column that a product needs is read as the row of the same number.
 * Symmetric results are formed for the lower triangle alone. Routines that replace an operand
 * either finish an intermediate in the caller's scratch array first or visit the elements in an
 * order that overwrites each one after its last use.
 */
#include "numerics/packed.h"

#include <algorithm>
#include <cmath>

namespace qrv {
namespace {

inline const double* rowOf(const double* a, std::int64_t i) { return a + packedRow(i); }
// An element above the diagonal is read from its mirror: (1, 3) comes from packedRow(3) + 1 = 7.
inline double sym(const double* a, std::int64_t i, std::int64_t j) {
  return i >= j ? a[packedRow(i) + j] : a[packedRow(j) + i];
}
inline double lowerAt(const double* l, std::int64_t i, std::int64_t j) { return j <= i ? l[packedRow(i) + j] : 0.0; }

// With k = 0 the old content of dst is not read, so the result array needs no clearing; k = -1
// subtracts the product.
inline void put(double* dst, double value, Accum k) {
  if (k.k == 0)
    *dst = value;
  else
    *dst += static_cast<double>(k.k) * value;
}

// First column of row i inside its band; the band covers columns i - b[i] + 1 .. i.
inline std::int64_t bandStart(const std::int32_t* band, std::int64_t i) {
  // A band of 3 puts the start of row 5 at column 3; a band longer than the row is cut off at
  // column 0.
  return std::max<std::int64_t>(0, i - band[i] + 1);
}

}  // namespace

// Each off-diagonal product occurs twice in the trace but is stored once, hence the separate sum
// that is doubled at the end.
double zmxins(const double* a, const double* b, Count32 n) {
  double diag = 0.0, off = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* ra = rowOf(a, i);
    const double* rb = rowOf(b, i);
    for (std::int64_t j = 0; j < i; ++j) off += ra[j] * rb[j];
    diag += ra[i] * rb[i];
  }
  return diag + 2.0 * off;
}

double zmxq1(const double* x, const double* s, Count32 n, Stride sx) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* r = rowOf(s, i);
    double xi = x[i * sx.v];
    double off = 0.0;
    for (std::int64_t j = 0; j < i; ++j) off += r[j] * x[j * sx.v];
    sum += xi * (r[i] * xi + 2.0 * off);
  }
  return sum;
}

void zmxrr(const double* p, const double* q, double* w, Count32 m, Count32 a, Count32 n) {
  for (std::int64_t r = 0; r < m; ++r)
    for (std::int64_t c = 0; c < n; ++c) w[r * n + c] = zvdotj1(q + c, Stride{n.v}, p + r * a, a.v);
}

// Adds to q, so the caller clears it first when the plain product is wanted.
void zmxrrt(const double* r, Count32 m, Count32 n, double* q) {
  for (std::int64_t i = 0; i < m; ++i) {
    double* qi = q + packedRow(i);
    for (std::int64_t j = 0; j <= i; ++j) qi[j] += zinner(r + i * n, r + j * n, n);
  }
}

// Element (row, c) sums R(row, j) times the inner product of row j of S with row c of R, which
// avoids a scratch array at the price of repeating inner products.
void zmxrsr(const double* r, const double* s, double* q, Count32 m, Count32 n, Accum k) {
  for (std::int64_t row = 0; row < m; ++row) {
    const double* rr = r + row * n;
    for (std::int64_t c = 0; c <= row; ++c) {
      const double* rc = r + c * n;
      double sum = 0.0;
      for (std::int32_t j = 0; j < n; ++j) {
        if (rr[j] == 0.0) continue;  // also when t_j is not finite
        sum += rr[j] * zvdots1(rowOf(s, j), j, rc, n);
      }
      put(q + packedRow(row) + c, sum, k);
    }
  }
}

// w receives S times column c of R and is refilled for each c; its inner products with columns d
// <= c then give row c of the result.
void zmxrts(const double* r, const double* s, double* q, Count32 m, Count32 n, double* w, Accum k) {
  for (std::int64_t c = 0; c < n; ++c) {
    for (std::int32_t i = 0; i < m; ++i) w[i] = zvdotsj(rowOf(s, i), i, r + c, Stride{n.v}, m);
    for (std::int64_t d = 0; d <= c; ++d) put(q + packedRow(c) + d, zvdotj1(r + d, Stride{n.v}, w, m.v), k);
  }
}

void zmxss(const double* s1, const double* s2, double* w, Count32 n) {
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j < n; ++j) w[i * n + j] = zvdotss(rowOf(s1, i), i, rowOf(s2, j), j, n);
}

void zmxsss(const double* a, double* b, Count32 n, double* w) {
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j < n; ++j) w[i * n + j] = zvdotss(rowOf(a, i), i, rowOf(b, j), j, n);
  // From here on only W = A*B and A are read, so B can be overwritten.
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j <= i; ++j) b[packedRow(i) + j] = zvdots1(rowOf(a, j), j, w + i * n, n);
}

double zmxtr(const double* a, Count32 n) {
  double t = 0.0;
  for (std::int64_t i = 0; i < n; ++i) t += a[packedDiag(i)];
  return t;
}

// S = L*S*L' with L's row i confined to columns from(i) .. i.
template <class From>
static void lowerSandwich(const double* l, double* s, std::int64_t n, double* w, From from) {
  // sym reads s on both sides of the diagonal, so all of W = L*S must exist before the second loop
  // starts to overwrite s.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::int64_t m = from(i); m <= i; ++m) sum += l[packedRow(i) + m] * sym(s, m, j);
      w[i * n + j] = sum;
    }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (std::int64_t m = from(j); m <= j; ++m) sum += w[i * n + m] * l[packedRow(j) + m];
      s[packedRow(i) + j] = sum;
    }
}

void zmxlsu(const double* l, double* s, Count32 n, double* w) {
  lowerSandwich(l, s, n, w, [](std::int64_t) { return std::int64_t{0}; });
}

void zmxls1(const double* l, double* s, Count32 n, double* w, const std::int32_t* band) {
  lowerSandwich(l, s, n, w, [band](std::int64_t i) { return bandStart(band, i); });
}

// S = L'*S*L; the walk down column i of L runs over rows m >= i while reaches(m, i).
template <class Reaches>
static void upperSandwich(const double* l, double* s, std::int64_t n, double* w, Reaches reaches) {
  // As in lowerSandwich, W = L'*S is finished before s changes. Column i of L is zero above row i,
  // which is why m starts there.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::int64_t m = i; m < n && reaches(m, i); ++m) sum += l[packedRow(m) + i] * sym(s, m, j);
      w[i * n + j] = sum;
    }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (std::int64_t m = j; m < n && reaches(m, j); ++m) sum += w[i * n + m] * l[packedRow(m) + j];
      s[packedRow(i) + j] = sum;
    }
}

void zmxusl(const double* l, double* s, Count32 n, double* w) {
  upperSandwich(l, s, n, w, [](std::int64_t, std::int64_t) { return true; });
}

void zmxus1(const double* l, double* s, Count32 n, double* w, const std::int32_t* band) {
  upperSandwich(l, s, n, w, [band](std::int64_t m, std::int64_t i) { return bandStart(band, m) <= i; });
}

// Runs from the last element to the first: (i, j) needs columns 0 .. j of rows i and j, and these
// are still unchanged when both indices fall. For the packed L {2, 1, 3} it writes 1*1 + 3*3 = 10,
// then 1*2 = 2, then 2*2 = 4, leaving {4, 2, 10}.
void zmxllt(double* l, Count32 n) {
  for (std::int64_t i = n - 1; i >= 0; --i)
    for (std::int64_t j = i; j >= 0; --j)
      l[packedRow(i) + j] = zvdot11(l + packedRow(i), l + packedRow(j), j + 1);
}

// Runs forward, the opposite of zmxllt: (i, j) needs only row i and the rows after it, and the
// diagonal (i, i), a factor in the whole row, is replaced last. {2, 1, 3} becomes {5, 3, 9}.
void zmxltl(double* l, Count32 n) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (std::int64_t m = i; m < n; ++m) sum += l[packedRow(m) + i] * l[packedRow(m) + j];
      l[packedRow(i) + j] = sum;
    }
}

void zmxrl(const double* r, const double* l, double* w, Count32 m, Count32 n) {
  for (std::int64_t row = 0; row < m; ++row)
    for (std::int64_t c = 0; c < n; ++c) {
      double sum = 0.0;
      for (std::int64_t k = c; k < n; ++k) sum += r[row * n + k] * l[packedRow(k) + c];
      w[row * n + c] = sum;
    }
}

void zmxvs(const double* x, const double* s, double* y, Stride sx, Count32 n) {
  for (std::int32_t i = 0; i < n; ++i) y[i] = zvdotsj(rowOf(s, i), i, x, sx, n);
}

double zmxq2(const double* x, const double* a, Count32 n, Stride sx) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) sum += x[i * sx.v] * zvdotj1(x, sx, a + i * n, n.v);
  return sum;
}

// The trace is the sum of the quadratic forms of the m columns of X, each walked with stride m.
double zmxtq(const double* x, const double* s, Count32 n, Count32 m) {
  double sum = 0.0;
  for (std::int64_t c = 0; c < m; ++c) sum += zmxq1(x + c, s, n, Stride{m.v});
  return sum;
}

double zmxin1(const double* x, const double* y, Count32 n, Stride s) { return zmxin2(x, y, n, s, s); }

double zmxin2(const double* x, const double* y, Count32 n, Stride sx, Stride sy) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) sum += x[i * sx.v] * y[i * sy.v];
  return sum;
}

void zmxrtr(const double* r, Count32 m, Count32 n, double* q) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) q[packedRow(i) + j] += zmxin1(r + i, r + j, m, Stride{n.v});
}

// Finds the largest r with r(r+1)/2 <= p. For p = 7 the root gives (7.55 - 1)/2 = 3.27, so row 3
// and column 7 - 6 = 1. p must not be negative.
void zmxun(std::int64_t p, std::int32_t* column, std::int32_t* row) {
  auto r = static_cast<std::int64_t>((std::sqrt(8.0 * static_cast<double>(p) + 1.0) - 1.0) / 2.0);
  while (packedRow(r) > p) --r;  // correct the rounding of the square root
  while (packedRow(r + 1) <= p) ++r;
  *row = static_cast<std::int32_t>(r);
  *column = static_cast<std::int32_t>(p - packedRow(r));
}

void zmxs2(const double* s, double* q, Count32 n) {
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j <= i; ++j) q[packedRow(i) + j] = zvdotss(rowOf(s, i), i, rowOf(s, j), j, n);
}

// S2*S1 is the transpose of S1*S2, so the sum is symmetric; on the diagonal both terms are equal
// and one is doubled.
void zmxss1(const double* s1, const double* s2, double* q, Count32 n) {
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j < i; ++j)
      q[packedRow(i) + j] = zvdotss(rowOf(s1, i), i, rowOf(s2, j), j, n) + zvdotss(rowOf(s2, i), i, rowOf(s1, j), j, n);
    q[packedDiag(i)] = 2.0 * zvdotss(rowOf(s1, i), i, rowOf(s2, i), i, n);
  }
}

double zmxbi(const double* x, const double* y, const double* s, Count32 n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i)
    if (x[i] != 0.0) sum += x[i] * zvdots1(rowOf(s, i), i, y, n);
  return sum;
}

// Row i gains w*x_i times x[0 .. i], exactly its stored part. A return of 1 does not prove a
// change: an empty or all-zero x gives it too.
std::int32_t zmxscp(const double* x, Count32 n, double* a, Real w) {
  if (w.v == 0.0) return 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* row = a + packedRow(i);
    zvaxpy(row, row, x, i + 1, Real{x[i] * w.v});
  }
  return 1;
}

std::int32_t zmxsc1(const double* x, Count32 n, double* a) { return zmxscp(x, n, a, Real{1.0}); }

void zmxout(const double* x, const double* y, double* w, Count32 m, Count32 n) {
  for (std::int64_t i = 0; i < m; ++i) {
    if (x[i] == 0.0) continue;
    double* wi = w + i * n;
    zvxay11(wi, y, n.v, Real{x[i]});
  }
}

void zmxsl(const double* s, const double* l, double* w, Count32 n) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (std::int64_t m = j; m < n; ++m) sum += sym(s, i, m) * lowerAt(l, m, j);
      w[i * n + j] = sum;
    }
}

// w is refilled with A*x_c for each vector, then multiplied by x_0 .. x_c. For k = 2 the results
// (0,0), (1,0) and (1,1) land in out[0], out[1] and out[2].
void zqform(const double* a, Count32 n, const double* x, Count32 k, double* out, double* w, bool add) {
  if (k <= 0) return;
  for (std::int64_t c = 0; c < k; ++c) {
    const double* xc = x + c * n;
    for (std::int32_t i = 0; i < n; ++i) w[i] = zvdots1(rowOf(a, i), i, xc, n);
    for (std::int64_t d = 0; d <= c; ++d) {
      double q = zvdot11(x + d * n, w, n.v);
      double* dst = out + (k == 1 ? 0 : packedRow(c) + d);
      *dst = add ? *dst + q : q;
    }
  }
}

}  // namespace qrv
