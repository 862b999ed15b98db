// EM-REML on the stored mixed model equations: after every solve each VC variance is updated from
// its random-effect solutions and the diagonal of the inverse coefficient matrix, the residual
// variance from the residual sum of squares, and C's diagonal is refreshed in place for the new
// variance ratios. The variances are absolute throughout (the equations carry the residual
// variance factored out, G^- scaled by it).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/fit_profile.h"
#include "estimate/gradient_internal.h"
#include "estimate/likelihood.h"
#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "estimate/theta_roles.h"
#include "mme/equations.h"
#include "mme/fixed_schur.h"
#include "mme/matrix_status.h"
#include "mme/solve.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr double kStartValueFconv = 0.001;

enum EmState { kRunning = 0, kXconv = 1, kFconv = 2, kAbsXconv = 3, kAbsFconv = 4, kResidualFailed = 5 };

// Visits every random column with its variance parameter: f(column of Z, parameter). Every
// structure is laid out as VC here (one variance per effect and GROUP level), whatever its TYPE:
// the starting values come from the variance-components version of the model.
// The animal effect of a pedigree is not visited: its columns share A^-1 and are handled whole.
template <class F>
void forEachVcColumn(const QrvContext* ctx, F&& f) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.pedigreeEffect) continue;
    std::int64_t column = r.firstRandomColumn;
    for (std::int64_t subject = 0; subject < r.subjectCount; ++subject)
      for (std::int64_t g = 0; g < r.groupCount; ++g)
        for (std::int32_t e = 0; e < r.nEffects; ++e) {
          const std::int64_t j = r.firstParm + g * r.blockParmCount + e;
          for (std::int32_t c = 0; c < r.firstEffectRec[e].nColumns; ++c) f(column++, j);
        }
  }
}

double& diagonalOf(MatrixObject& m, std::int64_t row) { return m.values[m.rowStarts[row]]; }

// The animal effect's block of C: Z'Z's block plus A^-1 times the variance ratio.
void setPedigreeBlock(QrvContext* ctx, const RandomSpec& r, double ratio) {
  qrvMatrixCheck(qrvMatrixObject(ctx->mmeMatrix)
                     .blockUpdate(ctx->aInverse, ctx->zzMatrix, ctx->nFixedColumns + r.firstRandomColumn,
                                  r.firstRandomColumn, ratio));
}

class EmReml {
 public:
  EmReml(QrvContext* ctx, std::int64_t limit, std::int32_t mode)
      : ctx_(ctx), limit_(limit), estimating_(mode == kEmEstimate), status_(*ctx->optimStatus) {}

  int run();

 private:
  bool printing() const { return estimating_ && !ctx_->noPrint && !ctx_->nlPrint && !ctx_->noItPrint; }
  void historyRow() {
    if (estimating_) QrvHistoryRow(ctx_);
  }
  // The iteration a history row shows: each EM iteration is one evaluation.
  void showIteration(std::int64_t iteration) {
    status_.iteration = status_.shownIteration = static_cast<std::int32_t>(iteration);
    status_.evaluationsThisIteration = 1;
  }
  void initialEquations();
  void evaluate();
  void refine();
  void updateG(std::vector<double>& lambda, double& totalLambda, double& quadratic);
  bool updateResidual(double totalLambda, double quadratic);
  void refresh(const std::vector<double>& lambda);
  void parameterChange();
  void finish();
  void setRatioScales();
  // The size of variance j that counts as one: a RANDOM variance is measured against the current
  // residual variance (as the optimizer's ratios are) on its effect's scale, the residual against
  // the basis of its floor.
  double scaleOf(std::int64_t j) const {
    if (j >= residual_) return residualBasis(ctx_);
    const double s2 = ctx_->sigma2 > 0.0 && std::isfinite(ctx_->sigma2) ? ctx_->sigma2 : workingVariance(ctx_);
    return s2 * ratioScale_[static_cast<std::size_t>(j)];
  }
  // The floor of variance j: a variance at or below it is a zero.
  double floorOf(std::int64_t j) const { return ctx_->singRes * scaleOf(j); }

  QrvContext* ctx_;
  std::int64_t limit_;
  bool estimating_;
  OptimStatus& status_;
  double* x_ = nullptr;
  std::int64_t f_ = 0;
  std::int64_t residual_ = 0;
  std::int64_t count_ = 0;
  int state_ = kRunning;
  std::vector<double> ratioScale_;  // each RANDOM variance's scale over the working variance (1 / spread^2)
};

void EmReml::setRatioScales() {
  ratioScale_.assign(static_cast<std::size_t>(f_), 1.0);
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const std::int64_t j = r.firstParm + g * r.blockParmCount + e;
        if (j >= 0 && j < residual_) ratioScale_[static_cast<std::size_t>(j)] = effectVarianceScale(ctx_, r, e) / workingVariance(ctx_);
      }
  }
}

// G^- of every VC block at the starting values, scaled by sigma2, added to Z'Z's diagonal in C.
void EmReml::initialEquations() {
  MatrixManager* manager = ctx_->matrixManager;
  MatrixObject& c = qrvMatrixObject(ctx_->mmeMatrix);
  MatrixObject& zz = qrvMatrixObject(ctx_->zzMatrix);
  ctx_->logDetG = 0;
  ctx_->rankG = 0;
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    RandomSpec& r = ctx_->randomSpecs[s];
    std::vector<double> inverse(static_cast<std::size_t>(r.blockOrder * r.groupCount));
    double logDet = 0;
    std::int64_t rank = 0;
    for (std::int64_t g = 0; g < r.groupCount; ++g) {
      MatrixObject* block = nullptr;
      qrvMatrixCheck(manager->createDiagonal(&block, r.blockOrder));
      std::int64_t at = 0;
      for (std::int32_t e = 0; e < r.nEffects; ++e)
        for (std::int32_t col = 0; col < r.firstEffectRec[e].nColumns; ++col)
          block->packedData[at++] = ctx_->theta[r.firstParm + g * r.blockParmCount + e];
      qrvMatrixCheck(block->invert(1, ctx_->singRes));
      if (block->rank < r.blockOrder) {
        xpmlog(kCatalog, 106);
        xexit(1012);
      }
      qrvMatrixCheck(block->scale(ctx_->sigma2));
      logDet += block->logDet;
      rank += block->rank;
      std::copy_n(block->packedData, r.blockOrder, inverse.data() + g * r.blockOrder);
      qrvMatrixCheck(manager->releaseObject(&block));
    }
    r.statementLogDetG = static_cast<double>(r.subjectCount) * logDet;
    r.statementRankG = r.subjectCount * rank;
    ctx_->logDetG += r.statementLogDetG;
    ctx_->rankG += r.statementRankG;
    if (r.pedigreeEffect) {
      r.statementLogDetG += ctx_->pedigree->logDetA;
      ctx_->logDetG += ctx_->pedigree->logDetA;
      setPedigreeBlock(ctx_, r, inverse[0]);
      continue;
    }
    for (std::int64_t subject = 0; subject < r.subjectCount; ++subject)
      for (std::int64_t i = 0; i < r.blockOrder * r.groupCount; ++i) {
        const std::int64_t column = r.firstRandomColumn + subject * r.subjectColumns + i;
        diagonalOf(c, ctx_->nFixedColumns + column) = diagonalOf(zz, column) + inverse[i];
      }
  }
  c.stateWord = kMatrixStateChangedInPlace;
}

void EmReml::evaluate() {
  ctx_->gPositiveDefinite = 1;
  QrvForgetEquations(ctx_);
  ++fitProfile().evaluations;
  {
    FitPhaseTimer timer(FitPhase::kStartFactorization);
    QrvSolve(ctx_);
    refine();
  }
  {
    FitPhaseTimer timer(FitPhase::kStartSelectedInverse);
    qrvMatrixCheck(qrvMatrixObject(ctx_->mmeMatrix).inverseDiagonal(ctx_->cInvDiag));
  }
  QrvM2LogLike(ctx_);
}

// The fixed columns' pivots and y'Py taken again from the data where the solve left them few
// digits (a variance 1e12 times the residual's): the refinement reads G^- from the block objects,
// which the in-place updates of C do not build, so they are built here from theta (sigma2 G^-1,
// as C holds it) while log|G| and rank(G) stay those of the updates.
// Only statements of TYPE=VC have their own G here: the starting steps of another TYPE run on its
// VC version, whose variances are no parameters of the statement's G blocks.
void EmReml::refine() {
  if (ctx_->pedigree || ctx_->nRandom == 0) return;
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    if (r.pedigreeEffect || r.type != kCovVC) return;
  }
  const double logDetG = ctx_->logDetG;
  const std::int64_t rankG = ctx_->rankG;
  if (QrvBuildGinv(ctx_, 0) == 0) QrvRefineFixedSchur(ctx_);
  ctx_->logDetG = logDetG;
  ctx_->rankG = rankG;
}

// The fixed-point update sigma_j^2 = u'u / (n_j S - tr(C^jj) lambda_j) of every free VC variance.
void EmReml::updateG(std::vector<double>& lambda, double& totalLambda, double& quadratic) {
  std::vector<double> u(f_, 0.0), t(f_, 0.0), columns(f_, 0.0);
  const std::int64_t p = ctx_->nFixedColumns;
  forEachVcColumn(ctx_, [&](std::int64_t column, std::int64_t j) {
    const double tj = ctx_->cInvDiag[p + column], uj = ctx_->blupSolution[column] * ctx_->blupSolution[column];
    t[j] += tj * lambda[j];
    totalLambda += tj * lambda[j];
    u[j] += uj;
    quadratic += uj * lambda[j];
    columns[j] += 1.0;
  });
  // The animal effect: tr(A^-1 C^kk) and u'A^-1 u over its columns.
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    if (!r.pedigreeEffect) continue;
    const std::int64_t j = r.firstParm;
    double tj = 0, uj = 0;
    qrvPedigreeTerms(ctx_, p + r.firstRandomColumn, &tj, &uj);
    t[j] += tj * lambda[j];
    totalLambda += tj * lambda[j];
    u[j] += uj;
    quadratic += uj * lambda[j];
    columns[j] += static_cast<double>(r.blockOrder);
  }
  for (std::int64_t j = 0; j < residual_; ++j) {
    if (ctx_->heldFlags[j] || columns[j] == 0.0) continue;
    const double d = columns[j] - t[j];
    const double w = d > ctx_->singular ? u[j] / d : 0.0;
    if (w < floorOf(j)) {
      x_[j] = 0.0;
      ctx_->gPositiveDefinite = 0;
    } else {
      x_[j] = w;
    }
  }
}

// False when the residual variance falls to SINGRES= or below.
bool EmReml::updateResidual(double totalLambda, double quadratic) {
  if (ctx_->heldFlags[residual_]) return true;
  double sr = 0;
  for (std::int64_t i = 0; i < ctx_->mmeOrder; ++i) sr += ctx_->solution[i] * ctx_->rhs[i];
  const double r = ctx_->yy - (sr + quadratic);
  const double m = static_cast<double>(ctx_->nUsed) + (totalLambda - static_cast<double>(ctx_->rankC));
  const double sigma2 = m > ctx_->singRes ? r / m : 0.0;
  ctx_->sigma2 = x_[residual_] = sigma2;
  if (sigma2 > floorOf(residual_)) return true;
  ctx_->sigma2 = x_[residual_] = missingValue();
  if (estimating_) {
    ctx_->m2LogLike = status_.objective = missingValue();
    showIteration(count_ + 1);
    historyRow();
    xpmlog(kCatalog, 358);
  }
  return false;
}

// C's diagonal moves from the old ratios lambda to sigma2 / x_j. The old ratio was taken with
// the same tolerance that decides here, so it is always the one subtracted.
void EmReml::refresh(const std::vector<double>& lambda) {
  MatrixObject& c = qrvMatrixObject(ctx_->mmeMatrix);
  ctx_->logDetG = 0;
  for (std::int64_t j = 0; j < residual_; ++j)
    if (!(x_[j] > floorOf(j))) {
      // Estimates stay at the zero (the post-optimisation takes the variance out); starting
      // values start the optimizer a little off it.
      x_[j] = estimating_ ? 100.0 * floorOf(j) : floorOf(j) + kStartOffset * scaleOf(j);
      state_ = kXconv;
    }
  const std::int64_t p = ctx_->nFixedColumns;
  forEachVcColumn(ctx_, [&](std::int64_t column, std::int64_t j) {
    diagonalOf(c, p + column) += ctx_->sigma2 / x_[j] - lambda[j];
    ctx_->logDetG += std::log(x_[j]);
  });
  for (std::int32_t s = 0; s < ctx_->nRandom; ++s) {
    const RandomSpec& r = ctx_->randomSpecs[s];
    if (!r.pedigreeEffect) continue;
    setPedigreeBlock(ctx_, r, ctx_->sigma2 / x_[r.firstParm]);
    ctx_->logDetG += static_cast<double>(r.blockOrder) * std::log(x_[r.firstParm]) + ctx_->pedigree->logDetA;
  }
  c.stateWord = kMatrixStateChangedInPlace;
  std::copy_n(x_, f_, ctx_->theta);
  ctx_->rankG = ctx_->nRandomColumns;
}

void EmReml::parameterChange() {
  double delta = 0, magnitude = 0, squares = 0;
  for (std::int64_t j = 0; j < std::min<std::int64_t>(f_, ctx_->nCovParms); ++j) {
    if (ctx_->heldFlags[j]) continue;
    // Each variance in its own units: a large one must not hide the change of a small one.
    const double scale = scaleOf(j);
    const double d = (x_[j] - ctx_->thetaStart[j]) / scale;
    delta = std::max(delta, std::fabs(d));
    magnitude = std::max({magnitude, std::fabs(x_[j]) / scale, std::fabs(ctx_->thetaStart[j]) / scale});
    squares += d * d;
  }
  const double relative = delta / magnitude;  // 0/0 with every parameter held: no XCONV
  status_.change = relative;
  if (state_ != kRunning) return;
  if (ctx_->emXConv >= relative) state_ = kXconv;
  else if (ctx_->emAbsXConv >= std::sqrt(squares)) state_ = kAbsXconv;
}

void EmReml::finish() {
  if (state_ == kXconv || state_ == kAbsXconv) {
    evaluate();
    status_.objective = ctx_->m2LogLike;
    showIteration(count_ + 1);
    historyRow();
  }
  if (ctx_->convergenceText == nullptr || ctx_->textLength < 1) return;
  const std::span<char> text(ctx_->convergenceText, static_cast<std::size_t>(ctx_->textLength));
  const auto criterion = [&](const char* name, double value) { return xpmstr(text, kCatalog, 102, name, value); };
  int length = 0;
  switch (state_) {
    case kXconv: length = criterion("XCONV", ctx_->emXConv); break;
    case kFconv: length = criterion("FCONV", ctx_->emFConv); break;
    case kAbsXconv: length = criterion("ABSXCONV", ctx_->emAbsXConv); break;
    case kAbsFconv: length = criterion("ABSFCONV", ctx_->emAbsFConv); break;
    case kResidualFailed: length = xpmstr(text, kCatalog, 358); break;
    default: length = xpmstr(text, kCatalog, 104); break;
  }
  ctx_->convergenceTextLength = length;
  ctx_->convergenceStatus = state_ == kRunning || state_ == kResidualFailed ? 1 : 0;
}

int EmReml::run() {
  f_ = ctx_->nOptimized;
  residual_ = f_ - 1;
  x_ = status_.x;
  std::copy_n(ctx_->theta, f_, x_);
  setRatioScales();
  if (estimating_) {
    if (!ctx_->iterHistoryOpen) historyRow();  // the first call binds the table
    status_.change = missingValue();
  }
  initialEquations();
  int result = 0;
  if (limit_ >= 0) {
    double previous = DBL_MAX;
    std::vector<double> lambda(f_, 0.0);
    for (count_ = 0;; ) {
      // Starting values stop at the limit whatever the likelihood there: nothing reads that solve,
      // and the optimizer's first evaluation takes the same point again.
      if (!estimating_ && count_ == limit_) break;
      evaluate();
      const double delta = std::fabs(ctx_->m2LogLike - previous);
      if (!estimating_) {
        if (count_ > 0 && delta < kStartValueFconv) break;
      } else {
        status_.objective = ctx_->m2LogLike;
        showIteration(count_);
        historyRow();
        if (count_ > 0) {
          if (ctx_->emFConv >= delta / std::fabs(previous)) state_ = kFconv;
          else if (ctx_->emAbsFConv >= delta) state_ = kAbsFconv;
          if (state_ != kRunning) break;
        }
      }
      previous = ctx_->m2LogLike;
      for (std::int64_t j = 0; j < residual_; ++j) lambda[j] = x_[j] > floorOf(j) ? ctx_->sigma2 / x_[j] : 0.0;
      std::copy_n(x_, f_, ctx_->thetaStart);
      double totalLambda = 0, quadratic = 0;
      updateG(lambda, totalLambda, quadratic);
      if (!updateResidual(totalLambda, quadratic)) {
        state_ = kResidualFailed;
        std::copy_n(x_, f_, ctx_->theta);
        result = kEmResidualFailed;
        break;
      }
      refresh(lambda);
      if (estimating_) parameterChange();
      if (ctx_->nRandom == 0 && state_ == kRunning) state_ = kXconv;
      if (state_ != kRunning) break;
      if (++count_ > limit_) break;
    }
  }
  if (estimating_) finish();
  return result;
}

}  // namespace

int QrvEMREML(QrvContext* ctx, std::int64_t limit, std::int32_t mode) {
  if (ctx->mmeOrder == 0 && ctx->nUsed != 0) {
    ctx->theta[0] = ctx->sumWYY / static_cast<double>(ctx->nUsed);
    return 0;
  }
  const std::int16_t dud = ctx->dud, noProfile = ctx->noProfile;
  const std::int64_t nOptimized = ctx->nOptimized;
  ctx->dud = 1;
  if (!noProfile) ctx->noProfile = 1, ctx->nOptimized += 1;
  const int result = EmReml(ctx, limit, mode).run();
  ctx->dud = dud;
  ctx->noProfile = noProfile;
  ctx->nOptimized = nOptimized;
  // Estimation hands its variances to the post-optimisation, which takes the G side as ratios
  // to the residual variance unless NOPROFILE.
  if (mode == kEmEstimate && result == 0 && !noProfile && !isMissing(ctx->sigma2) && ctx->sigma2 > 0)
    QrvThetaProfile(ctx, 1);
  return result;
}

}  // namespace qrv
