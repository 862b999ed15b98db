/*
 * Allocates the degrees-of-freedom record of a BY group and places the DDF= values in it; no
 * degrees of freedom are computed here. Without effects the per-effect arrays are not allocated.
 */
#include "inference/ddf.h"

#include "inference/group_fit.h"
#include "levelize/design.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"

namespace qrv {

DdfRec* QrvMem(QrvContext* ctx, const GroupFit& fit) {
  constexpr std::int32_t kZeroNoFail = 0x3006 | kPoolNoFail;
  auto* rec = poolRecord<DdfRec>(fit.byPool, kZeroNoFail);
  const LevContext* design = fit.design;
  const std::int32_t n = design ? design->nEffects : 0;
  if (n > 0) {
    rec->numDf = poolArray<double>(fit.byPool, n, kZeroNoFail);
    rec->denDf = poolArray<double>(fit.byPool, n, kZeroNoFail);
    rec->ddfValue = poolArray<double>(fit.byPool, n, kZeroNoFail);
    // Zero would read as a given value, so effects start as missing.
    for (std::int32_t i = 0; i < n; ++i) rec->ddfValue[i] = missingValue();
    const std::int32_t first = design->flags.noIntercept ? 0 : 1;
    // With an intercept, DDF=10,.,5 gives effect 1 ten, leaves effect 2 missing and gives effect 3
    // five.
    for (std::int32_t k = 0; k < ctx->nDdf && k < n - first; ++k)
      if (ctx->ddfValues && !isMissing(ctx->ddfValues[k])) rec->ddfValue[k + first] = ctx->ddfValues[k];
  }
  rec->sweepFlags = poolArray<char>(fit.byPool, static_cast<std::size_t>(fit.p + fit.q + 1), kZeroNoFail);
  return rec;
}

std::int32_t QrvMem(QrvContext* ctx) {
  ctx->ddfRec = QrvMem(ctx, groupFit(ctx));
  // Points into the record, so it shares the lifetime of the group's pool memory.
  ctx->residualDdf = &ctx->ddfRec->residualDf;
  return 0;
}

}  // namespace qrv
