// The end of a fit: judged where the optimizer stopped, and gone on from there where it is not
// certified (estimate/optim_internal.h settleEnd, interiorStart).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/convergence_text.h"
#include "estimate/end_judge.h"
#include "estimate/estimation.h"
#include "estimate/gradient.h"
#include "estimate/optim_internal.h"
#include "estimate/optim_status.h"
#include "estimate/root_faces.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "mme/covariate_centering.h"
#include "numerics/eigen.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgEndedAtResidualFloor = 1579;
constexpr int kMsgCertifiedEnd = 1580;
constexpr int kMsgUncertifiedEnd = 1581;
constexpr int kMsgEndNotJudged = 1693;
constexpr int kMsgLowerNotFollowed = 1702;
constexpr int kMsgNullInformation = 1703;
constexpr int kMsgUndetermined = 1704;
constexpr int kMsgManyNotIdentified = 1715;
constexpr int kMsgNotIdentifiedList = 1716;
constexpr int kMsgInformationNotJudged = 1717;
constexpr int kMsgEndNotFinite = 1773;
constexpr int kMsgTrialWithoutValue = 1774;
constexpr int kMsgConeDescent = 1775;
constexpr int kMsgTrialGradient = 1776;
constexpr int kMsgFactorizationFailed = 1777;

// The reason of an end the judgment could not read.
void notJudgedReason(QrvContext* ctx, const EndJudgment& end) {
  const std::string parameter = end.parameter >= 0 ? parameterName(ctx, end.parameter) : std::string();
  switch (end.failure) {
    case JudgeFailure::end:
      setConvergenceReason(ctx, kCatalog, kMsgEndNotFinite);
      break;
    case JudgeFailure::trialValue:
      if (end.parameter >= 0) setConvergenceReason(ctx, kCatalog, kMsgTrialWithoutValue, std::string_view(parameter));
      else setConvergenceReason(ctx, kCatalog, kMsgEndNotJudged);
      break;
    case JudgeFailure::trialGradient:
      setConvergenceReason(ctx, kCatalog, kMsgTrialGradient, std::string_view(parameter));
      break;
    case JudgeFailure::factorization:
      setConvergenceReason(ctx, kCatalog, kMsgFactorizationFailed);
      break;
    case JudgeFailure::none:
      setConvergenceReason(ctx, kCatalog, kMsgEndNotJudged);
      break;
  }
}

// The end the fit stands at, as its judgment leaves it for the log: the parameters the data do
// not determine beside a bound, and whether the information could be judged (none of it where the
// end is not certified).
void keepEnd(QrvContext* ctx, const EndJudgment* end) {
  if (ctx->undeterminedMarks) std::fill(ctx->undeterminedMarks, ctx->undeterminedMarks + ctx->nCovParms, 0);
  ctx->informationUnjudged = 0;
  if (!end) return;
  if (ctx->undeterminedMarks)
    for (const std::int64_t i : end->undetermined) ctx->undeterminedMarks[i] = 1;
  ctx->informationUnjudged = end->informationNotJudged ? 1 : 0;
  ctx->unjudgedInformation = end->nullInformation;
  ctx->unjudgedRounding = end->informationRounding;
}

// The reason of an end the data do not identify: every parameter that moves along the null
// directions, named with its statement beside other RANDOM statements (two have a Variance). Where
// they do not all fit in the Convergence Status, it gives their count and the first of them, and
// the log names them all.
void notIdentifiedReason(QrvContext* ctx, const EndJudgment& end) {
  const auto name = [&](std::size_t k) {
    const RandomSpec* r = ctx->nRandom > 1 ? randomStructureOf(ctx, end.flat[k]) : nullptr;
    return parameterName(ctx, end.flat[k]) + (r ? " (" + statementName(*r) + ")" : "");
  };
  const auto list = [&](std::size_t count, bool all) {
    std::string names;
    for (std::size_t k = 0; k < count; ++k)
      names += (k == 0 ? "" : all && k + 1 == count ? " and " : ", ") + name(k);
    return names;
  };
  const std::string names = list(end.flat.size(), true);
  std::vector<char> text(names.size() + static_cast<std::size_t>(ctx->textLength) + 1024);
  const auto length = [&](int number, const auto&... inserts) { return xpmstr(std::span<char>(text), kCatalog, number, inserts...); };
  if (length(kMsgNullInformation, std::string_view(names), end.nullInformation) < ctx->textLength) {
    setConvergenceReason(ctx, kCatalog, kMsgNullInformation, std::string_view(names), end.nullInformation);
    return;
  }
  const auto count = static_cast<std::int64_t>(end.flat.size());
  std::size_t first = 1;
  while (first + 1 < end.flat.size() &&
         length(kMsgManyNotIdentified, count, std::string_view(list(first + 1, false)), end.nullInformation) < ctx->textLength)
    ++first;
  setConvergenceReason(ctx, kCatalog, kMsgManyNotIdentified, count, std::string_view(list(first, false)), end.nullInformation);
  xpmlog(kCatalog, kMsgNotIdentifiedList, std::string_view(names));
}

// The CSH/UCH variances that ended near 0 (a hundredth of their scale): which variance of such a
// block is 0 can pick between local minima, each certified where it stands. A VC variance or a
// root diagonal there needs no second start: the certificate holds along it.
bool endsWithZeroShapeVariance(const QrvContext* ctx) {
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i)
    if (!ctx->heldFlags[i] && isCshVariance(ctx, i) && ctx->theta[i] <= kRestartRoot * kRestartRoot * parameterScale(ctx, i))
      return true;
  return false;
}

// The correlations that ended at (or within the bound's margin of) their limits: the first run can
// reach one in one step where -2 l_R falls that way near the start, and a lower optimum inside may
// lie beyond a rise (one AR(1) series of 16 points: 33.187 at the limit, 33.151 at 0.84).
std::vector<std::int64_t> correlationsAtLimit(const QrvContext* ctx) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < ctx->nOptimized; ++i) {
    if (ctx->heldFlags[i] || parameterRole(ctx, i) != ParmRole::correlation) continue;
    // The limit below may be -1/(n - 1) (UC, CSH and UCH of n columns), where G is singular too.
    double lower = -1, upper = 1;
    correlationLimits(ctx, i, &lower, &upper);
    const double v = ctx->theta[i], near = 1 - kCorrelationLimit * (1 - kCorrelationLimitShare);
    if (v >= upper - near || v <= lower + near) out.push_back(i);
  }
  return out;
}

// A REPEATED variance (or the residual's under NOPROFILE) that ended far below its scale: V is
// carried by the G side there, R nearly singular, a corner whose certificate speaks of its
// neighbourhood only (Penicillin's UC block beside AR(1) ended at the AR(1) variance's floor 9.3
// above the optimum inside, on some kernels).
bool endsWithRepeatedVarianceNearZero(const QrvContext* ctx) {
  for (std::int64_t i = ctx->nGParms; i < ctx->nOptimized; ++i)
    if (!ctx->heldFlags[i] && parameterRole(ctx, i) == ParmRole::repeatedVariance &&
        ctx->theta[i] <= kRestartRoot * kRestartRoot * parameterScale(ctx, i))
      return true;
  return false;
}

// A VC block that holds the intercept beside a covariate far from 0 (RandomSpec::covariateMean):
// its intercept's variance is the variance at the covariate's origin, where a slope at its own
// scale about the mean reaches mean^2 / spread^2 times that scale. Such an intercept variance
// ending at its floor may be a corner of the space beside an optimum of that size, which no start
// at the intercept's own scale reaches. Whether a variance of such a block ended at its floor.
bool endsWithZeroBesideFarCovariate(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC || !r.covariateMean) continue;
    for (std::int64_t i = r.firstParm; i < r.firstParm + r.parmCount; ++i)
      if (!ctx->heldFlags[i] && ctx->theta[i] <= kZeroVarianceFloors * ctx->singRes * parameterScale(ctx, i)) return true;
  }
  return false;
}

// The interior of such a block: each far covariate's variance at its scale about its mean, the
// intercept's at its own scale plus what those slopes give at the origin.
void farCovariateInterior(QrvContext* ctx) {
  const double v = ctx->noProfile ? workingVariance(ctx) : 1.0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.type != kCovVC || !r.covariateMean || r.blockParmCount != r.nEffects) continue;
    double origin = 1.0;
    for (std::int32_t e = 0; e < r.nEffects; ++e)
      if (r.covariateSpread[e] > 0.0) origin += (r.covariateMean[e] / r.covariateSpread[e]) * (r.covariateMean[e] / r.covariateSpread[e]);
    for (std::int64_t g = 0; g < r.groupCount; ++g)
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const std::int64_t i = r.firstParm + g * r.blockParmCount + e;
        if (ctx->heldFlags[i]) continue;
        if (r.covariateSpread[e] > 0.0) ctx->theta[i] = v / (r.covariateSpread[e] * r.covariateSpread[e]);
        else if (qrvInterceptEffect(r.firstEffectRec[e])) ctx->theta[i] = v * origin;
      }
  }
}

}  // namespace

// Goes on from an end that is not certified to a lower point and the optimizer again, within the
// fit's budget, until an end is certified or no lower point is found. Status 0 only with the
// certificate; otherwise status 1, with the parameter and the decrease that remains.
int settleEnd(QrvContext* ctx, RunBudget& budget, int result) {
  // Whether the fit went on from a descent into the cone and ended no lower: the descent found
  // at that end again is the reason it stops.
  bool descended = false;
  for (int round = 0;; ++round) {
    // A limit of MAXITER=, MAXFUNC= or MAXTIME=, or ABSCONV='s target, ends the fit as it stands.
    const std::int32_t code = ctx->optimStatus->stopCode;
    if ((ctx->convergenceStatus != 0 &&
         (code == kOptimIterationLimit || code == kOptimFunctionLimit || code == kOptimTimeLimit)) ||
        ctx->convergenceStatus > 1)
      return result;
    // A search that failed against the residual variance's floor stays a failure: the optimum lies
    // beyond the floor, where no point is evaluated.
    if (ctx->optimStatus->residualFloorMet && ctx->convergenceStatus != 0) return result;
    const EndJudgment end = judgeEnd(ctx);
    keepEnd(ctx, end.verdict == EndVerdict::certified ? &end : nullptr);
    if (end.verdict == EndVerdict::certified) {
      if (result != 0 || ctx->convergenceStatus != 0) {
        setConvergenceReason(ctx, kCatalog, kMsgCertifiedEnd, end.decrease);
        ctx->convergenceStatus = 0;
        result = 0;
      }
      return result;
    }
    const bool descent = end.verdict == EndVerdict::coneDescent;
    if ((end.verdict == EndVerdict::lower || (descent && !descended)) && round < kEndRounds) {
      RunEnd before;
      before.save(ctx);
      std::copy(end.lower.begin(), end.lower.end(), ctx->optimStatus->x);
      scatter(ctx, ctx->optimStatus->x);
      int again = 0;
      if (runAgain(ctx, budget, DBL_MAX, &again) && usableObjective(ctx)) {
        // From a descent the lower end is kept; one no lower than the end it left says that the
        // descent found there again is where the fit stops.
        const double kept = kCertifiedDecrease + kCertifiedRelative * std::fabs(before.m2LogLike);
        if (descent && !(ctx->m2LogLike < before.m2LogLike - kept)) {
          descended = true;
          if (!(ctx->m2LogLike <= before.m2LogLike)) {
            before.restore(ctx);
            continue;
          }
        }
        result = again;
        continue;
      }
      before.restore(ctx);
    }
    // Against the residual variance's floor, the optimum lies beyond what the fit may reach: the
    // end is not converged, and its status says so.
    if (ctx->optimStatus->residualFloorMet && result == 0 && ctx->convergenceStatus == 0 &&
        (end.verdict == EndVerdict::lower || end.verdict == EndVerdict::uncertified)) {
      ctx->convergenceStatus = 1;
      setConvergenceReason(ctx, kCatalog, kMsgEndedAtResidualFloor, residualFloor(ctx), end.decrease);
      return 4;
    }
    ctx->convergenceStatus = 1;
    const std::string parameter = parameterName(ctx, end.parameter >= 0 ? end.parameter : 0);
    switch (end.verdict) {
      case EndVerdict::notIdentified:
        notIdentifiedReason(ctx, end);
        break;
      case EndVerdict::notJudged:
        notJudgedReason(ctx, end);
        break;
      case EndVerdict::coneDescent: {
        const RandomSpec* r = randomStructureOf(ctx, end.parameter);
        setConvergenceReason(ctx, kCatalog, kMsgConeDescent, std::string_view(r ? statementName(*r) : parameter), end.decrease);
        break;
      }
      case EndVerdict::lower:
        setConvergenceReason(ctx, kCatalog, kMsgLowerNotFollowed, std::string_view(parameter), end.decrease);
        break;
      default:
        setConvergenceReason(ctx, kCatalog, kMsgUncertifiedEnd, std::string_view(parameter), end.decrease);
        break;
    }
    return 4;
  }
}

void sayEnd(QrvContext* ctx) {
  if (ctx->convergenceStatus != 0) return;
  if (ctx->undeterminedMarks)
    for (std::int64_t i = 0; i < ctx->nCovParms; ++i)
      if (ctx->undeterminedMarks[i]) xpmlog(kCatalog, kMsgUndetermined, std::string_view(parameterName(ctx, i)));
  if (ctx->informationUnjudged) xpmlog(kCatalog, kMsgInformationNotJudged, ctx->unjudgedInformation, ctx->unjudgedRounding);
}

// Where a CSH/UCH variance ended near 0, a correlation at its limit, a variance beside a far
// covariate at its floor, or a REPEATED variance near 0, the certificate speaks only of the
// neighbourhood of that end: one more run starts from the interior (each variance at its scale,
// each covariance and correlation at 0; beside a far covariate, as farCovariateInterior says), and
// the lower end is kept, whether that run's end is certified or not.
int interiorStart(QrvContext* ctx, RunBudget& budget, int result) {
  if (result != 0 || ctx->convergenceStatus != 0) return result;
  const std::vector<std::int64_t> atLimit = correlationsAtLimit(ctx);
  const bool repeatedNearZero = endsWithRepeatedVarianceNearZero(ctx);
  if (!(endsWithZeroShapeVariance(ctx) || endsWithZeroBesideFarCovariate(ctx) || repeatedNearZero || !atLimit.empty()))
    return result;
  RunEnd first;
  first.save(ctx);
  for (std::int64_t i = 0; i < std::min(ctx->nOptimized, ctx->nGParms); ++i) {
    if (ctx->heldFlags[i]) continue;
    const ParmRole role = parameterRole(ctx, i);
    if (role == ParmRole::variance || role == ParmRole::rootDiagonal)
      ctx->theta[i] = std::copysign(parameterScale(ctx, i), role == ParmRole::rootDiagonal ? ctx->theta[i] : 1.0);
    else if (role == ParmRole::covariance || role == ParmRole::correlation)
      ctx->theta[i] = 0;
  }
  for (std::int64_t i = ctx->nGParms; i < ctx->nOptimized; ++i) {
    if (ctx->heldFlags[i]) continue;
    const ParmRole role = parameterRole(ctx, i);
    if (role == ParmRole::correlation) ctx->theta[i] = 0;
    else if (repeatedNearZero && role == ParmRole::repeatedVariance) ctx->theta[i] = parameterScale(ctx, i);
  }
  farCovariateInterior(ctx);
  double start = objectiveAt(ctx);
  // A correlation that ended at its limit starts where -2 l_R is lowest among a few values inside:
  // from 0 the first step can overshoot a narrow optimum inside back to the limit (one AR(1) series
  // of 16 points: from 0 to 0.7 every start ends at the limit, from 0.8 at the optimum 0.84).
  for (const std::int64_t i : atLimit) {
    double best = ctx->theta[i], lower = -1, upper = 1;
    correlationLimits(ctx, i, &lower, &upper);
    for (const double value : kInteriorCorrelations) {
      // Inside: not the limit itself (-0.5 is one of a block of three columns).
      if (!(value > lower + kInteriorMargin && value < upper - kInteriorMargin)) continue;
      ctx->theta[i] = value;
      if (const double f = objectiveAt(ctx); f < start || !(start < kObjectiveInfinite)) start = f, best = value;
    }
    ctx->theta[i] = best;
  }
  if (!(objectiveAt(ctx) < kObjectiveInfinite)) {
    first.restore(ctx);
    return result;
  }
  int again = 0;
  if (runAgain(ctx, budget, DBL_MAX, &again) && usableObjective(ctx) &&
      (again == 0 || ctx->convergenceStatus == 1))
    again = settleEnd(ctx, budget, again);
  // The lower end is kept, certified or with its reason: a point lower than the first end shows that
  // its certificate held only about it.
  if ((again == 0 || ctx->convergenceStatus == 1) && usableObjective(ctx) &&
      ctx->m2LogLike < first.m2LogLike - (kCertifiedDecrease + kCertifiedRelative * std::fabs(first.m2LogLike))) {
    return again;
  }
  first.restore(ctx);
  return result;
}

}  // namespace qrv
