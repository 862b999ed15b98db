#include <algorithm>

#include "numerics/eigen.h"
#include "numerics/eigen_internal.h"

namespace qrv {

using namespace eigen_detail;

std::int32_t zeigen2(Count32 n, double* a, double* w, Count32 m, double* z, double* work) {
  if (n < 1 || m < 0 || m > n || a == nullptr || w == nullptr || work == nullptr || (m > 0 && z == nullptr))
    return kEigenBadArguments;
  const std::int64_t nn = n;
  // work: d, e, e2 | tags | scratch (QL, bisection bounds, inverse iteration, regrouping), with a
  // copy of d, e, e2 at [5n, 8n) while the QL step runs.
  Tridiagonal t{work, work + nn, work + 2 * nn};
  std::int32_t* ind = intScratch(work + 3 * nn, nn);
  double* scratch = work + 4 * nn;

  ztred3(n, a, work);
  std::copy(work, work + 3 * nn, work + 5 * nn);
  bool fallback = false;
  if (zimtqlv(n, work, w, ind, scratch) != 0) {
    std::copy(work + 5 * nn, work + 8 * nn, work);
    if (zbisect(n, n, t, w, ind, scratch, 0.0) < n) return kEigenBisectionShort;
    fallback = true;
  }
  const std::int32_t adjust = fallback ? -1 : 0;
  if (m < 1) return adjust;

  const std::int32_t status = ztinvit(n, m, t, w, ind, z, scratch);
  ztrbak3(n, m, a, z);
  if (m > 1 && zeiggrp(n, m, t, w, z, scratch) != 0) return kEigenGroupRankDeficient;
  zeigref(n, m, z);
  return status + adjust;
}

}  // namespace qrv
