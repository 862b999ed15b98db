/*
 * Prints one row per column of the fixed design and one per column of the random effects whose
 * statement asks for its solution. Both functions bind the table to a LineRec and to text buffers,
 * then for each column write its name, load the estimate and its variance, call QrvLineEstFill and
 * emit the row. A running index ties names to numbers: fixed columns come first, then the random
 * statements in order, so it has to advance in step with the solution vector. MaxName must have
 * measured the names before any column width is read.
 */
#include "mme/solve.h"
#include "output/solution_tables.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inference/ddf.h"
#include "inference/line.h"
#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "output/effect_names.h"
#include "output/table_kit.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

using namespace tables;

// At this value of ctx->ddfm the random table clears the line's tFlag.
constexpr std::int32_t kDdfmNone = 3;

// The statistics columns both tables share; the limits only when asked for.
void addStatisticColumns(TableContext* tc, LineRec& line, const char* stdErrName, int stdErrLabel, bool limits) {
  // The table keeps the addresses of these fields, so the LineRec must stay in place until the
  // table is closed.
  QrvAddColumnD(tc, "Estimate", &line.estimate, 237);
  QrvAddColumnD(tc, stdErrName, &line.stdErr, stdErrLabel);
  QrvAddColumnD(tc, "DF", &line.ddf, 239);
  QrvAddColumnD(tc, "tValue", &line.stat, 240);
  QrvAddColumnD(tc, "Probt", &line.p, 241);
  if (limits) {
    QrvAddColumnD(tc, "Alpha", &line.alpha, 242);
    QrvAddColumnD(tc, "Lower", &line.lower, 243);
    QrvAddColumnD(tc, "Upper", &line.upper, 244);
  }
}

void printEffectDynamic(TableContext* tc) { setIntegerDynamic(tc, "printeffect", 1); }

// L'b and L'CL of a parameter with estimate b and inverse element d (C's scale): 0 when d is
// not positive.
void loadEstimate(const QrvContext* ctx, LineRec& line, double b, double d) {
  // The negated test also catches a NaN, for which d <= 0 would be false.
  if (!(d > 0)) {
    line.lb[0] = 0;
    line.lcl[0] = 0;
    return;
  }
  line.lb[0] = b;
  // With unitResidual the inverse lacks the residual variance and is scaled here: d = 0.5 with
  // sigma2 = 4 gives 2. A missing sigma2 makes the variance missing instead of feeding the
  // product.
  if (ctx->unitResidual) line.lcl[0] = isMissing(ctx->sigma2) ? missingValue() : d * ctx->sigma2;
  else line.lcl[0] = d;
}

void loadParameter(const QrvContext* ctx, LineRec& line, std::int64_t i) {
  // Without cInvDiag the element counts as 0, so loadEstimate sets the estimate to 0 as well.
  loadEstimate(ctx, line, userSolution(ctx)[i], ctx->cInvDiag ? ctx->cInvDiag[i] : 0.0);
}

// The adjusted DDF methods read L, the unit row at parameter i over n columns.
void unitRowForAdjustedDdf(LineRec& line, std::vector<double>& unit, std::int64_t n, std::int64_t i) {
  if (line.ddfMethod == 0) return;
  unit.assign(static_cast<std::size_t>(n), 0.0);
  unit[static_cast<std::size_t>(i)] = 1.0;
  // L points into the caller's vector, which therefore has to live until QrvLineEstFill has run.
  line.L = unit.data();
}

}  // namespace

std::int32_t QrvTableParameterEstimates(QrvContext* ctx) {
  if (ctx->noFit || !ctx->printFlags.solution) return 0;
  if (!ctx->namesMeasured) MaxName(ctx);
  const LevContext* fixed = ctx->levRun.design;
  const DdfRec* ddf = ctx->ddfRec;

  LineRec line;
  QrvLineInit(ctx, &line);
  double lb = 0, lcl = 0;
  line.nRows = 1;
  line.nCols = static_cast<std::int32_t>(ctx->nFixedColumns);
  // The line has a single row, so one double each is enough for L'b and L'CL.
  line.lb = &lb;
  line.lcl = &lcl;
  line.V = nullptr;
  line.b = userSolution(ctx);
  const bool limits = ctx->cl != 0;

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "ParameterEstimates", nullptr, 234, 0);
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, ctx->fixedNameWidth, 236);
  if (ctx->modelUsesEft && ctx->eftLevelWidthsFixed) QrvAddColEft(tc, ctx, ctx->eftLevelWidthsFixed);
  QrvAddColClass(tc, ctx, ctx->classLevelWidthsFixed, ctx->levelTextBuffer, ctx->classLevelValues);
  addStatisticColumns(tc, line, "StdErr", 238, limits);
  printEffectDynamic(tc);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.ParameterEstimates");

  std::int64_t i = 0;
  // The index runs on across effects: effects of 1 and 3 columns take 0 and then 1 to 3. Both
  // loops also stop at nFixedColumns, so a wider design cannot read past the fixed part of the
  // solution.
  for (std::int32_t e = 0; e < fixed->nEffects && i < ctx->nFixedColumns; ++e) {
    const EffectRec* effect = &fixed->effects[e];
    for (std::int64_t col = 0; col < effect->nColumns && i < ctx->nFixedColumns; ++col, ++i) {
      EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, fixed, effect,
                 col, ctx->maxClassWidth, 0);
      line.ddf = ddf && ddf->denDf ? ddf->denDf[e] : missingValue();
      line.tFlag = !isMissing(line.ddf);
      const bool noDdfValue = !ddf || !ddf->ddfValue || isMissing(ddf->ddfValue[e]);
      // An adjusted method, 1 for ddfm 5 or 2 for ddfm 4, applies only when the effect has no
      // ddfValue; with one, the method is 0 and no unit row is built.
      line.ddfMethod = ctx->ddfm == 5 && noDdfValue ? 1 : ctx->ddfm == 4 && noDdfValue ? 2 : 0;
      line.alpha = ctx->alpha;
      line.clFlag = ctx->cl;
      loadParameter(ctx, line, i);
      std::vector<double> unit;
      unitRowForAdjustedDdf(line, unit, ctx->nFixedColumns, i);
      QrvLineEstFill(&line, i);
      emitRow(tc);
    }
  }
  QrvCloseTable(tc);
  return 0;
}

std::int32_t QrvTableSolutionR(QrvContext* ctx) {
  if (ctx->noFit || !ctx->printFlags.randomSolution) return 0;
  // The variances are scaled by sigma2 here, so without it no row would have a standard error.
  if (ctx->unitResidual && isMissing(ctx->sigma2)) return 0;
  if (!ctx->namesMeasured) MaxName(ctx);
  const LevContext* random = ctx->randomDesign;
  const LevContext* fixed = ctx->levRun.design;
  if (!random) return 0;

  // CLASS columns: the random level width of every variable an effect of a SOLUTION statement uses.
  std::vector<std::int32_t> widths(static_cast<std::size_t>(std::max(fixed->nClass, 0)), 0);
  // One table serves all statements, so a column is bound as soon as one printed statement needs
  // it.
  bool withSubject = false, withGroup = false, limits = false;
  for (std::int32_t r = 0; r < ctx->nRandom; ++r) {
    const RandomSpec& s = ctx->randomSpecs[r];
    if (!s.solution) continue;
    withSubject = withSubject || s.subjectEffectRec;
    withGroup = withGroup || s.groupEffectRec;
    limits = limits || s.cl;
    for (std::int32_t k = 0; k < s.nEffects; ++k) {
      const EffectRec& effect = s.firstEffectRec[k];
      for (std::int32_t j = 0; j < effect.nAllClass; ++j) {
        // The random design's CLASS variables are the fixed design's, in the same order.
        const std::int32_t v = effect.allClass[j];
        // Variables that no printed effect uses keep width 0.
        if (v >= 0 && v < fixed->nClass) widths[static_cast<std::size_t>(v)] = ctx->classLevelWidthsRandom[v];
      }
    }
  }
  const std::int32_t subjectWidth = std::max(ctx->subjectWidth, 1), groupWidth = std::max(ctx->groupWidth, 1);
  std::vector<char> subjectCell(static_cast<std::size_t>(std::max<std::int64_t>(subjectWidth, ctx->textLength)), ' ');
  std::vector<char> groupCell(static_cast<std::size_t>(std::max<std::int64_t>(groupWidth, ctx->textLength)), ' ');

  LineRec line;
  QrvLineInit(ctx, &line);
  double lb = 0, lcl = 0;
  line.nRows = 1;
  line.nCols = static_cast<std::int32_t>(ctx->mmeOrder);
  line.lb = &lb;
  line.lcl = &lcl;
  line.V = nullptr;
  line.b = nullptr;
  line.tFlag = ctx->ddfm != kDdfmNone;

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "SolutionR", nullptr, -253, 0);
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, ctx->randomNameWidth, 236);
  if (ctx->randomUsesEft && ctx->eftLevelWidthsRandom) QrvAddColEft(tc, ctx, ctx->eftLevelWidthsRandom);
  QrvAddColClass(tc, ctx, widths.data(), ctx->levelTextBuffer, ctx->classLevelValues);
  if (withGroup) QrvAddColumnS(tc, "Group", groupCell.data(), groupWidth, 453);
  if (withSubject) QrvAddColumnS(tc, "Subject", subjectCell.data(), subjectWidth, 452);
  addStatisticColumns(tc, line, "StdErrPred", 254, limits);
  printEffectDynamic(tc);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.SolutionR");

  const double residualDf = ctx->ddfRec ? ctx->ddfRec->residualDf : missingValue();
  std::int64_t index = ctx->nFixedColumns;
  for (std::int32_t r = 0; r < ctx->nRandom; ++r) {
    const RandomSpec& s = ctx->randomSpecs[r];
    if (!s.solution) {
      // A statement that is not printed still owns its columns. With 4 fixed columns and 10 in a
      // skipped first statement, the next one starts at 14; without this step its names would go
      // with the wrong estimates.
      index += s.statementColumns;
      continue;
    }
    line.clFlag = s.cl;
    if (s.cl) line.alpha = s.alpha;
    // A block whose covariates the fit centred reports its solutions for them as read.
    std::vector<double> estimate, variance;
    if (s.columnCentre) qrvUserRandomSolution(ctx, s, estimate, variance);
    const std::int64_t statementStart = index;
    // Subject, group, effect and column are nested in the order the solution is walked, since
    // index moves only in the innermost loop. Reordering the loops would mislabel the rows.
    for (std::int64_t subject = 0; subject < s.subjectCount; ++subject) {
      for (std::int64_t group = 0; group < s.groupCount; ++group) {
        if (withSubject) BlockText(subjectCell.data(), subjectWidth, ctx->subjectDesign, s.subjectEffectRec, subject);
        if (withGroup) BlockText(groupCell.data(), groupWidth, ctx->groupDesign, s.groupEffectRec, group);
        for (std::int32_t k = 0; k < s.nEffects; ++k) {
          const EffectRec* effect = &s.firstEffectRec[k];
          for (std::int64_t col = 0; col < effect->nColumns; ++col, ++index) {
            EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, random,
                       effect, col, ctx->maxClassWidth, 0);
            if (s.columnCentre) {
              // The arrays for centred blocks start at the statement, so index 14 in a statement
              // starting at 12 reads element 2. This k hides the effect counter.
              const auto k = static_cast<std::size_t>(index - statementStart);
              // A missing variance is passed as 0, which makes loadEstimate zero the estimate too.
              loadEstimate(ctx, line, estimate[k], isMissing(variance[k]) ? 0.0 : variance[k]);
            } else {
              loadParameter(ctx, line, index);
            }
            std::vector<double> unit;
            // The unit row spans the whole system, because index counts fixed and random columns
            // together.
            unitRowForAdjustedDdf(line, unit, ctx->mmeOrder, index);
            line.ddf = residualDf;
            // The line is shared by all statements, so a statement without limits blanks these
            // fields lest values from an earlier one show in its rows.
            if (!s.cl && limits) line.alpha = line.lower = line.upper = missingValue();
            QrvLineEstFill(&line, 0);
            emitRow(tc);
          }
        }
      }
    }
  }
  QrvCloseTable(tc);
  return 0;
}

}  // namespace qrv
