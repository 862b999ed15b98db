#include "platform/sweep.h"

#include <cmath>

namespace qrv {

void zsweep(double* a, std::int32_t k, std::int32_t n, char* flags, double* work, double tol) {
  if (k < 0 || k >= n) return;
  auto row = [a](std::int64_t i) { return a + i * (i + 1) / 2; };
  double* rowK = row(k);
  const double p = rowK[k];
  if (tol >= 0.0 ? p <= tol : std::fabs(p) <= std::fabs(tol)) return;
  const double r = 1.0 / p;
  const bool swept = flags[k] == '1';
  auto sign = [&](std::int64_t m) { return (flags[m] == '1') != swept ? -1.0 : 1.0; };

  // work holds u, the saved pivot row and column (the signed column below the diagonal), so every
  // row update is a contiguous pass; v(i) comes from row k or from row i's own element (i, k).
  for (std::int64_t j = 0; j < k; ++j) work[j] = rowK[j];
  work[k] = 0.0;
  for (std::int64_t j = k + 1; j < n; ++j) work[j] = sign(j) * row(j)[k];

  for (std::int64_t i = 0; i < n; ++i) {
    if (i == k) continue;
    double* ri = row(i);
    const double c = i < k ? (sign(i) * rowK[i]) * r : ri[k] * r;
    const std::int64_t below = i < k ? i : k - 1;
    for (std::int64_t j = 0; j <= below; ++j) ri[j] -= work[j] * c;
    for (std::int64_t j = k + 1; j <= i; ++j) ri[j] -= work[j] * c;
    if (i > k) ri[k] = c;
  }
  for (std::int64_t j = 0; j < k; ++j) rowK[j] = -rowK[j] * r;
  rowK[k] = r;
  flags[k] = swept ? '0' : '1';
}

}  // namespace qrv
