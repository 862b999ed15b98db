/*
 * Clears rounding noise from each vector and fixes its sign, so that v and -v give the same
 * result. The fixed cutoff presumes vectors of about unit length.
 */
#include <cmath>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

void zeigref(Count32 n, Count32 m, double* z) {
  const double negligible = n * 1.110223024625157e-14;
  for (std::int64_t v = 0; v < m; ++v) {
    double* vec = z + v * n;
    for (std::int32_t i = 0; i < n; ++i)
      if (std::fabs(vec[i]) <= negligible) vec[i] = 0.0;
    double s = zvsum(vec, n.v);
    // (-0.7071, 0.7071) sums to 0, so its first element decides and the vector is negated.
    if (std::fabs(s) < kTieMargin && n > 0) {
      // The first of nearly equal largest elements decides.
      s = vec[0];
      double largest = std::fabs(vec[0]);
      for (std::int32_t i = 1; i < n; ++i)
        if (std::fabs(vec[i]) > largest + kTieMargin) {
          s = vec[i];
          largest = std::fabs(vec[i]);
        }
    }
    if (s < 0.0) zvscl11(vec, vec, n.v, Real{-1.0});
  }
}

}  // namespace qrv
