/*
 * Holds three independent numerical kernels that share no state and work in buffers the caller
 * owns: a Cholesky step for one row, an orthogonalisation of a whole matrix, and the non-zero
 * spline values at one point. Zeros are written where a divisor vanishes.
 */
#include "numerics/qr_bspline.h"

#include <algorithm>
#include <cmath>

namespace qrv {
namespace {

constexpr double kZeroColumnNorm = 1.491668147e-154;
constexpr double kDependentNorm = 1.110223024625157e-13;

}  // namespace

double zchol(Index32 k, double* l, double tol) {
  if (k < 0) return 0.0;
  double* rowK = l + packedRow(k);
  double c = 0.0;
  for (std::int32_t j = 0; j <= k; ++j) {
    const double* rowJ = l + packedRow(j);
    // At j = k both arguments are row k, whose earlier elements are already final. For the matrix
    // rows (4) and (2, 5), row 1 becomes 2 / 2 = 1 and sqrt(5 - 1 * 1) = 2, and 4 is returned.
    c = rowK[j] - zinner(rowJ, rowK, j);
    if (j < k)
      rowK[j] = rowJ[j] == 0.0 ? 0.0 : c / rowJ[j];
    else
      rowK[k] = c > tol ? std::sqrt(c) : 0.0;
  }
  return c;
}

std::int32_t zgsorth(Count32 m, Count32 n, const double* a, double* q, double* r) {
  const std::int64_t cols = n;
  auto diag = [r](std::int64_t j) -> double& { return r[packedDiag(j)]; };
  std::fill(r, r + packedSize(n), 0.0);
  for (std::int64_t j = 0; j < n; ++j) {
    double g = zvenorm(m.v, Stride{cols}, a + j);
    if (g <= kZeroColumnNorm) {
      for (std::int64_t i = 0; i < m; ++i) q[i * cols + j] = 0.0;
    } else {
      diag(j) = g;
      for (std::int64_t i = 0; i < m; ++i) q[i * cols + j] = a[i * cols + j] / g;
    }
  }
  std::int32_t dependent = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    double c = zvenorm(m.v, Stride{cols}, q + j);
    // The first pass scaled the columns to norm 1, so c is the fraction left after the earlier
    // projections, and the test does not depend on the scale of a.
    if (c > kDependentNorm) {
      diag(j) *= c;
      for (std::int64_t i = 0; i < m; ++i) q[i * cols + j] /= c;
      for (std::int64_t k = j + 1; k < n; ++k) {
        double s = 0.0;
        for (std::int64_t i = 0; i < m; ++i) s += q[i * cols + j] * q[i * cols + k];
        // Column k is still scaled by the reciprocal of its norm: rescale the coefficient.
        r[packedRow(k) + j] = diag(k) * s;
        if (s != 0.0)
          for (std::int64_t i = 0; i < m; ++i) q[i * cols + k] -= s * q[i * cols + j];
      }
    } else {
      ++dependent;
      for (std::int64_t k = j; k < n; ++k) r[packedRow(k) + j] = 0.0;
      for (std::int64_t i = 0; i < m; ++i) q[i * cols + j] = 0.0;
    }
  }
  return dependent;
}

std::int32_t zmaopb(Count32 d, Count32 nk, std::int32_t* pos, const double* t, double* b, double* dr, double x,
                    double* dl) {
  const std::int32_t deg = d;
  assert(deg >= 0);
  // One knot interval of degree d reads t[pos - d .. pos + d - 1].
  if (nk < std::max(2 * deg, 1) || *pos < deg || *pos >= nk) {
    std::fill(b, b + deg + 1, 0.0);
    return 0;
  }
  // Keeps t[i + d - 1], the last knot the recurrence reads, inside the array.
  const std::int32_t bound = nk - std::max(deg, 1);
  // The search does not go back, so a caller that reuses pos must pass non-decreasing x.
  std::int32_t i = *pos;
  while (i < bound && t[i] <= x) ++i;
  *pos = i;

  double point = x;
  std::int32_t status = 0;
  if (t[i] < x) {
    point = t[i];
    status = 1;
  } else if (deg == 0) {
    b[0] = 1.0;
    return 0;
  } else if (x < t[deg - 1]) {
    point = t[deg - 1];
    status = -1;
  }

  b[0] = 1.0;
  // With d = 1, t[i - 1] = 0, t[i] = 1 and x = 0.25, dr is 0.75 and dl is 0.25, giving b = (0.75,
  // 0.25).
  for (std::int32_t j = 0; j < deg; ++j) {
    dr[j] = t[i + j] - point;
    dl[j] = point - t[i - 1 - j];
    double saved = 0.0;
    for (std::int32_t r = 0; r <= j; ++r) {
      double den = dr[r] + dl[j - r];
      double term = den != 0.0 ? b[r] / den : 0.0;
      b[r] = saved + dr[r] * term;
      saved = dl[j - r] * term;
    }
    b[j + 1] = saved;
  }
  return status;
}

}  // namespace qrv
