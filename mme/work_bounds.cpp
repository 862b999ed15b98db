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
// the Hermite form H = (X'X)^- X'X (p x p), and their work copies; a one-way model of p levels
// peaks at 24 p^2 bytes above the program's base (bench/memsize_peaks.py).
constexpr double kFixedBytesPerSquare = 25.0;

// The rows of a CONTRAST or ESTIMATE statement over the m columns of the equations are held three
// times (the fixed part, the random part, the joined rows); a CONTRAST's n rows are tested jointly
// through L C L' (packed, 4 n^2 bytes), which the Kenward-Roger and Satterthwaite degrees of
// freedom copy twice more and hold once in full.
constexpr double kRowCopies = 3.0;
constexpr double kJointSquaresAdjusted = 4.0;

// The output service holds each cell of a table until the table is written (117 bytes measured):
// a PARMS grid point is a row of the Parameter Search table (the parameters and the objective), an
// ESTIMATE row one of the Estimates table.
constexpr double kTableBytesPerCell = 128.0;
constexpr double kEstimateCells = 12.0;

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

// The memory of the largest CONTRAST or ESTIMATE statement over m columns: 0 when it fits, else
// the ERROR is written and 1 returned.
int checkContrastRows(const QrvContext* ctx, const ContrastSpec* spec, double m) {
  if (ctx->noFit || spec == nullptr) return 0;
  const bool adjusted = ctx->ddfm == 4 || ctx->ddfm == 5;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.valid) continue;
    const double n = std::max<std::int32_t>({e.nRows, e.nFixedRowCounts, e.nRandomRowCounts, 1});
    double bytes = kRowCopies * 8 * n * m;
    if (e.kind == 'c') bytes += 8 * triangle(n) * (adjusted ? 1 + kJointSquaresAdjusted : 1);
    else bytes += kTableBytesPerCell * kEstimateCells * n;
    double budget = 0;
    if (!overMemoryBudget(bytes, &budget)) continue;
    const MemoryRefusal r = memoryRefusal(bytes, budget);
    xpmlog(kCatalog, 1573, e.kind == 'c' ? "CONTRAST" : "ESTIMATE", static_cast<std::int64_t>(e.line), count(n),
           count(m), r.need, r.limit, r.memsize);
    return 1;
  }
  return 0;
}

// The memory of a PARMS grid's search table: 0 when it fits, else the ERROR is written and 1
// returned.
int checkParmsGrid(const QrvContext* ctx) {
  const ParmsSpec* parms = ctx->parms;
  if (parms == nullptr || parms->parmsData != nullptr || parms->singleGroup || ctx->noPrint || ctx->blup) return 0;
  double points = 1;
  for (std::int32_t i = 0; i < parms->nGroups; ++i) points *= std::max(parms->groupSizes[i], 1.0);
  const double bytes = kTableBytesPerCell * points * (parms->nGroups + 1.0);
  double budget = 0;
  if (!overMemoryBudget(bytes, &budget)) return 0;
  const MemoryRefusal r = memoryRefusal(bytes, budget);
  xpmlog(kCatalog, 1574, count(points), r.need, r.limit, r.memsize);
  return 1;
}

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
    const MemoryRefusal r = memoryRefusal(fixedBytes, budget);
    xpmlog(kCatalog, 1570, ctx->nFixedColumns, r.need, r.limit, r.memsize);
    return refuse(ctx, 1016);
  }
  double bytes = 0, parms = 0, largest = 0, randomColumns = 0;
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
    randomColumns += groups * n;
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
    const MemoryRefusal r = memoryRefusal(bytes, budget);
    xpmlog(kCatalog, 1571, count(parms), count(largest), r.need, r.limit, r.memsize);
    return refuse(ctx, 1016);
  }
  if (checkContrastRows(ctx, ctx->contrasts, p + randomColumns) != 0 ||
      checkContrastRows(ctx, ctx->estimates, p + randomColumns) != 0 || checkParmsGrid(ctx) != 0)
    return refuse(ctx, 1016);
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
