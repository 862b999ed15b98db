#include "estimate/working_scale.h"

#include <algorithm>
#include <cmath>

#include "estimate/theta_roles.h"
#include "mme/cov_blocks.h"
#include "mme/covariate_centering.h"
#include "mme/root_form.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// An effect's spread (1 where the data pass gave none).
double spreadOf(const RandomSpec& r, std::int32_t effect) {
  const double s = r.effectSpread && effect >= 0 && effect < r.nEffects ? r.effectSpread[effect] : 1.0;
  return s > 0.0 && std::isfinite(s) ? s : 1.0;
}

// 1 / spread^2 of one column of the block, and the mean of it over the block's columns, for the
// types that share one variance among all of them.
double columnInverseSquare(const RandomSpec& r, std::int64_t column) {
  const double s = qrvColumnSpread(r, column);
  return 1.0 / (s * s);
}
double blockInverseSquare(const RandomSpec& r) {
  if (r.blockOrder < 1) return 1.0;
  double sum = 0.0;
  for (std::int64_t c = 0; c < r.blockOrder; ++c) sum += columnInverseSquare(r, c);
  return sum / static_cast<double>(r.blockOrder);
}

// Row of entry `local` of a banded root of order n.
std::int64_t rootRow(std::int64_t n, std::int64_t band, std::int64_t local) {
  std::int64_t row = 0;
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t, std::int64_t at) {
    if (at == local) row = i;
  });
  return row;
}

}  // namespace

double workingVariance(const QrvContext* ctx) {
  for (const double s : {ctx->units.residual, ctx->units.response})
    if (s > 0.0 && std::isfinite(s * s) && s * s > 0.0) return s * s;
  return 1.0;
}

double residualFloor(const QrvContext* ctx) {
  double v = workingVariance(ctx);
  const double beyond = ctx->units.beyondColumns;
  if (beyond > 0.0 && std::isfinite(beyond * beyond) && beyond * beyond > 0.0) v = std::min(v, beyond * beyond);
  return ctx->singRes * v;
}

double residualBasis(const QrvContext* ctx) { return residualFloor(ctx) / ctx->singRes; }

double rSideWorkingScale(const QrvContext* ctx) {
  const double basis = residualBasis(ctx);
  if (!(basis > 0.0) || !std::isfinite(basis)) return 1.0;
  const int exponent = 2 * static_cast<int>(std::lround(std::log2(basis) / 2.0));
  return std::abs(exponent) > kRSideScaleExponent ? std::ldexp(1.0, exponent) : 1.0;
}

double effectVarianceScale(const QrvContext* ctx, const RandomSpec& r, std::int32_t effect) {
  const double s = spreadOf(r, effect);
  return workingVariance(ctx) / (s * s);
}

double randomColumnScale(const QrvContext* ctx, const RandomSpec& r, std::int64_t column) {
  return (ctx->noProfile ? workingVariance(ctx) : 1.0) * columnInverseSquare(r, column);
}

double parameterScale(const QrvContext* ctx, std::int64_t index) {
  const double variance = workingVariance(ctx);
  std::int64_t local = 0;
  if (const RandomSpec* r = randomBlockOf(ctx, index, &local)) {
    // A profiled RANDOM parameter is a ratio to the residual variance, already free of the
    // response's units. An absolute VC variance is measured against the residual basis, as the
    // ratio is against the residual variance: its floor and its zero must lie below the optima of
    // the small variances beside one that dominates the working variance.
    const double v = ctx->noProfile ? variance : 1.0;
    switch (r->type) {
      case kCovVC: {
        const double s = spreadOf(*r, static_cast<std::int32_t>(local));
        return (ctx->noProfile ? residualBasis(ctx) : 1.0) / (s * s);
      }
      case kCovUN:
      case kCovCHOL: {
        // Roots, like VC variances, against the residual basis: their floor must lie below a
        // small variance beside one that dominates the working variance.
        const double basis = ctx->noProfile ? residualBasis(ctx) : 1.0;
        // A root as read has its own spread for each entry (mme/covariate_centering.h).
        if (r->rootAsRead) return std::sqrt(basis) / qrvRootAsReadSpread(*r, local);
        return std::sqrt(basis * columnInverseSquare(*r, rootRow(r->blockOrder, r->band, local)));
      }
      case kCovCS: return local < 2 ? v * blockInverseSquare(*r) : 1.0;
      case kCovAR:
      case kCovUC:
      case kCovTOEP: return local == 0 ? v * blockInverseSquare(*r) : 1.0;
      case kCovCSH:
      case kCovUCH: return local < r->blockOrder ? v * columnInverseSquare(*r, local) : 1.0;
      default: return 1.0;
    }
  }
  // A REPEATED parameter is measured on the spread within the subjects: the working variance holds
  // every random effect's variance too, and a floor on it would stand above the optimum beside a
  // dominant one. (The residual variance's floor is residualFloor's.)
  switch (parameterRole(ctx, index)) {
    case ParmRole::residual: return variance;
    case ParmRole::repeatedVariance: return residualBasis(ctx);
    case ParmRole::rootDiagonal:
    case ParmRole::covariance: return std::sqrt(residualBasis(ctx));
    default: return 1.0;
  }
}

double rootDiagonalFloor(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  const RandomSpec* r = randomBlockOf(ctx, index, &local);
  const double multiple = !r ? kRepeatedRootFloor : r->blockOrder <= 2 ? kRootFloorPair : kRootFloorLarge;
  return multiple * parameterScale(ctx, index);
}

double rootDiagonalBound(const QrvContext* ctx, std::int64_t index) {
  const RandomSpec* r = randomStructureOf(ctx, index);
  return r && r->rootForm >= kRootFormAllowed ? 0.0 : rootDiagonalFloor(ctx, index);
}

bool correlationLimits(const QrvContext* ctx, std::int64_t index, double* lower, double* upper) {
  std::int64_t local = 0;
  const RandomSpec* r = randomBlockOf(ctx, index, &local);
  if (!r || parameterRole(ctx, index) != ParmRole::correlation) return false;
  switch (r->type) {
    case kCovAR: *lower = -1.0; break;
    case kCovCSH:
    case kCovUCH:
    case kCovUC: *lower = r->blockOrder > 1 ? -1.0 / static_cast<double>(r->blockOrder - 1) : -1.0; break;
    default: return false;
  }
  *upper = 1.0;
  return true;
}

bool correlationBounds(const QrvContext* ctx, std::int64_t index, double* lower, double* upper) {
  if (!correlationLimits(ctx, index, lower, upper)) return false;
  *lower = *lower == -1.0 ? -kCorrelationLimit : *lower + kCorrelationMargin;
  *upper = kCorrelationLimit;
  return true;
}

}  // namespace qrv
