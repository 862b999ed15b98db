// A BY group laid out by hand (mme/mme_fixture.h) whose equations are built and solved at theta
// the way an evaluation does, with what the gradient and the information matrices read, and the
// dense pieces their references are computed from.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimate/gradient.h"
#include "estimate/likelihood.h"
#include "mme/equations.h"
#include "mme/mme_fixture.h"
#include "mme/root_form.h"
#include "tests/estimate/dense_information.h"

namespace qrv::test {

class SolvedPoint : public MmeFixture {
 protected:
  // The free parameters: every one except the profiled residual and the held ones.
  void prepare(const std::vector<std::int16_t>& held = {}) {
    const std::int64_t k = static_cast<std::int64_t>(theta.size());
    heldStore.assign(k, 0);
    for (std::size_t i = 0; i < held.size(); ++i) heldStore[i] = held[i];
    ctx->heldFlags = heldStore.data();
    ctx->nCovParms = k;
    ctx->residualParmIndex = static_cast<std::int32_t>(k - 1);
    ctx->nOptimized = ctx->noProfile ? k : k - 1;
    ctx->gPositiveDefinite = 1;
    const std::int64_t m = ctx->mmeOrder;
    solutionStore.assign(m, 0.0);
    cInvStore.assign(m, 0.0);
    ctx->solution = solutionStore.data();
    ctx->blupSolution = solutionStore.data() + ctx->nFixedColumns;
    ctx->cInvDiag = cInvStore.data();
    gradStore.assign(k, 0.0);
    infoStore.assign(k * (k + 1) / 2, 0.0);
    store.gradient = gradStore.data();
    store.information = infoStore.data();
    ctx->gradientStore = &store;
    hStore.assign(m * k, 0.0);
    xStore.assign(m * k, 0.0);
    freeStore.assign(k, 0.0);
    buffers.infoBlockH = hStore.data();
    buffers.infoBlockX = xStore.data();
    buffers.freeParms = freeStore.data();
    ctx->nUsed = ctx->nUtilRows = static_cast<std::int64_t>(obs.size());
    ctx->rankX = ctx->nFixedColumns;
    ctx->sumWYY = 0;
    for (const Obs& o : obs) ctx->sumWYY += o.w * o.y * o.y;
    ctx->yy = ctx->sumWYY;
    if (ctx->noProfile && ctx->unitResidual) ctx->sigma2 = theta.back();
  }

  // Build, solve and the residual variance of the point; call inside a step.
  void solvePoint() {
    ASSERT_EQ(QrvSetUpMMEq(ctx.get(), ctx->repeated ? kMmeRSide : kMmeActiveColumns), 0);
    MatrixObject& c = *ctx->mmeMatrix;
    ASSERT_EQ(c.solve(ctx->rhs, ctx->solution, 1), kMatrixOk);
    ASSERT_EQ(c.inverseDiagonal(ctx->cInvDiag), kMatrixOk);
    ctx->rankC = c.rank;
    ctx->bXy = 0;
    for (std::int64_t i = 0; i < ctx->mmeOrder; ++i) ctx->bXy += ctx->solution[i] * ctx->rhs[i];
    const double yy = ctx->repeated ? ctx->yy : ctx->sumWYY;
    ctx->yPy = yy - ctx->bXy;
    // As an evaluation does, the profiled residual variance also becomes the residual entry.
    if (!ctx->noProfile) theta.back() = ctx->sigma2 = ctx->yPy / static_cast<double>(ctx->nUsed - ctx->rankX);
  }

  // The fixed columns of the rows.
  Matrix denseX() const {
    const std::int64_t n = static_cast<std::int64_t>(obs.size()), p = ctx->nFixedColumns;
    Matrix x(n, std::vector<double>(p, 0.0));
    for (std::int64_t i = 0; i < n; ++i)
      for (auto [c, val] : obs[i].entries)
        if (c < p) x[i][c] += val;
    return x;
  }

  // The same with the last statement in root form (mme/root_form.h): the solution holds its
  // coordinates b, and -2 l_R of the point goes to m2LogLike. Call inside a step.
  void solveRootForm() {
    ctx->rankR = ctx->nUsed;
    ASSERT_EQ(QrvSetUpMMEq(ctx.get(), kMmePattern), 0);
    qrvRootFormSetUp(ctx.get());
    RandomSpec& r = specs.back();
    ASSERT_EQ(r.rootForm, kRootFormEligible);
    r.rootForm = kRootFormActive;
    ASSERT_EQ(QrvBuildGinv(ctx.get(), 0), 0);
    ASSERT_EQ(QrvUpdateMMEq(ctx.get()), 0);
    MatrixObject& k = *ctx->mmeMatrix;
    ASSERT_EQ(k.solve(ctx->rhs, ctx->solution, 1), kMatrixOk);
    ASSERT_EQ(k.inverseDiagonal(ctx->cInvDiag), kMatrixOk);
    ctx->rankC = k.rank;
    ctx->logDetC = k.logDet;
    ctx->bXy = 0;
    for (std::int64_t i = 0; i < ctx->mmeOrder; ++i) ctx->bXy += ctx->solution[i] * ctx->rhs[i];
    ctx->yPy = ctx->sumWYY - ctx->bXy;
    if (!ctx->noProfile) theta.back() = ctx->sigma2 = ctx->yPy / static_cast<double>(ctx->nUsed - ctx->rankX);
    ASSERT_EQ(QrvM2LogLike(ctx.get()), 0);
  }

  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 of the rows.
  Matrix projector(const Matrix& v) const {
    const std::int64_t n = static_cast<std::int64_t>(obs.size()), p = ctx->nFixedColumns;
    const Matrix x = denseX(), vi = inverse(v);
    Matrix vx = Matrix(n, std::vector<double>(p, 0.0)), xvx = zeros(p);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t a = 0; a < p; ++a)
        for (std::int64_t j = 0; j < n; ++j) vx[i][a] += vi[i][j] * x[j][a];
    for (std::int64_t a = 0; a < p; ++a)
      for (std::int64_t b = 0; b < p; ++b)
        for (std::int64_t i = 0; i < n; ++i) xvx[a][b] += x[i][a] * vx[i][b];
    const Matrix xvxi = inverse(xvx);
    Matrix out = vi;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t a = 0; a < p; ++a)
          for (std::int64_t b = 0; b < p; ++b) out[i][j] -= vx[i][a] * xvxi[a][b] * vx[j][b];
    return out;
  }

  // Z G Z' of the rows for a G over the random columns.
  Matrix randomPart(const Matrix& g) const {
    const std::int64_t n = static_cast<std::int64_t>(obs.size()), p = ctx->nFixedColumns, q = ctx->nRandomColumns;
    Matrix z(n, std::vector<double>(q, 0.0)), v = zeros(n);
    for (std::int64_t i = 0; i < n; ++i)
      for (auto [c, val] : obs[i].entries)
        if (c >= p) z[i][c - p] += val;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::int64_t a = 0; a < q; ++a)
          if (z[i][a] != 0)
            for (std::int64_t b = 0; b < q; ++b) s += z[i][a] * g[a][b] * z[j][b];
        v[i][j] = s;
      }
    return v;
  }

  std::vector<std::int16_t> heldStore;
  std::vector<double> solutionStore, cInvStore, gradStore, infoStore, hStore, xStore, freeStore;
  GradientStore store;
};

}  // namespace qrv::test
