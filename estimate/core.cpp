// The estimation driver of a BY group, the BLUP-only path, and the finishing of a fit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/convergence_text.h"
#include "estimate/estimation.h"
#include "estimate/likelihood.h"
#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "estimate/theta_roles.h"
#include "estimate/working_scale.h"
#include "inference/first_solve.h"
#include "levelize/design.h"
#include "mme/by_group.h"
#include "mme/covariate_centering.h"
#include "mme/equations.h"
#include "mme/matrix_status.h"
#include "mme/root_form.h"
#include "mme/solve.h"
#include "mme/work_bounds.h"
#include "numerics/qr_bspline.h"
#include "output/blup_dataset.h"
#include "output/covparms_table.h"
#include "platform/messages.h"
#include "platform/matrix_service.h"
#include "platform/optimizer.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/section_timer.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgNoBoundAtZero = 1470;
constexpr int kMsgAtStructuralBound = 1480;
constexpr int kMsgSingularAt = 1487;
constexpr int kMsgAtUserBound = 1488;
constexpr int kMsgPrintedDigits = 1694;
constexpr int kMsgNotConverged = 1400;
constexpr std::int32_t kNotConvergedCode = 4;
// What the driver returns for a fit that did not converge although nothing failed outright.
constexpr int kStoppedEarly = 4;

// The equations and the first solve come from this module's builders.
void wireFirstSolve() {
  FirstSolveRoutines& r = firstSolveRoutines();
  if (!r.buildXX) r.buildXX = [](QrvContext* ctx) -> std::int32_t { return QrvBuildXX(ctx); };
  if (!r.buildXWX) r.buildXWX = [](QrvContext* ctx) -> std::int32_t { return QrvBuildXWX(ctx); };
  if (!r.setUpMME) r.setUpMME = [](QrvContext* ctx, std::int32_t mode) { QrvSetUpMMEq(ctx, mode); };
}

bool parmsValuesGiven(const QrvContext* ctx) {
  return ctx->parms && (ctx->parms->nValues > 0 || ctx->parms->parmsData);
}

// Fixed effects only: the sums of squares.
void fixedEffectsSums(QrvContext* ctx) {
  double sr = 0;
  for (std::int64_t i = 0; i < ctx->mmeOrder; ++i) sr += ctx->solution[i] * ctx->rhs[i];
  ctx->bXy = sr;
  ctx->sse = QrvFixedEffectsSse(ctx);
  ctx->yPy = ctx->sse;
  ctx->errorDF = static_cast<double>(ctx->nUsed - ctx->rankX);
  double total = ctx->noInt ? (ctx->hasWeight ? ctx->sumWYY : ctx->sumYY)
                            : (ctx->hasWeight ? ctx->weightedCSS : ctx->correctedSS);
  if (isMissing(total) || !(total >= 0)) total = 0;
  ctx->totalSS = total;
  ctx->modelSS = QrvModelSs(ctx, total, ctx->sse);
  ctx->modelDF = static_cast<double>(ctx->noInt ? ctx->rankC : ctx->rankC - 1);
}

// Fixed effects only (a REPEATED VC structure of one block among them: its variance is the
// residual's). The residual variance has a closed form, so PARMS values are evaluated (the
// ParmSearch table) and then give way to it, unless they are to stand: held, or taken as given
// under NOITER where the residual variance is not profiled.
int fixedEffectsFit(QrvContext* ctx, SectionTimer& fit) {
  fixedEffectsSums(ctx);
  const bool values = parmsValuesGiven(ctx);
  // The bounds hold for the values and the estimate alike (bounds that cross end the step).
  if (values || ctx->lowerB || ctx->upperB) QrvThetaSetBound(ctx);
  if (values) {
    fit.pause();
    const int started = QrvThetaInitialize(ctx);
    fit.resume();
    if (started != 0) return started;
    if (ctx->heldCount == ctx->nCovParms || (ctx->noIter && ctx->noProfile)) {
      const JudgedEnd end = QrvJudgedEnd(ctx);
      QrvBoundaryEstimates(ctx);
      return QrvPostOptim(ctx, end);
    }
    ctx->yPy = ctx->sse;  // the points' solves left their own
  }
  ctx->sigma2 = ctx->errorDF <= 0 ? missingValue() : ctx->sse / ctx->errorDF;
  // LOWERB= and UPPERB= bound it as they bound any parameter: the criterion falls and then rises
  // in the residual variance, so the bounded estimate is the bound it lies beyond.
  ctx->onBoundCount = 0;
  const auto bound = [&](const double* given, std::int32_t count) {
    const std::int64_t i = ctx->residualParmIndex;
    return given && i >= 0 && i < count && !isMissing(given[i]) ? given[i] : missingValue();
  };
  if (const double lower = bound(ctx->lowerB, ctx->nLowerB), upper = bound(ctx->upperB, ctx->nUpperB);
      !isMissing(ctx->sigma2)) {
    if (!isMissing(lower) && ctx->sigma2 < lower) ctx->sigma2 = lower, ctx->onBoundCount = 1;
    else if (!isMissing(upper) && ctx->sigma2 > upper) ctx->sigma2 = upper, ctx->onBoundCount = 1;
  }
  if (ctx->nCovParms > 0) ctx->theta[ctx->residualParmIndex] = ctx->sigma2;
  if (const int rc = QrvM2LogLike(ctx); rc != 0) return rc;
  // Without a residual variance there is no likelihood to report: the value that keeps an
  // optimizer away from such points is no statistic.
  if (isMissing(ctx->sigma2) || ctx->sigma2 <= residualFloor(ctx)) {
    xpmlog(kCatalog, 695);
    ctx->m2LogLike = missingValue();
  }
  return 0;
}

// A held parameter needs a value to be held at: HOLD without PARMS values (or PARMSDATA=) would
// report a criterion and estimates at values nobody gave.
void refuseHoldWithoutValues(const QrvContext* ctx) {
  if (ctx->heldCount == 0 || parmsValuesGiven(ctx)) return;
  std::int64_t first = 0;
  while (first < ctx->nCovParms - 1 && !ctx->heldFlags[first]) ++first;
  xpmlog(kCatalog, 94, first + 1);
  xexit(1012);
}

// Within rounding of a bound, in the parameter's units.
bool onBound(double v, const OptimStatus& status, std::int64_t free, double scale) {
  const auto near = [&](double b) { return std::fabs(b) < DBL_MAX && std::fabs(v - b) <= kOnBoundWidth * std::max(std::fabs(b), scale); };
  return near(status.lower[free]) || near(status.upper[free]);
}

// A LOWERB= or UPPERB= value at the parameter: a bound the user asked for.
bool userBound(const QrvContext* ctx, std::int64_t parm) {
  const auto given = [&](const double* values, std::int32_t count) {
    return values && parm < count && !isMissing(values[parm]);
  };
  return given(ctx->lowerB, ctx->nLowerB) || given(ctx->upperB, ctx->nUpperB);
}

// Multiplies the profiled RANDOM parameters by the residual variance (every GROUP level).
void naturalScale(QrvContext* ctx) { profiledToPrinted(ctx, ctx->sigma2, ctx->theta, ctx->nGParms); }

// EM-REML updates one variance per effect and GROUP level and the residual variance. Any other
// structure would be estimated in the variance-components layout while its tables read its own,
// so such a model is refused before anything is computed.
void refuseEmForOtherStructures(const QrvContext* ctx) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if (ctx->randomSpecs[s].type != kCovVC) {
      xpmlog(kCatalog, 109, std::string_view("RANDOM"), std::string_view(covTypeName(ctx->randomSpecs[s].type)));
      xexit(1012);
    }
  // A VC REPEATED structure without GROUP= is the one residual variance.
  const RepeatedSpec* rep = ctx->repeated;
  if (rep && rep->blockParmCount > 0 && (rep->type != kCovVC || rep->groupEffectRec)) {
    xpmlog(kCatalog, 109, std::string_view("REPEATED"), std::string_view(covTypeName(ctx->repeated->type)));
    xexit(1012);
  }
}

// A variance of a diagonal G block (VC, and TOEP of one band, whose one variance is its whole
// block) at or below the size read as its zero.
bool nearZeroVariance(const QrvContext* ctx, std::int64_t parm) {
  const RandomSpec* r = randomStructureOf(ctx, parm);
  const bool diagonalBlock = r && (r->type == kCovVC || (r->type == kCovTOEP && r->band == 1));
  return diagonalBlock && ctx->theta[parm] <= kZeroVarianceFloors * ctx->singRes * parameterScale(ctx, parm);
}

// The equations built again and solved at theta as it stands, without the columns of zero
// variances; -2 l_R there with the residual variance as it stands.
void solveAtTheta(QrvContext* ctx) {
  QrvBuildGinv(ctx, 0);
  QrvSetUpMMEq(ctx, ctx->repeated ? kMmeRSide : kMmeActiveColumns);
  QrvBLUP(ctx);
  QrvNoteEquationsAtTheta(ctx);
}

// What the post-optimisation makes of a near-zero variance: nothing (not near zero), 0, or an
// estimate that -2 l_R tells from 0.
enum : char { kNotNearZero = 0, kReadAsZero = 1, kToldFromZero = 2 };

// The near-zero variances that are reported as 0. The size read as a zero is many floors of a
// scale taken from the fixed-effects fit, which can lie orders of magnitude above the residual
// variance (one RANDOM effect far larger than the others), so a variance below it may still be an
// optimum well inside the parameter space: each is set to 0 only where -2 l_R there stays within
// the digits the fit keeps of -2 l_R at its end (or falls, an optimum beyond the floor), one after
// another with those taken before it. The equations are left at the estimates taken.
std::vector<char> zeroVariances(QrvContext* ctx) {
  const std::int64_t n = std::min(ctx->nOptimized, ctx->nCovParms);
  std::vector<char> zero(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0);
  std::vector<std::int64_t> tried;
  for (std::int64_t parm = 0; parm < n; ++parm)
    if (nearZeroVariance(ctx, parm)) (ctx->theta[parm] > 0 ? tried.push_back(parm) : void(zero[parm] = kReadAsZero));
  if (tried.empty()) return zero;
  const double end = ctx->m2LogLike;
  // Where the end has no criterion to keep, or its equations may have been built apart from its
  // estimates (a statement that can be evaluated in root form), the variances are read as 0 by
  // their size alone.
  bool rootForm = false;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) rootForm |= ctx->randomSpecs[s].rootForm != kRootFormNever;
  if (isMissing(end) || !(std::fabs(end) < kObjectiveInfinite) || rootForm) {
    for (const std::int64_t parm : tried) zero[parm] = kReadAsZero;
    return zero;
  }
  const std::vector<double> theta(ctx->theta, ctx->theta + ctx->nCovParms);
  const double sigma2 = ctx->sigma2, kept = kCertifiedDecrease + kCertifiedRelative * std::fabs(end);
  bool taken = false, atTaken = true;
  for (const std::int64_t parm : tried) {
    ctx->theta[parm] = 0;
    solveAtTheta(ctx);
    ctx->sigma2 = sigma2;
    atTaken = !isMissing(ctx->m2LogLike) && ctx->m2LogLike <= end + kept;
    if (atTaken) zero[parm] = kReadAsZero, taken = true;
    else ctx->theta[parm] = theta[parm], zero[parm] = kToldFromZero;
  }
  if (!atTaken) {
    solveAtTheta(ctx);
    ctx->sigma2 = sigma2;
    if (!taken) ctx->m2LogLike = end;
  }
  return zero;
}

// A UN block of covariates the fit takes about their means is printed for the covariates as read,
// where its covariances are sums of terms m^2 larger (a slope on t = 1e7 + days): the doubles
// printed fix the centred block, and so -2 l_R, to fewer digits than the fit keeps. Where -2 l_R at
// the estimates as printed (what PARMS with them gives) differs from the end's by more than those
// digits, a note says by how much and how many decimals -2 l_R keeps there. The equations are left
// at the printed point; QrvEquationsAtEnd builds those of the end again.
void notePrintedDigits(QrvContext* ctx) {
  const double end = ctx->m2LogLike, sigma2 = ctx->sigma2;
  if (isMissing(end) || !(std::fabs(end) < kObjectiveInfinite) || isMissing(sigma2) || !(sigma2 > 0)) return;
  std::vector<const RandomSpec*> centred;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    const RandomSpec& r = ctx->randomSpecs[s];
    if (r.columnCentre && !r.rootAsRead && r.type == kCovUN && r.band >= r.blockOrder &&
        r.blockParmCount == r.blockOrder * (r.blockOrder + 1) / 2)
      centred.push_back(&r);
  }
  if (centred.empty()) return;
  const std::vector<double> theta(ctx->theta, ctx->theta + ctx->nCovParms);
  // A profiled RANDOM root is one over the residual variance's root.
  const double unit = ctx->noProfile ? 1.0 : std::sqrt(sigma2);
  for (const RandomSpec* r : centred)
    for (std::int64_t g = 0; g < r->groupCount; ++g) {
      double* block = ctx->theta + r->firstParm + g * r->blockParmCount;
      for (std::int64_t k = 0; k < r->blockParmCount; ++k) block[k] *= unit;
      qrvUserRoot(*r, block);
      factorToCovariance(block, r->blockOrder);
      // The covariances printed, taken into the fit's coordinates without rounding.
      qrvCentreGivenBlock(*r, block, nullptr);
      for (std::int64_t i = 0; i < r->blockOrder; ++i) zchol(static_cast<std::int32_t>(i), block, 0.0);
      for (std::int64_t k = 0; k < r->blockParmCount; ++k) block[k] /= unit;
    }
  solveAtTheta(ctx);
  const double printed = ctx->m2LogLike;
  // The equations of the end are built again after this (QrvEquationsAtEnd).
  std::copy(theta.begin(), theta.end(), ctx->theta);
  ctx->sigma2 = sigma2;
  ctx->m2LogLike = end;
  const double kept = kCertifiedDecrease + kCertifiedRelative * std::fabs(end);
  const double apart = std::fabs(printed - end);
  if (isMissing(printed) || !(apart > kept)) return;
  xpmlog(kCatalog, kMsgPrintedDigits, std::string_view(statementName(*centred.front())), printed, apart,
         static_cast<std::int64_t>(std::max(0.0, std::floor(-std::log10(apart)))));
}

// A parameter's value for the covariates as read, as the estimates print it: a CSH correlation
// that the fit bounds about the covariate's mean is another number as read.
double valueAsRead(const QrvContext* ctx, std::int64_t parm) {
  std::vector<double> shown(ctx->theta, ctx->theta + ctx->nCovParms);
  qrvUserCovParms(ctx, shown.data());
  return shown[static_cast<std::size_t>(parm)];
}

}  // namespace

bool QrvBoundaryEstimates(QrvContext* ctx) {
  const OptimStatus& status = *ctx->optimStatus;
  ctx->gPositiveDefinite = 1;
  ctx->onBoundCount = 0;
  bool zeroed = false;
  const std::vector<char> zero = zeroVariances(ctx);
  std::int64_t free = 0;
  // G is singular at this parameter: pdG 0, and a note that names it and its statement.
  const auto singularAt = [&](std::int64_t parm, const RandomSpec& r) {
    ctx->gPositiveDefinite = 0;
    xpmlog(kCatalog, kMsgSingularAt, std::string_view(parameterName(ctx, parm)), std::string_view(statementName(r)));
  };
  for (std::int64_t parm = 0; parm < std::min(ctx->nOptimized, ctx->nCovParms); ++parm) {
    const bool isFree = !ctx->heldFlags[parm];
    double& v = ctx->theta[parm];
    const double scale = parameterScale(ctx, parm);
    const ParmRole role = parameterRole(ctx, parm);
    const RandomSpec* r = randomStructureOf(ctx, parm);
    if (zero[parm] == kReadAsZero) {
      // A zero variance: its columns leave the equations.
      v = 0;
      zeroed = true;
      singularAt(parm, *r);
      if (isFree) ++ctx->onBoundCount;
      // NOBOUND asked for an estimate below 0 that these variances cannot take.
      if (ctx->noBound && isFree) {
        xpmlog(kCatalog, kMsgNoBoundAtZero, std::string_view(parameterName(ctx, parm)));
        raiseRc(ctx, 4);
      }
    } else if (zero[parm] == kToldFromZero && !userBound(ctx, parm)) {
      // An estimate inside the parameter space, however near its floor on a scale that a
      // dominant effect may have lifted far above it: not on a bound, and G not singular there.
    } else if (r && ((role == ParmRole::rootDiagonal && std::fabs(v) <= kSingularRootFloors * rootDiagonalFloor(ctx, parm)) ||
                     ((role == ParmRole::rootDiagonal || role == ParmRole::variance) && !isFree && ctx->parmsRoot &&
                      ctx->parmsRoot[parm] == 0.0))) {
      // The root at (or within a few of) its floor stands for a zero: G is singular there, and
      // -2 l_R differs from its value at the zero by about the floor squared. A held root says
      // the same of the G it holds, as does one held where PARMS gives a singular block, and a
      // variance held at the floor that stands for its zero.
      singularAt(parm, *r);
      if (isFree) ++ctx->onBoundCount;
    } else if (isFree && status.lower && status.eigenOrder && status.eigenOrder[free] > 0 &&
               onBound(ctx->theta[parm - 1] + status.eigenOrder[free] * v, status, free - 1,
                       parameterScale(ctx, parm - 1))) {
      // A CS block's other eigenvalue v + n c at the variance's floor: G is singular there.
      singularAt(parm, *r);
      ++ctx->onBoundCount;
    } else if (double lo = 0, hi = 0; correlationLimits(ctx, parm, &lo, &hi) &&
                                      (std::fabs(v - lo) <= kOnBoundWidth || std::fabs(v - hi) <= kOnBoundWidth)) {
      // A correlation at its own limit (reached in root form, or held there): G is singular there.
      singularAt(parm, *r);
      if (isFree) ++ctx->onBoundCount;
    } else if (isFree && status.lower && onBound(v, status, free, scale)) {
      ++ctx->onBoundCount;
      if (userBound(ctx, parm)) {
        xpmlog(kCatalog, kMsgAtUserBound, std::string_view(parameterName(ctx, parm)), v);
      } else {
        // A bound the equations need, not one the user set: the optimum lies at or beyond it.
        // A RANDOM variance or correlation there leaves G singular (or as near it as the
        // equations allow), as a root at its floor does.
        if (r && (role == ParmRole::variance || role == ParmRole::correlation)) singularAt(parm, *r);
        if (!(r && role == ParmRole::variance))
          xpmlog(kCatalog, kMsgAtStructuralBound, std::string_view(parameterName(ctx, parm)), valueAsRead(ctx, parm));
      }
    }
    if (isFree) ++free;
  }
  return zeroed;
}

int QrvPostOptim(QrvContext* ctx, const JudgedEnd& end) {
  int result = 0;
  // Without random effects the equations are those of the fixed effects alone, at any parameters.
  if (ctx->covKind == 0 && ctx->heldCount == ctx->nCovParms && ctx->gPositiveDefinite) {
    if (!ctx->mmeMatrix) result = kMatrixMissingOperation;
    else result = ctx->mmeMatrix->inverseDiagonal(ctx->cInvDiag);
  }
  if (!ctx->gPositiveDefinite) {
    ctx->textBuffer[0] = '\0';
    const int n = xpmstr(std::span<char>(ctx->textBuffer, static_cast<std::size_t>(ctx->textLength)), kCatalog, 106);
    if (!ctx->noPrint && ctx->tables) QrvPrintNote(ctx->tables, n, ctx->textBuffer, 99, 0);
    // The log line is the catalog message, with its NOTE prefix.
    xpmlog(kCatalog, 106);
  }
  if (result == 0) result = QrvEquationsAtEnd(ctx, end);
  if (!ctx->noProfile) naturalScale(ctx);
  QrvReportHeldValues(ctx);
  return result;
}

namespace {

void runTable(TableRoutine routine, QrvContext* ctx) {
  if (routine && !ctx->noPrint) routine(ctx);
}

// The ConvergenceStatus table, and for every status but 0 a WARNING with the reason, whatever
// the print options: a fit that failed or stopped early is never reported as one that ended well.
void reportConvergence(QrvContext* ctx) {
  runTable(resultTableRoutines().convergenceStatus, ctx);
  if (ctx->convergenceStatus == 0) return;
  const std::string_view reason(ctx->convergenceText ? ctx->convergenceText : "",
                                ctx->convergenceText ? static_cast<std::size_t>(std::max(ctx->convergenceTextLength, 0)) : 0);
  xpmlog(kCatalog, kMsgNotConverged, std::int64_t{ctx->convergenceStatus}, reason);
  raiseRc(ctx, kNotConvergedCode);
}

// A solve that stopped before its criterion was met has no solutions: its rows are written with
// missing ones, as the OUTPUT rows of a fit that stopped early are.
std::int32_t writeUnsolvedBLUP(QrvContext* ctx) {
  if (ctx->solution) std::fill(ctx->solution, ctx->solution + ctx->mmeOrder, missingValue());
  ctx->solutionScale = SolutionScale::user;  // missing on any scale
  xpmlog(kCatalog, 1577);
  return QrvWriteBLUP(ctx);
}

}  // namespace

int QrvBLUPOnly(QrvContext* ctx) {
  if (ctx->logNote) xpmlog(kCatalog, 818);
  const std::string_view method = ctx->blupMethod == 1 ? "DIRECT" : ctx->blupMethod == 3 ? "IOD" : "IOC";
  ctx->convergenceStatus = 0;
  if (ctx->blupMethod != 1) {
    if (ctx->blupMaxIter == 0) {
      ctx->convergenceStatus = 1;
      setConvergenceReason(ctx, kCatalog, 121, method);
      reportConvergence(ctx);
      const std::int32_t written = writeUnsolvedBLUP(ctx);
      return written != 0 ? written : kStoppedEarly;
    }
    if (ctx->blupMaxIter < 0) ctx->blupMaxIter = ctx->mmeOrder + 2;
  } else {
    setConvergenceReason(ctx, kCatalog, 121, method);
  }
  QrvThetaSetBound(ctx);
  const ParmsSpec* parms = ctx->parms;
  if (!parms || (parms->nValues == 0 && !parms->parmsData)) {
    xpmlog(kCatalog, 120);
    xexit(1012);
  }
  // A list for the one covariance parameter is its grid, of which the first point is taken.
  const bool oneParameterGrid = ctx->nCovParms == 1 && parms->singleGroup;
  if (!parms->parmsData && parms->nValues != ctx->nCovParms && !oneParameterGrid) {
    xpmlog(kCatalog, 93, ctx->nCovParms, std::int64_t{parms->nValues});
    xexit(1012);
  }
  if (const int rc = QrvThetaParms(ctx); rc != 0) return rc;
  // The data set holds the solution for the response as read.
  const auto write = [ctx] {
    QrvUnshiftSolution(ctx);
    return QrvWriteBLUP(ctx);
  };
  const auto finish = [ctx](std::int32_t written) {
    reportConvergence(ctx);
    return written != 0 ? written : ctx->convergenceStatus != 0 ? kStoppedEarly : 0;
  };
  if (ctx->blupMethod == 3) {
    std::int64_t iterations = 0;
    const int rc = QrvSolveIOD(ctx, ctx->blupMaxIter, &iterations, ctx->blupTol);
    if (rc == kIodConverged) {
      setConvergenceReason(ctx, kCatalog, 123, method, ctx->blupTol, std::string_view("TOL"));
      return finish(write());
    }
    ctx->convergenceStatus = 1;
    if (rc == kIodIterationLimit) {
      setConvergenceReason(ctx, kCatalog, 122, method, ctx->blupTol, std::string_view("TOL"));
      return finish(writeUnsolvedBLUP(ctx));
    }
    setConvergenceReason(ctx, kCatalog, 124, method);
    reportConvergence(ctx);
    return rc;
  }
  QrvSetUpMMEq(ctx, ctx->repeated ? kMmeRSide : kMmeActiveColumns);
  if (!ctx->mmeMatrix) {
    xpmlog(kCatalog, 1100);
    xexit(1012);
  }
  if (ctx->blupMethod == 1) {
    qrvMatrixCheck(ctx->mmeMatrix->solve(ctx->rhs, ctx->solution, 1));
    return finish(write());
  }
  ctx->mmeMatrix->userPointer = ctx;
  if (ctx->blupItPrint != 0 && !ctx->iterHistoryOpen) runTable(resultTableRoutines().iterHistory, ctx);
  std::int64_t iterations = 0;
  double change = 0;
  const int rc = ctx->mmeMatrix->iterativeSolve(ctx->rhs, ctx->solution, 1, ctx->blupMaxIter, &iterations, ctx->blupTol,
                                                &change);
  std::int32_t written = 0;
  if (rc == 0) {
    setConvergenceReason(ctx, kCatalog, 123, method, ctx->blupTol, std::string_view("TOL"));
    written = write();
  } else if (rc == kMatrixIterationLimit) {
    ctx->convergenceStatus = 1;
    setConvergenceReason(ctx, kCatalog, 122, method, ctx->blupTol, std::string_view("TOL"));
    written = writeUnsolvedBLUP(ctx);
  } else {
    qrvMatrixCheck(rc);
  }
  if (ctx->iterHistoryOpen) {
    if (iterations > ctx->lastHistoryIteration) QrvSolveIterHistory(ctx, iterations, 1, change);
    if (ctx->tables) QrvCloseTable(ctx->tables);
    ctx->iterHistoryOpen = 0;
  }
  return finish(written);
}

namespace {

int estimateAndFinish(QrvContext* ctx) {
  if (ctx->method == 3 && ctx->covKind != 0) refuseEmForOtherStructures(ctx);
  refuseHoldWithoutValues(ctx);
  wireFirstSolve();
  if (const int rc = QrvDF(ctx); rc != 0) return rc;
  // A refused group estimated nothing: it counts as one whose fit could not start.
  if (QrvCheckParmsSupported(ctx) != 0) return kFitNotStarted;
  QrvCheckResidualConfounding(ctx);
  // The fit's row holds all that follows the first solve but the starting values, which have a
  // row of their own: the optimization, and the solves and tables that finish it.
  SectionTimer fit(ctx, &PerformSpec::secOptimize);
  if (ctx->covKind == 0) return fixedEffectsFit(ctx, fit);
  QrvResetEvaluations(ctx);
  QrvThetaSetBound(ctx);
  fit.pause();
  const int started = QrvThetaInitialize(ctx);
  fit.resume();
  if (started != 0) return started;
  if (ctx->heldCount == ctx->nCovParms) {
    const JudgedEnd end = QrvJudgedEnd(ctx);
    QrvBoundaryEstimates(ctx);
    return QrvPostOptim(ctx, end);
  }
  if (ctx->logNote) xpmlog(kCatalog, 817);
  QrvHistoryStart(ctx);
  int result = QrvOptimReset(ctx, ctx->method, 0);
  if (result != 0 && result != 2) return result;
  runTable(resultTableRoutines().optInfo, ctx);
  if (ctx->method == 1) {
    // With every parameter held but the profiled residual variance there is nothing to
    // optimize: the fit is the one point. So it is under NOITER, at the point PARMS prepared,
    // which may lie where only the root form takes it (a singular G given), beyond the bounds an
    // optimizer would first move it into.
    result = result == 0 && !ctx->noIter ? QrvREML(ctx) : QrvEvaluateHeldPoint(ctx);
    // An R side on the data's scale has no residual parameter: sigma2 is its scale.
    if (!ctx->rSideScaled) ctx->theta[ctx->residualParmIndex] = ctx->sigma2;
  } else if (ctx->method == 3) {
    result = QrvEMREML(ctx, ctx->emMaxIter, kEmEstimate);
    // Iterations that lost the residual variance leave no estimate of any parameter.
    if (result == kEmResidualFailed) result = kFitNotStarted;
    if (result == 0) result = QrvSettleEmEnd(ctx);
    // Iterations that ended at their limit give no estimates, as the optimizer's do not.
    if (result == 0 && ctx->convergenceStatus != 0) result = kStoppedEarly;
    QrvHistoryEnd(ctx);
  } else {
    xpmlog(kCatalog, 59, std::string_view("UNKNOWN"));
    xexit(1012);
  }
  const JudgedEnd end = QrvJudgedEnd(ctx);
  QrvLeaveRootForm(ctx);
  if (isMissing(ctx->sigma2) && result != kFitNotStarted) result = -32;
  if (result == -32 && ctx->convergenceStatus == 0) {
    // The residual variance ended missing after a reason that read as success.
    ctx->convergenceStatus = 1;
    setConvergenceReason(ctx, kCatalog, 358);
  }
  // Zero variances and a singular G are judged before the Convergence Status table reports them.
  const bool zeroed = result == 0 && QrvBoundaryEstimates(ctx);
  reportConvergence(ctx);
  if (result == 0) {
    if (!zeroed && ctx->gPositiveDefinite) notePrintedDigits(ctx);
    result = QrvPostOptim(ctx, end);
  } else if (!ctx->noPrint) {
    // What a failed fit leaves is on the natural scale, every GROUP level alike; the table lists
    // the parameters without values, as where the estimation stopped is no estimate.
    if (!ctx->noProfile && !isMissing(ctx->sigma2)) naturalScale(ctx);
    if (auto covParms = resultTableRoutines().covParms) covParms(ctx, 0);
  }
  if (ctx->matrixManager && ctx->zzMatrix) qrvMatrixCheck(ctx->matrixManager->releaseObject(&ctx->zzMatrix));
  return result;
}

}  // namespace

int QrvCore(QrvContext* ctx) {
  // Nothing of the previous group's status may stand for this group's.
  ctx->convergenceStatus = 0;
  ctx->convergenceTextLength = 0;
  if (ctx->blup) {
    SectionTimer fit(ctx, &PerformSpec::secOptimize);
    return QrvBLUPOnly(ctx);
  }
  const int result = estimateAndFinish(ctx);
  // What follows (tables, LS-means, the OUTPUT data set) reads the solution for the response
  // as read.
  QrvUnshiftSolution(ctx);
  return result;
}

}  // namespace qrv
