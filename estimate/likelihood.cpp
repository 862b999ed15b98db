#include "estimate/likelihood.h"

#include <cmath>
#include <cstdint>

#include "estimate/optim_status.h"
#include "estimate/theta_roles.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgEvaluationNote = 803;
constexpr int kMsgIterationEvaluationNote = 806;
constexpr double kTwoPi = 6.283185307179586;

void trace(const QrvContext* ctx) {
  const OptimStatus* os = ctx->optimStatus;
  if (os != nullptr && os->running == 1)
    xpmlog(kCatalog, kMsgIterationEvaluationNote, static_cast<std::int64_t>(os->iteration) + 1);
  else
    xpmlog(kCatalog, kMsgEvaluationNote);
}

}  // namespace

void QrvRefineYPy(QrvContext* ctx) {
  const MatrixObject* c = ctx->mmeMatrix;
  if (c == nullptr || c->rowStarts == nullptr || ctx->nUsed == 0) return;
  const double* s = ctx->solution;
  long double sr = 0, sCs = 0;
  for (std::int64_t i = 0; i < c->order; ++i) {
    sr += static_cast<long double>(s[i]) * ctx->rhs[i];
    long double row = 0;
    for (std::int64_t k = c->rowStarts[i]; k < c->rowStarts[i + 1]; ++k) {
      const std::int64_t j = c->colIdx[k];
      row += static_cast<long double>(c->values[k]) * s[j] * (j == i ? 1 : 2);
    }
    sCs += row * s[i];
  }
  ctx->yPy = static_cast<double>(static_cast<long double>(ctx->yy) - 2 * sr + sCs);
}

double qrvM2LogLikeOf(const QrvContext* ctx) {
  if (isMissing(ctx->logDetC)) return missingValue();
  const double s = ctx->sigma2;
  // A residual variance that is not usable makes the objective missing, or the floor when it
  // has collapsed onto zero.
  const auto unusable = [&](double* value) {
    if (isMissing(s)) *value = missingValue();
    else if (s <= residualFloor(ctx)) *value = kM2LogLikeFloor;
    else return false;
    return true;
  };
  double value = 0;
  const bool rSide = ctx->repeated != nullptr && ctx->repeated->blockParmCount > 0 && ctx->covKind != 0;
  double logDetR = ctx->logDetR;
  if (!rSide) {
    if (unusable(&value)) return value;
    logDetR = ctx->noProfile ? static_cast<double>(ctx->nUsed) * std::log(s) : 0.0;
  }
  double quadratic = ctx->yPy;
  if (ctx->unitResidual) {
    if (unusable(&value)) return value;
    // y'Py back on the scale of sigma2, and log|C| less the sigma2 taken out of C.
    quadratic = ctx->yPy / s - static_cast<double>(ctx->rankC) * std::log(s);
  }
  logDetR -= ctx->sumLogWeights;
  value = std::log(kTwoPi) * static_cast<double>(ctx->nUsed - ctx->rankX) +
          ((ctx->logDetC + ctx->logDetG) + (logDetR + quadratic));
  // A profiled residual variance goes back into log|R| and log|G|; the scale of an R side with
  // variances of its own into log|R| (log|G| is of G itself).
  if (!ctx->noProfile) value += std::log(s) * static_cast<double>(ctx->rankR + ctx->rankG);
  else if (rSide && ctx->unitResidual) value += std::log(s) * static_cast<double>(ctx->rankR);
  return value;
}

int QrvM2LogLike(QrvContext* ctx) {
  if (!isMissing(ctx->logDetC) && ctx->logNote) trace(ctx);
  ctx->m2LogLike = qrvM2LogLikeOf(ctx);
  return 0;
}

}  // namespace qrv
