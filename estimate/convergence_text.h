// The convergence reason of a BY group, formatted from a catalog message.
#pragma once

#include <span>

#include "estimate/estimation.h"
#include "platform/messages.h"
#include "shell/context.h"

namespace qrv {

// Message `number` of `catalog` with its inserts into convergenceText, without a leading
// "NOTE: ", "ERROR: " or "WARNING: ".
template <class... A>
void setConvergenceReason(QrvContext* ctx, int catalog, int number, const A&... inserts) {
  ctx->convergenceTextLength =
      xpmstr(std::span<char>(ctx->convergenceText, static_cast<std::size_t>(ctx->textLength)), catalog, number, inserts...);
  StripString(ctx->convergenceText, &ctx->convergenceTextLength);
}

}  // namespace qrv
