// Starting values of the covariance parameters: from PARMS, from a few EM-REML steps on the
// variance-components version of the model, or from moments without RANDOM effects; then the
// held parameters of coinciding bounds and the bounds of the free parameters.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string_view>
#include <vector>

#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "estimate/theta_roles.h"
#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr double kHoldWidth = 1.110223024625157e-16;
constexpr int kMsgSpannedBlock = 1722;

struct RealLayout {
  std::int64_t firstParm, blockParmCount, parmCount;
};

bool hasRepeatedParms(const QrvContext* ctx) { return ctx->repeated && ctx->repeated->blockParmCount > 0; }

// Every RANDOM structure laid out as VC: one variance per effect and GROUP level. Returns the
// number of G entries; the real layouts are kept in `saved`.
std::int64_t layoutAsVarianceComponents(QrvContext* ctx, std::vector<RealLayout>& saved) {
  std::int64_t sum = 0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    saved.push_back({r.firstParm, r.blockParmCount, r.parmCount});
    r.blockParmCount = r.nEffects;
    r.parmCount = static_cast<std::int64_t>(r.nEffects) * r.groupCount;
    r.firstParm = sum;
    sum += r.parmCount;
  }
  if (ctx->nCovParms < sum + 1) {
    // The VC version has more parameters than the model: larger vectors for the EM steps. The
    // bounds keep the model's; the entries beyond them get the variance bounds.
    OptimStatus& status = *ctx->optimStatus;
    double* lower = allocatorArray<double>(ctx, sum + 1);
    double* upper = allocatorArray<double>(ctx, sum + 1);
    for (std::int64_t i = 0; i <= sum; ++i) {
      lower[i] = i < ctx->nCovParms ? status.lower[i] : ctx->singRes;
      upper[i] = i < ctx->nCovParms ? status.upper[i] : DBL_MAX;
    }
    status.lower = lower;
    status.upper = upper;
    ctx->nCovParms = sum + 1;
    ctx->theta = allocatorArray<double>(ctx, sum + 1);
    ctx->thetaStart = allocatorArray<double>(ctx, sum + 1);
    ctx->heldFlags = allocatorArray<std::int16_t>(ctx, sum + 1);
    status.x = allocatorArray<double>(ctx, sum + 1);
  }
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    ctx->randomSpecs[s].parmValues = ctx->theta + ctx->randomSpecs[s].firstParm;
  ctx->nOptimized = ctx->noProfile ? sum + 1 : sum;
  // EM's steps start from the data's own scale of every variance: from 1 they would take their
  // many slow steps to reach variances recorded in other units, and stop on the way.
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    for (std::int64_t i = 0; i < r.parmCount; ++i)
      ctx->theta[r.firstParm + i] = effectVarianceScale(ctx, r, static_cast<std::int32_t>(i % std::max(r.nEffects, 1)));
  }
  ctx->theta[sum] = ctx->sigma2 = workingVariance(ctx);
  return sum;
}

void recreateBlock(QrvContext* ctx, MatrixObject** slot, bool diagonal, std::int64_t order) {
  MatrixManager* manager = ctx->matrixManager;
  if (*slot) qrvMatrixCheck(manager->releaseObject(slot));
  qrvMatrixCheck(diagonal ? manager->createDiagonal(slot, order) : manager->createDense(slot, order));
}

// One GROUP level of a structure from its effects' VC values.
void mapLevel(const QrvContext* ctx, const RandomSpec& r, const double* vc, double* out) {
  const double mean = std::accumulate(vc, vc + r.nEffects, 0.0) / r.nEffects;
  switch (r.type) {
    case kCovVC: std::copy_n(vc, r.nEffects, out); break;
    case kCovCS:
    case kCovAR:
    case kCovUC: out[0] = mean, out[1] = 0.0; break;
    case kCovUN:
    case kCovCHOL: {
      std::vector<double> diagonal;
      for (std::int32_t e = 0; e < r.nEffects; ++e)
        for (std::int32_t c = 0; c < r.firstEffectRec[e].nColumns; ++c) diagonal.push_back(std::sqrt(vc[e]));
      // The small fill below the diagonal is in the row's units, so that it is the same small
      // correlation whatever the units of the covariates.
      forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
        if (at >= r.blockParmCount) return;
        if (i == j && i < static_cast<std::int64_t>(diagonal.size())) out[at] = diagonal[i];
        else out[at] = kRootFill * std::sqrt(randomColumnScale(ctx, r, i));
      });
      break;
    }
    case kCovTOEP:
      if (r.band == 1) out[0] = mean;
      else if (r.band == kBandFull) std::fill_n(out, r.blockParmCount, 0.0), out[0] = vc[0];
      break;
    case kCovCSH:
    case kCovUCH: {
      // Each column's variance starts at its own effect's: their units may differ as widely as
      // the covariates' do.
      std::fill_n(out, r.blockParmCount, 0.0);
      std::int64_t column = 0;
      for (std::int32_t e = 0; e < r.nEffects; ++e)
        for (std::int32_t c = 0; c < r.firstEffectRec[e].nColumns && column < std::min(r.blockOrder, r.blockParmCount); ++c)
          out[column++] = vc[e];
      break;
    }
    default: break;
  }
}

// The real layouts back, with their blocks and values from the VC starting values in thetaStart.
void restoreLayouts(QrvContext* ctx, const std::vector<RealLayout>& saved, std::int64_t sum) {
  std::copy_n(ctx->theta, sum + 1, ctx->thetaStart);
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    const std::int64_t vcFirst = r.firstParm;
    r.firstParm = saved[s].firstParm;
    r.blockParmCount = saved[s].blockParmCount;
    r.parmCount = saved[s].parmCount;
    r.parmValues = ctx->theta + r.firstParm;
    const bool diagonal = r.type == kCovVC || (r.type == kCovTOEP && r.band == 1);
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      recreateBlock(ctx, &r.blockObjects[g], diagonal, r.blockOrder);
      mapLevel(ctx, r, ctx->thetaStart + vcFirst + g * r.nEffects, r.parmValues + g * r.blockParmCount);
      // The start is for the centred columns the VC fit used; a root as read starts at its map.
      qrvRootAsReadParms(r, r.parmValues + g * r.blockParmCount, true);
    }
  }
  ctx->nCovParms = ctx->nGParms + ctx->nRParms;
  ctx->nOptimized = ctx->noProfile ? ctx->nCovParms : ctx->nCovParms - 1;
  const double s2 = ctx->sigma2;
  if (!hasRepeatedParms(ctx)) {
    ctx->theta[ctx->nCovParms - 1] = s2;
    return;
  }
  RepeatedSpec& rep = *ctx->repeated;
  for (std::int64_t g = 0; g < rep.groupCount; ++g) {
    recreateBlock(ctx, &rep.blockObjects[g], false, rep.blockOrder);
    double* out = rep.parmValues + g * rep.blockParmCount;
    switch (rep.type) {
      case kCovVC: out[0] = s2; break;
      case kCovUN:
      case kCovCHOL:
        forEachRootEntry(rep.blockOrder, rep.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
          out[at] = i == j ? std::sqrt(s2) : kRootFill * std::sqrt(workingVariance(ctx));
        });
        break;
      case kCovAR:
        if (ctx->noProfile) out[0] = s2, out[1] = 0.0;
        else out[0] = 0.0;
        break;
      default: break;
    }
  }
  if (!ctx->noProfile) ctx->theta[ctx->nCovParms - 1] = s2;
}

// The scale of entry i of the variance-components layout (RANDOM statements laid out as VC, the
// residual at `sum`) on the optimizer's scale.
double vcLayoutScale(const QrvContext* ctx, std::int64_t i, std::int64_t sum) {
  const double response = workingVariance(ctx);
  if (i >= sum) return response;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (i < r.firstParm || i >= r.firstParm + r.parmCount || r.nEffects < 1) continue;
    const double scale = effectVarianceScale(ctx, r, static_cast<std::int32_t>((i - r.firstParm) % r.nEffects));
    return ctx->noProfile ? scale : scale / response;
  }
  return 1.0;
}

// Starting values by EM-REML steps: 0, or the EM code when they fail with a usable residual
// variance (step 9 follows without the floor).
int startByEm(QrvContext* ctx, std::int64_t sum) {
  const int rc = QrvEMREML(ctx, 2 * (sum + 1 - ctx->heldCount), kEmStartValues);
  if (rc != 0) {
    if (!isMissing(ctx->sigma2) && ctx->sigma2 > residualFloor(ctx)) {
      ctx->m2LogLike = missingValue();
      xpmlog(kCatalog, 359);
      return rc;
    }
    ctx->sigma2 = ctx->theta[sum] = (ctx->singRes + kStartOffset) * workingVariance(ctx);
  }
  if (!ctx->noProfile && !isMissing(ctx->sigma2) && ctx->sigma2 > residualFloor(ctx))
    for (std::int64_t i = 0; i < ctx->nOptimized; ++i) ctx->theta[i] /= ctx->sigma2;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
    const double scale = vcLayoutScale(ctx, i, sum);
    if (ctx->theta[i] <= ctx->singRes * scale) ctx->theta[i] = (ctx->singRes + kStartOffset) * scale;
  }
  return 0;
}

void holdCoincidingBounds(QrvContext* ctx) {
  OptimStatus& status = *ctx->optimStatus;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
    const double lo = status.lower[i], hi = status.upper[i];
    if (ctx->heldFlags[i] || !(std::fabs(lo) < DBL_MAX && std::fabs(hi) < DBL_MAX) || !(hi - lo < kHoldWidth)) continue;
    ctx->heldFlags[i] = 1;
    ctx->theta[i] = lo;
    ++ctx->heldCount;
  }
  std::int64_t free = 0;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
    if (ctx->heldFlags[i]) continue;
    status.lower[free] = status.lower[i];
    status.upper[free] = status.upper[i];
    ++free;
  }
  if (ctx->nOptimized > 0 && !ctx->blup && free > 0) {
    const double packed = static_cast<double>(free) * static_cast<double>(free + 1) / 2.0;
    checkElementCount(packed);
    status.gradient = allocatorArray<double>(ctx, free);
    status.hessian = allocatorArray<double>(ctx, static_cast<std::int64_t>(packed));
  }
}

// Parameter i held on the optimizer's scale at `value`, the floor that stands for its zero, and
// reported as 0 as a zero PARMS holds is (a root's diagonal also as G's zero).
void holdAsZero(QrvContext* ctx, std::int64_t i, double value) {
  const std::int64_t k = ctx->nCovParms;
  if (!ctx->parmsGiven) {
    ctx->parmsGiven = allocatorArray<double>(ctx, k);
    ctx->parmsRounding = allocatorArray<double>(ctx, k);
    ctx->parmsRoot = allocatorArray<double>(ctx, k);
    std::fill_n(ctx->parmsGiven, k, missingValue());
    std::fill_n(ctx->parmsRounding, k, 0.0);
    std::fill_n(ctx->parmsRoot, k, 0.0);
  }
  if (!ctx->heldFlags[i]) ++ctx->heldCount;
  ctx->heldFlags[i] = 1;
  ctx->theta[i] = value;
  ctx->parmsGiven[i] = ctx->parmsRoot[i] = 0.0;
}

// The floor of a root's diagonal on the optimizer's scale, where a held zero stands.
double rootZero(const QrvContext* ctx, std::int64_t i) {
  const double sigma2 = factoredResidual(ctx);
  return rootDiagonalFloor(ctx, i) * (ctx->noProfile ? std::sqrt(sigma2 / workingVariance(ctx)) : 1.0);
}

// The parameters of block g of statement r that belong to effect e alone, by place in the block:
// for UN and CHOL the root's entries in the rows and columns of its columns (G's rows and columns
// of them are 0 exactly where those are); for a structure whose parameters the effects share,
// every parameter where every effect is spanned, else none.
std::vector<std::int64_t> effectParameters(const RandomSpec& r, std::int64_t g, std::int32_t e) {
  std::vector<std::int64_t> out;
  const std::int64_t first = r.firstParm + g * r.blockParmCount;
  if (r.type == kCovUN || r.type == kCovCHOL) {
    std::int64_t from = 0;
    for (std::int32_t f = 0; f < e; ++f) from += r.firstEffectRec[f].nColumns;
    const std::int64_t to = from + r.firstEffectRec[e].nColumns;
    forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
      if ((i >= from && i < to) || (j >= from && j < to)) out.push_back(first + at);
    });
    return out;
  }
  for (std::int32_t f = 0; f < r.nEffects; ++f)
    if (!r.spannedByFixed[g * r.nEffects + f]) return out;
  for (std::int64_t at = 0; at < r.blockParmCount; ++at) out.push_back(first + at);
  return out;
}

// A RANDOM effect that the fixed effects span leaves -2 l_R flat in its part of G: a VC variance
// is held at a floor, which the post-optimisation reads as 0 and takes out of the equations; so are
// the root entries of a UN or CHOL block in the effect's rows and columns, and every parameter of
// a structure whose effects are all spanned (variances at their floors, the rest at 0), each
// reported as 0. A structure of another TYPE whose parameters unspanned effects share is estimated
// as it is, with the warning. Parameters PARMS holds keep their values.
void holdUnidentified(QrvContext* ctx) {
  const OptimStatus& status = *ctx->optimStatus;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.spannedByFixed) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        if (!r.spannedByFixed[g * r.nEffects + e]) continue;
        const std::string_view name = effectLabel(r.firstEffectRec[e]);
        raiseRc(ctx, 4);
        if (r.type == kCovVC) {
          const std::int64_t i = r.firstParm + g * r.blockParmCount + e;
          xpmlog(kCatalog, 1485, std::string_view(parameterName(ctx, i)), name);
          if (ctx->heldFlags[i] || i >= ctx->nOptimized) continue;
          ctx->heldFlags[i] = 1;
          ++ctx->heldCount;
          ctx->theta[i] = kGivenVarianceFloor * ctx->singRes * parameterScale(ctx, i);
          continue;
        }
        // The root of a block whose covariates the fit centres is not that of G as printed.
        const bool centred = (r.type == kCovUN || r.type == kCovCHOL) && (r.columnCentre || r.rootAsRead);
        const std::vector<std::int64_t> parms = centred ? std::vector<std::int64_t>() : effectParameters(r, g, e);
        const bool free = std::none_of(parms.begin(), parms.end(), [&](std::int64_t i) { return ctx->heldFlags[i] || i >= ctx->nOptimized; });
        if (parms.empty() || !free) {
          if (g == 0) xpmlog(kCatalog, 1486, name, std::string_view(covTypeName(r.type)));
          continue;
        }
        std::string names;
        for (const std::int64_t i : parms) {
          names += (names.empty() ? "" : ", ") + parameterName(ctx, i);
          switch (parameterRole(ctx, i)) {
            case ParmRole::rootDiagonal: holdAsZero(ctx, i, rootZero(ctx, i)); break;
            case ParmRole::variance:
              // One variance over the block's columns is a diagonal block: read as 0 as VC's is.
              holdAsZero(ctx, i, r.type == kCovTOEP ? kGivenVarianceFloor * ctx->singRes * parameterScale(ctx, i) : status.lower[i]);
              break;
            default: holdAsZero(ctx, i, 0.0); break;
          }
        }
        xpmlog(kCatalog, kMsgSpannedBlock, std::string_view(names), name, std::string_view(covTypeName(r.type)));
      }
  }
}

}  // namespace

int QrvThetaInitialize(QrvContext* ctx) {
  const auto started = std::chrono::steady_clock::now();
  if (ctx->logNote) xpmlog(kCatalog, 816);
  bool gSideVc = true;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].type != kCovVC) gSideVc = false, ctx->hessianUnavailable = 1;
  if (hasRepeatedParms(ctx)) {
    // The average information of an R side is not -2 l_R's Hessian away from the optimum: a
    // quasi-Newton run that started from it would take another path. It checks the run's stop.
    ctx->hessianUnavailable = 1;
    const std::int32_t type = ctx->repeated->type;
    ctx->stopHessianOnly = gSideVc && (type == kCovVC || type == kCovUN || type == kCovCHOL || type == kCovAR);
  }

  int result = 0;
  // An R side with variances of its own (not profiled) goes on the data's scale where its units
  // are far from 1: its equations then carry R and G over that scale, as a profiled fit's carry
  // them over the residual variance. The BLUP option and EM-REML take them as the values give them.
  if (ctx->repeated && ctx->covKind != 0 && ctx->noProfile && !ctx->blup && ctx->method != 3 && ctx->nCovParms > 0) {
    ctx->rSideScale = rSideWorkingScale(ctx);
    if (ctx->rSideScale != 1.0) ctx->rSideScaled = ctx->unitResidual = 1;
  }
  const ParmsSpec* parms = ctx->parms;
  if (parms && (parms->nValues > 0 || parms->parmsData)) {
    result = QrvThetaParms(ctx);
  } else {
    std::vector<RealLayout> saved;
    const std::int64_t sum = layoutAsVarianceComponents(ctx, saved);
    if (ctx->method == 3) {
      // EM-REML estimates the VC version from the data's scales.
    } else if (ctx->nRandom == 0) {
      double sr = 0;
      for (std::int64_t i = 0; i < ctx->mmeOrder; ++i) sr += ctx->solution[i] * ctx->rhs[i];
      const double df = static_cast<double>(ctx->nUsed - ctx->rankX), sse = ctx->yy - sr;
      ctx->sigma2 = sse > 0 && df > 0 ? sse / df : 1.0;
      ctx->theta[sum] = ctx->sigma2;
      restoreLayouts(ctx, saved, sum);
    } else {
      result = startByEm(ctx, sum);
      restoreLayouts(ctx, saved, sum);
    }
  }
  // The R side's equations stand on its scale from the start on.
  if (ctx->rSideScaled) ctx->sigma2 = ctx->rSideScale;
  if (result == 0) {
    holdUnidentified(ctx);
    holdCoincidingBounds(ctx);
  }
  if (ctx->nRandom > 0) ctx->gPositiveDefinite = 1;
  if (ctx->perform)
    ctx->perform->secStartValues += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace qrv
