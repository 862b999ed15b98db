// LS-means coefficient rows: for level i of an effect, the row over the fixed-effect columns in
// which the effect's own columns pick level i, every other effect is averaged over its levels
// compatible with level i (within nest groups), and covariates are held at their means.
#pragma once

#include <cstdint>

#include "inference/hermite.h"

namespace qrv {

class DataSet;
class MemPool;
struct EffectRec;
struct LevContext;
struct LevRunContext;

struct LsmEffectSlot;
struct LsmRowSource;

// One model effect as zlsmean sees it.
struct LsmEffectSlot {
  // what 0: column count, 1: first design column, otherwise -1.
  std::int64_t (*efNumberOf)(const LsmEffectSlot* slot, std::int32_t what) = nullptr;
  // The end (exclusive) of the nest group that begins at column start.
  std::int32_t (*nextNestGroup)(const LsmEffectSlot* slot, std::int32_t start) = nullptr;
  // 0 after scaling the block by the effect's per-column averages / max(1, groups); 1 when the
  // effect has none. Present only when the design has constructed effects.
  std::int32_t (*scaleCoeffs)(const LsmEffectSlot* slot, double* block, std::int32_t length,
                              std::int32_t groups) = nullptr;
  const EffectRec* effect = nullptr;
  const LevContext* design = nullptr;
  std::uint8_t hold = 0;  // the block is not scaled to sum 1 within nest groups
};

struct LsmRowSource {
  LsmEffectSlot* slots = nullptr;  // one per model effect
  // what 0: model effects, 1: design columns, otherwise -1.
  std::int64_t (*modNumberOf)(const LsmRowSource* source, std::int32_t what) = nullptr;
  // option 2: the no-intercept flag, otherwise -1.
  std::int32_t (*modOption)(const LsmRowSource* source, std::int32_t option) = nullptr;
  const LevContext* design = nullptr;
};

using LsmCompatible = int (*)(const LsmEffectSlot* a, std::int64_t col, const LsmEffectSlot* b, std::int64_t colB);

// Fills the rows (the effect's column count x design columns) of the LS-means effect at slot
// `effect`. margins (one per design column) replace the compatibility marks and make every nest
// group sum to 1; null on the ordinary path. Returns the number of rows.
std::int32_t zlsmean(double* rows, const LsmRowSource* source, std::int32_t effect, const double* multipliers,
                     const double* margins, LsmCompatible compatible);

// Whether the design's constructed effects allow LS-means at all: 0 yes, 1 no (with a message
// unless quiet). skip: 0 at once.
int zlevlsc(const LevContext* design, int quiet, int skip);
// 0 when the effect at `position` can have LS-means, else 1.
int zlevlsmInvalidEftVar(const LevContext* design, std::int32_t position, std::int32_t ignored);
// The rows of the LS-means effect at `position` of the run's current design, from pool; null
// after a message. multipliers: per model effect (the data pass's means). margins: an
// observed-margins data set (nothing selects it): the run's own data set, or another one whose
// BY group matching the current one is read with the design's variables bound to it (positioned
// when `first` is set). It must have the CLASS variables (covariates count as 1 each; weight and
// frequency variables count when it has them). Its used observations weight the averaged
// effects; a CLASS variable it lacks gives no rows after a message, a data set without the BY
// variables or without observations in the group ends the step.
// averaging: skip the design check, and with a margins data set the rows are instead the
// observations' average design rows per level of the effect (missing for a level none takes).
LsmCoef* zlevlsm(LevRunContext* run, std::int32_t position, MemPool* pool, const double* multipliers,
                 DataSet* margins, std::int32_t first, std::int32_t averaging);

// Recomputes the per-column averages of the MODEL effects with constructed parts at the given
// value of each continuous variable of the design (an LS-means AT value would use it; no
// statement of this procedure does). Returns the design.
const LevContext* zlevlsmEftAtVars(LevRunContext* run, const double* values);

}  // namespace qrv
