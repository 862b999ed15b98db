// The own part of an effect in a design row under the three codings the library knows: the
// single indicator cell of less-than-full-rank coding, full-rank coding by each CLASS variable's
// parameterization, and averaging over per-level coefficients; in-place Kronecker products; and
// the weighted cross-products of design rows.
#pragma once

#include <cstdint>

#include "levelize/run_context.h"

namespace qrv {

// Writes the own part of effect e of the current design into block (the design row from the
// effect's firstColumn). Less-than-full-rank: 1 when a cell was written, else 0. Averaging: 1.
// Full-rank: the number of coded columns written.
std::int32_t zlevpar(LevRunContext* run, int e, double* block);
// The coded row of level l (K entries, scaled by s) of a CLASS variable; nothing when K is 0.
void zlevflr(const ClassVarRec* classVar, double* buf, int l, int K, double s);
// block[j * K + m] = block[j] * vec[m] for the L values of block (block's index slowest).
void zlevCrossMultiply(double* block, std::int64_t L, const double* vec, std::int64_t K);
// block[c * L + j] = vec[c] * block[j] for the L values of block (vec's index slowest).
void zlevEffCrossMultiply(double* block, std::int64_t L, const double* vec, std::int64_t n);
// The whole block of effect e: the own part, then the constructed parts crossed in from the
// last to the first. Returns the block length written.
std::int64_t zlevEffectBlock(LevRunContext* run, int e, double* block);
// Adds w z z' to `packed` (lower triangle by rows, order nColumns + n), z being the current
// observation's design row followed by the n values of extra. Returns 1, or 0 when nothing was
// added (w missing or 0, or a missing value).
std::int32_t zlevscp(LevRunContext* run, double* packed, int n, const double* extra, double w);

}  // namespace qrv
