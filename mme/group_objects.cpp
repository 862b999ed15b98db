// The matrix objects and vectors of the equations of a BY group. Which exist depends on the BLUP
// option: the full fit needs C, X'X, Z'Z and the work of the gradient and information matrix; the
// BLUP option only solves for given parameters; its iteration on data stores no matrix at all.
#include "estimate/optim_status.h"
#include "mme/by_group.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "mme/row_buffers.h"
#include "shell/context.h"

namespace qrv {

namespace {

// The BLUP option's solver: 0 without the option, else 1 DIRECT, 2 IOC, 3 IOD.
int blupSolver(const QrvContext* ctx) { return ctx->blup ? ctx->blupMethod : 0; }

void createSparse(QrvContext* ctx, MatrixObject** slot, std::int64_t order) {
  qrvMatrixCheck(ctx->matrixManager->createSparse(slot, order));
}

}  // namespace

void QrvCreateGroupObjects(QrvContext* ctx) {
  RowBuffers* rows = ctx->rowBuffers;
  ctx->mmeMatrix = ctx->xxMatrix = ctx->zzMatrix = nullptr;
  ctx->rhs = ctx->solution = ctx->cInvDiag = ctx->blupSolution = nullptr;
  ctx->solutionScale = SolutionScale::working;
  *rows = RowBuffers{};

  const std::int64_t m = ctx->mmeOrder, p = ctx->nFixedColumns, q = ctx->nRandomColumns, f = ctx->nOptimized;
  const int solver = blupSolver(ctx);
  if (solver <= 2 && m > 0) {
    createSparse(ctx, &ctx->mmeMatrix, m);
    ctx->mmeMatrix->fixedColumns = p;  // a dependent fixed column is dropped, not a random one
  }
  if (solver == 0) {
    if (p > 0) createSparse(ctx, &ctx->xxMatrix, p);
    if (q > 0) createSparse(ctx, &ctx->zzMatrix, q);
    if (m > 0) {
      ctx->cInvDiag = allocatorArray<double>(ctx, m);
      rows->workRow = groupArray<double>(ctx, m);
      checkElementCount(static_cast<double>(f) * static_cast<double>(m));
      rows->infoBlockH = allocatorArray<double>(ctx, f * m);
      rows->infoBlockX = allocatorArray<double>(ctx, f * m);
      rows->gradientRhs = allocatorArray<double>(ctx, m);
      rows->gradientSolution = allocatorArray<double>(ctx, m);
    }
    rows->freeParms = allocatorArray<double>(ctx, f);
  }
  if (solver <= 2) rows->columnParmMap = allocatorArray<std::int64_t>(ctx, q);
  if (m > 0) {
    ctx->rhs = allocatorArray<double>(ctx, m);
    ctx->solution = allocatorArray<double>(ctx, m);
    if (q != 0) ctx->blupSolution = ctx->solution + p;
  }
  rows->rowIndexBuffer = allocatorArray<std::int64_t>(ctx, m + 2);
  ctx->rowValueBuffer = allocatorArray<double>(ctx, m + 2);
  ctx->solverIteration = 0;
  ctx->lastHistoryIteration = 0;
}

}  // namespace qrv
