// The equations every number after a fit is computed from: those of the point whose end was judged.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/gradient.h"
#include "estimate/likelihood.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "mme/covariate_centering.h"
#include "mme/equations.h"
#include "mme/root_form.h"
#include "mme/solve.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgEquationsApart = 1700;
constexpr int kMsgEndWithoutValue = 1772;
constexpr std::int32_t kInternalFailureCode = 1012;

// Whether the G^-1 form can take statement r's point: each root diagonal and each CSH or UCH
// variance at or above its floor, each correlation within its bounds. A point of the root form
// beyond them (a singular G) has no G^-1.
bool gInverseTakes(const QrvContext* ctx, const RandomSpec& r) {
  for (std::int64_t g = 0; g < r.groupCount; ++g) {
    const std::int64_t first = r.firstParm + g * r.blockParmCount;
    if (r.type == kCovUN || r.type == kCovCHOL) {
      bool takes = true;
      forEachRootEntry(r.blockOrder, r.band, [&](std::int64_t i, std::int64_t j, std::int64_t at) {
        if (i == j && !qrvCentredRowEntry(r, at) && std::fabs(ctx->theta[first + at]) < rootDiagonalFloor(ctx, first + at))
          takes = false;
      });
      if (!takes) return false;
      continue;
    }
    for (std::int64_t parm = first; parm < first + r.blockParmCount; ++parm) {
      double lower = 0, upper = 0;
      const double v = ctx->theta[parm];
      if (isCshVariance(ctx, parm) && v < ctx->singRes * parameterScale(ctx, parm)) return false;
      if (!isCshVariance(ctx, parm) && correlationBounds(ctx, parm, &lower, &upper) && (v < lower || v > upper)) return false;
    }
  }
  return true;
}

}  // namespace

bool qrvHeldAtLimit(const QrvContext* ctx, const RandomSpec& r, const double* values) {
  if (!ctx->heldFlags && !ctx->noIter) return false;
  for (std::int64_t parm = r.firstParm; parm < r.firstParm + r.parmCount; ++parm) {
    // NOITER evaluates every value where it is given, as HOLD does the values it holds.
    if (!ctx->noIter && !ctx->heldFlags[parm]) continue;
    double lower = 0, upper = 0;
    const double v = values[parm];
    if ((parameterRole(ctx, parm) == ParmRole::rootDiagonal || isCshVariance(ctx, parm)) && v == 0.0) return true;
    if (!isCshVariance(ctx, parm) && correlationBounds(ctx, parm, &lower, &upper) && (v < lower || v > upper)) return true;
  }
  return false;
}

namespace {

bool anyRootForm(const std::vector<char>& rootForm) {
  return std::any_of(rootForm.begin(), rootForm.end(), [](char c) { return c != 0; });
}

// The equations of `point` built again: its statements marked in `rootForm` in root form, every
// other with G^-1 (a variance of 0 leaving its columns out). -2 l_R of the equations into m2LogLike.
void buildAt(QrvContext* ctx, const std::vector<double>& point, const std::vector<char>& rootForm) {
  std::copy(point.begin(), point.end(), ctx->theta);
  if (!anyRootForm(rootForm)) {
    QrvBuildGinv(ctx, 0);
    QrvSetUpMMEq(ctx, ctx->repeated ? kMmeRSide : kMmeActiveColumns);
  } else {
    for (std::int32_t s = 0; s < ctx->nRandom; ++s)
      if (rootForm[static_cast<std::size_t>(s)]) ctx->randomSpecs[s].rootForm = kRootFormActive;
    if (ctx->repeated) {
      QrvSetUpMMEq(ctx, kMmeRSide);
    } else {
      // The root form writes into the pattern of the fit's evaluations, which a build with columns
      // left out may have changed.
      for (std::int32_t s = 0; s < ctx->nRandom; ++s)
        if (rootForm[static_cast<std::size_t>(s)]) ctx->randomSpecs[s].rootForm = kRootFormEligible;
      QrvSetUpMMEq(ctx, kMmePattern);
      for (std::int32_t s = 0; s < ctx->nRandom; ++s)
        if (rootForm[static_cast<std::size_t>(s)]) ctx->randomSpecs[s].rootForm = kRootFormActive;
      QrvBuildGinv(ctx, 0);
      QrvUpdateMMEq(ctx);
    }
  }
  QrvBLUP(ctx);
  QrvNoteEquationsAtTheta(ctx);
}

}  // namespace

JudgedEnd QrvJudgedEnd(const QrvContext* ctx) {
  JudgedEnd end;
  end.theta.assign(ctx->theta, ctx->theta + ctx->nCovParms);
  end.sigma2 = ctx->sigma2;
  end.m2LogLike = ctx->m2LogLike;
  end.rootForm.assign(static_cast<std::size_t>(std::max(ctx->nRandom, 0)), 0);
  const GradientStore* store = ctx->gradientStore;
  const bool evaluated = store && store->evaluatedMode > 0 && QrvEquationsAt(ctx, ctx->theta, store->evaluatedForms);
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    end.rootForm[static_cast<std::size_t>(s)] =
        evaluated ? store->evaluatedForms[s] : r.rootForm != kRootFormNever && !gInverseTakes(ctx, r);
  }
  return end;
}

bool qrvEquationsAgree(double judged, double equations) {
  if (isMissing(judged) || isMissing(equations)) return isMissing(judged) && isMissing(equations);
  return std::fabs(equations - judged) <= kEquationsAgreement * std::max(1.0, std::fabs(judged));
}

int QrvEquationsAtEnd(QrvContext* ctx, const JudgedEnd& end) {
  const double judged = ctx->m2LogLike, sigma2 = ctx->sigma2;
  // A rejected or failed point's value (or none at all) is not the end's criterion: no value was
  // recorded there, a failure of its own, never a disagreement with the equations.
  if (!isMissing(judged) && !(std::fabs(judged) < kObjectiveInfinite)) {
    xpmlog(kCatalog, kMsgEndWithoutValue);
    raiseRc(ctx, kInternalFailureCode);
    return kEndWithoutValue;
  }
  const std::vector<double> printed(ctx->theta, ctx->theta + ctx->nCovParms);
  const std::vector<char> none(end.rootForm.size(), 0);
  const std::vector<char>* form = &none;
  if (ctx->covKind != 0) {
    // The estimates as printed, where a variance read as 0 was judged by its value there; else the
    // end itself, in the form it was judged in.
    if (QrvEquationsAt(ctx, printed.data(), nullptr)) {
    } else if (QrvEquationsAt(ctx, end.theta.data(), end.rootForm.data())) {
      form = &end.rootForm;
    } else if (printed != end.theta && !anyRootForm(end.rootForm)) {
      buildAt(ctx, printed, none);
    } else {
      form = &end.rootForm;
      ctx->sigma2 = end.sigma2;
      buildAt(ctx, end.theta, end.rootForm);
    }
  }
  std::copy(printed.begin(), printed.end(), ctx->theta);
  // One comparison, whether the equations were built again or stood from the end's evaluation.
  ctx->sigma2 = sigma2;
  const double equations = ctx->covKind != 0 ? qrvM2LogLikeOf(ctx) : judged;
  ctx->m2LogLike = judged;
  if (!qrvEquationsAgree(judged, equations)) {
    xpmlog(kCatalog, kMsgEquationsApart, judged, equations);
    raiseRc(ctx, kInternalFailureCode);
    // A fault of the program, never of the data: the checked build stops at it.
    assert(!"the equations after the fit are not those of its judged end");
    return kEquationsApart;
  }
  // The statements of the end in root form stay so while the results are read from its equations.
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if ((*form)[static_cast<std::size_t>(s)]) ctx->randomSpecs[s].rootForm = kRootFormActive;
  if (anyRootForm(*form)) qrvRootFormResults(ctx);
  return 0;
}

}  // namespace qrv
