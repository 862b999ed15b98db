// The Hermite form H = (X'X)^- X'X of a BY group, from a column-by-column sweep of X'X, and the
// estimability test of coefficient rows against it: l is estimable when l = lH.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

struct GroupFit;
struct LevContext;

struct HermiteRec {
  LevContext* design = nullptr;  // MODEL design; p = its number of columns
  double* H = nullptr;           // p x p, row-major
  std::int32_t* colFlags = nullptr;  // 1 independent (swept), 0 dependent
  double tolerance = 0;          // ZETA=, for the hypothesis rows
};

// Coefficient rows of one effect or request: count rows of the design's row length.
struct LsmCoef {
  std::int32_t nRows = 0;
  double* rows = nullptr;
};

// Sweeps a packed copy of X'X (fit.xpx, factored or not) and keeps H and the column flags in a
// record from the manager's allocator; writes the pivot states into the DDF record's sweep flags.
// Size guard 856/349 (1012), a failed copy 856/(1000 + code) (1012), allocations 1016.
HermiteRec* QrvHermite(const GroupFit& fit);

// Flags (1 = not estimable) each of count rows of length n against H; returns their number.
// Without a Hermite form every row is flagged.
std::int32_t zlevcke(const double* rows, std::int32_t count, std::int64_t n, const HermiteRec* hermite,
                     std::int32_t* flags, double tolerance);

// True when p x p doubles stay within the sizes the Hermite form and the hypothesis rows allow.
bool hermiteSizeOk(std::int64_t p);

// Memory of the group's matrix manager; 1016 when it is refused.
void* managerAllocate(const GroupFit& fit, std::size_t bytes);
void managerFree(const GroupFit& fit, void* block);

}  // namespace qrv
