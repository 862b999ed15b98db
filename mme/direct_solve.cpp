// The direct solve of the mixed model equations through the matrix service.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include "estimate/likelihood.h"
#include "mme/covariate_centering.h"
#include "mme/equations_internal.h"
#include "mme/fixed_schur.h"
#include "mme/matrix_status.h"
#include "mme/util_rows.h"
#include "mme/solve.h"
#include "numerics/kernels.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"

namespace qrv {

namespace {

// Solves K s = r and takes rank, log-determinant and s'r from that one factorization.
void solveOnce(QrvContext* ctx, MatrixObject& k) {
  qrvMatrixCheck(k.solve(ctx->rhs, ctx->solution, 1));
  ctx->solutionScale = SolutionScale::working;
}

void takeFactorResults(QrvContext* ctx, const MatrixObject& k) {
  ctx->rankC = k.rank;
  ctx->logDetC = k.logDet;
  ctx->bXy = zvdot11(ctx->solution, ctx->rhs, ctx->mmeOrder);
}

// y'Py of a model with random effects: the penalised residual sum.
void takeYPy(QrvContext* ctx) {
  ctx->yPy = ctx->yy - ctx->bXy;
  QrvRefineYPy(ctx);
}

// The model without RANDOM and REPEATED statements: its sums of squares and, unless the
// parameters say otherwise, the residual variance.
void fixedEffectsOnly(QrvContext* ctx) {
  ctx->sse = QrvFixedEffectsSse(ctx);
  ctx->errorDF = static_cast<double>(ctx->nUsed - ctx->rankX);
  ctx->yPy = ctx->sse;
  ctx->modelDF = static_cast<double>(ctx->noInt ? ctx->rankC : ctx->rankC - 1);
  const bool weighted = ctx->hasWeight != 0;
  const double total = ctx->noInt ? (weighted ? ctx->sumWYY : ctx->sumYY)
                                  : (weighted ? ctx->weightedCSS : ctx->correctedSS);
  ctx->modelSS = QrvModelSs(ctx, total, ctx->sse);
  if (ctx->heldCount != ctx->nOptimized) {
    ctx->sigma2 = ctx->errorDF > 0.0 ? ctx->sse / ctx->errorDF : missingValue();
    if (ctx->theta != nullptr) ctx->theta[ctx->residualParmIndex] = ctx->sigma2;
  }
  // The fixed-effect part of the inverse on the scale of the data; aliased columns keep their 0.
  if (!isMissing(ctx->sigma2))
    for (std::int64_t i = 0; i < ctx->nFixedColumns; ++i)
      if (ctx->cInvDiag[i] > 0.0) ctx->cInvDiag[i] *= ctx->sigma2;
}

}  // namespace

double QrvFixedEffectsSse(QrvContext* ctx) {
  ctx->yPy = ctx->yy - ctx->bXy;
  QrvRefineYPy(ctx);
  // Within the rounding of y'Wy, taken about the shift of the response (the corrected total
  // where the fixed columns span the constant), the fit is perfect: a bound relative to the
  // response's spread holds at every location and scale of the response.
  const double sse = ctx->yPy;
  return sse > ctx->ssZero * ctx->yy ? sse : 0.0;
}

double QrvModelSs(const QrvContext* ctx, double total, double sse) {
  const double model = total - sse;
  return model > ctx->ssZero * total ? model : 0.0;
}

void QrvShiftConstant(QrvContext* ctx) {
  ResponseShift& shift = ctx->yShift;
  if (shift.value == 0.0 || !shift.columnSums || !shift.constant || !ctx->xxMatrix) return;
  // The fit's columns hold it exactly: X* e = 1 with e on the columns before the centred ones.
  if (shift.centring) {
    shift.constant = shift.centreConstant;
    return;
  }
  qrvMatrixCheck(ctx->xxMatrix->solve(shift.columnSums, shift.constant, 1));
}

void QrvUnshiftSolution(QrvContext* ctx) {
  ResponseShift& shift = ctx->yShift;
  if (ctx->solutionScale == SolutionScale::user) return;
  ctx->solutionScale = SolutionScale::user;
  qrvUserFixedSolution(ctx);
  const bool constant = shift.value != 0.0 && shift.constant;
  if (ctx->solution == nullptr || (!constant && !shift.fitted)) return;
  const std::int64_t p = ctx->nFixedColumns;
  shift.shifted = poolArray<double>(ctx->byPool, static_cast<std::size_t>(std::max<std::int64_t>(p, 1)), 0x3006 | kPoolNoFail);
  for (std::int64_t k = 0; k < p; ++k) {
    shift.shifted[k] = ctx->solution[k];
    if (constant) ctx->solution[k] += shift.value * shift.constant[k];
    if (shift.fitted) ctx->solution[k] += shift.fitted[k];
  }
}

const double* userSolution(const QrvContext* ctx) {
  assert(ctx->solution == nullptr || ctx->solutionScale == SolutionScale::user);
  return ctx->solution;
}

int QrvSolve(QrvContext* ctx) {
  if (ctx->nUsed == 0) return 0;
  if (ctx->mmeMatrix == nullptr) {
    ctx->bXy = 0.0;
    ctx->yPy = ctx->yy;
    return 0;
  }
  MatrixObject& k = *ctx->mmeMatrix;
  solveOnce(ctx, k);
  takeFactorResults(ctx, k);
  takeYPy(ctx);
  return 0;
}

int QrvBLUP(QrvContext* ctx) {
  if (ctx->nUsed == 0 || ctx->mmeMatrix == nullptr) return 0;
  MatrixObject& k = *ctx->mmeMatrix;
  const double start = ctx->perform ? zdattim() : 0.0;
  solveOnce(ctx, k);
  takeFactorResults(ctx, k);
  // The refinement takes the factor's fixed block too: the inverse comes after it.
  if (ctx->covKind != 0) {
    takeYPy(ctx);
    QrvRefineFixedSchur(ctx);
  }
  qrvMatrixCheck(k.inverseDiagonal(ctx->cInvDiag));
  if (ctx->perform) ctx->perform->secSolve += zdattim() - start;
  if (ctx->covKind == 0) fixedEffectsOnly(ctx);
  return QrvM2LogLike(ctx);
}

}  // namespace qrv
