/*
 * Applies the stored reflections to each vector in ascending row order, the reverse of the order
 * in which ztred3 made them.
 */
#include <cmath>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

void ztrbak3(Count32 n, Count32 m, const double* a, double* z) {
  for (std::int32_t i = 1; i < n; ++i) {
    const double* rowI = a + packedRow(i);
    const double h = rowI[i];
    // ztred3 leaves zero here for a row that needed no reflection.
    if (std::fabs(h) <= kSqrtTiny) continue;
    for (std::int64_t v = 0; v < m; ++v) {
      double* vec = z + v * n;
      // Double division avoids an underflow of h*h.
      const double s = zinner(rowI, vec, i) / h / h;
      zvaxpy(vec, vec, rowI, i, Real{-s});
    }
  }
}

}  // namespace qrv
