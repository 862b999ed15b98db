#include "mme/work_bounds.h"

#include <algorithm>

#include "levelize/design.h"
#include "mme/by_group.h"
#include "platform/messages.h"
#include "runtime/memory_budget.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
// The code of a BY group that is not fitted (a warning): the other groups go on.
constexpr std::int32_t kGroupNotFitted = 4;

// A fixed block of p columns is held densely several times over: X'X and its sweep (packed),
// the Hermite form H = (X'X)^- X'X (p x p), and their work copies.
constexpr double kFixedBytesPerSquare = 16.0;

// Types whose G blocks the service holds densely: the block and its inverse, n(n+1)/2 each.
bool denseRandomBlock(std::int32_t type, std::int64_t band) {
  switch (type) {
    case kCovVC: return false;
    case kCovTOEP: return band == kBandFull;
    default: return true;
  }
}

double triangle(double n) { return n * (n + 1) / 2; }

// A count estimated in double, for a message.
std::int64_t count(double n) { return static_cast<std::int64_t>(std::min(n, 9e18)); }

// A refusal costs only its BY group when other groups may still be fitted; a step without BY
// groups has nothing else to fit and ends with `code`.
int refuse(QrvContext* ctx, std::int32_t code) {
  raiseRc(ctx, ctx->nBy > 0 ? kGroupNotFitted : code);
  return 1;
}

}  // namespace

int QrvCheckGroupWork(QrvContext* ctx) {
  double budget = 0;
  const double p = static_cast<double>(ctx->nFixedColumns);
  const double fixedBytes = kFixedBytesPerSquare * p * p;
  if (overMemoryBudget(fixedBytes, &budget)) {
    xpmlog(kCatalog, 1570, ctx->nFixedColumns, byteText(fixedBytes), byteText(budget));
    return refuse(ctx, 1016);
  }
  double bytes = 0, parms = 0, largest = 0;
  for (int i = 0; i < ctx->nRandom; ++i) {
    const RandomSpec& r = ctx->randomSpecs[i];
    double n = 0;
    for (int e = 0; e < r.nEffects; ++e) n += static_cast<double>(r.firstEffectRec[e].nColumns);
    const double groups = static_cast<double>(std::max<std::int64_t>(r.groupCount, 1));
    const std::int64_t band = r.bandGiven != 0 ? r.bandGiven : r.band;
    if (denseRandomBlock(r.type, band)) bytes += 2 * 8 * groups * triangle(n);
    const auto order = static_cast<std::int64_t>(std::min(n, static_cast<double>(kMaxOrder)));
    parms += groups * static_cast<double>(randomBlockParmCount(r.type, band, kBandFull, order, r.nEffects));
    largest = std::max(largest, n);
  }
  if (const RepeatedSpec* rep = ctx->repeated) {
    const double n = rep->effectRec ? static_cast<double>(rep->effectRec->nColumns) : 0;
    const double groups = static_cast<double>(std::max<std::int64_t>(rep->groupCount, 1));
    bytes += 2 * 8 * groups * triangle(n);
    const std::int64_t band = rep->bandGiven != 0 ? rep->bandGiven : rep->band;
    parms += groups * static_cast<double>(repeatedBlockParmCount(rep->type, band, static_cast<std::int64_t>(n), true));
    largest = std::max(largest, n);
  }
  // The optimizer's Hessian, the information matrix and the covariance of the estimates.
  bytes += 3 * 8 * triangle(parms);
  if (overMemoryBudget(bytes, &budget)) {
    xpmlog(kCatalog, 1571, count(parms), count(largest), byteText(bytes), byteText(budget));
    return refuse(ctx, 1016);
  }
  return 0;
}

int QrvCheckParmsSupported(QrvContext* ctx) {
  if (ctx->noIter) return 0;
  const std::int64_t free = ctx->nCovParms - ctx->heldCount;
  // REML draws on the n - rank(X) error contrasts of the data alone.
  const std::int64_t contrasts = ctx->nUsed - ctx->rankX;
  if (free <= std::max<std::int64_t>(contrasts, 1)) return 0;
  xpmlog(kCatalog, 1572, free, contrasts);
  return refuse(ctx, 1012);
}

}  // namespace qrv
