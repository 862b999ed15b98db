/*
 * Gathers, in one pass over the rows, what is needed to judge whether the fixed effects span a
 * random effect, and records the verdict. The start lists the candidates and builds tables that
 * lead from a random column straight to its candidate and place there; the adding of rows then
 * looks up each random entry through them. Small candidates sum their cross products with X at
 * once, while those with more columns than X only number the columns that hold a value. Tables and
 * sums live in the BY group's pool and hang on ctx->units, so the start has to run before any row
 * is added.
 */
#include "mme/spanned_effects.h"

#include <algorithm>
#include <vector>

#include "levelize/design.h"
#include "platform/matrix_service.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// Zero-filled, as the pool's flags ask.
template <typename T>
T* zeroed(QrvContext* ctx, std::int64_t n) {
  return poolArray<T>(ctx->byPool, static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0x3006 | kPoolNoFail);
}

// Where random column `column` lies: its statement, GROUP level, effect and place among the
// effect's columns over every subject; false outside every statement that could be a candidate.
struct ColumnPlace {
  std::int32_t structure = 0;
  std::int64_t group = 0;
  std::int32_t effect = 0;
  std::int64_t local = 0;
};
// A statement's columns run by subject, then GROUP level, then effect. With 2 levels and effects
// of 1 and 2 columns (blockOrder 3, subjectColumns 6), offset 17 is subject 2, level 1, effect 1,
// and local is 2 * 2 + 1 = 5. The level does not enter local, as each level is a candidate of its
// own.
bool placeOf(const QrvContext* ctx, std::int64_t column, ColumnPlace& place) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    const std::int64_t offset = column - r.firstRandomColumn;
    if (offset < 0 || offset >= r.statementColumns) continue;
    if (r.pedigreeEffect || !r.firstEffectRec || r.subjectColumns <= 0 || r.blockOrder <= 0) return false;
    const std::int64_t subject = offset / r.subjectColumns, within = offset % r.subjectColumns;
    std::int64_t at = within % r.blockOrder;
    std::int32_t e = 0;
    while (e + 1 < r.nEffects && at >= r.firstEffectRec[e].nColumns) at -= r.firstEffectRec[e++].nColumns;
    if (at >= r.firstEffectRec[e].nColumns) return false;
    place = {s, within / r.blockOrder, e, subject * r.firstEffectRec[e].nColumns + at};
    return true;
  }
  return false;
}

}  // namespace

void qrvSpanSumsStart(QrvContext* ctx, bool weighted) {
  DataUnits& units = ctx->units;
  // Cleared before any return, so that a group without candidates does not see the tables of an
  // earlier one.
  units.spanSums = nullptr;
  units.nSpanSums = 0;
  units.spanCandidate = nullptr;
  units.spanSlot = nullptr;
  units.spanEntry = nullptr;
  units.spanPlace = nullptr;
  const std::int64_t p = ctx->nFixedColumns;
  if (!ctx->byPool || p == 0) return;
  std::vector<SpanSums> found;
  // One entry per statement, level and effect, in the order of the loops below: 1 plus the index
  // into the sums, or 0 for no candidate. Effects that are not judged still push their 0, as the
  // lookup further down counts on full strides.
  std::vector<std::int32_t> candidate;
  bool sparse = false;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    r.spannedByFixed = nullptr;
    const bool judged = !r.pedigreeEffect && r.firstEffectRec;
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const std::int64_t q = judged ? r.subjectCount * r.firstEffectRec[e].nColumns : 0;
        if (q < 1) {
          candidate.push_back(0);
          continue;
        }
        SpanSums sums{s, g, e, q, nullptr, q > p, weighted};
        // More columns than X has are judged by those of them that hold a value.
        if (sums.sparse) sums.columns = 0, sparse = true;
        else sums.xz = zeroed<double>(ctx, p * q);
        found.push_back(sums);
        candidate.push_back(static_cast<std::int32_t>(found.size()));
      }
  }
  if (found.empty()) return;
  units.spanSums = poolArray<SpanSums>(ctx->byPool, found.size(), 0x3006 | kPoolNoFail);
  std::copy(found.begin(), found.end(), units.spanSums);
  units.nSpanSums = static_cast<std::int32_t>(found.size());
  units.spanCandidate = zeroed<std::int32_t>(ctx, static_cast<std::int64_t>(candidate.size()));
  std::copy(candidate.begin(), candidate.end(), units.spanCandidate);
  if (sparse && ctx->nRandomColumns > 0) units.spanSlot = zeroed<std::int32_t>(ctx, ctx->nRandomColumns);
  if (ctx->nRandomColumns <= 0) return;
  units.spanEntry = zeroed<std::int32_t>(ctx, ctx->nRandomColumns);
  units.spanPlace = zeroed<std::int64_t>(ctx, ctx->nRandomColumns);
  for (std::int64_t column = 0; column < ctx->nRandomColumns; ++column) {
    ColumnPlace place;
    if (!placeOf(ctx, column, place)) continue;
    std::int64_t at = 0;
    // Skips the entries of the earlier statements. After a statement of 2 levels and 3 effects,
    // level 1, effect 0 of a statement with 2 effects is entry 6 + 1 * 2 + 0 = 8.
    for (std::int32_t s = 0; s < place.structure; ++s) at += ctx->randomSpecs[s].groupCount * ctx->randomSpecs[s].nEffects;
    units.spanEntry[column] = units.spanCandidate[at + place.group * ctx->randomSpecs[place.structure].nEffects + place.effect];
    units.spanPlace[column] = place.local;
  }
}

std::int64_t qrvSpanLocal(const QrvContext* ctx, const SpanSums& sums, std::int64_t column) {
  std::int64_t local = -1;
  const std::int32_t c = qrvSpanEntry(ctx, column, &local);
  return c >= 0 && &ctx->units.spanSums[c] == &sums ? local : -1;
}

// For a sparse candidate whose column has no slot yet, the candidate is returned with *local at
// -1; qrvSpanSumsAdd relies on this to hand out the slot. Where the result is -1, *local is left
// as it was.
std::int32_t qrvSpanEntry(const QrvContext* ctx, std::int64_t column, std::int64_t* local) {
  const DataUnits& units = ctx->units;
  if (units.nSpanSums == 0 || !units.spanEntry || column < 0 || column >= ctx->nRandomColumns) return -1;
  const std::int32_t c = units.spanEntry[column] - 1;
  if (c < 0) return -1;
  if (!units.spanSums[c].sparse) {
    *local = units.spanPlace[column];
  } else {
    const std::int32_t slot = units.spanSlot ? units.spanSlot[column] : 0;
    *local = slot - 1;
  }
  return c;
}

void qrvSpanSumsAdd(QrvContext* ctx, const std::int64_t* index, const double* value, std::int64_t n, double w) {
  DataUnits& units = ctx->units;
  if (units.nSpanSums == 0) return;
  const std::int64_t p = ctx->nFixedColumns;
  std::int64_t fixed = 0;
  while (fixed < n && index[fixed] < p) ++fixed;
  for (std::int64_t k = fixed; k < n; ++k) {
    const std::int64_t column = index[k] - p;
    std::int64_t local = -1;
    const std::int32_t c = qrvSpanEntry(ctx, column, &local);
    if (c < 0) continue;
    SpanSums& sums = units.spanSums[c];
    // The count stops at p + 1, enough to show that there are too many. With p = 3 a fourth filled
    // column still gets slot 4, and later ones get none.
    if (sums.sparse) {
      // A slot for each column that holds a value; beyond X's columns the effect cannot be spanned.
      if (value[k] != 0.0 && local < 0 && sums.columns <= p) units.spanSlot[column] = static_cast<std::int32_t>(++sums.columns);
      continue;
    }
    const double z = w * value[k];
    for (std::int64_t j = 0; j < fixed; ++j) sums.xz[local * p + index[j]] += z * value[j];
  }
}

void qrvMarkSpanned(QrvContext* ctx, const SpanSums& sums) {
  RandomSpec& r = ctx->randomSpecs[sums.structure];
  // The flags are allocated at the first mark, so a null pointer means that no effect of the
  // statement is marked.
  if (!r.spannedByFixed) {
    const std::int64_t sets = r.groupCount * r.nEffects;
    r.spannedByFixed = poolArray<std::int16_t>(ctx->byPool, static_cast<std::size_t>(sets), 0x3006 | kPoolNoFail);
  }
  r.spannedByFixed[sums.group * r.nEffects + sums.effect] = 1;
}

}  // namespace qrv
