/*
 * Builds a by-column index of C's off-diagonal entries in one block's columns with a counting
 * sort: count per slot, sum the counts into offsets, then file each entry's row and value.
 */
#include "mme/block_columns.h"

#include "platform/matrix_service.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

BlockColumnsAbove::BlockColumnsAbove(QrvContext* ctx, const RandomSpec& r, std::int64_t group, const double* values)
    : base_(ctx->nFixedColumns + r.firstRandomColumn + group * r.blockOrder),
      n_(r.blockOrder),
      width_(r.subjectColumns),
      span_(r.subjectCount * r.subjectColumns),
      slots_(r.subjectCount * r.blockOrder) {
  const MatrixObject& c = *ctx->mmeMatrix;
  const std::int64_t m = c.order;
  starts_ = std::make_unique<AllocatorScratch<std::int64_t>>(ctx, slots_ + 1);
  AllocatorScratch<std::int64_t>& starts = *starts_;
  // Counts go in at sl + 1 so that the running sum leaves starts[sl] at the slot's first entry:
  // counts 2, 0, 3 become 0, 2, 2, 5.
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t e = c.rowStarts[i]; e < c.rowStarts[i + 1]; ++e)
      if (const std::int64_t sl = slot(c.colIdx[e]); sl >= 0 && c.colIdx[e] != i) ++starts[sl + 1];
  for (std::int64_t sl = 0; sl < slots_; ++sl) starts[sl + 1] += starts[sl];
  rows_ = std::make_unique<AllocatorScratch<std::int64_t>>(ctx, starts[slots_]);
  values_ = std::make_unique<AllocatorScratch<double>>(ctx, starts[slots_]);
  AllocatorScratch<std::int64_t> fill(ctx, slots_);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t e = c.rowStarts[i]; e < c.rowStarts[i + 1]; ++e)
      if (const std::int64_t sl = slot(c.colIdx[e]); sl >= 0 && c.colIdx[e] != i) {
        // A separate fill count leaves starts intact for begin() and end(); rows within a slot
        // come out ascending.
        const std::int64_t at = starts[sl] + fill[sl]++;
        (*rows_)[at] = i;
        (*values_)[at] = values[e];
      }
}

}  // namespace qrv
