#include "numerics/sweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "numerics/parallel_sweep.h"
#include "platform/kernel.h"
#include "platform/pools.h"
#include "platform/sweep.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

bool hasOption(const char* opts, char letter) { return opts != nullptr && std::strchr(opts, letter) != nullptr; }

// Orders above this are swept in parallel when more than one thread is asked for.
constexpr std::int32_t kParallelAbove = 250;

// One pivot through the control block or the serial service; true when it was carried out.
bool sweepOne(double* a, std::int32_t k, std::int32_t n, char* flags, double* work, double tol, SweepControl* ctl) {
  const char before = flags[k];
  if (ctl != nullptr)
    zpsweep(a, k, flags, ctl, tol);
  else
    zsweep(a, k, n, flags, work, tol);
  return flags[k] != before;
}

std::int32_t processorCount() {
  std::int64_t count = 1;
  if (statusFailed(jzKernel().readProperty(std::string_view("host.cpucount"), count))) return 1;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 1, 1 << 16));
}

// Zeroes row and column k (diagonal included).
void zeroRowColumn(double* a, std::int64_t k, std::int64_t n) {
  double* rowK = a + packedRow(k);
  for (std::int64_t j = 0; j < k; ++j) rowK[j] = 0.0;
  double* col = rowK + k;  // (k, k), then down column k
  for (std::int64_t i = k; i < n; ++i) {
    *col = 0.0;
    col += i + 1;
  }
}

}  // namespace

std::int32_t zsweepr(double* a, Index32 first, Index32 last, Count32 n, char* flags, double* d, double tol,
                     double* work, double* logdet, const char* opts, SweepControl* ctl, std::int32_t nthreads) {
  assert(n <= 0 || (a != nullptr && flags != nullptr && work != nullptr));
  assert(first > last || (first >= 0 && last < n));
  assert(ctl == nullptr || ctl->n == n);
  SweepControl* own = nullptr;
  if (ctl == nullptr && n > kParallelAbove) {
    if (nthreads < 0) nthreads = processorCount();
    if (nthreads >= 2) {
      own = poolRecord<SweepControl>(taskPool());
      zpsweepi(nthreads, n, 0, false, own);
      ctl = own;
    }
  }
  const bool zeroUnswept = hasOption(opts, 'z');
  const bool fillReference = hasOption(opts, 'd');
  const bool flushReference = hasOption(opts, 'f');

  const double bound = std::fabs(tol);
  const double pivotTol = tol >= 0.0 ? std::fmin(tol, kSweepTinyPivot) : -kSweepTinyPivot;
  if (logdet != nullptr) *logdet = 0.0;
  std::int32_t count = 0;

  if (hasOption(opts, '0'))
    for (std::int32_t i = 0; i < n; ++i) flags[i] = '0';
  if (fillReference && d != nullptr)
    for (std::int64_t i = 0; i < n; ++i) {
      d[i] = a[packedDiag(i)];
      if (flushReference && std::fabs(d[i]) <= kSweepFlushDiagonal) d[i] = 0.0;
    }

  const std::int64_t rounds = first <= last ? std::int64_t{last} - first + 1 : 0;
  for (std::int64_t round = 0; round < rounds; ++round) {
    std::int32_t chosen = -1;
    double threshold = bound;
    for (std::int32_t k = first; k <= last; ++k) {
      if (flags[k] != '0' || (d != nullptr && d[k] == 0.0)) continue;
      double ratio = a[packedDiag(k)];
      if (d != nullptr) ratio /= std::fabs(d[k]);
      if (tol < 0.0) ratio = std::fabs(ratio);
      if (ratio > threshold) {
        chosen = k;
        threshold = ratio + kSweepTieMargin;
      }
    }
    if (chosen < 0) break;
    const double pivot = a[packedDiag(chosen)];
    // A chosen pivot that the single-pivot sweep refuses (a positive diagonal below the smallest
    // normal double) would be chosen again in every later round: it is not counted, and nothing
    // is left to choose.
    if (!sweepOne(a, chosen, n, flags, work, pivotTol, ctl)) break;
    ++count;
    if (logdet != nullptr) *logdet += std::log(pivot);
  }

  if (zeroUnswept)
    for (std::int64_t k = first; k <= last; ++k)
      if (flags[k] == '0') zeroRowColumn(a, k, n);
  if (own != nullptr) {
    zpsweept(own);
    vmfree_handler(taskPool(), own, -1, kPoolSizeUnknown);
  }
  return count;
}

std::int32_t zlevswp(double* a, Index32 k, Count32 n, char* flags, double* work, SweepDependency* dep, double tol) {
  assert(k >= 0 && k < n);
  zsweep(a, k, n, flags, work, tol);
  if (flags[k] == '1') {
    if (dep != nullptr) dep->m[static_cast<std::int64_t>(k) * dep->rowLength + k] = 1.0;
    return 1;
  }
  double* rowK = a + packedRow(k);
  if (dep != nullptr)
    for (std::int64_t i = 0; i < k; ++i)
      if (std::fabs(rowK[i]) > tol) dep->m[i * dep->rowLength + k] = rowK[i];
  zeroRowColumn(a, k, n);
  return 0;
}

}  // namespace qrv
