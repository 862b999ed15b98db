// The mixed model equations with an R side: M = T'W^1/2 R^-1 W^1/2 T + G^-, subject by subject.
#include <algorithm>
#include <cmath>
#include <functional>

#include "mme/equations.h"
#include "mme/equations_internal.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/row_buffers.h"
#include "mme/upper_accumulator.h"
#include "mme/util_rows.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
// Reported for a subject with more rows than the block has positions and for a position outside
// the block, as well as for a repeated one.
constexpr int kMsgDuplicatePosition = 62;
constexpr int kServiceFailureCode = 1012;

// The R block b filled in the form of the equations, its values kept in `copy` and the block
// inverted in place. False when the block is not positive semidefinite.
bool invertRBlock(QrvContext* ctx, std::int64_t b, double* copy) {
  MatrixObject& block = qrvMatrixObject(ctx->repeated->blockObjects[b]);
  const std::int64_t len = block.order * (block.order + 1) / 2;
  // The inversion overwrites the block, and qrvForEachRBlock still needs R itself: the inverse for
  // a subject with missing positions is that of its part of R, not a part of the full inverse.
  std::copy(block.packedData, block.packedData + len, copy);
  if (qrvBlockIndefinite(block, ctx->singRes)) return false;
  const int st = block.invert(1, ctx->singRes);
  if (st == kMatrixNotPsd) return false;
  qrvMatrixCheck(st);
  return true;
}

// A missing logDetR keeps the partial sum over the blocks already visited from passing for the
// point's value.
int rejectR(QrvContext* ctx) {
  ctx->logDetR = missingValue();
  return kQrvPointRejected;
}

}  // namespace

// Reads the utility rows from the start, subject by subject and level by level within each, and
// hands every nonempty block to visit with its inverse. The arrays behind the block are filled
// again for the next one, so visit must not keep pointers into them. A false return can come after
// some blocks were visited; the caller then has to drop what it summed.
bool qrvForEachRBlock(QrvContext* ctx, const std::function<void(const RBlockRows&)>& visit) {
  RepeatedSpec& rep = *ctx->repeated;
  UtilFile* file = rewindUtData(ctx);
  const std::int64_t d = rep.blockOrder, width = ctx->maxRowNonzeros + 2;
  // The products are taken in double, so that sizes beyond the integer range are caught before the
  // integer products below could wrap around.
  checkElementCount(static_cast<double>(d) * static_cast<double>(width));
  checkElementCount(static_cast<double>(d) * static_cast<double>(d + 1) / 2.0);

  AllocatorScratch<std::int64_t> rowIdx(ctx, d * width), counts(ctx, d);
  AllocatorScratch<double> rowVal(ctx, d * width), copy(ctx, d * (d + 1) / 2);
  AllocatorScratch<std::int16_t> seen(ctx, d);
  // Repeated positions are looked for until QrvSetUpWRWG has completed a pass and set rSideBuilt;
  // the range of a position is tested in every pass.
  const bool checkPositions = ctx->rSideBuilt == 0;
  const bool weighted = ctx->hasWeight != 0;

  // With one level every subject shares the same R: it is built and inverted once, and copy holds
  // its values for the whole pass.
  if (rep.groupCount == 1) {
    QrvBuildRmat(ctx, 1);
    if (!invertRBlock(ctx, 0, copy.get())) return false;
  }
  MatrixObject* sub = nullptr;
  qrvMatrixCheck(ctx->matrixManager->createDense(&sub, 0));
  struct SubRelease {
    MatrixManager* mgr;
    MatrixObject** sub;
    ~SubRelease() { mgr->releaseObject(sub); }
  } subRelease{ctx->matrixManager, &sub};

  AllocatorScratch<double> weights(ctx, d), sqrtW(ctx, d);
  RBlockRows block;
  block.width = width;
  block.index = rowIdx.get();
  block.values = rowVal.get();
  block.counts = counts.get();
  block.weights = weights.get();
  block.sqrtWeights = sqrtW.get();
  for (std::int64_t s = 0; s < rep.subjectCount; ++s) {
    bool refilled = false;
    for (std::int64_t b = 0; b < rep.groupCount; ++b) {
      const std::int64_t k = rep.blockRows[s * rep.groupCount + b];
      if (k <= 0) continue;
      if (k > d) {  // more rows than positions: the row stores hold d rows
        xpmlog(kCatalog, kMsgDuplicatePosition);
        xexit(kServiceFailureCode);
      }
      if (rep.groupCount > 1) {
        // Each level's block was inverted in place for the previous subject.
        if (!refilled) QrvBuildRmat(ctx, 1);
        refilled = true;
        if (!invertRBlock(ctx, b, copy.get())) return false;
      }
      std::fill(seen.get(), seen.get() + d, std::int16_t{0});
      // The full inverse serves only a subject whose d rows stand at positions 0 to d - 1 in that
      // order; a full but permuted subject goes through sub like an incomplete one.
      bool inOrder = k == d;
      for (std::int64_t a = 0; a < k; ++a) {
        std::int64_t n = 0;
        std::int64_t* idx = rowIdx.get() + a * width;
        double* val = rowVal.get() + a * width;
        QrvReadData(file, fitOrigin(ctx), &n, idx, val);
        counts[a] = n;
        // After its n design entries a row holds the response in val[n] and, at n + 1, its
        // position in idx and its weight in val; the 2 in width leaves room for them.
        const std::int64_t pos = idx[n + 1];
        // A position outside the block would index past it; a repeated one makes R singular.
        if (pos < 0 || pos >= d || (checkPositions && seen[pos])) {
          xpmlog(kCatalog, kMsgDuplicatePosition);
          xexit(kServiceFailureCode);
        }
        seen[pos] = 1;
        if (pos != a) inOrder = false;
        weights[a] = weighted ? val[n + 1] : 1.0;
        sqrtW[a] = std::sqrt(weights[a]);
      }
      const MatrixObject& full = *rep.blockObjects[b];
      block.group = b;
      block.rows = k;
      if (inOrder) {
        block.rank = full.rank;
        block.logDet = full.logDet;
        block.rInverse = full.packedData;
      } else {
        qrvMatrixCheck(sub->reset(k, k));
        for (std::int64_t a = 0; a < k; ++a)
          for (std::int64_t c = 0; c <= a; ++c) {
            // The subject's own R is picked from the kept values, the larger position first as the
            // storage is packed lower. With rows at positions 0 and 2 of a block of order 3, sub
            // takes copy[0], copy[3] and copy[5].
            std::int64_t pa = rowIdx[a * width + counts[a] + 1], pc = rowIdx[c * width + counts[c] + 1];
            if (pa < pc) std::swap(pa, pc);
            sub->packedData[a * (a + 1) / 2 + c] = copy[pa * (pa + 1) / 2 + pc];
          }
        const int st = sub->invert(1, ctx->singRes);
        if (st == kMatrixNotPsd) return false;
        qrvMatrixCheck(st);
        block.rank = sub->rank;
        block.logDet = sub->logDet;
        block.rInverse = sub->packedData;
      }
      visit(block);
    }
  }
  return true;
}

int QrvSetUpWRWG(QrvContext* ctx) {
  const std::int64_t p = ctx->nFixedColumns, q = ctx->nRandomColumns;
  ctx->rankR = 0;
  ctx->logDetR = 0.0;
  MatrixObject* mme = ctx->mmeMatrix;
  std::int16_t* active = nullptr;
  if (ctx->mmeOrder2 > 0) {
    MatrixObject& c = qrvMatrixObject(mme);
    c.reset(ctx->mmeOrder2, ctx->mmeOrder2);
    qrvMatrixCheck(c.reset(p + q, p + q));
    c.fixedColumns = p;
    c.pivotScales = ctx->units.fixedCentredSs;
    c.randomBeyondShares = ctx->units.randomBeyondShares;
    ctx->rootFormApplied = 0;
    // A variance of 0 leaves its columns out, as with G^-1 they have no penalty to take.
    active = markActiveColumns(ctx, false);
    std::fill(ctx->rhs, ctx->rhs + p + q, 0.0);
  }
  struct ActiveRelease {
    MatrixAllocator* alloc;
    std::int16_t* active;
    ~ActiveRelease() { alloc->free(active); }
  } activeRelease{ctx->matrixManager->allocator, active};

  ctx->sumLogWeights = 0.0;
  const bool weighted = ctx->hasWeight != 0;
  double yRy = 0.0;
  const bool build = mme != nullptr && active != nullptr;
  // The accumulator reads its order from the matrix, so the reset to p + q has to come first.
  // Without equations it stays empty, and the pass yields only yRy, the rank and the log terms.
  UpperAccumulator sums(build ? mme : nullptr, p);
  const bool usable = qrvForEachRBlock(ctx, [&](const RBlockRows& block) {
    const std::int64_t k = block.rows, width = block.width;
    const double* sqrtW = block.sqrtWeights;
    if (weighted)
      for (std::int64_t a = 0; a < k; ++a) ctx->sumLogWeights += std::log(block.weights[a]);
    ctx->rankR += block.rank;
    ctx->logDetR += block.logDet;
    const double* rinv = block.rInverse;
    for (std::int64_t a = 0; a < k; ++a) {
      const std::int64_t na = block.counts[a];
      const std::int64_t* ia = block.index + a * width;
      const double* va = block.values + a * width;
      // Both (a, c) and (c, a) are visited, which gives yRy and the right-hand side their
      // off-diagonal terms of R^-1 in full.
      for (std::int64_t c = 0; c < k; ++c) {
        const std::int64_t nc = block.counts[c];
        const std::int64_t* ic = block.index + c * width;
        const double* vc = block.values + c * width;
        const std::int64_t hi = std::max(a, c), lo = std::min(a, c);
        const double r = rinv[hi * (hi + 1) / 2 + lo] * sqrtW[a] * sqrtW[c];
        if (r == 0.0) continue;
        yRy += va[na] * r * vc[nc];
        if (!build) continue;
        for (std::int64_t j = 0; j < na; ++j) {
          const std::int64_t cj = ia[j];
          if (cj >= p && !active[cj - p]) continue;
          const double xr = va[j] * r;
          ctx->rhs[cj] += xr * vc[nc];
          // Only the upper triangle is summed. If row a holds column 2 and row c column 5, the
          // pair (a, c) adds to (2, 5) and (c, a) is skipped; if both hold column 2, both pairs
          // add to (2, 2), as the product requires.
          for (std::int64_t l = (a == c ? j : 0); l < nc; ++l) {
            const std::int64_t cl = ic[l];
            if (cl < cj || (cl >= p && !active[cl - p])) continue;
            sums.add(cj, cl, xr * vc[l]);
          }
        }
      }
    }
  });
  // Leaves before the flush, so the dense sums of an unusable point never reach the matrix.
  if (!usable) return rejectR(ctx);
  if (build) qrvMatrixCheck(sums.flush());
  ctx->yy = yRy;
  ctx->rSideBuilt = 1;
  if (mme != nullptr && ctx->mmeOrder2 > 0) {
    int result = 0;
    if (qrvRootFormActive(ctx)) {
      // Closing the pattern of the active statements needs a finished matrix and must precede G^-1
      // of the others, so the equations are finished here and once more below.
      qrvMatrixCheck(mme->finish(missingValue()));
      qrvRootFormCloseActive(ctx);
    }
    if (ctx->nRandomEffects > 0) {
      result = QrvBuildGinv(ctx, 0);
      if (result == 0) QrvAddGinv(ctx);
    }
    qrvMatrixCheck(mme->finish(missingValue()));
    // Statements in root form take their roots now: C_b = D'BD + I (mme/root_form.h).
    if (result == 0) qrvRootFormApply(ctx);
    return result;
  }
  return 0;
}

}  // namespace qrv
