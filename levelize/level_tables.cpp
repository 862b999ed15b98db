/*
 * Builds, for each requested effect, a table that tells which levels its design columns stand for,
 * one row per column. Under full-rank coding the CLASS part comes from a table with one level per
 * crossed variable left out, otherwise from the effect's combinations. An effect with constructed
 * parts gets a new table that puts the parts' column numbers before the CLASS levels; other
 * effects share the CLASS table itself. Column and level counts must be current beforehand.
 */
#include <algorithm>
#include <vector>

#include "levelize/levelize.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

constexpr std::int32_t kPlain = 0x3004 | kPoolNoFail;

}  // namespace

// Rows of one of nLevels - 1 levels per crossed variable (the reference level, or the last one,
// left out) and any level of each nested variable; nested outermost. The first crossed variable
// of the first effect of a design without intercept keeps every level, as the column layout does.
int zlevLevelsNonSingOne(const LevContext* d, MemPool* pool, EffectRec* effect, std::int32_t*) {
  EffectRec& ef = *effect;
  // The first effect is recognised by address, so callers must pass the element of d->effects and
  // not a copy.
  const bool allFirst = effect == d->effects && d->flags.noIntercept;
  auto radix = [&](int m) { return d->classVars[ef.crossed[m]].nLevels - (m == 0 && allFirst ? 0 : 1); };
  std::int64_t r = 1, q = 1;
  for (int m = 0; m < ef.nCrossed; ++m) r *= radix(m);
  for (int m = 0; m < ef.nNested; ++m) q *= d->classVars[ef.nested[m]].nLevels;
  const std::int64_t total = r * q * ef.nAllClass;
  // A crossed variable with one level has radix 0 and ends here, before the remainders below could
  // divide by zero. nonSingLevels is then left as it was.
  if (total <= 0) return 0;
  auto* table = poolArray<std::int32_t>(pool, static_cast<std::size_t>(total), kPlain);
  for (std::int64_t t = 0; t < q; ++t)
    for (std::int64_t u = 0; u < r; ++u) {
      std::int32_t* row = table + (t * r + u) * ef.nAllClass;
      std::int64_t rest = u;
      // Peels off digits with the last variable fastest. For two crossed variables of three
      // levels, u = 2 gives digits 1 and 0; if the first has reference 1, its digit 1 becomes
      // level 2.
      for (int m = ef.nCrossed - 1; m >= 0; --m) {
        const ClassVarRec& c = d->classVars[ef.crossed[m]];
        auto b = static_cast<std::int32_t>(rest % radix(m));
        rest /= radix(m);
        bool skipsRef = (c.paramCode == 0 || c.paramCode == 2 || c.paramCode == 7) && !(m == 0 && allFirst);
        row[m] = skipsRef && b >= c.refIndex ? b + 1 : b;
      }
      rest = t;
      for (int m = ef.nNested - 1; m >= 0; --m) {
        const int n = d->classVars[ef.nested[m]].nLevels;
        row[ef.nCrossed + m] = static_cast<std::int32_t>(rest % n);
        rest /= n;
      }
    }
  ef.nonSingLevels = table;
  return 0;
}

// A count of 0 takes every effect and does not read `list`, which otherwise holds effect indexes.
int zlevLevelsNonSing(const LevContext* d, MemPool* pool, int count, const std::int32_t* list) {
  const int n = count == 0 ? d->nEffects : count;
  for (int k = 0; k < n; ++k) {
    EffectRec& ef = d->effects[count == 0 ? k : list[k]];
    if (ef.nAllClass > 0) zlevLevelsNonSingOne(d, pool, &ef, nullptr);
  }
  return 0;
}

namespace {

// Parts' columns, then the CLASS levels; the CLASS combination varies fastest, the first part slowest.
void combinedTable(MemPool* pool, const LevContext* d, EffectRec& ef, const std::int32_t* base, std::int64_t* stride) {
  const int p = ef.nParts, k = ef.nAllClass, nClass = ef.nClassCols;
  // Each stride is the number of columns over which a part stays constant. Parts of 3 and 2
  // columns with 4 CLASS combinations give strides 8 and 4, so column 13 is part columns 1 and 1
  // with combination 1.
  stride[p - 1] = nClass;
  for (int m = p - 2; m >= 0; --m) stride[m] = stride[m + 1] * d->efts[ef.parts[m + 1]].nColumns;
  ef.rowLen = p + k;
  const std::int64_t total = static_cast<std::int64_t>(ef.nColumns) * ef.rowLen;
  ef.levelTable = total > 0 ? poolArray<std::int32_t>(pool, static_cast<std::size_t>(total), kPlain) : nullptr;
  for (std::int64_t col = 0; col < ef.nColumns; ++col) {
    std::int32_t* row = ef.levelTable + col * ef.rowLen;
    for (int m = 0; m < p; ++m)
      row[m] = static_cast<std::int32_t>((col / stride[m]) % d->efts[ef.parts[m]].nColumns);
    if (k > 0 && base) std::copy_n(base + (col % nClass) * k, k, row + p);
  }
}

// One effect's table; `strides` holds at least nParts entries.
void levelsOne(const LevContext* d, MemPool* pool, EffectRec& ef, std::int64_t* strides) {
  if (d->flags.fullRank && ef.nAllClass > 0 && !ef.nonSingLevels) zlevLevelsNonSingOne(d, pool, &ef, nullptr);
  const std::int32_t* base = d->flags.fullRank ? ef.nonSingLevels : ef.combos;
  if (d->nEft > 0 && ef.nParts > 0) {
    combinedTable(pool, d, ef, base, strides);
  } else {
    // No copy is made, so a change through levelTable also changes the effect's own CLASS table.
    ef.levelTable = const_cast<std::int32_t*>(base);
    ef.rowLen = ef.nAllClass;
  }
}

}  // namespace

int zlevLevelsAllOne(LevRunContext* run, EffectRec* effect, std::int64_t* strides, MemPool* pool) {
  levelsOne(run->design, pool, *effect, strides);
  return 0;
}

int zlevLevelsAll(LevRunContext* run, int count, const std::int32_t* list) {
  LevContext* d = run->design;
  MemPool* pool = run->data->levelPool;
  const int n = count == 0 ? d->nEffects : count;
  auto effectAt = [&](int k) -> EffectRec& { return d->effects[count == 0 ? k : list[k]]; };
  // Built here even when nonSingLevels is already set, a case that levelsOne would skip.
  if (d->flags.fullRank)
    for (int k = 0; k < n; ++k)
      if (effectAt(k).nAllClass > 0) zlevLevelsNonSingOne(d, pool, &effectAt(k), nullptr);
  int maxParts = 0;
  for (int k = 0; k < n; ++k) maxParts = std::max(maxParts, effectAt(k).nParts);
  // One scratch array, sized for the effect with the most parts, serves all effects in turn.
  std::vector<std::int64_t> strides(static_cast<std::size_t>(maxParts > 0 ? maxParts : 1));
  for (int k = 0; k < n; ++k) levelsOne(d, pool, effectAt(k), strides.data());
  return 0;
}

}  // namespace qrv
