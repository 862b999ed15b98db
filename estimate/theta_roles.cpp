/*
 * Maps a flat index into theta to the covariance structure that owns it, and from the structure's
 * type and the place in its block decides the parameter's role, printed unit, name and scale. The
 * lookups go through randomBlockOf first; an index that no RANDOM block holds is then tried
 * against the REPEATED block where that matters, and last against the residual. The two scaling
 * routines, profiledToPrinted and QrvThetaProfile, change theta in place, so each call applies its
 * factor once more. The rest builds the text by which messages name effects, statements and types.
 */
#include "estimate/theta_roles.h"

#include <algorithm>
#include <cmath>

#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// Walks the stored entries by rows, since a band makes the diagonal places irregular. With n = 3
// and band = 2 the entries are (0,0), (1,0), (1,1), (2,1), (2,2), so places 0, 2 and 4 are
// diagonal. A place past the last entry gives false.
bool isRootDiagonal(std::int64_t n, std::int64_t band, std::int64_t local) {
  bool diagonal = false;
  forEachRootEntry(n, band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
    if (at == local) diagonal = i == j;
  });
  return diagonal;
}

}  // namespace

const RandomSpec* randomBlockOf(const QrvContext* ctx, std::int64_t index, std::int64_t* local) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    // The blockParmCount test keeps the modulo below from dividing by zero. GROUP levels repeat
    // the block, so with firstParm 3, blockParmCount 2 and parmCount 4, index 6 has local 1 in the
    // second level. On a null return `local` is left as the caller set it.
    if (index >= r.firstParm && index < r.firstParm + r.parmCount && r.blockParmCount > 0) {
      *local = (index - r.firstParm) % r.blockParmCount;
      return &r;
    }
  }
  return nullptr;
}

bool isCshVariance(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  const RandomSpec* r = randomBlockOf(ctx, index, &local);
  // Variances come first in the block, one per row; more parameters than rows means that a
  // correlation follows them.
  return r && (r->type == kCovCSH || r->type == kCovUCH) && r->blockParmCount > r->blockOrder && local >= 0 &&
         local < r->blockOrder;
}

const RandomSpec* randomStructureOf(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  return randomBlockOf(ctx, index, &local);
}

// Must agree with ratioScaleFactor type by type, because one undoes the other's scaling. REPEATED
// and residual parameters lie in no RANDOM block and get none.
ProfiledUnit profiledUnit(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  const RandomSpec* r = randomBlockOf(ctx, index, &local);
  if (!r || local < 0) return ProfiledUnit::none;
  // The block's leading parameters that carry the unit; the rest are correlations.
  std::int64_t count = 0;
  switch (r->type) {
    case kCovVC: case kCovTOEP: case kCovUN: case kCovCHOL: count = r->blockParmCount; break;
    case kCovCS: count = 2; break;
    case kCovAR: case kCovUC: count = 1; break;
    case kCovCSH: case kCovUCH: count = r->blockOrder; break;
    default: break;
  }
  if (local >= std::min(count, r->blockParmCount)) return ProfiledUnit::none;
  // A covariance is a sum of products of two root entries, so each entry carries only the square
  // root of the variance unit.
  return r->type == kCovUN || r->type == kCovCHOL ? ProfiledUnit::root : ProfiledUnit::variance;
}

// At sigma2 = 4 a VC ratio of 0.5 becomes 2, a UN root entry of 0.5 becomes 1, and an AR(1)
// correlation stays as it is.
void profiledToPrinted(const QrvContext* ctx, double sigma2, double* theta, std::int64_t count) {
  const double root = std::sqrt(sigma2);
  for (std::int64_t i = 0; i < count; ++i)
    if (const ProfiledUnit unit = profiledUnit(ctx, i); unit != ProfiledUnit::none)
      theta[i] *= unit == ProfiledUnit::root ? root : sigma2;
}

std::string parameterName(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  char* const* names = nullptr;
  std::int64_t perLevel = 0, first = 0, levels = 1;
  if (const RandomSpec* r = randomBlockOf(ctx, index, &local)) {
    names = r->parmNames, perLevel = r->blockParmCount, first = r->firstParm, levels = r->groupCount;
  } else if (const RepeatedSpec* rep = ctx->repeated;
             rep && rep->blockParmCount > 0 && index >= rep->firstParm && index < rep->firstParm + rep->parmCount) {
    local = (index - rep->firstParm) % rep->blockParmCount;
    names = rep->parmNames, perLevel = rep->blockParmCount, first = rep->firstParm, levels = rep->groupCount;
  } else if (index == ctx->nCovParms - 1) {
    // Reached only when no block claims the last index, so a REPEATED parameter in that place
    // keeps its own name.
    return "Residual";
  }
  std::string name = names && names[local] ? names[local] : "CovP" + std::to_string(index + 1);
  // Levels count from 1: with first = 2 and perLevel = 3, index 6 gives 4 / 3 + 1 = 2. An index
  // outside all blocks keeps levels at 1, so perLevel = 0 is never divided by.
  if (levels > 1) name += " (GROUP level " + std::to_string((index - first) / perLevel + 1) + ")";
  return name;
}

ParmRole parameterRole(const QrvContext* ctx, std::int64_t index) {
  std::int64_t local = 0;
  if (const RandomSpec* r = randomBlockOf(ctx, index, &local)) {
    switch (r->type) {
      case kCovVC: return ParmRole::variance;
      case kCovCS: return local == 0 ? ParmRole::variance : ParmRole::covariance;
      case kCovUN:
      case kCovCHOL:
        // A diagonal entry that qrvCentredRowEntry picks out takes the covariance role, and so is
        // not treated as a root diagonal.
        return isRootDiagonal(r->blockOrder, r->band, local) && !qrvCentredRowEntry(*r, local) ? ParmRole::rootDiagonal
                                                                                                : ParmRole::covariance;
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
      // Without profiling the correlation sits at place 1, after a variance; in a profiled fit it
      // is at place 0.
      case kCovAR: return local == (ctx->noProfile ? 1 : 0) ? ParmRole::correlation : ParmRole::repeatedVariance;
      case kCovUN:
      case kCovCHOL:
        return isRootDiagonal(rep->blockOrder, rep->band, local) ? ParmRole::rootDiagonal : ParmRole::covariance;
      default: return ParmRole::other;
    }
  }
  return index == ctx->nCovParms - 1 ? ParmRole::residual : ParmRole::other;
}

double factoredResidual(const QrvContext* ctx) {
  return ctx->rSideScaled ? ctx->sigma2 : ctx->theta[ctx->residualParmIndex];
}

// The view points into the effect's own strings, so it must not outlive them. With neither name
// set it is empty.
std::string_view effectLabel(const EffectRec& effect) {
  const char* name = effect.displayName ? effect.displayName : effect.name;
  return name ? std::string_view(name) : std::string_view();
}

namespace {

// Effects, then " / SUBJECT=s GROUP=g" for those given.
std::string withSubjectAndGroup(std::string effects, const EffectRec* subject, const EffectRec* group) {
  if (subject) effects += " / SUBJECT=" + std::string(effectLabel(*subject));
  // The slash is written once, before whichever of the two clauses comes first.
  if (group) effects += (subject ? " " : " / ") + std::string("GROUP=") + std::string(effectLabel(*group));
  return effects;
}

}  // namespace

std::string statementName(const RandomSpec& r) {
  std::string effects;
  for (std::int32_t e = 0; e < r.nEffects && r.firstEffectRec; ++e)
    effects += (e ? " " : "") + std::string(effectLabel(r.firstEffectRec[e]));
  return withSubjectAndGroup(effects, r.subjectEffectRec, r.groupEffectRec);
}

std::string statementName(const RepeatedSpec& r) {
  return withSubjectAndGroup(r.effectRec ? std::string(effectLabel(*r.effectRec)) : std::string(), r.subjectEffectRec,
                             r.groupEffectRec);
}

const char* covTypeName(std::int32_t type) {
  switch (type) {
    case kCovVC: return "VC";
    case kCovCS: return "CS";
    case kCovUN: return "UN";
    case kCovAR: return "AR(1)";
    case kCovTOEP: return "TOEP";
    case kCovCSH: return "CSH";
    case kCovCHOL: return "CHOL";
    case kCovUC: return "UC";
    case kCovUCH: return "UCH";
    default: return "?";
  }
}

// At sigma2 = 9 a VC entry has factor 9, a CHOL entry 3 and a correlation 1. Indices outside the
// RANDOM blocks get 1, so callers may scale a whole range without testing it.
double ratioScaleFactor(const QrvContext* ctx, std::int64_t index, double sigma2) {
  std::int64_t local = 0;
  const RandomSpec* r = randomBlockOf(ctx, index, &local);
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
    // Direction 1 turns absolute values into ratios and any other value turns them back. The round
    // trip restores theta only if ctx->sigma2 is the same nonzero value both times.
    ctx->theta[i] = direction == 1 ? ctx->theta[i] / f : ctx->theta[i] * f;
  }
}

// Moves VC variances at or below zero to a small positive value, for instance 1e-6 when singRes is
// 1e-8. Other types are skipped, as their blocks can hold entries that may rightly be negative.
void QrvThetaAdjust(QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC) continue;
    for (std::int64_t i = 0; i < r.parmCount; ++i)
      if (ctx->theta[r.firstParm + i] <= 0.0) ctx->theta[r.firstParm + i] = 100.0 * ctx->singRes;
  }
}

}  // namespace qrv
