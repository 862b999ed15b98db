// A random effect that gives every used observation a level of its own adds the same multiple of
// the identity to V as the residual does: only the sum of the two variances is in the likelihood,
// and the optimizer's split between them follows the starting values.
#include "estimate/estimation.h"

#include <cmath>
#include <string_view>

#include "estimate/theta_roles.h"
#include "levelize/design.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;

// The residual is sigma^2 I (no REPEATED, or one TYPE=VC variance), and so cannot be told from
// a multiple of the identity.
bool residualIsScaledIdentity(const QrvContext* ctx) {
  const RepeatedSpec* rep = ctx->repeated;
  return !ctx->hasWeight && (rep == nullptr || (rep->type == kCovVC && rep->groupCount <= 1));
}

// One variance over the effect's columns: TYPE=VC, or a block of order 1.
bool singleVariance(const RandomSpec& r) {
  return r.type == kCovVC || (r.blockOrder == 1 && (r.type == kCovUN || r.type == kCovCHOL));
}

// Columns of effect e of statement r (over every subject and GROUP level) that hold a used
// observation, and whether each such column holds exactly one (its Z'Z diagonal is 1: the effect
// is made of CLASS variables only, so its entries are 1).
std::int64_t singleObservationColumns(const QrvContext* ctx, const RandomSpec& r, int e) {
  const MatrixObject* zz = ctx->zzMatrix;
  std::int64_t offset = 0;
  for (int k = 0; k < e; ++k) offset += r.firstEffectRec[k].nColumns;
  const std::int64_t width = r.firstEffectRec[e].nColumns;
  std::int64_t count = 0;
  for (std::int64_t block = 0; block < r.subjectCount * r.groupCount; ++block) {
    const std::int64_t first = r.firstRandomColumn + block * r.blockOrder + offset;
    for (std::int64_t j = 0; j < width; ++j) {
      const std::int64_t z = first + j;
      if (z >= zz->order) return 0;
      const double d = zz->values[zz->rowStarts[z]];
      if (d == 0.0) continue;
      if (std::fabs(d - 1.0) > 1e-12) return 0;  // two observations share the level
      ++count;
    }
  }
  return count;
}

}  // namespace

void QrvCheckResidualConfounding(QrvContext* ctx) {
  const MatrixObject* zz = ctx->zzMatrix;
  if (ctx->noIter || zz == nullptr || zz->rowStarts == nullptr || zz->values == nullptr) return;
  if (!residualIsScaledIdentity(ctx) || ctx->heldFlags == nullptr) return;
  if (ctx->heldFlags[ctx->residualParmIndex]) return;
  for (int s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!singleVariance(r) || r.pedigreeEffect) continue;
    for (int e = 0; e < r.nEffects; ++e) {
      const EffectRec& effect = r.firstEffectRec[e];
      if (effect.nCont != 0 || effect.nParts != 0) continue;
      // A held variance (of any GROUP level) fixes the split.
      bool held = false;
      for (std::int64_t g = 0; g < r.groupCount; ++g) {
        const std::int64_t parm = r.firstParm + g * r.blockParmCount + (r.type == kCovVC ? e : 0);
        held = held || ctx->heldFlags[parm] != 0;
      }
      if (held) continue;
      const std::int64_t columns = singleObservationColumns(ctx, r, e);
      if (columns == 0 || columns < ctx->nUsed) continue;
      xpmlog(kCatalog, 1575, effectLabel(effect), ctx->nUsed);
      raiseRc(ctx, 4);
    }
  }
}

}  // namespace qrv
