#include "estimate/theta_roles.h"

#include <cmath>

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

}  // namespace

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
