// The average-information matrix of a fit whose REPEATED structure has parameters, beside RANDOM
// statements of TYPE=VC. For -2 l_R, AI_kl = q_k'P q_l with working variates q_k = V_k P y: for a
// VC variance the row's Z_k u_k / theta_k (as QrvHessian has them), for an R parameter
// D_k R^-1 e over the rows of each block (e the rows' residuals y - Xb - Zu, D_k = dR/dtheta_k).
// R is block diagonal, so P q = R^-1 q - R^-1 W C^-1 W'R^-1 q gives AI = Q'R^-1 Q - H'C^-1 H with
// H = W'R^-1 Q: sums over the blocks, then one solve with all columns of H as right-hand sides.
// A weight w takes the row into R as w^-1/2 R w^-1/2, so rows, residuals and variates are scaled
// by the roots of their weights and meet the blocks as the equations hold them.
//
// Where the residual variance is profiled, the equations are those of V / sigma2 and so is R:
// AI is divided by sigma2 and the joint matrix of (parameters, sigma2) reduced to its Schur
// complement, as QrvHessian does; the score of sigma2 against variate k is q_k'R^-1 e.
#include <algorithm>
#include <cmath>
#include <vector>

#include "estimate/gradient.h"
#include "estimate/gradient_internal.h"
#include "mme/cov_blocks.h"
#include "mme/equations.h"
#include "mme/equations_internal.h"
#include "mme/matrix_status.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "numerics/kernels.h"

namespace qrv {

namespace {
constexpr int kServiceFailureCode = 1012;
}  // namespace

int qrvRInformation(QrvContext* ctx) {
  RepeatedSpec& rep = *ctx->repeated;
  const std::int64_t p = ctx->nFixedColumns, mo = ctx->mmeOrder, n = rep.blockOrder;
  const std::int64_t nf = qrvFreeParmCount(ctx), width = ctx->maxRowNonzeros + 2;
  guardPacked(n, kServiceFailureCode);
  guardElements(static_cast<double>(width) * static_cast<double>(n), kServiceFailureCode);
  guardElements(static_cast<double>(nf) * static_cast<double>(n), kServiceFailureCode);
  const std::int64_t packed = n * (n + 1) / 2;
  RowBuffers& rb = *ctx->rowBuffers;
  double* hMat = rb.infoBlockH;
  double* xMat = rb.infoBlockX;
  double* info = ctx->gradientStore->information;
  std::fill(hMat, hMat + nf * mo, 0.0);
  std::fill(info, info + nf * (nf + 1) / 2, 0.0);

  // Free position of every G parameter, -1 when held; the R parameters' follow them.
  AllocatorScratch<std::int64_t> freePos(ctx, ctx->nGParms);
  std::int64_t gFree = 0;
  for (std::int64_t i = 0; i < ctx->nGParms; ++i)
    freePos[i] = i < ctx->nOptimized && (ctx->heldFlags == nullptr || !ctx->heldFlags[i]) ? gFree++ : -1;
  // Each free R parameter's block and derivative.
  std::vector<std::int64_t> dBlock;
  std::vector<double> dStore;
  qrvForEachRDerivative(ctx, [&](std::int64_t b, const double* d) {
    dBlock.push_back(b);
    dStore.insert(dStore.end(), d, d + packed);
  });
  const auto nd = static_cast<std::int64_t>(dBlock.size());

  // The blocks of the equations' R and their inverses.
  QrvBuildRmat(ctx, 1);
  std::vector<double> rCopy(static_cast<std::size_t>(rep.groupCount * packed));
  std::vector<double> rInv(static_cast<std::size_t>(rep.groupCount * packed));
  for (std::int64_t b = 0; b < rep.groupCount; ++b) {
    qrvInvertRBlock(ctx, b, rCopy.data() + b * packed);
    const double* inv = qrvMatrixObject(rep.blockObjects[b]).packedData;
    std::copy(inv, inv + packed, rInv.data() + b * packed);
  }
  PresentRInverse present(ctx);

  AllocatorScratch<double> rowVal(ctx, n * width), e(ctx, n), a(ctx, n), sqrtW(ctx, n);
  AllocatorScratch<double> q(ctx, n * nf), rq(ctx, n * nf), residualScore(ctx, nf);
  AllocatorScratch<std::int64_t> rowIdx(ctx, n * width), counts(ctx, n), pos(ctx, n);
  std::fill(residualScore.get(), residualScore.get() + nf, 0.0);
  const bool profiled = !ctx->noProfile;
  const bool weighted = ctx->hasWeight != 0;
  const ResponseOrigin origin = fitOrigin(ctx);
  UtilFile* file = rewindUtData(ctx);
  for (std::int64_t s = 0; s < rep.subjectCount; ++s)
    for (std::int64_t g = 0; g < rep.groupCount; ++g) {
      const std::int64_t k = rep.blockRows[s * rep.groupCount + g];
      if (k <= 0) continue;
      std::fill(q.get(), q.get() + k * nf, 0.0);
      bool complete = k == n;
      for (std::int64_t r = 0; r < k; ++r) {
        std::int64_t* idx = rowIdx.get() + r * width;
        double* val = rowVal.get() + r * width;
        std::int64_t cnt = 0;
        QrvReadData(file, origin, &cnt, idx, val);
        counts[r] = cnt;
        pos[r] = idx[cnt + 1];
        if (pos[r] != r) complete = false;
        sqrtW[r] = weighted ? std::sqrt(val[cnt + 1]) : 1.0;
        double fit = 0.0;
        for (std::int64_t j = 0; j < cnt; ++j) fit += val[j] * ctx->solution[idx[j]];
        e[r] = (val[cnt] - fit) * sqrtW[r];
        for (std::int64_t j = idx[cnt]; j < cnt; ++j) {
          const std::int64_t parm = rb.columnParmMap[idx[j] - p];
          if (freePos[parm] < 0) continue;
          const double v = ctx->theta[parm];
          if (v <= 0.0) return kHessianNonPositiveVariance;
          q[r * nf + freePos[parm]] += sqrtW[r] * val[j] * ctx->solution[idx[j]] / v;
        }
      }
      // R^-1 of the block's rows: the group's, or that of the positions present.
      const double* rinv = rInv.data() + g * packed;
      if (!complete) rinv = present.of(rCopy.data() + g * packed, pos.get(), k);
      for (std::int64_t x = 0; x < k; ++x) {
        double ax = 0.0;
        for (std::int64_t y = 0; y < k; ++y) ax += rinv[packedIndex(x, y)] * e[y];
        a[x] = ax;
      }
      // The R parameters' variates D R^-1 e, on the rows' positions.
      for (std::int64_t t = 0; t < nd; ++t) {
        if (dBlock[t] != g) continue;
        const double* d = dStore.data() + t * packed;
        for (std::int64_t x = 0; x < k; ++x) {
          double v = 0.0;
          for (std::int64_t y = 0; y < k; ++y) v += d[packedIndex(pos[x], pos[y])] * a[y];
          q[x * nf + gFree + t] = v;
        }
      }
      // R^-1 Q, and its sums: Q'R^-1 Q, W'R^-1 Q and (profiled) Q'R^-1 e.
      for (std::int64_t x = 0; x < k; ++x)
        for (std::int64_t f = 0; f < nf; ++f) {
          double v = 0.0;
          for (std::int64_t y = 0; y < k; ++y) v += rinv[packedIndex(x, y)] * q[y * nf + f];
          rq[x * nf + f] = v;
        }
      for (std::int64_t x = 0; x < k; ++x) {
        const double* qx = q.get() + x * nf;
        const double* rqx = rq.get() + x * nf;
        for (std::int64_t f = 0; f < nf; ++f)
          for (std::int64_t l = 0; l <= f; ++l) info[f * (f + 1) / 2 + l] += qx[f] * rqx[l];
        if (profiled)
          for (std::int64_t f = 0; f < nf; ++f) residualScore[f] += rqx[f] * e[x];
        const std::int64_t* idx = rowIdx.get() + x * width;
        const double* val = rowVal.get() + x * width;
        for (std::int64_t j = 0; j < counts[x]; ++j) {
          const double w = sqrtW[x] * val[j];
          for (std::int64_t f = 0; f < nf; ++f) hMat[f * mo + idx[j]] += w * rqx[f];
        }
      }
    }
  // Equations without a column (no fixed effects) take nothing off the variates' products.
  if (nf > 0 && mo > 0) qrvMatrixCheck(qrvMatrixObject(ctx->mmeMatrix).solve(hMat, xMat, nf));
  const double scale = ctx->unitResidual ? ctx->sigma2 : 1.0;
  for (std::int64_t f = 0; f < nf; ++f)
    for (std::int64_t l = 0; l <= f; ++l) {
      double& v = info[f * (f + 1) / 2 + l];
      v = (v - zvdot11(xMat + f * mo, hMat + l * mo, mo)) / scale;
      if (profiled && ctx->yPy > 0) v -= residualScore[f] * residualScore[l] / (ctx->sigma2 * ctx->yPy);
    }
  return 0;
}

}  // namespace qrv
