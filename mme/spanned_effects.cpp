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
double* zeroed(QrvContext* ctx, std::int64_t n) {
  return poolArray<double>(ctx->byPool, static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0x3006 | kPoolNoFail);
}

// Column offset of effect e within a block, and its column count.
std::int64_t effectOffset(const RandomSpec& r, std::int32_t e) {
  std::int64_t offset = 0;
  for (std::int32_t k = 0; k < e; ++k) offset += r.firstEffectRec[k].nColumns;
  return offset;
}

}  // namespace

void qrvSpanSumsStart(QrvContext* ctx) {
  DataUnits& units = ctx->units;
  units.spanSums = nullptr;
  units.nSpanSums = 0;
  const std::int64_t p = ctx->nFixedColumns;
  if (!ctx->byPool) return;
  std::vector<SpanSums> found;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    r.spannedByFixed = nullptr;
    if (r.pedigreeEffect || !r.firstEffectRec) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const std::int64_t q = r.subjectCount * r.firstEffectRec[e].nColumns;
        // More columns than X has cannot all lie in its column space.
        if (q < 1 || q > p) continue;
        found.push_back({s, g, e, q, zeroed(ctx, p * q)});
      }
  }
  if (found.empty()) return;
  units.spanSums = poolArray<SpanSums>(ctx->byPool, found.size(), 0x3006 | kPoolNoFail);
  std::copy(found.begin(), found.end(), units.spanSums);
  units.nSpanSums = static_cast<std::int32_t>(found.size());
}

std::int64_t qrvSpanLocal(const QrvContext* ctx, const SpanSums& sums, std::int64_t column) {
  const RandomSpec& r = ctx->randomSpecs[sums.structure];
  const std::int64_t offset = column - r.firstRandomColumn;
  if (offset < 0 || offset >= r.statementColumns) return -1;
  const std::int64_t subject = offset / r.subjectColumns, within = offset % r.subjectColumns;
  if (within / r.blockOrder != sums.group) return -1;
  const std::int64_t at = within % r.blockOrder - effectOffset(r, sums.effect);
  const std::int64_t width = r.firstEffectRec[sums.effect].nColumns;
  if (at < 0 || at >= width) return -1;
  return subject * width + at;
}

void qrvSpanSumsAdd(QrvContext* ctx, const std::int64_t* index, const double* value, std::int64_t n, double w) {
  DataUnits& units = ctx->units;
  if (units.nSpanSums == 0) return;
  const std::int64_t p = ctx->nFixedColumns;
  std::int64_t fixed = 0;
  while (fixed < n && index[fixed] < p) ++fixed;
  for (std::int64_t k = fixed; k < n; ++k)
    for (std::int32_t c = 0; c < units.nSpanSums; ++c) {
      SpanSums& sums = units.spanSums[c];
      const std::int64_t local = qrvSpanLocal(ctx, sums, index[k] - p);
      if (local < 0) continue;
      const double z = w * value[k];
      for (std::int64_t j = 0; j < fixed; ++j) sums.xz[local * p + index[j]] += z * value[j];
    }
}

void qrvMarkSpanned(QrvContext* ctx, const SpanSums& sums) {
  RandomSpec& r = ctx->randomSpecs[sums.structure];
  if (!r.spannedByFixed) {
    const std::int64_t sets = r.groupCount * r.nEffects;
    r.spannedByFixed = poolArray<std::int16_t>(ctx->byPool, static_cast<std::size_t>(sets), 0x3006 | kPoolNoFail);
  }
  r.spannedByFixed[sums.group * r.nEffects + sums.effect] = 1;
}

}  // namespace qrv
