// Questions the inference code and the data pass ask of a levelized design: which CLASS levels a
// column stands for, where a level sits within an effect, the columns of one effect for chosen
// levels, the average design row of a BY group, and which effects contain which.
#pragma once

#include <cstddef>
#include <cstdint>

#include "levelize/run_context.h"

namespace qrv {

// Builds memberInverse (multimember) and classInverse (collection) of every constructed-effect
// record of the design from `pool` (null: the step pool). Returns 0, or 1 when a record has no
// members, columns or CLASS part (it gets no map; the others still do) or an allocation fails.
int zlevMapEftLevInverse(MemPool* pool, LevContext* design);
// Writes the columns of effect e for the run's current values into row (from the effect's
// firstColumn; other entries untouched).
void zlevGetEfCols(LevRunContext* run, int e, double* row);
// The same for `count` effects e, e + 1, ... forming one part listed without separation (count 0:
// e and the expanded effects after it with as many constructed parts). Returns the columns written.
int zlevGetEfNosepCols(LevRunContext* run, int e, int count, double* row);
// The CLASS levels that identify column `column` of the effect: the members' levels of each
// multimember and collection part, then the effect's own levels. Returns the number written.
int zlevGetEfClassLevels(const EffectRec* effect, int column, std::int32_t* out);
// Per effect, means[i] = scale x (sum of colSums over its columns), divided by divisors[i] when
// that is given, not missing and not 0; and columnMeans of effects with polynomial, spline or
// collection parts. Nothing when colSums or means is null.
void zlevEfMeans(LevRunContext* run, const double* colSums, double* means, const double* divisors, double scale);
// Column positions within the record that the current observation occupies (multimember,
// collection, lag); -1 for other kinds. `seen` holds a byte per column of the record.
int zlevLSMBylevel(LevRunContext* run, const EftRec* record, std::int32_t* out, char* seen);
// Position of the level named by the texts values[0 .. count-1] within one part of the effect:
// part = nParts names the own CLASS variables (a combination index), a smaller part a
// constructed part (a column of its record). -1 when nothing matches.
int zlevEftClValParm(const EffectRec* effect, int part, const char* const* values, int count);
// Number of CLASS values that identify a level of one part.
int zlevEftClValN(const EffectRec* effect, int part);
int zlevEfClValN(const EffectRec* effect);
// A continuous variable used by the design's effects, by name (case-insensitive): its variable
// number, its continuous position into out (when given); -1 when the effects use continuous
// variables but none of that name; 0 when they use none or the name is empty.
int zlevFindContVarInModel(const LevContext* design, const char* name, std::int32_t* out);

// One effect as the containment comparators see it. A negative count marks a list rebuilt as
// a sorted multiset; comparisons use the absolute value.
struct EffectSummary {
  std::int32_t nClass, nCont, nParts;
  const std::int32_t* classList;
  const std::int32_t* contList;
  const std::int32_t* partList;
};

struct EffectHierarchy;
using HierarchyAllocate = void* (*)(void* allocator, std::size_t bytes, int flags, EffectHierarchy* request);

// Request of zlevhier: the caller sets the inputs and zero-filled count arrays of nEffects.
struct EffectHierarchy {
  LevRunContext* run;
  MemPool* pool;                 // result lists when usePool is set
  void* allocator;               // result lists otherwise
  HierarchyAllocate allocate;
  std::int32_t usePool;
  std::int32_t mode;             // 2: by CLASS variables; other nonzero: by all variables
  std::int32_t altMode;          // with mode 0, 3 also selects all variables
  std::int32_t* nContainers;
  std::int32_t* nContained;
  std::int32_t** contained;
  std::int32_t** containers;
};

// Fills the containment counts and lists. 0, or -2 when no pool can be made, an allocation
// fails or the design has no effects.
int zlevhier(EffectHierarchy* request);
// Containment of effects a and b: 0 same, 1 a contains b, -1 a is contained in b, 999 unrelated.
int levefc_all(int a, int b, const EffectSummary* summaries);
int levefc_class(int a, int b, const EffectSummary* summaries);
// Multiset comparison: 0 equal, -1 lhs inside rhs, 1 lhs contains rhs, 999 neither.
int cont_lstcmp(const std::int32_t* lhs, int nl, const std::int32_t* rhs, int nr);
// Compares two texts without their leading and trailing blanks (0 or +/- the position of the
// first difference).
int strjscmp(const char* lhs, int nl, const char* rhs, int nr);
// Points each response's respClassMap entry at the levelIndex slot of the CLASS variable that is
// the same variable, or null.
void FindYonClass(LevRunContext* run);

}  // namespace qrv
