// Level-name widths of constructed effects for a BY group, and the slots behind the CLASS slots of
// the level-text buffer through which the tables print them.
#include <algorithm>

#include "effects/constructed.h"
#include "levelize/levelize.h"
#include "mme/by_group.h"
#include "mme/group_memory.h"
#include "shell/context.h"

namespace qrv {

namespace {

// widths[x] of every constructed effect x that some effect of the design uses.
void copyUsedWidths(const LevContext* design, const std::int32_t* widths, std::int32_t* out, std::int32_t nEft) {
  if (!design) return;
  for (int e = 0; e < design->nEffects; ++e) {
    const EffectRec& ef = design->effects[e];
    for (int p = 0; p < ef.nParts; ++p)
      if (ef.parts[p] >= 0 && ef.parts[p] < nEft) out[ef.parts[p]] = widths[ef.parts[p]];
  }
}

}  // namespace

void EffectStmtNamesLevels(QrvContext* ctx) {
  LevRunContext* run = &ctx->levRun;
  LevContext* fixed = run->design;
  ctx->eftLevelWidth = 0;
  const std::int32_t e = fixed->nEft;
  if (e <= 0) return;
  ctx->eftLevelWidths = groupArray<std::int32_t>(ctx, e);
  ctx->eftLevelWidthsFixed = groupArray<std::int32_t>(ctx, e);
  ctx->eftLevelWidthsRandom = groupArray<std::int32_t>(ctx, e);

  zlevEftVarLevNames(run, 0, nullptr);
  zlevLevelsAll(run, 0, nullptr);
  LevContext* random = ctx->randomDesign;
  if (random && random->nEft > 0) {
    run->design = random;
    zlevLevelsAll(run, 0, nullptr);
    run->design = fixed;
  }
  for (std::int32_t i = 0; i < e; ++i) {
    ctx->eftLevelWidths[i] = std::max(ctx->eftLevelWidths[i], fixed->efts[i].maxLevelNameLen);
    ctx->eftLevelWidth = std::max(ctx->eftLevelWidth, ctx->eftLevelWidths[i]);
  }

  const std::int32_t oldLength = ctx->levelTextBufferLength;
  ctx->levelTextBufferLength =
      static_cast<std::int32_t>(checkedSum(oldLength, checkedProduct(ctx->eftLevelWidth, e)));
  if (ctx->levelTextBuffer) vmfree_handler(ctx->byPool, ctx->levelTextBuffer, -1, 4);
  ctx->levelTextBuffer = groupArray<char>(ctx, ctx->levelTextBufferLength);
  ctx->eftLevelTexts = ctx->levelTextBuffer ? ctx->levelTextBuffer + oldLength : nullptr;

  copyUsedWidths(fixed, ctx->eftLevelWidths, ctx->eftLevelWidthsFixed, e);
  copyUsedWidths(random, ctx->eftLevelWidths, ctx->eftLevelWidthsRandom, e);
}

}  // namespace qrv
