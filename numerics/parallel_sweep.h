// Single-pivot sweep split over the workers of a thread puddle.
//
// The submitting thread transforms the pivot row and column and saves the pivot row u and the
// scaled pivot column v; the rank-one update of every other row is split into blocks of rows
// that the workers update in parallel; the submitting thread waits for all of them before the
// next pivot. Every element is formed by the same arithmetic as the serial sweep service, so the
// result does not depend on the number of threads.
#pragma once

#include <cstdint>

#include "numerics/kernels.h"
#include "runtime/puddle.h"

namespace qrv {

// One work item: rows [first, end) of the matrix for the current pivot.
struct SweepBlockRec {
  std::int32_t first;
  std::int32_t end;
  std::int32_t n;
  std::int32_t k;
  double* a;
  const double* v;  // scaled pivot column
  const double* u;  // saved pivot row (u[k] = 0)
};

struct SweepControl {
  Puddle puddle;
  std::int32_t threads;
  std::int32_t n;
  SweepBlockRec* blocks;  // `threads` records in parallel mode
  double* work;           // 2n doubles in parallel mode (u, then v); n in serial mode
  std::uint8_t serial;    // 1: every pivot goes to the serial sweep service
  double seconds;         // wall-clock time of the parallel updates, summed over pivots
};

// Default minimum order for the parallel mode.
inline constexpr std::int32_t kParallelSweepMinimumRows = 250;

// Prepares ctl for sweeps of matrices of order n on `threads` threads. Serial mode when
// (threads < 2 or n < minimumRows) and not forced; minimumRows 0 means 250. Returns 0.
std::int32_t zpsweepi(std::int32_t threads, Count32 n, std::int32_t minimumRows, bool force, SweepControl* ctl);
// Sweeps pivot k of the packed matrix a (order ctl->n) with the rule of the serial sweep service.
void zpsweep(double* a, Index32 k, char* flags, SweepControl* ctl, double tol);
// Releases what zpsweepi acquired; the control block stays with its owner.
void zpsweept(SweepControl* ctl);
// The puddle's work routine: updates the rows of one SweepBlockRec.
void sweepcb(void* context, void* item);
// The same update, with the item as the only argument.
void sweepBlock(SweepBlockRec* item);

}  // namespace qrv
