// Bounds of the covariance parameters by the TYPE of their structure, with LOWERB= and UPPERB=.
#include <algorithm>
#include <cfloat>

#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "mme/covariate_centering.h"
#include "mme/root_form.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

struct Bounds {
  double* lower;
  double* upper;
  void set(std::int64_t i, double lo, double hi) { lower[i] = lo, upper[i] = hi; }
};

// Floors are written for data of unit scale and taken as that many scales of the parameter
// (parameterScale), so that they move with the data's units and never bind where the estimates
// would not.
void boundRandomBlock(const QrvContext* ctx, const RandomSpec& r, std::int64_t first, Bounds& b) {
  const std::int64_t count = r.blockParmCount, n = r.blockOrder;
  const auto scale = [&](std::int64_t i) { return parameterScale(ctx, first + i); };
  // The variances of diagonal G blocks keep their floor under NOBOUND too: the equations need
  // G's inverse, so the objective has no value at or below 0 and an optimizer told otherwise
  // stalls at the first rejected point and calls that convergence.
  const bool diagonal = r.type == kCovVC || (r.type == kCovTOEP && r.band == 1);
  for (std::int64_t i = 0; i < count; ++i)
    b.set(first + i, ctx->noBound && !diagonal ? -DBL_MAX : ctx->singRes * scale(i), DBL_MAX);
  if (ctx->noBound) return;
  const auto correlation = [&](std::int64_t i, double lo) {
    if (i < count) b.set(first + i, lo, kCorrelationLimit);
  };
  const double shapeLower = n > 1 ? -1.0 / static_cast<double>(n - 1) + kCorrelationMargin : -kCorrelationLimit;
  switch (r.type) {
    case kCovCS:
      b.lower[first] = kCsVarianceFloor * scale(0);
      if (count > 1) b.lower[first + 1] = -DBL_MAX;
      break;
    case kCovUN:
    case kCovCHOL:
      forEachRootEntry(n, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
        // A carried entry (the intercept's of the centred factor) is no entry of a triangular
        // root: G is not singular where it is 0, and it has no floor.
        if (at < count) b.lower[first + at] = i == j && !qrvCentredRowEntry(r, at) ? rootDiagonalBound(ctx, first + at) : -DBL_MAX;
      });
      break;
    case kCovAR: correlation(1, -kCorrelationLimit); break;
    case kCovTOEP:
      for (std::int64_t i = 1; i < count; ++i) correlation(i, -kCorrelationLimit);
      break;
    case kCovCSH:
    case kCovUCH: correlation(n, shapeLower); break;
    case kCovUC: correlation(1, shapeLower); break;
    default: break;
  }
}

void boundRepeatedBlock(const QrvContext* ctx, const RepeatedSpec& rep, std::int64_t first, Bounds& b) {
  const std::int64_t count = rep.blockParmCount;
  for (std::int64_t i = 0; i < count; ++i) b.set(first + i, kRepeatedVarianceFloor * ctx->singRes * parameterScale(ctx, first + i), DBL_MAX);
  if (rep.type == kCovAR) {
    const std::int64_t at = ctx->noProfile ? 1 : 0;
    if (at < count) b.set(first + at, -kCorrelationLimit, kCorrelationLimit);
  } else if (rep.type == kCovUN || rep.type == kCovCHOL) {
    forEachRootEntry(rep.blockOrder, rep.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      if (at < count) b.lower[first + at] = i == j ? rootDiagonalFloor(ctx, first + at) : -DBL_MAX;
    });
  }
}

// LOWERB= or UPPERB= values brought inside the structural limits of their parameters.
void adjustGivenBounds(const QrvContext* ctx, double* values, std::int32_t count, bool upper) {
  const std::int64_t n = std::min<std::int64_t>(count, ctx->nCovParms);
  for (std::int64_t i = 0; i < n; ++i) {
    double& v = values[i];
    if (isMissing(v)) continue;
    const double scale = parameterScale(ctx, i);
    switch (parameterRole(ctx, i)) {
      case ParmRole::variance: v = std::max(v, kGivenVarianceFloor * ctx->singRes * scale); break;
      case ParmRole::repeatedVariance: v = std::max(v, kGivenRepeatedVarianceFloor * ctx->singRes * scale); break;
      case ParmRole::rootDiagonal:
        v = std::max(v, rootDiagonalBound(ctx, i));
        break;
      case ParmRole::correlation: v = upper ? std::min(v, kCorrelationLimit) : std::max(v, -kCorrelationLimit); break;
      default: break;
    }
  }
}

}  // namespace

void QrvThetaSetBound(QrvContext* ctx) {
  const std::int64_t k = ctx->nCovParms;
  if (k < 1) return;
  qrvRootFormSetUp(ctx);
  Bounds b{ctx->optimStatus->lower, ctx->optimStatus->upper};
  for (std::int64_t i = 0; i < k; ++i) b.set(i, ctx->singRes * parameterScale(ctx, i), DBL_MAX);
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    for (std::int64_t g = 0; g < r.groupCount; ++g) boundRandomBlock(ctx, r, r.firstParm + g * r.blockParmCount, b);
  }
  if (const RepeatedSpec* rep = ctx->repeated) {
    for (std::int64_t g = 0; g < rep->groupCount; ++g) boundRepeatedBlock(ctx, *rep, rep->firstParm + g * rep->blockParmCount, b);
  }
  if (ctx->repeated == nullptr || !ctx->noProfile) b.set(k - 1, residualFloor(ctx), DBL_MAX);

  if (ctx->lowerB) adjustGivenBounds(ctx, ctx->lowerB, ctx->nLowerB, false);
  if (ctx->upperB) adjustGivenBounds(ctx, ctx->upperB, ctx->nUpperB, true);
  for (std::int64_t i = 0; i < k; ++i) {
    if (ctx->lowerB && i < ctx->nLowerB && !isMissing(ctx->lowerB[i])) b.lower[i] = ctx->lowerB[i];
    if (ctx->upperB && i < ctx->nUpperB && !isMissing(ctx->upperB[i])) b.upper[i] = ctx->upperB[i];
    if (b.lower[i] > b.upper[i]) {
      xpmlog(856, 100, i + 1, b.lower[i], b.upper[i]);
      xexit(1012);
    }
    // Both bounds given at one value leave the parameter nothing to move over: it stays there.
    const bool bothGiven = ctx->lowerB && i < ctx->nLowerB && !isMissing(ctx->lowerB[i]) && ctx->upperB &&
                           i < ctx->nUpperB && !isMissing(ctx->upperB[i]);
    if (bothGiven && b.lower[i] == b.upper[i]) xpmlog(856, 1753, i + 1, parameterName(ctx, i), b.lower[i]);
  }
}

}  // namespace qrv
