/*
 * Copies the context's current BY-group state into one record that shares its matrices and vectors
 * instead of duplicating them.
 */
#include "inference/group_fit.h"

#include "runtime/missing_value.h"
#include "shell/context.h"

namespace qrv {

double GroupFit::scale() const { return unitResidual ? sigma2 : missingValue(); }

// A snapshot: a Hermite form built or an X'X released in the context afterwards does not show in a
// record already taken.
GroupFit groupFit(QrvContext* ctx) {
  GroupFit fit;
  fit.p = ctx->nFixedColumns;
  fit.q = ctx->nRandomColumns;
  fit.nUsed = ctx->nUsed;
  fit.design = ctx->levRun.design;
  fit.manager = ctx->matrixManager;
  fit.xpx = ctx->xxMatrix;
  fit.mme = ctx->mmeMatrix;
  fit.solution = ctx->solution;  // the same storage on either scale: read for the user once the fit has ended
  fit.cInvDiag = ctx->cInvDiag;
  fit.rhs = ctx->rhs;
  fit.sigma2 = ctx->sigma2;
  fit.unitResidual = ctx->unitResidual != 0;
  fit.ddf = ctx->ddfRec;
  fit.hermite = ctx->hermite;
  // Null makes estimabilityTest use rows as given. buildAndFactorXX may still clear centring, so
  // take the record after it.
  if (ctx->yShift.centring) fit.fixedCentring = ctx;
  fit.byPool = ctx->byPool;
  fit.ddfm = ctx->ddfm;
  fit.singular = ctx->singular;
  fit.singRes = ctx->singRes;
  fit.singChol = ctx->singChol;
  fit.zeta = ctx->zeta;
  return fit;
}

}  // namespace qrv
