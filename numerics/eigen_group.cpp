/*
 * Turns the eigenvectors of nearly equal eigenvalues into a basis with zeros in chosen components.
 * zeiggrp collects each run of close neighbours in the sorted eigenvalues and passes their indices
 * to modqrd, which rewrites those vectors in place in z. There the vectors are rows and their
 * components columns, so a reflection mixes vectors but keeps their span and orthogonality.
 * zeigen2 calls this after the back-transformation, so the zeros fall in the final vectors.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

std::int32_t modqrd(Count32 k, Count32 n, const std::int32_t* group, std::int32_t* pivots, double* z, double* norms,
                    double tol, double* norms2, double* work) {
  const std::int64_t cols = n;
  auto X = [&](std::int64_t j, std::int64_t i) -> double& { return z[group[j] * cols + i]; };
  auto columnNorm = [&](std::int64_t c, std::int64_t fromRow) {
    double s = 0.0;
    for (std::int64_t j = fromRow; j < k; ++j) s += X(j, c) * X(j, c);
    return std::sqrt(s);
  };
  for (std::int64_t i = 0; i < cols; ++i) norms[i] = norms2[i] = columnNorm(i, 0);

  std::int32_t deficient = 0;
  for (std::int64_t l = 0; l < k; ++l) {
    std::int64_t pivot = l;
    for (std::int64_t c = l + 1; c < cols; ++c)
      if (norms[c] > norms[pivot]) pivot = c;
    pivots[l] = static_cast<std::int32_t>(pivot);
    if (pivot != l) {
      norms[pivot] = norms[l];
      norms2[pivot] = norms2[l];
      // Rows above l are finished and keep their column order, so the closing loop undoes just
      // swaps 0 to j for row j.
      for (std::int64_t j = l; j < k; ++j) std::swap(X(j, l), X(j, pivot));
    }

    double nu = columnNorm(l, l);
    if (nu <= tol) {
      ++deficient;
      norms[l] = 0.0;
    } else {
      // nu takes the sign of the diagonal, so the quotient is not negative and adding 1 cannot
      // cancel.
      if (X(l, l) < 0.0) nu = -nu;
      for (std::int64_t j = l; j < k; ++j) X(j, l) /= nu;
      X(l, l) += 1.0;
      norms[l] = -nu;
      const std::int64_t rest = cols - l - 1;
      for (std::int64_t c = l + 1; c < cols; ++c) {
        double s = 0.0;
        for (std::int64_t j = l; j < k; ++j) s += X(j, l) * X(j, c);
        work[c] = -s / X(l, l);
      }
      for (std::int64_t j = l; j < k; ++j) zvxay11(&X(j, l + 1), work + l + 1, rest, Real{X(j, l)});
      for (std::int64_t c = l + 1; c < cols; ++c) {
        if (norms[c] == 0.0) continue;
        // Takes row l out of the norm without a new sum: norm 5 and X(l, c) = 3 give tau = 0.64
        // and norm 4. After heavy shrinkage since the last full sum, rounding would dominate, so
        // it is summed afresh.
        const double ratio = X(l, c) / norms[c];
        const double tau = std::max(0.0, 1.0 - ratio * ratio);
        const double rel = norms[c] / norms2[c];
        if (1.0 + 0.5 * tau * rel * rel == 1.0) {
          norms[c] = norms2[c] = columnNorm(c, l + 1);
        } else {
          norms[c] *= std::sqrt(tau);
        }
      }
    }
    X(l, l) = norms[l];
    for (std::int64_t j = l + 1; j < k; ++j) X(j, l) = 0.0;
  }

  // Put the columns back in their original order.
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t l = j; l >= 0; --l) std::swap(X(j, l), X(j, pivots[l]));
  return deficient;
}

std::int32_t zeiggrp(Count32 n, Count32 m, Tridiagonal t, const double* w, double* z, double* scratch) {
  if (m <= 0) return 0;
  const std::int64_t nn = n;
  double bound = std::fabs(t.d[0]);
  for (std::int64_t i = 1; i < nn; ++i) bound += std::fabs(t.d[i]) + std::fabs(t.e[i]);
  const double gap = bound * 1.110223024625157e-13;

  double* norms = scratch;
  double* norms2 = scratch + nn;
  double* work = scratch + 2 * nn;
  std::int32_t* members = intScratch(scratch + 3 * nn, 2 * nn);
  std::int32_t* pivots = members + nn;

  std::int32_t start = 0;
  for (std::int32_t i = 1; i <= m; ++i) {
    // A chain of small steps can join values further apart than gap. i == m closes the last run.
    if (i < m && std::fabs(w[i] - w[i - 1]) < gap) continue;
    const std::int32_t size = i - start;
    if (size >= 2) {
      for (std::int32_t j = 0; j < size; ++j) members[j] = start + j;
      if (modqrd(size, n, members, pivots, z, norms, 2.2250738585072018e-307, norms2, work) != 0) return 1;
    }
    start = i;
  }
  return 0;
}

}  // namespace qrv
