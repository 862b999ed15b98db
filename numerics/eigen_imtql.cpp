/*
 * Computes eigenvalues by shifted QL rotations on copies of the matrix. For each l it finds the
 * end m of the unreduced stretch, sweeps from m back to l until the element beside w[l] is
 * negligible, then sorts w[l] into the values already found. d and e stay intact for the inverse
 * iteration, but e2 is changed, so zeigen2 restores it before bisection.
 */
#include <cmath>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

std::int32_t zimtqlv(Count32 n, double* work, double* w, std::int32_t* ind, double* scratch) {
  if (n < 1) return 0;
  const double* d = work;
  const double* e = work + n;
  double* e2 = work + 2 * static_cast<std::int64_t>(n);
  for (std::int32_t i = 0; i < n; ++i) w[i] = d[i];
  // Shifted by one: scratch[i] couples rows i and i + 1.
  for (std::int32_t i = 1; i < n; ++i) scratch[i - 1] = e[i];
  scratch[n - 1] = 0.0;
  e2[0] = 0.0;
  std::int32_t k = -1, tag = 0;

  for (std::int32_t l = 0; l < n; ++l) {
    std::int32_t sweeps = 0;
    bool takeEigenvalue = false;
    while (!takeEigenvalue) {
      // Look for a negligible subdiagonal element from l on.
      std::int32_t m = l;
      bool splitAtZeroSquare = false;
      while (m < n - 1 && std::fabs(scratch[m]) > kEps * (std::fabs(w[m]) + std::fabs(w[m + 1])) &&
             std::fabs(scratch[m]) > kSqrtTiny) {
        if (e2[m + 1] == 0.0) {
          splitAtZeroSquare = true;
          break;
        }
        ++m;
      }
      if (splitAtZeroSquare) {
        ++tag;
        k = m;
      } else if (m > k) {
        // k is the last row of the current block. Splits that appear inside it during the sweeps
        // keep its tag, so the tags match the blocks ztinvit reads from e2.
        if (m < n - 1) e2[m + 1] = 0.0;
        ++tag;
        k = m;
      }
      if (m == l) break;
      if (sweeps >= 50) return -(l + 1);

      // One implicit QL sweep from m down to l.
      double g = (w[l + 1] - w[l]) / (2.0 * scratch[l]);
      double r = std::fabs(g) > 1.0 ? std::fabs(g) * std::sqrt(1.0 / (g * g) + 1.0) : std::sqrt(g * g + 1.0);
      // The shift is an eigenvalue of the leading 2 x 2 block: diagonals 2, 2 and coupling 1 give
      // g = 0, r = 1 and shift 1.
      g = w[m] - w[l] + scratch[l] / (g >= 0.0 ? g + r : g - r);
      double s = 1.0, c = 1.0, p = 0.0;
      for (std::int32_t i = m - 1; i >= l; --i) {
        const double f = s * scratch[i];
        const double b = c * scratch[i];
        if (std::fabs(g) <= std::fabs(f)) {
          const double t = std::fabs(f) <= kTiny ? 0.0 : g / f;
          const double u = std::sqrt(t * t + 1.0);
          scratch[i + 1] = f * u;
          s = 1.0 / u;
          c = t * s;
        } else {
          const double t = std::fabs(g) <= kTiny ? 0.0 : f / g;
          const double u = std::sqrt(t * t + 1.0);
          scratch[i + 1] = g * u;
          c = 1.0 / u;
          s = t * c;
        }
        g = w[i + 1] - p;
        r = (w[i] - g) * s + 2.0 * c * b;
        p = s * r;
        w[i + 1] = g + p;
        g = c * r - b;
      }
      const bool stalled = std::fabs(p) <= kTiny && std::fabs(scratch[l] - g) <= kTiny;
      w[l] -= p;
      scratch[l] = g;
      // The first rotation wrote here. Zero makes the next search stop at m by size, before the e2
      // test could raise the tag again.
      scratch[m] = 0.0;
      ++sweeps;
      if (stalled) {
        // The sweep changed nothing at l, so w[l] is accepted only if its coupling is negligible.
        if (std::fabs(scratch[l]) > kSqrtTiny &&
            (std::fabs(w[l]) > kEps || std::fabs(scratch[l]) > kTieMargin * std::fabs(w[l])))
          return -(l + 1);
        takeEigenvalue = true;
      }
    }

    // Insert w[l] into w[0..l], kept descending.
    const double p = w[l];
    std::int32_t i = l;
    for (; i > 0 && w[i - 1] < p; --i) {
      w[i] = w[i - 1];
      ind[i] = ind[i - 1];
    }
    w[i] = p;
    ind[i] = tag;
  }
  e2[0] = 2.0;
  return 0;
}

}  // namespace qrv
