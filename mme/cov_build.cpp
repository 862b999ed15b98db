// G and R blocks of the BY group from the covariance-parameter vector, and their inverses.
#include <algorithm>
#include <cmath>
#include <vector>

#include "levelize/design.h"
#include "estimate/working_scale.h"
#include "mme/covariate_centering.h"
#include "mme/equations.h"
#include "mme/ginverse.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgSingularG = 106;
constexpr int kServiceFailureCode = 1012;

std::vector<std::int32_t> effectColumns(const RandomSpec& r) {
  std::vector<std::int32_t> cols(static_cast<std::size_t>(r.nEffects));
  for (std::int32_t e = 0; e < r.nEffects; ++e) cols[e] = r.firstEffectRec[e].nColumns;
  return cols;
}

bool isRootType(std::int32_t type) { return type == kCovUN || type == kCovCHOL; }


std::vector<double> columnSpreads(const RandomSpec& r) {
  std::vector<double> out(static_cast<std::size_t>(r.blockOrder));
  for (std::int64_t c = 0; c < r.blockOrder; ++c) out[static_cast<std::size_t>(c)] = qrvColumnSpread(r, c);
  return out;
}

// max_i G_ii s_i^2 times max_i (G^-1)_ii / s_i^2 from the root L (packed lower by rows) and its
// inverse product G^- (the same storage after the inversion): an estimate of G's condition on
// the data's scale, which bounds every entry of both by their diagonals.
double largestDiagonal(const double* packed, std::int64_t n, const std::vector<double>& spreads, bool inverse) {
  double largest = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double d = 0.0;
    if (inverse) {
      d = packed[i * (i + 1) / 2 + i];
    } else {
      for (std::int64_t k = 0; k <= i; ++k) d += packed[i * (i + 1) / 2 + k] * packed[i * (i + 1) / 2 + k];
    }
    const double s2 = spreads[static_cast<std::size_t>(i)] * spreads[static_cast<std::size_t>(i)];
    largest = std::max(largest, inverse ? d / s2 : d * s2);
  }
  return largest;
}

// L and L with some columns negated give the same L L'. The inverse of the root drops a pivot at
// or below zero, so every diagonal entry is made non-negative first.
void makeRootDiagonalNonNegative(double* l, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k)
    if (l[k * (k + 1) / 2 + k] < 0.0)
      for (std::int64_t m = k; m < n; ++m) l[m * (m + 1) / 2 + k] = -l[m * (m + 1) / 2 + k];
}

}  // namespace

double qrvColumnSpread(const RandomSpec& r, std::int64_t column) {
  // The effect whose columns hold the column (the last one for a column beyond them).
  std::int32_t e = 0;
  for (std::int64_t end = 0; e + 1 < r.nEffects; ++e) {
    end += r.firstEffectRec ? r.firstEffectRec[e].nColumns : 1;
    if (column < end) break;
  }
  const double s = r.effectSpread && e >= 0 && e < r.nEffects ? r.effectSpread[e] : 1.0;
  return s > 0.0 && std::isfinite(s) ? s : 1.0;
}

int QrvBuildGmat(QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    const std::vector<std::int32_t> cols = effectColumns(r);
    // A root as read enters the equations as the centred root of the same G.
    std::vector<double> centred(r.rootAsRead ? static_cast<std::size_t>(r.blockParmCount) : 0);
    for (std::int64_t b = 0; b < r.groupCount; ++b) {
      MatrixObject& block = qrvMatrixObject(r.blockObjects ? r.blockObjects[b] : nullptr);
      const double* values = r.parmValues + b * r.blockParmCount;
      if (r.rootAsRead) {
        qrvCentredRoot(r, values, centred.data());
        values = centred.data();
      }
      qrvFillGBlock(r.type, r.band, r.blockOrder, cols.data(), r.nEffects, values, block);
    }
  }
  return 0;
}

int QrvBuildGinv(QrvContext* ctx, std::int16_t flag) {
  ctx->logDetG = 0.0;
  ctx->rankG = 0;
  ctx->gConditionStatement = -1;
  if (ctx->nRandom == 0) return 0;
  if (const int rc = QrvBuildGmat(ctx); rc != 0) return rc;
  const bool scaleBySigma2 = ctx->noProfile && ctx->unitResidual;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    if (r.rootForm == kRootFormActive) {
      // The blocks hold their roots (a root's entries as they are; any other TYPE's G factored):
      // log|G| joins log|C| of the transformed equations, but for the residual variance that a
      // unit-residual C carries in G / sigma2.
      if (!isRootType(r.type))
        for (std::int64_t b = 0; b < r.groupCount; ++b)
          if (!qrvRootFormFactor(r.blockObjects[b]->packedData, r.blockOrder)) {
            ctx->logDetG = missingValue();
            return kQrvPointRejected;
          }
      const double columns = static_cast<double>(r.subjectCount * r.groupCount * r.blockOrder);
      r.statementLogDetG = scaleBySigma2 ? columns * std::log(ctx->sigma2) : 0.0;
      r.statementRankG = r.subjectCount * r.groupCount * r.blockOrder;
      ctx->logDetG += r.statementLogDetG;
      ctx->rankG += r.statementRankG;
      continue;
    }
    double logDet = 0.0;
    std::int64_t rank = 0;
    for (std::int64_t b = 0; b < r.groupCount; ++b) {
      MatrixObject& block = *r.blockObjects[b];
      // A root always gives a semidefinite L L'.
      if (isRootType(r.type) ? !qrvBlockFinite(block) : qrvBlockIndefinite(block, ctx->singRes)) {
        ctx->logDetG = missingValue();
        return kQrvPointRejected;
      }
      if (isRootType(r.type)) {
        double ld = 0.0;
        std::int64_t rk = 0;
        makeRootDiagonalNonNegative(block.packedData, block.order);
        const std::vector<double> spreads = columnSpreads(r);
        const double largest = largestDiagonal(block.packedData, block.order, spreads, false);
        // The inverse comes from L itself, exact however small a pivot is: only a zero pivot is
        // dependent. The bounds keep every free root diagonal at or above its floor, so that a
        // singular G is approached, never reached with an effect left unpenalized.
        QrvGinverse3(block.packedData, block.order, &ld, &rk, 0, kPackLowerByRows, 0.0);
        block.logDet = ld;
        block.rank = rk;
        if (flag == 0 && rk == block.order) {
          const double condition = largest * largestDiagonal(block.packedData, block.order, spreads, true);
          if (!(condition <= kMaxGCondition)) {
            ctx->logDetG = missingValue();
            ctx->gConditionStatement = s;
            ctx->gCondition = condition;
            return kQrvPointRejected;
          }
        }
      } else if (const int st = block.invert(1, ctx->singRes); st == kMatrixNotPsd) {
        ctx->logDetG = missingValue();
        return kQrvPointRejected;
      } else {
        qrvMatrixCheck(st);
      }
      if (flag != 0 && block.rank < block.order) {
        xpmlog(kCatalog, kMsgSingularG);
        xexit(kServiceFailureCode);
      }
      rank += block.rank;
      logDet += block.logDet;
      // G = variance x A: log|A| joins the variance's log-determinant while the block has rank.
      if (r.pedigreeEffect && block.rank == block.order) logDet += ctx->pedigree->logDetA;
      if (scaleBySigma2) qrvMatrixCheck(block.scale(ctx->sigma2));
    }
    r.statementLogDetG = static_cast<double>(r.subjectCount) * logDet;
    r.statementRankG = r.subjectCount * rank;
    ctx->logDetG += r.statementLogDetG;
    ctx->rankG += r.statementRankG;
  }
  return 0;
}

bool qrvGBlocksFullRank(const QrvContext* ctx, bool heldAsGiven) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.rootForm == kRootFormActive) continue;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      const std::int64_t first = r.firstParm + g * r.blockParmCount;
      const bool held = heldAsGiven && ctx->heldFlags &&
                        std::any_of(ctx->heldFlags + first, ctx->heldFlags + first + r.blockParmCount, [](std::int16_t h) { return h != 0; });
      if (!held && r.blockObjects && r.blockObjects[g] && r.blockObjects[g]->rank < r.blockObjects[g]->order) return false;
    }
  }
  return true;
}

int QrvBuildRmat(QrvContext* ctx, std::int32_t flag) {
  RepeatedSpec* rep = ctx->repeated;
  if (rep == nullptr) return 0;
  for (std::int64_t b = 0; b < rep->groupCount; ++b) {
    MatrixObject& block = qrvMatrixObject(rep->blockObjects ? rep->blockObjects[b] : nullptr);
    const double* parms = rep->parmValues + b * rep->blockParmCount;
    // A banded root holds only the entries within its band.
    std::vector<double> root;
    if (isRootType(rep->type) && rep->band < rep->blockOrder) {
      root.resize(static_cast<std::size_t>(rep->blockOrder * (rep->blockOrder + 1) / 2));
      qrvExpandBandedRoot(parms, rep->blockOrder, rep->band, root.data());
      parms = root.data();
    }
    qrvFillRBlock(rep->type, rep->blockOrder, parms, ctx->noProfile != 0, flag == 1 && ctx->unitResidual, ctx->sigma2, block);
  }
  return 0;
}

int QrvBuildRinv(QrvContext* ctx) {
  RepeatedSpec* rep = ctx->repeated;
  if (rep == nullptr) return 0;
  QrvBuildRmat(ctx, 1);
  ctx->rankR = 0;
  ctx->logDetR = 0.0;
  for (std::int64_t b = 0; b < rep->groupCount; ++b) {
    MatrixObject& block = *rep->blockObjects[b];
    const int st = qrvBlockIndefinite(block, ctx->singRes) ? kMatrixNotPsd : block.invert(1, ctx->singRes);
    if (st == kMatrixNotPsd) {
      ctx->logDetR = missingValue();
      return kQrvPointRejected;
    }
    qrvMatrixCheck(st);
    ctx->rankR += rep->subjectCount * block.rank;
    ctx->logDetR += static_cast<double>(rep->subjectCount) * block.logDet;
  }
  return 0;
}

}  // namespace qrv
