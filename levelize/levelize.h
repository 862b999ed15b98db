// Levelization of a design for the current BY group, its release, the observation status and
// design row, and the column level tables.
#pragma once

#include <cstdint>

#include "levelize/run_context.h"

namespace qrv {

// ObsStatus bits.
inline constexpr std::uint32_t kBadWeight = 0x01;
inline constexpr std::uint32_t kDesignMissing = 0x02;
inline constexpr std::uint32_t kResponseMissing = 0x04;
inline constexpr std::uint32_t kLevelNotFound = 0x08;
inline constexpr std::uint32_t kContMissing = 0x10;
inline constexpr std::uint32_t kNotInDesign = 0x20;
inline constexpr std::uint32_t kKeptEmpty = 0x40;

// Results of zlevrgi.
inline constexpr int kLevOk = 0;
// A CLASS variable without levels, no continuous value, or no observation to place percentile
// knots on: the group has no valid observations and is skipped.
inline constexpr int kLevNoData = 1;
inline constexpr int kLevRefMissing = 2;   // REF= value not among the levels (message written): end the step with 3000
inline constexpr int kLevEftFailed = 6;     // the constructed-effect set-up of the design failed

// zlevtrm flag bits.
inline constexpr int kTrmColumns = 1;
inline constexpr int kTrmBuffers = 2;
inline constexpr int kTrmCallbacks = 4;
inline constexpr int kTrmFit = 8;
inline constexpr int kTrmReadVectors = 0x10;
inline constexpr int kTrmLevelPool = 0x20;
inline constexpr int kTrmThreads = 0x40;

int zlevrgi(LevRunContext* run);
int zlevtrm(LevRunContext* run, int flags);
// Prepares a run record for reading design rows of its design without levelizing: the
// observation buffers from `pool` and the default data access. 1 when there is no design.
int zlevseci(LevRunContext* run, MemPool* pool);
// Column count of one effect from the current level counts; the CLASS part is kept in nClassCols.
int zlevedf(LevContext* design, int effect);

std::uint32_t zlevrgd(LevRunContext* run, double* y, double* w, double* f);
// What zlevrgd needs besides the CLASS levels, for a design without constructed effects: the
// responses (y), the weight (w) and frequency (f) when given, the extra variables and the
// continuous values, all as read into the run record. The first failing test gives its bit
// (kResponseMissing, kBadWeight or kDesignMissing); 0 when all pass.
std::uint32_t zlevValueStatus(const LevRunContext* run, const double* y, const double* w, const double* f);
// A weight or frequency that rules its observation out: missing, negative, or zero unless the
// design admits zero weights.
bool zlevBadWeight(const LevContext* design, double v);
// Whether zlevRawLevels can serve the run: the default data access, and every CLASS variable with
// a descriptor (and a raw buffer).
bool zlevRawLevelsUsable(const LevRunContext* run);
// The level index of every CLASS variable for the raw values just read into numRaw and charRaw,
// as zlevrgd finds them (the formatted values are read and searched only for a raw value that is
// new to the variable's level cache), without the texts. False at the first value that is no
// level; the later variables are then not looked up.
bool zlevRawLevels(LevRunContext* run);
// The lagged level of the current observation by its lag design (not stored): -1 none, -2 the
// observation lies in the first NLAG periods.
std::int32_t zlevLaggedLevelOf(const LevRunContext* run, const EftLagRec& lag);
void zlevrgx(LevRunContext* run, const double* values, const std::int32_t* levels, double* row);
std::int32_t zlevwel(const EffectRec* effect, const std::int32_t* levels);
// The place by which a design orders level `level` of CLASS variable `var` in its combinations:
// the level itself, or in a design that keeps the variables' own level order, the level's place
// in that order.
inline std::int32_t zlevOrderKey(const LevContext* d, std::int32_t var, std::int32_t level) {
  if (!d || !d->flags.ownLevelOrder) return level;
  const ClassVarRec& c = d->classVars[var];
  return c.ownPlace && level >= 0 && level < c.nLevels ? c.ownPlace[level] : level;
}
int FitGetY(LevRunContext* run, double* y);
int FitGetW(LevRunContext* run, double* w);
// Lexicographic order of the nbytes/4 signed int32 at `offset` in two nodes.
int levelKeyCompare(const void* a, const void* b, int nbytes, int offset);
// Row r of the effect's combinations against the combination of `levels` (nested part first):
// -1 the row sorts first, 0 equal, 1 after.
int eCompare(const EffectRec* effect, int r, const std::int32_t* levels);
// 1 when values[i] == levels[positions[i]] for every i < n.
int EqIntList(const std::int32_t* values, const std::int32_t* levels, int n, const std::int32_t* positions);
// The design's variable mask, built inactive on first use from the level pool.
VarMask* SetInmodel(LevRunContext* run);

int zlevLevelsAll(LevRunContext* run, int count, const std::int32_t* list);
// The same for one effect, with a caller's scratch of at least nParts strides and a pool.
int zlevLevelsAllOne(LevRunContext* run, EffectRec* effect, std::int64_t* strides, MemPool* pool);
// Non-singular tables of full-rank coding: every effect (count 0) or the listed ones with CLASS
// variables, or one effect (the scratch is not needed).
int zlevLevelsNonSing(const LevContext* design, MemPool* pool, int count, const std::int32_t* list);
int zlevLevelsNonSingOne(const LevContext* design, MemPool* pool, EffectRec* effect, std::int32_t* scratch);

// Worker threads of the level pass and the combination pass: set-up (1 ready, 0 declined, the
// pass then runs serially) and the release of the combination pass, which reports worker failures.
int zlevrinit(LevRunContext* run, LevState* state);
int ThreadInit(LevRunContext* run);
void CleanupEThreads(LevRunContext* run);

}  // namespace qrv
