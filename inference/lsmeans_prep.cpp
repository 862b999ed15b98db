/*
 * Builds the LS-means coefficient rows of each BY group and then judges which rows and differences
 * are estimable. QrvLSMeansRows fills per-group arrays in the request entries, and
 * QrvCheckLSMeansEstimability reads them later, so the calls must come in that order within a
 * group. The arrays come from the BY group's pool when there is one, and QrvLSMeansReset drops the
 * pointers without freeing them. The groupDiff and groupAnom switches start from the user's
 * request in each group and may be turned off for that group alone.
 */
#include "inference/lsmeans_prep.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "inference/control_levels.h"
#include "inference/first_solve.h"
#include "inference/group_fit.h"
#include "inference/lsmeans_rows.h"
#include "levelize/design.h"
#include "levelize/effect_queries.h"
#include "levelize/model_effects.h"
#include "mme/covariate_centering.h"
#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"

namespace qrv {

namespace {

std::string_view nameOf(const EffectRec& e) {
  const char* n = e.displayName ? e.displayName : e.name;
  return n ? std::string_view(n) : std::string_view();
}

template <class T>
T* groupArray(MemPool* pool, std::int32_t n) {
  if (n <= 0) return nullptr;
  return poolArray<T>(pool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
}

bool controlKind(std::int32_t kind) { return kind == kDiffControl || kind == kDiffControlU || kind == kDiffControlL; }

// The ANOM variances l'(X'X)^- l of the rows; null when a row holds a missing value.
double* anomVariances(QrvContext* ctx, const LsmCoef& rows) {
  const std::int64_t p = ctx->nFixedColumns;
  // One missing coefficient anywhere gives up the variances of the whole effect, not just of its
  // row.
  for (std::int64_t e = 0; e < rows.nRows * p; ++e)
    if (isMissing(rows.rows[e])) return nullptr;
  double* v = groupArray<double>(ctx->byPool, rows.nRows);
  std::vector<double> centred(static_cast<std::size_t>(p));
  for (std::int32_t i = 0; i < rows.nRows; ++i) {
    // X'X is of the columns as the fit takes them.
    std::copy(rows.rows + i * p, rows.rows + (i + 1) * p, centred.begin());
    // Centring is applied to the copy only; the stored rows keep the uncentred coefficients that
    // later steps read.
    if (ctx->yShift.centring) qrvCentreFixedCoefficients(ctx, centred.data());
    const double* l = centred.data();
    // The solution vector is shared work space of the context and is overwritten for each row.
    // With l = (1, 0.5) and a solution of (0.2, 0.4), the variance is 0.2 + 0.2 = 0.4.
    qrvMatrixCheck(qrvMatrixObject(ctx->xxMatrix).solve(l, ctx->solution, 1));
    double s = 0;
    for (std::int64_t j = 0; j < p; ++j) s += l[j] * ctx->solution[j];
    v[i] = s;
  }
  return v;
}

}  // namespace

void QrvLSMeansReset(QrvContext* ctx) {
  LSMeansSpec* spec = ctx->lsmeans;
  if (!spec) return;
  for (std::int32_t r = 0; r < ctx->bookkeeping.nLsmeans; ++r) {
    LSMeansEntry& e = spec->entries[r];
    e.modelIndex = e.controlIndex = e.nDiffs = nullptr;
    e.rows = nullptr;
    e.rowFlags = e.diffFlags = nullptr;
    e.anomVariances = nullptr;
    e.groupDiff = e.diff;
    e.groupAnom = e.anom;
  }
}

void QrvLSMeansRows(QrvContext* ctx) {
  LSMeansSpec* spec = ctx->lsmeans;
  LevContext* d = ctx->levRun.design;
  if (!spec || !d) return;
  MemPool* pool = ctx->byPool ? ctx->byPool : stepPool();
  for (std::int32_t r = 0; r < ctx->bookkeeping.nLsmeans; ++r) {
    LSMeansEntry& e = spec->entries[r];
    const std::int32_t n = e.nEffects;
    // A switch that one BY group turned off comes back for the next.
    e.groupDiff = e.diff;
    e.groupAnom = e.anom;
    e.rowFlags = groupArray<std::int32_t*>(pool, n);
    e.diffFlags = e.diff ? groupArray<std::int32_t*>(pool, n) : nullptr;
    e.nDiffs = groupArray<std::int32_t>(pool, n);
    e.anomVariances = groupArray<double*>(pool, n);
    e.modelIndex = groupArray<std::int32_t>(pool, n);
    e.rows = groupArray<LsmCoef*>(pool, n);
    e.controlIndex = groupArray<std::int32_t>(pool, n);
    for (std::int32_t j = 0; j < n; ++j) {
      std::int32_t position = -1, count = 0;
      // The position stays negative for an effect with no match in the model; the estimability
      // step skips it by that sign.
      zlevMatchKVTEfToEf(e.effects[j], d, nullptr, &position, &count);
      e.modelIndex[j] = position;
      if (position < 0) continue;
      const EffectRec& ef = d->effects[position];
      // Constructed effects have their own validity test. An ordinary effect needs CLASS variables
      // only and at least one column, so a covariate or a CLASS variable crossed with one is
      // refused.
      if (ef.nParts > 0) {
        if (zlevlsmInvalidEftVar(d, position, 0) != 0) {
          // The checker's 1 is no step code: a refused effect is a warning like the case below.
          raiseRc(ctx, kWarningCode);
          xpmlog(856, 786, nameOf(ef), std::string_view("LSMEANS"));
          continue;
        }
      } else if (ef.nCont > 0 || ef.nAllClass == 0 || ef.nColumns == 0) {
        raiseRc(ctx, kWarningCode);
        xpmlog(505, 265, nameOf(ef), std::string_view("LSMEANS"));
        continue;
      }
      // Computed in double so that the product cannot overflow before it is tested: 50000 columns
      // by 50000 levels is 2.5e9, above 2147483647, and ends the step before the rows are
      // allocated.
      const double cells = static_cast<double>(d->nColumns) * static_cast<double>(ef.nColumns);
      if (cells > 2147483647.0 || 8.0 * cells > 9007199254740992.0) xexit(1016);
      // No margins data set is passed, so levels count evenly: with a multiplier of 1, a row of A
      // in a model with A and a three-level B gets 1/3 in each column of B. The result can be
      // null, which the next line and the estimability step allow for.
      e.rows[j] = zlevlsm(&ctx->levRun, position, pool, spec->effectMeans, nullptr, j == 0 ? 1 : 0, 0);
      // Has to happen here, while X'X is still factored; the estimability step only reads the
      // result.
      if (e.anom && e.rows[j] && e.rows[j]->nRows > 0) e.anomVariances[j] = anomVariances(ctx, *e.rows[j]);
    }
  }
}

std::int32_t QrvCheckLSMeansEstimability(QrvContext* ctx) {
  LSMeansSpec* spec = ctx->lsmeans;
  if (!spec || ctx->nFixedColumns == 0) return 0;
  const GroupFit fit = groupFit(ctx);
  if (!fit.design) return 0;
  if (ctx->logNote && ctx->bookkeeping.nLsmeans > 0) xpmlog(856, 815);
  const std::int64_t p = fit.p;
  MemPool* pool = fit.byPool ? fit.byPool : stepPool();
  // Both work arrays are allocated once and reused by every effect of every request.
  double* weights = spec->anyAnom ? groupArray<double>(pool, static_cast<std::int32_t>(p)) : nullptr;
  double* scratch = groupArray<double>(pool, static_cast<std::int32_t>(p));
  for (std::int32_t r = 0; r < ctx->bookkeeping.nLsmeans; ++r) {
    LSMeansEntry& e = spec->entries[r];
    if (!e.rows) continue;
    std::int32_t firstValue = 0;
    for (std::int32_t j = 0; j < e.nEffects; ++j) {
      const std::int32_t nValues = j < e.nControlGroups && e.controlCounts ? e.controlCounts[j] : 0;
      const std::int32_t first = firstValue;
      // The control values of all effects lie in one flat list. The offset moves on before an
      // effect can be skipped, so later effects still find theirs: counts 1, 2, 1 give offsets 0,
      // 1, 3.
      firstValue += nValues;
      if (e.modelIndex[j] < 0 || !e.rows[j]) continue;
      const EffectRec& ef = fit.design->effects[e.modelIndex[j]];
      // The control level of this effect (each effect keeps its own).
      std::int32_t control = 0;
      if (e.groupDiff && controlKind(e.diffKind) && j < e.nControlGroups) {
        if (nValues != zlevEfClValN(&ef)) {
          xpmlog(856, 686, nameOf(ef));
          // The switch belongs to the whole request, so the effects after this one lose their
          // differences in this BY group too; those already handled keep theirs.
          e.groupDiff = 0;
          control = -1;
        } else {
          control = zmccntl(nValues, e.controlValues, first, fit.design, &ef);
          if (control < 0) e.groupDiff = 0;
        }
      }
      e.controlIndex[j] = control;
      const LsmCoef& rows = *e.rows[j];
      const bool anom = e.groupAnom && rows.nRows > 0;
      // A single row has nothing to be compared with, unless ANOM is on, which keeps the
      // differences active even for one row. Without differences, kind 0 is passed on.
      const bool diffs = e.groupDiff && (rows.nRows > 1 || anom);
      const std::int32_t kind = diffs ? e.diffKind : 0;
      const LsmEstimability est = lsmeansEstimability(ctx, fit, rows, kind, anom, control, e.anomVariances[j],
                                                      e.singular, weights, scratch);
      e.rowFlags[j] = est.rowFlags;
      // The row flags are already stored and stay in use; only the difference results of this
      // effect are left out.
      if (est.anomOff) {
        e.groupAnom = e.groupDiff = 0;
        continue;
      }
      if (e.diffFlags) e.diffFlags[j] = est.diffFlags;
      e.nDiffs[j] = est.nDiffs;
    }
  }
  return 0;
}

}  // namespace qrv
