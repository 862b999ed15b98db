// Covariance parameters the likelihood holds only through their sum. A random effect that gives
// every used observation a level of its own adds the same multiple of the identity to V as the
// residual does; a random intercept adds a constant to each subject's block that an unstructured
// R block of the same subjects takes as well; two RANDOM statements of the same effects and
// subjects add into the same block of G where one can take what the other adds. The optimizer's
// split between them follows the starting values.
#include "estimate/estimation.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "estimate/convergence_text.h"
#include "estimate/theta_roles.h"
#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgTradedWithRepeated = 1664;
constexpr int kMsgTradedRandoms = 1666;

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

// A parameter of statement r held by PARMS / HOLD= (of any GROUP level).
bool anyHeld(const QrvContext* ctx, const RandomSpec& r) {
  for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i)
    if (ctx->heldFlags[i]) return true;
  return false;
}

// An unstructured R block takes any constant added to all of its entries: a random intercept of
// the same subjects adds exactly that to V, and only the sum of the two is in the likelihood. The
// first RANDOM statement with such an intercept and no held parameter, or null.
const RandomSpec* tradedWithRepeated(const QrvContext* ctx) {
  const RepeatedSpec* rep = ctx->repeated;
  if (ctx->noIter || rep == nullptr || !rep->subjectEffectRec || (rep->type != kCovUN && rep->type != kCovCHOL))
    return nullptr;
  for (int s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (!r.subjectEffectRec || r.subjectIndex != rep->subjectIndex || r.pedigreeEffect) continue;
    if (ctx->heldFlags != nullptr && anyHeld(ctx, r)) continue;
    for (int e = 0; e < r.nEffects; ++e)
      if (qrvInterceptEffect(r.firstEffectRec[e])) return &r;
  }
  return nullptr;
}

// Effect e of statement r as the subjects it is the intercept of, and its effect within them (by
// label): a CLASS effect of a statement without SUBJECT= is the intercept of its own levels
// (`random g` is `random intercept / subject=g`); `scattered` says it is one so taken.
struct SubjectEffect {
  std::string subject, effect;
  bool scattered = false;
};
SubjectEffect subjectEffect(const RandomSpec& r, int e) {
  const auto label = [](const EffectRec* f) { return f ? std::string(effectLabel(*f)) : std::string(); };
  const EffectRec& f = r.firstEffectRec[e];
  if (!r.subjectEffectRec && f.nCont == 0 && !qrvInterceptEffect(f)) return {label(&f), "Intercept", true};
  return {label(r.subjectEffectRec), qrvInterceptEffect(f) ? std::string("Intercept") : label(&f), false};
}

// Whether statement `inner`'s effects are among `outer`'s, for the same subjects. Where `outer` takes
// any constant added to its block (`constant`), an intercept is among its effects where one of them
// is made of CLASS variables alone: its indicator columns sum to the intercept's in every row.
bool withinStatement(const RandomSpec& inner, const RandomSpec& outer, bool constant) {
  for (int e = 0; e < inner.nEffects; ++e) {
    const SubjectEffect a = subjectEffect(inner, e);
    bool found = false;
    for (int f = 0; f < outer.nEffects && !found; ++f) {
      const SubjectEffect b = subjectEffect(outer, f);
      const EffectRec& effect = outer.firstEffectRec[f];
      found = a.subject == b.subject &&
              ((a.effect == b.effect &&
                (a.scattered != b.scattered || inner.firstEffectRec[e].nColumns == effect.nColumns)) ||
               (constant && a.effect == "Intercept" && !b.scattered && effect.nCont == 0 && !qrvInterceptEffect(effect)));
    }
    if (!found) return false;
  }
  return true;
}

// Two RANDOM statements whose G blocks add where one takes whatever the other adds: the other's
// effects among its own, for the same subjects, and it unstructured (UN, CHOL) or both VC (each
// shared effect's variance is a sum), or a CS or UC block of one effect beside one variance (a
// multiple of the identity over the same effect, or of the block's all-ones matrix for an
// intercept, is again such a block). Neither with GROUP=, a pedigree or a held parameter. The
// first such pair (outer, inner), or nulls.
std::pair<const RandomSpec*, const RandomSpec*> tradedRandoms(const QrvContext* ctx) {
  if (ctx->noIter) return {nullptr, nullptr};
  const auto usable = [&](const RandomSpec& r) {
    return r.groupCount <= 1 && !r.pedigreeEffect && (ctx->heldFlags == nullptr || !anyHeld(ctx, r));
  };
  const auto takesAll = [](const RandomSpec& r) {
    return (r.type == kCovUN || r.type == kCovCHOL) && r.band >= r.blockOrder;
  };
  for (int a = 0; a < ctx->nRandom; ++a)
    for (int b = 0; b < ctx->nRandom; ++b) {
      const RandomSpec& outer = ctx->randomSpecs[a];
      const RandomSpec& inner = ctx->randomSpecs[b];
      if (a == b || !usable(outer) || !usable(inner)) continue;
      const bool takesConstant = (outer.type == kCovCS || outer.type == kCovUC) && outer.nEffects == 1 && singleVariance(inner);
      if (!(takesAll(outer) || takesConstant || (outer.type == kCovVC && inner.type == kCovVC))) continue;
      if (withinStatement(inner, outer, takesAll(outer) || takesConstant)) return {&outer, &inner};
    }
  return {nullptr, nullptr};
}

}  // namespace

void QrvCheckResidualConfounding(QrvContext* ctx) {
  if (const auto [outer, inner] = tradedRandoms(ctx); outer) {
    const std::string a = statementName(*inner), b = statementName(*outer);
    xpmlog(kCatalog, kMsgTradedRandoms, std::string_view(a), std::string_view(b), std::string_view(covTypeName(outer->type)));
    raiseRc(ctx, 4);
  }
  if (const RandomSpec* r = tradedWithRepeated(ctx)) {
    const std::string random = statementName(*r), repeated = statementName(*ctx->repeated);
    xpmlog(kCatalog, kMsgTradedWithRepeated, std::string_view(random), std::string_view(repeated),
           std::string_view(covTypeName(ctx->repeated->type)));
    raiseRc(ctx, 4);
  }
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
