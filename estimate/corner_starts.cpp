// Runs from the corners of structured blocks (estimate/corner_starts.h).
#include "estimate/corner_starts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/optim_internal.h"
#include "estimate/optim_status.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "platform/messages.h"
#include "platform/optimizer.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgVarianceAndCorrelation = 1758;
constexpr int kMsgCorrelation = 1759;
constexpr int kMsgBlockNearZero = 1760;
constexpr int kMsgStartKept = 1761;
constexpr int kMsgResidualNearZero = 1762;
constexpr int kMsgRepeatedCorrelation = 1763;
constexpr int kMsgStatementNearZero = 1764;

// One block with corners: a GROUP level's parameters of a statement. `variances` are its
// variances (the first `count` parameters from `variance`), `correlation` its correlation.
struct CornerBlock {
  std::int64_t variance = 0, count = 0, correlation = 0;
  bool repeated = false;
};

bool anyHeld(const QrvContext* ctx, std::int64_t first, std::int64_t count) {
  if (first + count > ctx->nOptimized) return true;
  for (std::int64_t i = first; i < first + count; ++i)
    if (ctx->heldFlags[i]) return true;
  return false;
}

std::vector<CornerBlock> cornerBlocks(const QrvContext* ctx) {
  std::vector<CornerBlock> out;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    // CSH and UCH of two columns span every 2 x 2 covariance matrix, as UN does, and run as UN would.
    const bool shape = (r.type == kCovCSH || r.type == kCovUCH) && r.blockOrder >= 3 && r.blockParmCount == r.blockOrder + 1;
    const bool groupAr = r.type == kCovAR && r.groupCount > 1 && r.blockParmCount == 2 && r.blockOrder >= 2;
    if (!shape && !groupAr) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      const std::int64_t first = r.firstParm + g * r.blockParmCount;
      if (anyHeld(ctx, first, r.blockParmCount)) continue;
      out.push_back({first, r.blockParmCount - 1, first + r.blockParmCount - 1, false});
    }
  }
  if (const RepeatedSpec* rep = ctx->repeated; rep && rep->type == kCovAR && rep->groupCount > 1 && rep->blockParmCount == 2) {
    for (std::int64_t g = 0; g < rep->groupCount; ++g) {
      const std::int64_t first = rep->firstParm + g * rep->blockParmCount;
      if (anyHeld(ctx, first, 2)) continue;
      const bool correlationFirst = parameterRole(ctx, first) == ParmRole::correlation;
      out.push_back({correlationFirst ? first + 1 : first, 1, correlationFirst ? first : first + 1, true});
    }
  }
  return out;
}

// A start at a corner: theta, the parameters it takes to a corner value (for the log) and -2 l_R
// there. `key` tells the corners of a fit apart: the block's correlation's index and the kind.
struct Corner {
  std::pair<std::int64_t, int> key;
  int message = 0;
  std::int64_t variance = -1, correlation = -1;
  double at = 0;
  std::vector<double> theta;
  double value = 0;
};

// The corners of `block` from `base` (the fit's end): for a CSH or UCH block, each variance near 0
// with the correlation near either limit (near 1: the block of rank 1 on the other columns), the
// whole block near 0 (with the correlation near either limit where it ended at 0, else at 0), and
// the correlation at 0; for an AR(1) G block, its variance near 0 with the correlation near
// either limit, and the correlation at 0; for a REPEATED AR(1) block, whose variance cannot leave
// R, the correlation at 0 and near either limit. Every other parameter of a G block starts at its
// scale. A corner the end already lies in is no other start and is left out: its correlation
// nearest the corner's value among those of the block's corners (0, near 1, and the lower limit or
// near -1), and its variance, where the corner takes one near 0, within kCornerReached of its scale.
void addCorners(const QrvContext* ctx, const CornerBlock& b, const std::vector<double>& base, std::vector<Corner>& out) {
  const double rho = base[b.correlation];
  double lower = -1, upper = 1;
  if (!b.repeated) correlationLimits(ctx, b.correlation, &lower, &upper);
  // Near the lower limit: -1/(n-1) for a CSH or UCH block of n columns, -1 for AR(1).
  const double low = std::max(lower + (1 - kCornerCorrelation), -kCornerCorrelation);
  const auto nearest = [&](double at) {
    const double d = std::fabs(rho - at);
    return d <= std::fabs(rho - low) && d <= std::fabs(rho) && d <= std::fabs(rho - kCornerCorrelation);
  };
  const auto near0 = [&](std::int64_t i) { return kCornerVariance * parameterScale(ctx, i); };
  const auto reached = [&](std::int64_t i) { return base[i] <= kCornerReached * parameterScale(ctx, i); };
  std::vector<double> interior = base;
  if (!b.repeated) {
    for (std::int64_t i = b.variance; i < b.variance + b.count; ++i) interior[i] = parameterScale(ctx, i);
    // Under NOPROFILE a residual variance that ended near 0 starts at its scale too, as the profiled
    // one follows the block's variances there (a CSH end with the residual variance at 1.3e-4 of its
    // scale, the optimum at its scale).
    if (const std::int64_t r = ctx->residualParmIndex; ctx->noProfile && r >= 0 && r < ctx->nOptimized && !ctx->heldFlags[r] &&
        parameterRole(ctx, r) == ParmRole::residual && base[r] <= kCornerReached * parameterScale(ctx, r))
      interior[r] = parameterScale(ctx, r);
  }
  const auto add = [&](int kind, int message, std::int64_t variance, double at, std::vector<double> theta) {
    out.push_back({{b.correlation, kind}, message, variance, b.correlation, at, std::move(theta), 0.0});
  };
  // The correlation alone moved: to 0, and for a REPEATED block near either limit.
  int kind = 0;
  for (const double at : {0.0, kCornerCorrelation, low}) {
    if (at != 0 && !b.repeated) break;
    ++kind;
    if (nearest(at) || at < lower || at > upper) continue;
    std::vector<double> theta = b.repeated ? base : interior;
    theta[b.correlation] = at;
    add(kind, b.repeated ? kMsgRepeatedCorrelation : kMsgCorrelation, -1, at, std::move(theta));
  }
  if (b.repeated) return;
  // A variance near 0 (an AR(1) block: its one variance; a CSH or UCH block: each in turn) with
  // the correlation near either limit.
  for (std::int64_t k = 0; k < b.count; ++k)
    for (const double at : {kCornerCorrelation, low}) {
      ++kind;
      if ((reached(b.variance + k) && nearest(at)) || at < lower) continue;
      std::vector<double> theta = interior;
      theta[b.variance + k] = near0(b.variance + k);
      theta[b.correlation] = at;
      add(kind, kMsgVarianceAndCorrelation, b.variance + k, at, std::move(theta));
    }
  // The whole block near 0, where it has more than one variance, with the correlation at 0. A block
  // that ended at 0 leaves its correlation where it happened to be: it has no effect there, yet it
  // sets the way the block grows out of 0 (a CSH by GROUP= level ended with the level's block at 0
  // and the correlation -0.011, 0.0123 above the optimum at small variances with the correlation
  // at its lower limit). Such a block starts near 0 with the correlation near either limit instead.
  if (b.count < 2) return;
  bool all = true;
  for (std::int64_t i = b.variance; i < b.variance + b.count; ++i) all = all && reached(i);
  for (const double at : {0.0, kCornerCorrelation, low}) {
    ++kind;
    if ((at == 0) == all || (all && nearest(at))) continue;
    std::vector<double> theta = interior;
    for (std::int64_t i = b.variance; i < b.variance + b.count; ++i) theta[i] = near0(i);
    theta[b.correlation] = at;
    add(kind, kMsgBlockNearZero, b.variance, at, std::move(theta));
  }
}

// The corner of the split between G and the residual variance: the residual variance at
// kCornerVariance of its value, the rest of it handed to the variances of the first statement's
// blocks, their correlations shrunk to keep the covariances (where such a block holds one column
// for each row of a subject, V stays nearly as it is: CSH over 3 times with one row per time ended
// with the residual at 0.54, 0.0155 above the optimum at 0). Every other G parameter is kept (on
// the profiled scale, the ratio to the residual variance grows as it falls). Without a REPEATED
// statement only, and where the residual variance is not near 0 already.
void addResidualCorner(const QrvContext* ctx, const std::vector<CornerBlock>& blocks, const std::vector<double>& base,
                       std::vector<Corner>& out) {
  const std::int64_t r = ctx->residualParmIndex;
  if (ctx->repeated || blocks.empty() || blocks.front().repeated || r < 0 || r >= ctx->nCovParms ||
      parameterRole(ctx, r) != ParmRole::residual)
    return;
  const double residual = ctx->noProfile ? base[r] : ctx->sigma2;
  if (!(residual > kCornerReached * parameterScale(ctx, r))) return;
  // G's parameters on one scale: the residual variance's unit where it is profiled.
  const double unit = ctx->noProfile ? residual : 1.0, kept = kCornerVariance;
  std::vector<double> theta = base;
  if (ctx->noProfile) {
    if (r >= ctx->nOptimized || ctx->heldFlags[r]) return;
    theta[r] = kept * residual;
  } else {
    for (std::int64_t i = 0; i < std::min(ctx->nGParms, ctx->nOptimized); ++i) {
      if (ctx->heldFlags[i]) return;
      const ProfiledUnit u = profiledUnit(ctx, i);
      if (u != ProfiledUnit::none) theta[i] = base[i] / (u == ProfiledUnit::root ? std::sqrt(kept) : kept);
    }
  }
  // The new variances on the same scale as the new ratios: profiled, over the residual kept.
  const double scale = ctx->noProfile ? 1.0 : 1.0 / kept;
  const RandomSpec* first = randomStructureOf(ctx, blocks.front().variance);
  for (const CornerBlock& b : blocks) {
    if (b.repeated || randomStructureOf(ctx, b.variance) != first) continue;
    double before = 0, after = 0;
    for (std::int64_t j = 0; j < b.count; ++j) {
      theta[b.variance + j] = (base[b.variance + j] + (1 - kept) * unit) * scale;
      for (std::int64_t k = 0; k < j; ++k) {
        before += std::sqrt(base[b.variance + j] * base[b.variance + k]) * scale;
        after += std::sqrt(theta[b.variance + j] * theta[b.variance + k]);
      }
    }
    // One variance (AR(1)): the covariance of neighbours kept.
    if (b.count == 1) before = base[b.variance] * scale, after = theta[b.variance];
    if (after > 0) theta[b.correlation] = base[b.correlation] * before / after;
  }
  out.push_back({{-1, 0}, kMsgResidualNearZero, r, -1, kept, std::move(theta), 0.0});
}

// The corner of the levels of a RANDOM statement with GROUP=: every level's block near 0 together,
// its correlation at kCornerCorrelation. The levels' blocks are tied by the residual variance (and
// the fixed effects) alone, so one level's block leaving its optimum for another changes what the
// others see: two levels can have to move together (UCH over 5 times by three levels: the second
// level alone to its other optimum ends at 657.735, the third alone at 658.071, both 0.099 below
// the end at 657.614). From G near 0, the residual variance holds the variance and each level's
// block grows out of 0 afresh, from the block of one effect shared by its columns. Levels of
// several variances (CSH, UCH) only: AR(1) levels, one variance and one correlation each, found no
// other optimum so in 31 simulated fits, at a quarter more evaluations.
void addStatementCorners(const QrvContext* ctx, const std::vector<CornerBlock>& blocks, const std::vector<double>& base,
                         std::vector<Corner>& out) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.groupCount < 2) continue;
    std::vector<double> theta = base;
    std::int64_t levels = 0;
    bool zero = true;  // the end has the statement's G at 0 already
    for (const CornerBlock& b : blocks) {
      if (b.repeated || randomStructureOf(ctx, b.variance) != &r) continue;
      if (b.count < 2) break;
      ++levels;
      for (std::int64_t i = b.variance; i < b.variance + b.count; ++i) {
        zero = zero && base[i] <= kCornerReached * parameterScale(ctx, i);
        theta[i] = kCornerVariance * parameterScale(ctx, i);
      }
      theta[b.correlation] = kCornerCorrelation;
    }
    if (levels == r.groupCount && !zero)
      out.push_back({{-2 - s, 0}, kMsgStatementNearZero, r.firstParm, -1, kCornerCorrelation, std::move(theta), 0.0});
  }
}

// The untried corners of every block from theta as it stands, each evaluated, in the order their
// runs are tried: the lowest of each block, blocks by that value, then the next of each, and so on
// (a block whose corners all lie high can still hold the way to the optimum: one GROUP level's
// corners can all lie below every corner of the level where the fit's end is a local minimum).
// Corners that cannot be evaluated are dropped. Leaves theta at the last corner evaluated.
std::vector<Corner> screenCorners(QrvContext* ctx, const std::vector<CornerBlock>& blocks,
                                  const std::vector<std::pair<std::int64_t, int>>& tried) {
  const std::vector<double> base(ctx->theta, ctx->theta + ctx->nCovParms);
  std::vector<std::vector<Corner>> byBlock;
  for (std::size_t k = 0; k <= blocks.size(); ++k) {
    std::vector<Corner> corners;
    if (k < blocks.size()) addCorners(ctx, blocks[k], base, corners);
    else addResidualCorner(ctx, blocks, base, corners);
    std::erase_if(corners, [&](const Corner& c) { return std::find(tried.begin(), tried.end(), c.key) != tried.end(); });
    for (Corner& c : corners) {
      std::copy(c.theta.begin(), c.theta.end(), ctx->theta);
      c.value = objectiveAt(ctx);
    }
    std::erase_if(corners, [](const Corner& c) { return !(c.value < kObjectiveInfinite); });
    std::stable_sort(corners.begin(), corners.end(), [](const Corner& x, const Corner& y) { return x.value < y.value; });
    if (!corners.empty()) byBlock.push_back(std::move(corners));
  }
  std::stable_sort(byBlock.begin(), byBlock.end(), [](const auto& x, const auto& y) { return x.front().value < y.front().value; });
  // The statements' corners first, whatever their values: they move several blocks at once.
  std::vector<Corner> order;
  addStatementCorners(ctx, blocks, base, order);
  std::erase_if(order, [&](const Corner& c) { return std::find(tried.begin(), tried.end(), c.key) != tried.end(); });
  for (Corner& c : order) {
    std::copy(c.theta.begin(), c.theta.end(), ctx->theta);
    c.value = objectiveAt(ctx);
  }
  std::erase_if(order, [](const Corner& c) { return !(c.value < kObjectiveInfinite); });
  for (std::size_t rank = 0;; ++rank) {
    const std::size_t before = order.size();
    for (std::vector<Corner>& corners : byBlock)
      if (rank < corners.size()) order.push_back(std::move(corners[rank]));
    if (order.size() == before) break;
  }
  return order;
}

void logCorner(const QrvContext* ctx, const Corner& c, std::int32_t start, double end) {
  if (c.message == kMsgResidualNearZero) {
    xpmlog(kCatalog, c.message, std::int64_t{start}, c.at, end);
    return;
  }
  if (c.message == kMsgStatementNearZero) {
    const RandomSpec* r = randomStructureOf(ctx, c.variance);
    xpmlog(kCatalog, c.message, std::int64_t{start}, std::string_view(r ? statementName(*r) : std::string()), c.at, end);
    return;
  }
  const std::string correlation = parameterName(ctx, c.correlation);
  if (c.message == kMsgCorrelation || c.message == kMsgRepeatedCorrelation)
    xpmlog(kCatalog, c.message, std::int64_t{start}, std::string_view(correlation), c.at, end);
  else
    xpmlog(kCatalog, c.message, std::int64_t{start}, std::string_view(parameterName(ctx, c.variance)),
           std::string_view(correlation), c.at, end);
}

}  // namespace

bool hasCornerStarts(const QrvContext* ctx) {
  return !ctx->noIter && ctx->nlTechnique != kTechNone && ctx->method == 1 && !cornerBlocks(ctx).empty();
}

int cornerStarts(QrvContext* ctx, RunBudget& budget, int result) {
  OptimStatus& status = *ctx->optimStatus;
  // From an end the fit reached: certified, or not certified where its search or its judgment
  // stopped; not after a limit of MAXITER=, MAXFUNC= or MAXTIME=, nor a failure.
  const std::int32_t code = status.stopCode;
  const bool limit = code == kOptimIterationLimit || code == kOptimFunctionLimit || code == kOptimTimeLimit;
  if (status.start <= 0 || !usableObjective(ctx) || (ctx->convergenceStatus == 0 ? result != 0 : ctx->convergenceStatus > 1 || limit))
    return result;
  const std::vector<CornerBlock> blocks = cornerBlocks(ctx);
  if (blocks.empty()) return result;
  RunEnd best;
  best.save(ctx);
  RunForms forms;
  forms.save(ctx);
  const double first = ctx->m2LogLike;
  const auto iterations =
      static_cast<std::int64_t>(std::ceil(kCornerShare * static_cast<double>(std::max<std::int64_t>(budget.usedIterations(), 1))));
  std::vector<std::pair<std::int64_t, int>> tried;
  std::vector<Corner> queue;
  std::size_t next = 0;
  bool screen = true, moved = false;
  // No more misses in a row than there are blocks (and the residual variance's corner) to try.
  const int allowed = static_cast<int>(std::min<std::size_t>(kCornerMisses, blocks.size() + 1));
  for (int misses = 0; misses < allowed;) {
    if (screen) {
      queue = screenCorners(ctx, blocks, tried);
      next = 0;
      screen = false;
      moved = true;
    }
    if (next == queue.size()) break;
    const Corner corner = std::move(queue[next++]);
    tried.push_back(corner.key);
    std::copy(corner.theta.begin(), corner.theta.end(), ctx->theta);
    moved = true;
    status.start = ++status.starts;
    status.residualFloorMet = false;
    int again = 0;
    budget.freshStart(iterations);
    if (!runFromStart(ctx, budget, &again)) break;
    const double margin = kCertifiedDecrease + kCertifiedRelative * std::fabs(best.m2LogLike);
    const auto lower = [&] { return usableObjective(ctx) && ctx->m2LogLike < best.m2LogLike - margin; };
    const auto atLimit = [&] {
      const std::int32_t stop = status.stopCode;
      return stop == kOptimIterationLimit || stop == kOptimFunctionLimit || stop == kOptimTimeLimit;
    };
    // A run that its share of iterations stopped below the fit's end goes on with the default
    // limits: it is on its way to a lower optimum, not astray.
    if (status.stopCode == kOptimIterationLimit && lower()) {
      budget.freshStart(INT64_MAX);
      if (int more = 0; runFromStart(ctx, budget, &more)) again = more;
    }
    logCorner(ctx, corner, status.start, ctx->m2LogLike);
    // Lower than the fit's end (where a limit stopped it too: the fit's end is then not its
    // optimum, and the fit says so with status 1); or, where that end is not certified, as low and
    // (once judged) certified.
    const auto better = [&](bool judged) {
      if (!(again == 0 || ctx->convergenceStatus == 1) || !usableObjective(ctx)) return false;
      if (lower()) return true;
      return !atLimit() && best.status != 0 && ctx->m2LogLike <= best.m2LogLike + margin &&
             (!judged || (again == 0 && ctx->convergenceStatus == 0));
    };
    if (better(false)) {
      // The judgment, and the runs it goes on with, have the default limits.
      budget.freshStart(INT64_MAX);
      again = settleEnd(ctx, budget, again);
      if (better(true)) {
        const bool other = ctx->m2LogLike < best.m2LogLike - kCornerGain;
        best.save(ctx);
        forms.save(ctx);
        result = again;
        misses = other ? 0 : misses + 1;
        screen = other;
        moved = false;
        continue;
      }
    }
    forms.restore(ctx);
    best.restore(ctx);
    moved = false;
    // A statement's corner is one start more: it takes no turn of the blocks'.
    if (corner.message != kMsgStatementNearZero) ++misses;
  }
  if (moved) {
    forms.restore(ctx);
    best.restore(ctx);
  }
  if (status.starts > 1) xpmlog(kCatalog, kMsgStartKept, std::int64_t{status.start}, ctx->m2LogLike, first);
  return result;
}

}  // namespace qrv
