#include "inference/contrast_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "inference/contrast_rows.h"
#include "inference/ddf.h"
#include "inference/first_solve.h"
#include "inference/group_fit.h"
#include "inference/line.h"
#include "inference/table_cells.h"
#include "levelize/design.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

using cells::check;
using cells::doubleColumn;
using cells::method;

void labelColumn(TableContext* tc, std::vector<char>& cell) {
  method(tc->table, kYdlAddColumn,
         {argInt(kKeyDataType, 6), argText(kKeyName, ydltxt("Label", -1)), argCell(kKeyCell, cell.data()),
          argInt(kKeyLength, static_cast<std::int32_t>(cell.size())), argText(kKeyLabel, ydlmsg(0, 201))});
}

void setLabel(std::vector<char>& cell, const char* text, std::int32_t length) {
  std::fill(cell.begin(), cell.end(), ' ');
  if (text && length > 0) std::memcpy(cell.data(), text, std::min(cell.size(), static_cast<std::size_t>(length)));
}

struct Stats {
  double estimate, stdErr, numDf, denDf, stat, p, chiSq, chiSqP, alpha, lower, upper;
};

// The statistics of an entry's rows (or of its row r alone when r >= 0) at the group's fit.
// Rows that are not estimable give missing statistics.
Stats statistics(QrvContext* ctx, const GroupFit& fit, const ContrastEntry& e, std::int32_t r, bool single) {
  Stats s{};
  const double miss = missingValue();
  s = {miss, miss, miss, miss, miss, miss, miss, miss, e.alpha, miss, miss};
  std::vector<double> rows;
  if (!contrastFixedRows(fit.design, e, true, rows)) return s;
  const std::int64_t p = fit.p, m = fit.p + fit.q;
  const std::int32_t first = r < 0 ? 0 : r, count = r < 0 ? contrastRowCount(e) : 1;
  std::vector<double> L(static_cast<std::size_t>(count * m), 0.0);
  for (std::int32_t k = 0; k < count; ++k) {
    std::memcpy(L.data() + k * m, rows.data() + (first + k) * p, sizeof(double) * static_cast<std::size_t>(p));
    if (single && e.divisors && e.divisors[first + k] != 0)
      for (std::int64_t j = 0; j < p; ++j) L[static_cast<std::size_t>(k * m + j)] /= e.divisors[first + k];
  }
  for (std::int32_t k = 0; k < count; ++k)
    if (e.nonEstimable && e.nonEstimable[first + k]) return s;

  const std::size_t M = static_cast<std::size_t>(count);
  std::vector<double> lb(M), lcl(M * (M + 1) / 2), work(2 * M);
  LineRec line;
  QrvLineInit(ctx, &line);
  line.lb = lb.data();
  line.lcl = lcl.data();
  line.work = work.data();
  line.nRows = count;
  line.nCols = static_cast<std::int32_t>(m);
  line.L = L.data();
  line.numDf = count;
  line.ddf = isMissing(e.df) ? (fit.ddf ? fit.ddf->residualDf : miss) : e.df;
  line.tFlag = single ? 1 : 0;
  line.clFlag = single && e.cl ? 1 : 0;
  line.chiSqFlag = e.chisq;
  line.alpha = e.alpha;
  const double scale = fit.scale();
  QrvLineFill(&line, scale);
  s = {line.estimate, line.stdErr, line.numDf, line.ddf, line.stat, line.p, line.chiSq, line.chiSqP, e.alpha,
       line.lower, line.upper};
  if (isMissing(scale) && fit.unitResidual)
    s.stdErr = s.stat = s.p = s.chiSq = s.chiSqP = s.lower = s.upper = miss;
  return s;
}

void checkEntries(QrvContext* ctx, const GroupFit& fit, ContrastSpec* spec) {
  if (!spec) return;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    ContrastEntry& e = spec->entries[k];
    const std::int32_t n = contrastRowCount(e);
    if (!e.valid || n <= 0) continue;
    e.nonEstimable = poolArray<std::int32_t>(fit.byPool, static_cast<std::size_t>(n), 0x3006);
    std::fill(e.nonEstimable, e.nonEstimable + n, 0);
    std::vector<double> rows;
    if (!contrastFixedRows(fit.design, e, false, rows)) {
      std::fill(e.nonEstimable, e.nonEstimable + n, 1);
      continue;
    }
    estimabilityTest(fit, rows.data(), n, e.nonEstimable, e.singular);
  }
  (void)ctx;
}

}  // namespace

std::int32_t QrvCheckEstimability(QrvContext* ctx) {
  const GroupFit fit = groupFit(ctx);
  if (!fit.design) return 0;
  checkEntries(ctx, fit, ctx->estimates);
  checkEntries(ctx, fit, ctx->contrasts);
  return 0;
}

std::int32_t QrvTableEstimate(QrvContext* ctx) {
  const ContrastSpec* spec = ctx->estimates;
  if (!spec || spec->nEntries == 0) return 0;
  const GroupFit fit = groupFit(ctx);
  std::size_t width = 1, nRows = 0;
  bool cl = false;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.valid) continue;
    nRows += static_cast<std::size_t>(e.nRows);
    cl = cl || e.cl;
    for (std::int32_t r = 0; r < e.nRows; ++r)
      width = std::max(width, static_cast<std::size_t>(e.labelLens ? e.labelLens[r] : 0));
  }
  if (nRows == 0) return 0;
  TableContext* tc = ctx->tables;
  std::vector<char> label(width);
  Stats cell{};
  QrvSetUpTable(tc, "Estimates", nullptr, 458, static_cast<std::int32_t>(nRows));
  labelColumn(tc, label);
  doubleColumn(tc, "Estimate", &cell.estimate, 237);
  doubleColumn(tc, "StdErr", &cell.stdErr, 238);
  doubleColumn(tc, "DF", &cell.denDf, 239);
  doubleColumn(tc, "tValue", &cell.stat, 240);
  doubleColumn(tc, "Probt", &cell.p, 241);
  if (cl) {
    doubleColumn(tc, "Alpha", &cell.alpha, 242);
    doubleColumn(tc, "Lower", &cell.lower, 243);
    doubleColumn(tc, "Upper", &cell.upper, 244);
  }
  method(tc->table, kYdlEndColumns, {});
  check(QrvOutputTable(tc, "Stat.Quorvel.Estimates"));
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.valid) continue;
    for (std::int32_t r = 0; r < e.nRows; ++r) {
      setLabel(label, e.labels ? e.labels[r] : nullptr, e.labelLens ? e.labelLens[r] : 0);
      cell = statistics(ctx, fit, e, r, true);
      if (!e.cl) cell.lower = cell.upper = cell.alpha = missingValue();
      method(tc->table, kYdlEmitRow, {});
    }
  }
  check(QrvCloseTable(tc));
  return 0;
}

std::int32_t QrvTableContrast(QrvContext* ctx) {
  const ContrastSpec* spec = ctx->contrasts;
  if (!spec || spec->nEntries == 0) return 0;
  const GroupFit fit = groupFit(ctx);
  std::size_t width = 1;
  std::int32_t n = 0;
  bool chisq = false;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.valid) continue;
    ++n;
    chisq = chisq || e.chisq;
    width = std::max(width, static_cast<std::size_t>(std::max(e.labelLen, 0)));
  }
  if (n == 0) return 0;
  TableContext* tc = ctx->tables;
  std::vector<char> label(width);
  Stats cell{};
  QrvSetUpTable(tc, "Contrasts", nullptr, 459, n);
  labelColumn(tc, label);
  doubleColumn(tc, "NumDF", &cell.numDf, 483);
  doubleColumn(tc, "DenDF", &cell.denDf, 482);
  if (chisq) doubleColumn(tc, "ChiSq", &cell.chiSq, 484);
  doubleColumn(tc, "FValue", &cell.stat, 485);
  if (chisq) doubleColumn(tc, "ProbChiSq", &cell.chiSqP, 486);
  doubleColumn(tc, "ProbF", &cell.p, 487);
  method(tc->table, kYdlEndColumns, {});
  check(QrvOutputTable(tc, "Stat.Quorvel.Contrasts"));
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.valid) continue;
    setLabel(label, e.label, e.labelLen);
    cell = statistics(ctx, fit, e, -1, false);
    method(tc->table, kYdlEmitRow, {});
  }
  check(QrvCloseTable(tc));
  return 0;
}

}  // namespace qrv
