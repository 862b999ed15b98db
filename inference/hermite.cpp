/*
 * Builds the Hermite form of a BY group and tests coefficient rows against it. QrvHermite takes a
 * packed copy of X'X and sweeps it column by column in model order: a swept column gets a 1 on the
 * diagonal of H, a dependent one gets its coefficients on the earlier columns. zlevcke then
 * accepts a row l when l and lH agree within a tolerance scaled to the row. H and the column flags
 * stay in manager memory, while the scratch arrays are freed when the build ends.
 */
#include "inference/hermite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "inference/ddf.h"
#include "inference/group_fit.h"
#include "levelize/design.h"
#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "platform/sweep.h"
#include "runtime/missing_value.h"

namespace qrv {

bool hermiteSizeOk(std::int64_t p) {
  // p*p <= 2^53 keeps every index exact in a double; 8*p*p <= 2^64 keeps the byte count in range.
  constexpr double kTwo53 = 9007199254740992.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  // The product is formed in double because p * p could overflow a 64-bit integer before the test.
  // The first limit decides: 94906265 passes and 94906266 fails.
  const double pp = static_cast<double>(p) * static_cast<double>(p);
  return pp <= kTwo53 && 8.0 * pp <= kTwo64;
}

void* managerAllocate(const GroupFit& fit, std::size_t bytes) {
  void* block = fit.manager->allocator->allocate(bytes == 0 ? 1 : bytes, kMatrixAllocFlag);
  if (!block) xexit(1016);
  return block;
}

void managerFree(const GroupFit& fit, void* block) {
  if (block) fit.manager->allocator->free(block);
}

HermiteRec* QrvHermite(const GroupFit& fit) {
  auto* rec = static_cast<HermiteRec*>(managerAllocate(fit, sizeof(HermiteRec)));
  rec->design = fit.design;
  rec->tolerance = fit.zeta;
  const std::int64_t p = fit.p;
  if (!hermiteSizeOk(p)) {
    xpmlog(856, 349);
    xexit(1012);
  }
  const std::size_t n = static_cast<std::size_t>(p);
  rec->colFlags = static_cast<std::int32_t*>(managerAllocate(fit, sizeof(std::int32_t) * n));
  rec->H = static_cast<double*>(managerAllocate(fit, sizeof(double) * n * n));
  auto* t = static_cast<double*>(managerAllocate(fit, sizeof(double) * (n * (n + 1) / 2)));
  qrvMatrixCheck(qrvMatrixObject(fit.xpx).packedCopy(t, 1));

  auto* d = static_cast<double*>(managerAllocate(fit, sizeof(double) * n));
  auto* work = static_cast<double*>(managerAllocate(fit, sizeof(double) * n));
  // Sweeping overwrites the diagonal in t, and the tolerances below refer to the original values.
  for (std::size_t j = 0; j < n; ++j) d[j] = t[j * (j + 1) / 2 + j];
  char* flags = fit.ddf->sweepFlags;
  std::memset(flags, '0', n);
  auto at = [t](std::size_t i, std::size_t j) -> double& {
    return i >= j ? t[i * (i + 1) / 2 + j] : t[j * (j + 1) / 2 + i];
  };
  for (std::size_t j = 0; j < n; ++j) {
    // Relative for a diagonal above fit.singular, absolute otherwise: with 1e-8, a diagonal of 100
    // gives 1e-6 and one of 1e-10 gives 1e-8.
    double tol = fit.singular;
    if (d[j] > tol) tol = fit.singular * d[j];
    // The pivot is also judged against the rounding its dependency carries, as the factor of X'X
    // judges it: the row of j holds the coefficients of the swept columns that j nearly equals.
    double rootDiagonalSum = std::sqrt(std::fabs(d[j]));
    for (std::size_t i = 0; i < j; ++i)
      if (flags[i] == '1') rootDiagonalSum += std::fabs(at(j, i)) * std::sqrt(std::fabs(d[i]));
    const double pivotTol = std::max(tol, pivotRoundingFloor(rootDiagonalSum));
    zsweep(t, static_cast<std::int32_t>(j), static_cast<std::int32_t>(p), flags, work, pivotTol);
    if (flags[j] == '1') {
      rec->H[j * n + j] = 1.0;
      rec->colFlags[j] = 1;
      continue;
    }
    // A dependent column: its coefficients on the columns swept so far.
    for (std::size_t i = 0; i < j; ++i) {
      // A zero tii marks an earlier dependent column, cleared in its own pass. For two equal
      // columns of four ones, sweeping the first gives tii = 0.25 and tji = 1; 1 / 0.25 = 4
      // exceeds tol, so H[0][1] becomes 1.
      const double tii = at(i, i);
      if (tii == 0.0) continue;
      const double tji = at(j, i);
      if (tji * tji / tii > tol) rec->H[i * n + j] = tji;
    }
    // Clearing row and column j keeps a column outside the basis from contributing to later
    // coefficients.
    for (std::size_t k = 0; k < n; ++k) at(j, k) = 0.0;
    rec->colFlags[j] = 0;
  }
  managerFree(fit, work);
  managerFree(fit, d);
  managerFree(fit, t);
  return rec;
}

std::int32_t zlevcke(const double* rows, std::int32_t count, std::int64_t n, const HermiteRec* hermite,
                     std::int32_t* flags, double tolerance) {
  if (!hermite || !hermite->H) {
    for (std::int32_t r = 0; r < count; ++r) flags[r] = 1;
    return count;
  }
  const double* H = hermite->H;
  std::int32_t nonEstimable = 0;
  for (std::int32_t r = 0; r < count; ++r) {
    const double* l = rows + static_cast<std::int64_t>(r) * n;
    std::int32_t flag = 0;
    if (n > 0) {
      double c = 0;
      for (std::int64_t j = 0; j < n && !flag; ++j) {
        // Tested explicitly, because a NaN difference compares false below and would let the row
        // pass as estimable.
        if (isMissing(l[j]) || std::isnan(l[j])) flag = 1;
        c = std::fmax(c, std::fabs(l[j]));
      }
      if (c == 0) c = 1;
      for (std::int64_t j = 0; j < n && !flag; ++j) {
        double lh = 0;
        // H is upper triangular, so the sum stops at k = j. With H rows (1, 1) and (0, 0), l = (1,
        // 1) passes, while l = (1, 0) gives lh = 1 against l[1] = 0 and is flagged.
        for (std::int64_t k = 0; k <= j; ++k) lh += l[k] * H[k * n + j];
        if (std::fabs(l[j] - lh) > c * tolerance) flag = 1;
      }
    }
    flags[r] = flag;
    nonEstimable += flag;
  }
  return nonEstimable;
}

}  // namespace qrv
