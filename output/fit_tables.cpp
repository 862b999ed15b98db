/*
 * Takes the results of a fit from the context, derives the statistics that are not stored there
 * and prints them as tables. The analysis of variance is emitted row by row through bound column
 * variables, while the other two collect message numbers and values in a DescrValueTable and print
 * it at the end. The three do not call one another; each tests the context's flags first and
 * returns 0 without a table when they rule it out.
 */
#include "output/fit_tables.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "levelize/design.h"
#include "numerics/prob_noncentral.h"
#include "output/table_kit.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

using namespace tables;

constexpr double kSmall = 1e-13;
constexpr double kLogUnderflow = -708.3964185;

const ConstantsBlock& constants() { return *globalControlBlock().constants; }

bool hasCovarianceStatements(const QrvContext* ctx) { return ctx->randomSpecs != nullptr || ctx->repeated != nullptr; }

}  // namespace

std::int32_t QrvTableOverallANOVA(QrvContext* ctx) {
  if (ctx->noFit || hasCovarianceStatements(ctx)) return 0;
  const double missing = missingValue();
  const double notApplicable = constants().notApplicable;
  // Missing, unlike not applicable, marks a cell that should hold a value which could not be
  // computed; without error degrees of freedom the error MS and the model's F and p end up so.
  const double mse = ctx->errorDF > 0 ? ctx->sse / ctx->errorDF : missing;

  struct Row {
    int source;
    std::int64_t df;
    double ss, ms, f, p;
  };
  std::int32_t status = 0;
  Row model{307, static_cast<std::int64_t>(ctx->modelDF), ctx->modelSS, missing, missing, missing};
  if (model.df > 0) model.ms = model.ss / static_cast<double>(model.df);
  if (!isMissing(model.ms) && !isMissing(mse)) {
    if (mse > 0) {
      model.f = model.ms / mse;
      double logCdf = 0, logUpper = 0;
      status = zlogFNCApproxLarge(&logCdf, &logUpper, model.f, static_cast<double>(model.df), ctx->errorDF, 0.0);
      if (status == 0) model.p = logUpper < kLogUnderflow ? 0.0 : std::exp(logUpper);
    }
    // Without error variance (a perfect fit) there is no F statistic: it stays missing.
  }
  // With an intercept the total loses one degree of freedom: 20 observations used give 19, under a
  // different label from the 20 of a model without one.
  const Row rows[] = {
      model,
      {298, static_cast<std::int64_t>(ctx->errorDF), ctx->sse, mse, notApplicable, notApplicable},
      {ctx->noInt ? 300 : 301, ctx->noInt ? ctx->nUsed : ctx->nUsed - 1, ctx->totalSS, notApplicable, notApplicable,
       notApplicable},
  };

  std::int32_t width = 0;
  for (const Row& r : rows) width = std::max(width, messageLength(r.source));
  Cells cells(ctx, width, groupPool(ctx));
  char* source = cells.at(0);
  // The columns are bound to the addresses of these variables, so each row is assigned first and
  // then emitted, and they must live until the table is closed.
  std::int64_t df = 0;
  double ss = 0, ms = 0, f = 0, p = 0;
  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "OverallANOVA", nullptr, -291, 0);
  QrvAddColumnS(tc, "Source", source, width, 302);
  QrvAddColumnL(tc, "DF", &df, 239);
  QrvAddColumnD(tc, "SS", &ss, 304);
  QrvAddColumnD(tc, "MS", &ms, 305);
  QrvAddColumnD(tc, "FValue", &f, 306);
  QrvAddColumnD(tc, "ProbF", &p, 303);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.OverallANOVA");
  for (const Row& r : rows) {
    putMessage(source, width, r.source);
    df = r.df;
    ss = r.ss;
    ms = r.ms;
    f = r.f;
    p = r.p;
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return status;
}

std::int32_t QrvTableFitStatistics(QrvContext* ctx) {
  if (ctx->noFit || ctx->ic == 1) return 0;
  DescrValueTable<double> table;
  // A likelihood that could not be computed is missing, and so is every criterion built on it:
  // none of them may look better than a likelihood that exists.
  const bool lMissing = isMissing(ctx->m2LogLike);
  const double l = lMissing ? missingValue() : ctx->m2LogLike;
  table.add(272, l);

  if (ctx->ic == 2 || ctx->ic == 3) {
    // Held parameters and those on a bound do not count: 5 parameters with 1 held and 1 on its
    // bound give d = 3.
    std::int64_t d = ctx->nCovParms - ctx->heldCount - ctx->onBoundCount;
    const std::int64_t residualN = ctx->nUsed - ctx->rankX;
    std::int64_t n = 0, nPrime = 0;
    if (ctx->ic == 2) {
      d += ctx->rankX;
      n = nPrime = residualN;
    } else {
      n = std::max(d + 2, residualN);
      if (ctx->nSubjects > 1)
        nPrime = ctx->nSubjects;
      else if (ctx->randomSpecs && ctx->randomDesign && ctx->randomDesign->nEffects > 0)
        nPrime = ctx->randomDesign->effects[0].nCombos;
      else
        nPrime = residualN;
    }
    const double dd = static_cast<double>(d), nd = static_cast<double>(n), np = static_cast<double>(nPrime);
    const double missing = missingValue();
    auto criterion = [&](double v) { return lMissing ? missing : v; };
    table.add(275, criterion(l + 2 * dd));
    // The usual form divides by n - d - 1, so an n below d + 2 takes the value at n = d + 2
    // instead. For d = 3 and n = 5 the usual form adds 2 * 3 * 5 / 1 = 30, the same as 2 * d * (d
    // + 2). With ic 3 the floor on n rules out the small case.
    table.add(276, criterion(n < d + 2 ? l + static_cast<double>(2 * d * (d + 2)) : l + 2 * dd * nd / (nd - dd - 1)));
    table.add(277, criterion(nPrime > 0 ? l + dd * std::log(np) : missing));
    table.add(278, criterion(nPrime > 0 ? l + dd * (std::log(np) + 1) : missing));
    // At nPrime 1 the inner logarithm is 0 and the outer one infinite, so up to there the
    // likelihood value stands without a penalty.
    table.add(279, criterion(nPrime > 1 ? l + 2 * dd * std::log(std::log(np)) : l));
  }

  if (!hasCovarianceStatements(ctx)) {
    const bool uncorrected = ctx->noClassInModel && ctx->noInt;
    xpmlog(kCatalog, uncorrected ? 284 : 285);
    const double total = uncorrected ? (ctx->hasWeight ? ctx->sumWYY : ctx->sumYY)
                                     : (ctx->hasWeight ? ctx->weightedCSS : ctx->correctedSS);
    double rSquare = total > kSmall ? 1 - ctx->sse / total : 0;
    // The negated test catches a NaN as well as a negative value: sse 30 against a total of 25
    // gives -0.2, shown as 0.
    if (!(rSquare > kSmall)) rSquare = 0;
    const double rootMse = isMissing(ctx->sigma2) ? missingValue() : std::sqrt(ctx->sigma2);
    const double mean = ctx->hasWeight ? ctx->weightedMean : ctx->yMean;
    const double cv = isMissing(rootMse) || isMissing(mean) || !(std::fabs(mean) > kSmall) ? missingValue()
                                                                                          : 100 * rootMse / mean;
    table.add(280, rSquare);
    table.add(281, rootMse);
    table.add(283, cv);
  }
  table.print(ctx, "FitStatistics", 268, "Stat.Quorvel.FitStatistics");
  return 0;
}

std::int32_t QrvTableRanks(QrvContext* ctx) {
  if (ctx->noInfo || !ctx->ranks || ctx->blup) return 0;
  DescrValueTable<std::int64_t> table;
  if (ctx->nFixedColumns > 0) table.add(851, ctx->rankX);
  // The label for rankZ depends on whether a rankX row stands above it; rankC is added in either
  // case.
  if (ctx->nRandomColumns > 0) table.add(ctx->nFixedColumns > 0 ? 853 : 852, ctx->rankZ);
  table.add(854, ctx->rankC);
  table.print(ctx, "Ranks", 850, "Stat.Quorvel.Ranks");
  return 0;
}

}  // namespace qrv
