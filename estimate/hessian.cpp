// The average-information matrix of a VC model: working variates per utility row, one solve of the
// mixed model equations with all of them as right-hand sides, AI = (h'Wh - X'H) / sigma^2.
//
// With the residual variance profiled out, the optimizer's parameters are the variance ratios and
// its objective is -2 l_R at sigma2 = y'Py / (N - rank X) for each point. The matrix of that
// objective is the Schur complement of the joint matrix of (ratios, sigma2): the ratios' block
// less a_k a_l / a, with a_k = h_k'Py / sigma2 = (sum of w h_k e) / sigma2^2 and a = y'Py / sigma2^3
// (e the row's residual y - x's). Without it the matrix overstates the curvature along the
// direction that sigma2 follows, and Newton-type steps fall short of the optimum.
#include <algorithm>

#include "estimate/gradient.h"
#include "estimate/gradient_internal.h"
#include "mme/equations_internal.h"
#include "mme/matrix_status.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "numerics/kernels.h"
#include "platform/messages.h"

namespace qrv {

namespace {
constexpr int kCatalog = 856;
constexpr int kMsgHessianIteration = 823;
}  // namespace

int QrvHessian(QrvContext* ctx) {
  if (ctx->logNote) {
    const std::int64_t it = runningIteration(ctx);
    if (it >= 0) xpmlog(kCatalog, kMsgHessianIteration, it);
  }
  if (ctx->repeated != nullptr && ctx->repeated->blockParmCount > 0) return qrvRInformation(ctx);
  const std::int64_t p = ctx->nFixedColumns, mo = ctx->mmeOrder;
  const std::int64_t nf = qrvFreeParmCount(ctx);
  const double c0 = ctx->unitResidual ? 1.0 : 1.0 / ctx->theta[ctx->residualParmIndex];
  UtilFile* file = rewindUtData(ctx);
  RowBuffers& rb = *ctx->rowBuffers;
  double* hMat = rb.infoBlockH;
  double* xMat = rb.infoBlockX;
  double* info = ctx->gradientStore->information;
  double* h = rb.freeParms;
  std::fill(hMat, hMat + nf * mo, 0.0);
  std::fill(info, info + nf * (nf + 1) / 2, 0.0);

  // Free position of every parameter, -1 when held or not optimized.
  AllocatorScratch<std::int64_t> freePos(ctx, ctx->nCovParms);
  for (std::int64_t i = 0, f = 0; i < ctx->nCovParms; ++i)
    freePos[i] = i < ctx->nOptimized && (ctx->heldFlags == nullptr || !ctx->heldFlags[i]) ? f++ : -1;
  const std::int64_t last = ctx->nOptimized - 1;
  const bool residualVariate = last >= 0 && freePos[last] >= 0 && ctx->noProfile;
  const bool profiled = !ctx->noProfile;
  const bool weighted = ctx->hasWeight != 0;
  AllocatorScratch<double> residualScore(ctx, nf);

  std::int64_t* idx = rb.rowIndexBuffer;
  double* val = ctx->rowValueBuffer;
  const ResponseOrigin origin = fitOrigin(ctx);
  for (std::int64_t row = 0; row < ctx->nUtilRows; ++row) {
    std::int64_t n = 0;
    if (QrvReadData(file, origin, &n, idx, val) != kRowUsed) continue;
    std::fill(h, h + nf, 0.0);
    for (std::int64_t j = idx[n]; j < n; ++j) {
      const std::int64_t k = rb.columnParmMap[idx[j] - p];
      if (freePos[k] < 0) continue;
      const double v = ctx->theta[k];
      if (v <= 0.0) return kHessianNonPositiveVariance;
      h[freePos[k]] += val[j] * ctx->solution[idx[j]] / v;
    }
    // The equations carry the weights, so the variates do too.
    const double w = weighted ? val[n + 1] : 1.0;
    if (residualVariate || profiled) {
      double e = val[n];
      for (std::int64_t j = 0; j < n; ++j) e -= val[j] * ctx->solution[idx[j]];
      if (residualVariate) h[nf - 1] = e / ctx->sigma2;
      else
        for (std::int64_t k = 0; k < nf; ++k) residualScore[k] += w * h[k] * e;
    }
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t k = 0; k < nf; ++k) hMat[k * mo + idx[j]] += w * h[k] * c0 * val[j];
    for (std::int64_t k = 0; k < nf; ++k)
      for (std::int64_t l = 0; l <= k; ++l) info[k * (k + 1) / 2 + l] += w * h[k] * h[l];
  }
  if (nf > 0) qrvMatrixCheck(qrvMatrixObject(ctx->mmeMatrix).solve(hMat, xMat, nf));
  for (std::int64_t k = 0; k < nf; ++k)
    for (std::int64_t l = 0; l <= k; ++l) {
      double& a = info[k * (k + 1) / 2 + l];
      a = (a - zvdot11(xMat + k * mo, hMat + l * mo, mo)) / ctx->sigma2;
      if (profiled && ctx->yPy > 0) a -= residualScore[k] * residualScore[l] / (ctx->sigma2 * ctx->yPy);
    }
  return 0;
}

}  // namespace qrv
