#include "inference/first_solve.h"
#include "inference/tests_table.h"

#include "inference/contrast_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "inference/ddf.h"
#include "inference/effect_containment.h"
#include "inference/group_fit.h"
#include "inference/lsmeans_prep.h"
#include "estimate/working_scale.h"
#include "levelize/design.h"
#include "levelize/effect_queries.h"
#include "mme/covariate_centering.h"
#include "mme/matrix_status.h"
#include "mme/solve.h"
#include "mme/fixed_residuals.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/section_timer.h"

namespace qrv {

FirstSolveRoutines& firstSolveRoutines() {
  static FirstSolveRoutines routines = [] {
    FirstSolveRoutines r;
    r.lsmeansRows = QrvLSMeansRows;
    // ESTIMATE and CONTRAST rows first, then the LS-means rows and their differences.
    r.requestEstimability = [](QrvContext* ctx) -> std::int32_t {
      const std::int32_t status = QrvCheckEstimability(ctx);
      QrvCheckLSMeansEstimability(ctx);
      return status;
    };
    return r;
  }();
  return routines;
}

void QrvHermite(QrvContext* ctx) {
  const GroupFit fit = groupFit(ctx);
  ctx->hermite = QrvHermite(fit);
  // Constructed effects answer containment numerically on a copy of X'X kept for the group.
  LevContext* design = ctx->levRun.design;
  if (design && design->nEft > 0 && fit.p > 0) {
    const std::size_t packedLength = static_cast<std::size_t>(fit.p * (fit.p + 1) / 2);
    auto* packed = static_cast<double*>(managerAllocate(fit, sizeof(double) * packedLength));
    qrvMatrixCheck(qrvMatrixObject(fit.xpx).packedCopy(packed, 1));
    if (zlevefi(design, packed, fit.p, 0, fit.byPool) != 0) xexit(1016);
    managerFree(fit, packed);
  }
}

std::int32_t estimabilityTest(const GroupFit& fit, const double* rows, std::int32_t count, std::int32_t* flags,
                              double tolerance) {
  // X'X is of the columns as the fit takes them: rows for the columns as read meet it centred.
  std::vector<double> centred;
  if (fit.fixedCentring && count > 0) {
    centred.assign(rows, rows + static_cast<std::size_t>(count) * static_cast<std::size_t>(fit.p));
    for (std::int32_t r = 0; r < count; ++r) qrvCentreFixedCoefficients(fit.fixedCentring, centred.data() + static_cast<std::size_t>(r) * fit.p);
    rows = centred.data();
  }
  if (fit.hermite && fit.hermite->H) return zlevcke(rows, count, fit.p, fit.hermite, flags, tolerance);
  std::int64_t nonEstimable = 0;
  qrvMatrixCheck(qrvMatrixObject(fit.xpx).estimability(rows, count, &nonEstimable, flags, 'A', tolerance));
  return static_cast<std::int32_t>(nonEstimable);
}

namespace {

// Builds and factors X'X (X'WX with `build` so): 0, the build's code, or 1 after 856/1103 when it
// is not positive semidefinite. X'X is of the columns as the fit takes them, so that the rank, the
// dropped columns and the hypothesis rows are those of the fit; where the factor drops a column
// of the constant that the centres lean on, the covariates stay as read and X'X is built again.
std::int32_t buildAndFactorXX(QrvContext* ctx, const std::function<std::int32_t(QrvContext*)>& build) {
  for (;;) {
    if (build) {
      const std::int32_t code = build(ctx);
      if (code != 0) return code;
    }
    const int status = qrvMatrixObject(ctx->xxMatrix).factor(0);
    if (status == kMatrixNotPsd) {
      xpmlog(856, 1103);
      return 1;
    }
    qrvMatrixCheck(status);
    if (!ctx->yShift.centring || qrvFixedCentringKept(ctx)) return 0;
    ctx->yShift.centring = false;
    qrvMatrixCheck(ctx->xxMatrix->resize(0));
    qrvMatrixCheck(ctx->xxMatrix->resize(ctx->nFixedColumns));
  }
}

bool anyAnom(const QrvContext* ctx) { return ctx->lsmeans && ctx->lsmeans->anyAnom; }

// The fewest digits a column keeps: of its pivot in X'X, or of its values about the mean the fit
// takes it about (a covariate far from zero carries its spread in its last digits only, and past
// that no centring gives them back).
void warnNearlySingular(QrvContext* ctx) {
  const MatrixObject* xx = ctx->xxMatrix;
  std::int64_t column = xx->weakestColumn;
  double digits = column < 0 ? kWarnedPivotDigits : xx->weakestPivotDigits;
  const double* centre = ctx->yShift.centring ? ctx->yShift.columnCentre : nullptr;
  const double* about = ctx->units.fixedCentredSs;
  for (std::int64_t j = 0; centre && about && ctx->nUsed > 0 && j < ctx->nFixedColumns; ++j) {
    if (centre[j] == 0.0 || !(about[j] > 0.0)) continue;
    const double spread = std::sqrt(about[j] / static_cast<double>(ctx->nUsed));
    const double own = std::log10(spread / (std::fabs(centre[j]) * DBL_EPSILON));
    if (own < digits) column = j, digits = own;
  }
  if (column < 0 || digits >= kWarnedPivotDigits) return;
  std::string_view name = "X";
  if (const LevContext* d = ctx->levRun.design)
    for (std::int32_t e = 0; e < d->nEffects; ++e) {
      const EffectRec& ef = d->effects[e];
      if (column >= ef.firstColumn && column < ef.firstColumn + ef.nColumns) name = ef.displayName ? ef.displayName : ef.name;
    }
  raiseRc(ctx, 4);
  xpmlog(856, 1450, name, static_cast<std::int64_t>(std::max(0.0, std::floor(digits))));
}

// A covariate's column that the factor of X'X drops depends on the columns before it: said, since
// nothing else shows it but an estimate of 0 (a CLASS effect's dropped columns are its usual
// aliasing). The g-inverse's diagonal is 0 exactly at a dropped column.
void noteDroppedCovariates(QrvContext* ctx) {
  const LevContext* d = ctx->levRun.design;
  if (!d || ctx->rankX >= ctx->nFixedColumns) return;
  const std::int64_t p = ctx->nFixedColumns;
  std::vector<double> unit(static_cast<std::size_t>(p), 0.0), b(static_cast<std::size_t>(p));
  for (std::int32_t e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    if (ef.nCont == 0 || ef.nAllClass != 0 || ef.nParts != 0) continue;
    for (std::int64_t k = ef.firstColumn; k < ef.firstColumn + ef.nColumns; ++k) {
      unit[static_cast<std::size_t>(k)] = 1.0;
      const bool solved = ctx->xxMatrix->solve(unit.data(), b.data(), 1) == 0;
      unit[static_cast<std::size_t>(k)] = 0.0;
      if (solved && b[static_cast<std::size_t>(k)] == 0.0) {
        xpmlog(856, 1661, std::string_view(ef.displayName ? ef.displayName : ef.name));
        break;
      }
    }
  }
}

// The starting values come from EM-REML steps, whose first solve writes the diagonal of C^- before
// anything reads it: the diagonal of these equations (without G^-) would be thrown away, and on a
// crossed design it costs as much as a whole optimizer point.
bool emStartFollows(const QrvContext* ctx) {
  const ParmsSpec* parms = ctx->parms;
  const bool parmsGiven = parms && (parms->nValues > 0 || parms->parmsData);
  return ctx->covKind != 0 && ctx->method != 3 && ctx->nRandom > 0 && !parmsGiven;
}

// The first equations carry neither G^- nor R^-1: their residual is what lies beyond every model
// column, the within-subject spread, the R side's own scale where a random effect dominates the
// response (the fixed-effects fit's residual then holds that effect's variance).
void takeBeyondColumns(QrvContext* ctx) {
  DataUnits& units = ctx->units;
  units.beyondColumns = 0;
  const double df = static_cast<double>(ctx->nUsed - ctx->mmeMatrix->rank);
  if (ctx->nRandomColumns == 0 || !(df > 0)) return;
  long double taken = 0;
  for (std::int64_t i = 0; i < ctx->mmeOrder; ++i) taken += static_cast<long double>(ctx->solution[i]) * ctx->rhs[i];
  const double sse = static_cast<double>(ctx->yy - taken);
  if (sse > kBeyondColumnsRoundings * DBL_EPSILON * ctx->yy) units.beyondColumns = std::sqrt(sse / df / units.meanInverseWeight);
}

}  // namespace

std::int32_t QrvDF(QrvContext* ctx) {
  SectionTimer timer(ctx, &PerformSpec::secDf);
  QrvLSMeansReset(ctx);
  if (ctx->mmeOrder == 0 || ctx->blup) return 0;
  const FirstSolveRoutines& r = firstSolveRoutines();
  LevContext* design = ctx->levRun.design;
  if (ctx->modelUsesEft && (ctx->nTest > 0 || ctx->lsmeans) && design) zlevMapEftLevInverse(ctx->byPool, design);
  if (ctx->logNote) xpmlog(856, 804);
  if (!ctx->ddfRec) QrvMem(ctx);
  // The fixed covariates are taken about their means from X'X on (mme/covariate_centering.h).
  ctx->yShift.centring = qrvFixedCentringUsable(ctx);
  if (ctx->xxMatrix) {
    const bool weighted = ctx->hasWeight && anyAnom(ctx);
    if (const std::int32_t code = buildAndFactorXX(ctx, weighted ? r.buildXWX : r.buildXX); code != 0) return code;
    if (r.lsmeansRows) r.lsmeansRows(ctx);
    if (weighted) {
      qrvMatrixCheck(ctx->xxMatrix->resize(0));
      qrvMatrixCheck(ctx->xxMatrix->resize(ctx->nFixedColumns));
      if (const std::int32_t code = buildAndFactorXX(ctx, r.buildXX); code != 0) return code;
    }
    ctx->rankX = ctx->xxMatrix->rank;
    QrvFixedResiduals(ctx);
    QrvShiftConstant(ctx);
    warnNearlySingular(ctx);
    noteDroppedCovariates(ctx);
    if ((ctx->nTest > 0 && QrvType3TestsFit(ctx)) || (ctx->modelUsesEft && ctx->lsmeans && ctx->lsmeans->anySlice))
      QrvHermite(ctx);
    if (r.requestEstimability) r.requestEstimability(ctx);
    qrvMatrixCheck(ctx->matrixManager->releaseObject(&ctx->xxMatrix));
  }
  if (ctx->mmeMatrix) {
    if (r.setUpMME) r.setUpMME(ctx, 1);
    qrvMatrixCheck(ctx->mmeMatrix->solve(ctx->rhs, ctx->solution, 1));
    if (!emStartFollows(ctx)) qrvMatrixCheck(ctx->mmeMatrix->inverseDiagonal(ctx->cInvDiag));
    ctx->rankC = ctx->rankZ = ctx->mmeMatrix->rank;
    ctx->logDetC = ctx->mmeMatrix->logDet;
    takeBeyondColumns(ctx);
  }
  DdfRec* d = ctx->ddfRec;
  d->residualDf = ctx->ddfm == 3 ? missingValue() : static_cast<double>(ctx->nUsed - ctx->rankX);
  const std::int32_t n = design ? design->nEffects : 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!isMissing(d->ddfValue[i])) d->denDf[i] = d->ddfValue[i];
    else d->denDf[i] = ctx->ddfm == 3 ? globalControlBlock().constants->positiveInfinity : d->residualDf;
  }
  return 0;
}

std::int32_t forEachDifference(const LsmCoef& rows, std::int64_t p, std::int32_t kind, std::int32_t control,
                               const double* weights, double* scratch,
                               const std::function<void(const double* row)>& visit) {
  const std::int32_t k = rows.nRows;
  auto row = [&](std::int32_t i) { return rows.rows + static_cast<std::int64_t>(i) * p; };
  std::int32_t n = 0;
  auto emit = [&](const double* a, const double* b, double sign) {
    for (std::int64_t j = 0; j < p; ++j) scratch[j] = sign * (a[j] - b[j]);
    visit(scratch);
    ++n;
  };
  if (kind == kDiffAll) {
    for (std::int32_t a = 0; a < k; ++a)
      for (std::int32_t b = a + 1; b < k; ++b) emit(row(a), row(b), 1);
  } else if (kind == kDiffAnom) {
    for (std::int32_t i = 0; i < k; ++i) emit(row(i), weights, 1);
  } else if (kind == kDiffControl || kind == kDiffControlU || kind == kDiffControlL) {
    if (control < 0 || control >= k) return 0;
    for (std::int32_t c = 0; c < k; ++c)
      if (c != control) emit(row(c), row(control), kind == kDiffControlL ? -1 : 1);
  }
  return n;
}

LsmEstimability lsmeansEstimability(QrvContext* ctx, const GroupFit& fit, const LsmCoef& rows,
                                    std::int32_t diffKind, bool anom, std::int32_t control, double* variances,
                                    double singular, double* weights, double* scratch) {
  LsmEstimability out;
  const std::int32_t k = rows.nRows;
  const std::int64_t p = fit.p;
  out.rowFlags = poolArray<std::int32_t>(fit.byPool, static_cast<std::size_t>(k) + 1, 0x3006 | kPoolNoFail);
  out.nonEstimable = k > 0 ? estimabilityTest(fit, rows.rows, k, out.rowFlags, singular) : 0;
  if (anom) {
    bool missingRow = false;
    for (std::int64_t e = 0; e < k * p; ++e) missingRow |= isMissing(rows.rows[e]);
    double c = 0;
    if (missingRow) {
      c = missingValue();
    } else if (out.nonEstimable == 0) {
      for (std::int32_t i = 0; i < k && !isMissing(c); ++i)
        c = variances[i] <= singular ? missingValue() : c + 1.0 / variances[i];
    } else {
      for (std::int32_t i = 0; i < k; ++i) variances[i] = 1;
      c = k;
    }
    out.anomTotal = c;
    if (isMissing(c) || c < singular) {
      // No usable weights: the request loses ANOM and its differences.
      out.anomOff = true;
      xpmlog(856, 796);
      raiseRc(ctx, 4);
      return out;
    }
    std::memset(weights, 0, sizeof(double) * static_cast<std::size_t>(p));
    for (std::int32_t i = 0; i < k; ++i)
      for (std::int64_t j = 0; j < p; ++j) weights[j] += rows.rows[i * p + j] / (variances[i] * c);
  }
  const std::int32_t count = forEachDifference(rows, p, diffKind, control, weights, scratch, [](const double*) {});
  if (count == 0) return out;
  out.nDiffs = count;
  out.diffFlags = poolArray<std::int32_t>(fit.byPool, static_cast<std::size_t>(count), 0x3006 | kPoolNoFail);
  std::int32_t n = 0;
  forEachDifference(rows, p, diffKind, control, weights, scratch, [&](const double* row) {
    estimabilityTest(fit, row, 1, out.diffFlags + n++, singular);
  });
  return out;
}

}  // namespace qrv
