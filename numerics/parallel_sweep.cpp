/*
 * Sweeps a packed matrix on one pivot per call, with the bulk of the update shared among worker
 * threads. zpsweepi chooses serial or parallel mode and acquires the arrays, zpsweep then handles
 * the pivots, and zpsweept releases what was acquired. In parallel mode the calling thread
 * rewrites row and column k itself and leaves u and v for the workers, which only read these two
 * and write separate rows, so they need no locks.
 */
#include "numerics/parallel_sweep.h"

#include <algorithm>
#include <cmath>

#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "platform/sweep.h"
#include "runtime/pool.h"

namespace qrv {

std::int32_t zpsweepi(std::int32_t threads, Count32 n, std::int32_t minimumRows, bool force, SweepControl* ctl) {
  ctl->n = n;
  ctl->seconds = 0.0;
  if (minimumRows == 0) minimumRows = kParallelSweepMinimumRows;
  if ((threads < 2 || n < minimumRows) && !force) {
    ctl->serial = 1;
    ctl->work = poolArray<double>(taskPool(), static_cast<std::size_t>(std::max<std::int32_t>(n, 1)), 0x3004);
    return 0;
  }
  assert(threads >= 1);
  ctl->serial = 0;
  ctl->threads = threads;
  ctl->blocks = poolArray<SweepBlockRec>(taskPool(), static_cast<std::size_t>(threads), 0x3006);
  ctl->work = poolArray<double>(taskPool(), 2 * static_cast<std::size_t>(std::max<std::int32_t>(n, 1)), 0x3004);
  // Row i holds i + 1 elements: bounds at square roots give every block about as many elements.
  const double width = std::floor(static_cast<double>(n) * std::sqrt(1.0 / threads));
  // For n = 1000 and 4 threads width is 500 and the blocks end at rows 500, 707, 866 and 1000,
  // each with about 125,000 elements. The last end is n itself, so rounding loses no row.
  std::int32_t start = 0;
  for (std::int32_t b = 0; b < threads; ++b) {
    SweepBlockRec& block = ctl->blocks[b];
    block.first = start;
    block.end = b == threads - 1 ? n.v : static_cast<std::int32_t>(std::floor(std::sqrt(b + 1.0) * width));
    block.n = n;
    start = block.end;
  }
  zpudi(&ctl->puddle, threads, kPuddleFatal, sweepcb);
  return 0;
}

void sweepBlock(SweepBlockRec* item) {
  const std::int64_t k = item->k;
  const double* u = item->u;
  const double* v = item->v;
  for (std::int64_t i = item->first; i < item->end; ++i) {
    if (i == k) continue;
    double* row = item->a + packedRow(i);
    const double c = v[i];
    // Column k already holds its final value (u[k] = 0): it is left alone.
    const std::int64_t below = i < k ? i : k - 1;
    for (std::int64_t j = 0; j <= below; ++j) row[j] -= u[j] * c;
    for (std::int64_t j = k + 1; j <= i; ++j) row[j] -= u[j] * c;
  }
}

void sweepcb(void* /*context*/, void* item) { sweepBlock(static_cast<SweepBlockRec*>(item)); }

void zpsweep(double* a, Index32 k, char* flags, SweepControl* ctl, double tol) {
  const std::int32_t n = ctl->n;
  if (ctl->serial) {
    zsweep(a, k, n, flags, ctl->work, tol);
    wtpoll();
    return;
  }
  if (k < 0 || k >= n) {
    xebug("sweep: invalid k: %i", std::int64_t{k});
    return;
  }
  double* rowK = a + packedRow(k);
  const double p = rowK[k];
  // A negative tol compares absolute values: p = -0.5 is swept with tol = -1e-8 but skipped with
  // tol = 1e-8. A skipped pivot leaves matrix and flags unchanged.
  if (tol >= 0.0 ? p <= tol : std::fabs(p) <= std::fabs(tol)) return;

  const double r = 1.0 / p;
  const bool swept = flags[k] == '1';
  // Only the lower triangle is stored; the mirrored element has the opposite sign when exactly one
  // of the two indices is swept.
  auto sign = [&](std::int64_t m) { return (flags[m] == '1') != swept ? -1.0 : 1.0; };
  flags[k] = swept ? '0' : '1';
  double* u = ctl->work;
  double* v = ctl->work + n;
  rowK[k] = r;
  for (std::int64_t j = 0; j < k; ++j) {
    u[j] = rowK[j];
    v[j] = (sign(j) * rowK[j]) * r;
    rowK[j] = -rowK[j] * r;
  }
  // v[k] stays unset because sweepBlock skips row k.
  u[k] = 0.0;
  for (std::int64_t i = k + 1; i < n; ++i) {
    double& aik = a[packedRow(i) + k];
    u[i] = sign(i) * aik;
    v[i] = aik * r;
    aik = v[i];
  }

  const double start = zdattim();
  for (std::int32_t b = 0; b < ctl->threads; ++b) {
    SweepBlockRec& block = ctl->blocks[b];
    block.k = k;
    block.a = a;
    block.v = v;
    block.u = u;
  }
  for (std::int32_t b = 0; b < ctl->threads; ++b) zpudenq(&ctl->puddle, &ctl->blocks[b]);
  // The next pivot overwrites u and v, so no block may still be running on return.
  zpudwt(&ctl->puddle);
  ctl->seconds += zdattim() - start;
  wtpoll();
}

// zpsweepi sets up the blocks and the puddle in parallel mode only, so serial decides whether they
// may be touched.
void zpsweept(SweepControl* ctl) {
  if (ctl->work != nullptr) vmfree_handler(taskPool(), ctl->work, -1, kPoolSizeUnknown);
  ctl->work = nullptr;
  if (!ctl->serial) {
    if (ctl->blocks != nullptr) vmfree_handler(taskPool(), ctl->blocks, -1, kPoolSizeUnknown);
    ctl->blocks = nullptr;
    zpudt(&ctl->puddle);
  }
}

}  // namespace qrv
