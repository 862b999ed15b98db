#include "estimate/theta_roles.h"

#include <cmath>

#include "mme/cov_blocks.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

bool isRootDiagonal(std::int64_t n, std::int64_t band, std::int64_t local) {
  bool diagonal = false;
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
    if (at == local) diagonal = i == j;
  });
  return diagonal;
}

const RandomSpec* randomOf(const QrvContext* ctx, std::int64_t index, std::int64_t* local) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (index >= r.firstParm && index < r.firstParm + r.parmCount && r.blockParmCount > 0) {
      *local = (index - r.firstParm) % r.blockParmCount;
      return &r;
    }
  }
  return nullptr;
}

// An effect's spread (1 where the data pass gave none).
double spreadOf(const RandomSpec& r, std::int32_t effect) {
  const double s = r.effectSpread && effect >= 0 && effect < r.nEffects ? r.effectSpread[effect] : 1.0;
  return s > 0.0 && std::isfinite(s) ? s : 1.0;
}

// 1 / spread^2 of one column of the block, and the mean of it over the block's columns, for the
// types that share one variance among all of them.
double columnVarianceUnit(const RandomSpec& r, std::int64_t column) {
  const double s = qrvColumnSpread(r, column);
  return 1.0 / (s * s);
}
double blockVarianceUnit(const RandomSpec& r) {
  if (r.blockOrder < 1) return 1.0;
  double sum = 0.0;
  for (std::int64_t c = 0; c < r.blockOrder; ++c) sum += columnVarianceUnit(r, c);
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

double responseVarianceUnit(const QrvContext* ctx) {
  const double s = ctx->units.response;
  return s > 0.0 && std::isfinite(s * s) ? s * s : 1.0;
}

double effectVarianceUnit(const QrvContext* ctx, const RandomSpec& r, std::int32_t effect) {
  const double s = spreadOf(r, effect);
  return responseVarianceUnit(ctx) / (s * s);
}

double randomColumnUnit(const QrvContext* ctx, const RandomSpec& r, std::int64_t column) {
  return (ctx->noProfile ? responseVarianceUnit(ctx) : 1.0) * columnVarianceUnit(r, column);
}

double parameterUnit(const QrvContext* ctx, std::int64_t index) {
  const double response = responseVarianceUnit(ctx);
  std::int64_t local = 0;
  if (const RandomSpec* r = randomOf(ctx, index, &local)) {
    // A profiled RANDOM parameter is a ratio to the residual variance, already free of the
    // response's units.
    const double v = ctx->noProfile ? response : 1.0;
    switch (r->type) {
      case kCovVC: return v / (spreadOf(*r, static_cast<std::int32_t>(local)) * spreadOf(*r, static_cast<std::int32_t>(local)));
      case kCovUN:
      case kCovCHOL: return std::sqrt(v * columnVarianceUnit(*r, rootRow(r->blockOrder, r->band, local)));
      case kCovCS: return local < 2 ? v * blockVarianceUnit(*r) : 1.0;
      case kCovAR:
      case kCovUC:
      case kCovTOEP: return local == 0 ? v * blockVarianceUnit(*r) : 1.0;
      case kCovCSH:
      case kCovUCH: return local < r->blockOrder ? v * columnVarianceUnit(*r, local) : 1.0;
      default: return 1.0;
    }
  }
  switch (parameterRole(ctx, index)) {
    case ParmRole::repeatedVariance:
    case ParmRole::residual: return response;
    case ParmRole::rootDiagonal:
    case ParmRole::covariance: return std::sqrt(response);
    default: return 1.0;
  }
}

const RandomSpec* randomStructureOf(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  return randomOf(ctx, index, &local);
}

std::string parameterName(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  char* const* names = nullptr;
  std::int64_t perLevel = 0, first = 0, levels = 1;
  if (const RandomSpec* r = randomOf(ctx, index, &local)) {
    names = r->parmNames, perLevel = r->blockParmCount, first = r->firstParm, levels = r->groupCount;
  } else if (const RepeatedSpec* rep = ctx->repeated;
             rep && rep->blockParmCount > 0 && index >= rep->firstParm && index < rep->firstParm + rep->parmCount) {
    local = (index - rep->firstParm) % rep->blockParmCount;
    names = rep->parmNames, perLevel = rep->blockParmCount, first = rep->firstParm, levels = rep->groupCount;
  } else if (index == ctx->nCovParms - 1) {
    return "Residual";
  }
  std::string name = names && names[local] ? names[local] : "CovP" + std::to_string(index + 1);
  if (levels > 1) name += " (GROUP level " + std::to_string((index - first) / perLevel + 1) + ")";
  return name;
}

double rootDiagonalFloor(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  const RandomSpec* r = randomOf(ctx, index, &local);
  constexpr double kLargeBlockFloor = 0.0010536712127723511;
  const double standardized = r && r->blockOrder <= 2 ? kLargeBlockFloor / 10 : kLargeBlockFloor;
  return standardized * parameterUnit(ctx, index);
}

ParmRole parameterRole(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  if (const RandomSpec* r = randomOf(ctx, index, &local)) {
    switch (r->type) {
      case kCovVC: return ParmRole::variance;
      case kCovCS: return local == 0 ? ParmRole::variance : ParmRole::covariance;
      case kCovUN:
      case kCovCHOL: return isRootDiagonal(r->blockOrder, r->band, local) ? ParmRole::rootDiagonal : ParmRole::covariance;
      case kCovAR:
      case kCovUC: return local == 0 ? ParmRole::variance : ParmRole::correlation;
      case kCovCSH:
      case kCovUCH: return local < r->blockOrder ? ParmRole::variance : ParmRole::correlation;
      default: return ParmRole::other;
    }
  }
  if (const RepeatedSpec* rep = ctx->repeated;
      rep && rep->blockParmCount > 0 && index >= rep->firstParm && index < rep->firstParm + rep->parmCount) {
    local = (index - rep->firstParm) % rep->blockParmCount;
    switch (rep->type) {
      case kCovVC: return ParmRole::repeatedVariance;
      case kCovAR: return local == (ctx->noProfile ? 1 : 0) ? ParmRole::correlation : ParmRole::repeatedVariance;
      case kCovUN:
      case kCovCHOL:
        return isRootDiagonal(rep->blockOrder, rep->band, local) ? ParmRole::rootDiagonal : ParmRole::covariance;
      default: return ParmRole::other;
    }
  }
  return index == ctx->nCovParms - 1 ? ParmRole::residual : ParmRole::other;
}

double ratioScaleFactor(const QrvContext* ctx, std::int64_t index, double sigma2) {
  std::int64_t local = 0;
  const RandomSpec* r = randomOf(ctx, index, &local);
  if (r == nullptr) return 1.0;
  switch (r->type) {
    case kCovVC:
    case kCovTOEP: return sigma2;
    // Variance and covariance of CS are both on the variance scale.
    case kCovCS: return local < 2 ? sigma2 : 1.0;
    case kCovAR:
    case kCovUC: return local == 0 ? sigma2 : 1.0;
    case kCovUN:
    case kCovCHOL: return std::sqrt(sigma2);
    case kCovCSH:
    case kCovUCH: return local < r->blockOrder ? sigma2 : 1.0;
    default: return 1.0;
  }
}

void QrvThetaProfile(QrvContext* ctx, std::int32_t direction) {
  if (ctx->noProfile || ctx->theta == nullptr) return;
  for (std::int64_t i = 0; i < ctx->nGParms; ++i) {
    const double f = ratioScaleFactor(ctx, i, ctx->sigma2);
    ctx->theta[i] = direction == 1 ? ctx->theta[i] / f : ctx->theta[i] * f;
  }
}

void QrvThetaAdjust(QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC) continue;
    for (std::int64_t i = 0; i < r.parmCount; ++i)
      if (ctx->theta[r.firstParm + i] <= 0.0) ctx->theta[r.firstParm + i] = 100.0 * ctx->singRes;
  }
}

}  // namespace qrv
