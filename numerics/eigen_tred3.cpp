#include <cmath>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

void ztred3(Count32 n, double* a, double* work) {
  double* d = work;
  double* e = work + n;
  double* e2 = work + 2 * static_cast<std::int64_t>(n);
  for (std::int64_t i = n - 1; i >= 0; --i) {
    const std::int64_t l = i - 1;
    double* rowI = a + packedRow(i);
    double scale = 0.0, h = 0.0;
    for (std::int64_t k = 0; k <= l; ++k) {
      d[k] = rowI[k];
      scale += std::fabs(d[k]);
    }
    if (l < 0 || scale <= kTiny) {
      e[i] = e2[i] = 0.0;
    } else {
      for (std::int64_t k = 0; k <= l; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      e2[i] = scale * scale * h;
      double f = d[l];
      double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[l] = f - g;
      rowI[l] = scale * d[l];
      // With a single row left there is nothing to update (the reflection of a 1 x 1 block is
      // the identity); running the update would use a stale hh and corrupt a(0, 0).
      if (l > 0) {
        f = 0.0;
        for (std::int64_t j = 0; j <= l; ++j) {
          e[j] = zvdots1(a + packedRow(j), static_cast<std::int32_t>(j), d, static_cast<std::int32_t>(l + 1)) / h;
          f += e[j] * d[j];
        }
        const double hh = f / (h + h);
        for (std::int64_t j = 0; j <= l; ++j) {
          f = d[j];
          g = e[j] - hh * f;
          e[j] = g;
          double* rowJ = a + packedRow(j);
          zvxay11(rowJ, e, j + 1, Real{-f});
          zvxay11(rowJ, d, j + 1, Real{-g});
        }
      }
    }
    d[i] = rowI[i];
    rowI[i] = scale * std::sqrt(h);
  }
}

}  // namespace qrv
