// Which model effect contains which, and which columns of two effects can stand for the same
// levels. Effects without constructed parts are decided from their variable lists; constructed
// effects from their member variables where that suffices, otherwise numerically on a copy of the
// design's X'X kept per BY group with a cache of the answers.
#pragma once

#include <cstdint>

namespace qrv {

class MemPool;
struct EffectRec;
struct EftRec;
struct LevContext;

inline constexpr std::int32_t kContainNotComputed = -99;

// Per design, shared by every model effect that has constructed parts.
struct EftContainRec {
  MemPool* pool = nullptr;
  std::int64_t order = 0;      // p
  double* xpx = nullptr;       // packed lower triangle of X'X, p(p+1)/2
  std::int32_t nEffects = 0;
  std::int32_t** cache = nullptr;  // nEffects rows of nEffects codes, -99 until computed
};

// 0 the same effect, 1 a contains b, -1 b contains a, 999 neither. Both belong to one design.
std::int32_t zlevefc(const EffectRec* a, const EffectRec* b);
// The numeric test on the record's X'X copy: 1 the columns of g lie in the span of f's (0 when
// the column counts are equal too), 999 otherwise or without a record.
std::int32_t EFTContain(const EffectRec* f, const EffectRec* g, const EftContainRec* rec);
// Containment of model effects i and j through the cache of their containment record.
std::int32_t zlevefcCached(const LevContext* design, std::int32_t i, std::int32_t j);

// Gives every model effect with constructed parts the design's containment record, made from the
// packed X'X of order p (copied). 0, or 1 when an allocation fails. pool null: the step pool.
int zlevefi(LevContext* design, const double* packedXpx, std::int64_t p, int buildMaps, MemPool* pool);
// Releases the member-level maps and the containment record and clears the effects' pointers.
void zleveft(LevContext* design);
// Releases only the member-level maps (through pool, else the containment record's pool).
void zleveftmap(MemPool* pool, LevContext* design);

// Level of a CLASS member of a constructed effect at its column i, or -1. With search, v is a
// CLASS-list position looked up among the members; without it, the member's index.
std::int32_t zlevEftClassLevel(const EftRec* part, std::int64_t i, std::int32_t v, int search);
// Whether column a of e1 and column b of e2 can stand for the same levels.
int zlevCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b);
int zlevEftCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b);
// The rule for effects without constructed parts (level combinations a and b).
int classCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b);
// Compatibility as the LS-means rows and slices ask it: zlevCompatible when either effect has
// constructed parts, else classCompatible.
int effectsCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b);

// The CLASS levels of column c of an effect (one per CLASS variable of the effect), or null.
const std::int32_t* effectLevelRow(const EffectRec* effect, std::int64_t c);

}  // namespace qrv
