#include <algorithm>
#include <cmath>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

namespace {

constexpr double kOverflowGuard = 1.3407807929943e154;
// An iterate that stays exactly zero (possible only when the earlier vectors of its group already
// span the block) would be perturbed for ever: after this many iterations it is given up.
constexpr std::int32_t kIterationCap = 1000;

}  // namespace

std::int32_t ztinvit(Count32 n, Count32 m, Tridiagonal t, const double* w, const std::int32_t* ind, double* z,
                     double* scratch) {
  const std::int32_t nn = n;
  // Rows counted from 1: d(i) = t.d[i - 1], e(i) couples rows i - 1 and i.
  auto D = [&](std::int32_t i) { return t.d[i - 1]; };
  auto E = [&](std::int32_t i) { return t.e[i - 1]; };
  auto E2 = [&](std::int32_t i) { return t.e2[i - 1]; };
  // Scratch vectors, element i - 1 for row i: the three diagonals of the factored shifted
  // matrix, the multipliers and the iterate.
  double* rv1 = scratch;
  double* rv2 = scratch + nn;
  double* rv3 = scratch + 2 * static_cast<std::int64_t>(nn);
  double* rv4 = scratch + 3 * static_cast<std::int64_t>(nn);
  double* rv6 = scratch + 4 * static_cast<std::int64_t>(nn);
  auto Z = [&](std::int32_t i, std::int32_t r) -> double& { return z[static_cast<std::int64_t>(r) * nn + i - 1]; };

  std::fill(z, z + static_cast<std::int64_t>(m) * nn, 0.0);
  std::int32_t status = 0;
  if (m < 1 || nn < 1) return status;
  const double order = 1.0 - E2(1);
  std::int32_t q = 0, tag = 0;

  while (q < nn) {
    const std::int32_t p = q + 1;
    q = p;
    while (q < nn && E2(q + 1) != 0.0) ++q;
    ++tag;
    const std::int32_t size = q - p + 1;
    double eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, uk = 0.0, x0 = 0.0;
    std::int32_t s = 0, group = 0;
    for (std::int32_t r = 0; r < m; ++r) {
      if (ind[r] != tag) continue;
      double x1 = w[r];
      if (s == 0) {
        if (p == q) {
          Z(p, r) = 1.0;
          x0 = x1;
          continue;
        }
        double norm = std::fabs(D(p));
        for (std::int32_t i = p + 1; i <= q; ++i) norm += std::fabs(D(i)) + std::fabs(E(i));
        eps2 = 1.0e-3 * norm;
        eps3 = kEps * norm;
        eps4 = size * eps3;
        uk = eps4 / std::sqrt(static_cast<double>(size));
        s = p;
        group = 0;
      } else if (std::fabs(x1 - x0) >= eps2) {
        group = 0;
      } else {
        ++group;
        if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
      }

      // Gaussian elimination of T - x1*I with row interchanges.
      double u = 0.0, v = 0.0, xu = 0.0;
      for (std::int32_t i = p; i <= q; ++i) {
        rv6[i - 1] = uk;
        if (i == p) {
          u = D(i) - x1;
          if (i != q) v = E(i + 1);
          continue;
        }
        if (std::fabs(E(i)) >= std::fabs(u)) {
          xu = u / E(i);
          rv4[i - 1] = xu;
          rv1[i - 2] = E(i);
          rv2[i - 2] = D(i) - x1;
          rv3[i - 2] = i != q ? E(i + 1) : 0.0;
          u = v - xu * rv2[i - 2];
          v = -xu * rv3[i - 2];
        } else {
          xu = E(i) / u;
          rv4[i - 1] = xu;
          rv1[i - 2] = u;
          rv2[i - 2] = v;
          rv3[i - 2] = 0.0;
          u = D(i) - x1 - xu * v;
          if (i != q) v = E(i + 1);
        }
      }
      if (u == 0.0) u = eps3;
      rv1[q - 1] = u;
      rv2[q - 1] = 0.0;
      rv3[q - 1] = 0.0;

      std::int32_t its = 0;
      for (;;) {
        // Back substitution.
        u = 0.0;
        v = 0.0;
        for (std::int32_t i = q; i >= p; --i) {
          rv6[i - 1] = (rv6[i - 1] - u * rv2[i - 1] - v * rv3[i - 1]) / rv1[i - 1];
          v = u;
          u = rv6[i - 1];
        }
        // Orthogonalise against the earlier vectors of the group (same tag, searching back).
        std::int32_t j = r;
        for (std::int32_t g = 0; g < group; ++g) {
          do --j;
          while (ind[j] != tag);
          double* zj = &Z(p, j);
          const double proj = zinner(rv6 + p - 1, zj, size);
          zvaxpy(rv6 + p - 1, rv6 + p - 1, zj, size, Real{-proj});
        }
        double norm = 0.0;
        for (std::int32_t i = p; i <= q; ++i) norm += std::fabs(rv6[i - 1]);

        if (norm >= 1.0) break;
        ++its;
        if (its > 2 && norm >= 0.01) {
          status = std::min(status, -10);
          break;
        }
        if (its >= 10 && norm >= 0.0001) {
          status = std::min(status, -20);
          break;
        }
        if (its >= 10 && norm > 0.0) {
          status = -30;
          break;
        }
        if (its >= kIterationCap) {
          status = -30;
          break;
        }
        if (norm == 0.0) {
          rv6[s - 1] = eps4;
          if (++s > q) s = p;
        } else {
          const double scale = eps4 / norm;
          for (std::int32_t i = p; i <= q; ++i) rv6[i - 1] *= scale;
        }
        // Forward substitution with the stored interchanges and multipliers.
        for (std::int32_t i = p + 1; i <= q; ++i) {
          u = rv6[i - 1];
          if (rv1[i - 2] == E(i)) {  // rows i - 1 and i were interchanged
            u = rv6[i - 2];
            rv6[i - 2] = rv6[i - 1];
          }
          rv6[i - 1] = u - rv4[i - 1] * rv6[i - 2];
        }
      }

      // Normalise to unit length, guarding the sum of squares against overflow.
      double big = 0.0;
      for (std::int32_t i = p; i <= q; ++i) big = std::max(big, std::fabs(rv6[i - 1]));
      if (big > kOverflowGuard / std::sqrt(static_cast<double>(size)))
        for (std::int32_t i = p; i <= q; ++i) rv6[i - 1] /= big;
      double sumSquares = 0.0;
      for (std::int32_t i = p; i <= q; ++i) sumSquares += rv6[i - 1] * rv6[i - 1];
      const double length = std::sqrt(sumSquares);
      if (length > 0.0)
        for (std::int32_t i = p; i <= q; ++i) Z(i, r) = rv6[i - 1] / length;
      x0 = x1;
    }
  }
  return status;
}

}  // namespace qrv
