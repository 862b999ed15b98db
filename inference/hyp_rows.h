// Hypothesis rows of the fixed effects: for one model effect and one type (1, 2 or 3) a set of
// coefficient rows L whose joint test is the test of the effect.
#pragma once

#include <cstdint>

#include "inference/hermite.h"

namespace qrv {

struct GroupFit;
struct QrvContext;
struct LevContext;
class MemPool;
struct HypRowSource;
struct HypEffectEntry;

// Containment of model effects i and j of a design: 0 same, 1 i contains j, -1 j contains i,
// 999 unrelated. The hypothesis rows ask it through this routine; the default is zlevefcCached
// (variable lists, and the numeric test for constructed effects); listContainment uses the
// variable lists alone.
using EffectContainment = std::int32_t (*)(const LevContext* design, std::int32_t i, std::int32_t j);
EffectContainment& effectContainment();
std::int32_t listContainment(const LevContext* design, std::int32_t i, std::int32_t j);

// One request of zlevss. Type 3: a private copy of H and of the column flags (rewritten in place).
// Type 2: a packed copy of X'X swept on its independent columns, the column states (-1 swept,
// +1 unswept, 0 dependent) and the sweep flags.
struct HypRequest {
  const LevContext* design = nullptr;
  double* H = nullptr;
  std::int32_t* colFlags = nullptr;
  double tolerance = 0;
  double* xpx = nullptr;     // type 2
  double* state = nullptr;   // type 2: 3n doubles
  char* sweepFlags = nullptr;  // type 2: n bytes
  double* work = nullptr;      // type 2: n doubles
};

// Type 3 (and type 2 with an effect index): the rows of effect `effect` from pool. Type 2 with
// effect -1 prepares the request from the unswept X'X copy in request->xpx; an index equal to the
// number of effects releases what the preparation made.
LsmCoef zlevss(std::int32_t type, std::int32_t effect, HypRequest* request, MemPool* pool);

// The row-source callbacks that a driver hands to the row engine (type 3).
struct HypCallbacks {
  std::int32_t* (*hActive)(const HypRowSource* src);
  double (*hZeta)(const HypRowSource* src);
  std::int64_t (*efNumberOf)(const HypEffectEntry* entry, std::int32_t which);
  const char* (*efName)(const HypEffectEntry* entry);
  std::int64_t (*modNumberOf)(const HypRowSource* src, std::int32_t which);
  std::int32_t (*modOption)(const HypRowSource* src, std::int32_t option);
  std::int32_t (*modEffCompare)(const HypRowSource* src, std::int32_t i, std::int32_t j);
};
// zlevss with the given callbacks.
LsmCoef zlevssWith(std::int32_t type, std::int32_t effect, HypRequest* request, MemPool* pool,
                   const HypCallbacks& callbacks);

// Rows of `type` for model effect `effect` into out (from the BY-group pool). Type 3 stores the
// row count as the effect's numerator DF. Returns 0, or the matrix-service code of type 1.
std::int32_t QrvTest(const GroupFit& fit, std::int32_t type, std::int32_t effect, LsmCoef* out);
// The same for the context's BY group; 0 at once when the step has no TEST statement.
std::int32_t QrvTest(QrvContext* ctx, std::int32_t type, std::int32_t effect, LsmCoef* out);

}  // namespace qrv
