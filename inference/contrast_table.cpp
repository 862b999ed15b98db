#include "inference/contrast_table.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "inference/contrast_rows.h"
#include "inference/ddf.h"
#include "inference/first_solve.h"
#include "inference/group_fit.h"
#include "inference/line.h"
#include "inference/lmatrix_table.h"
#include "mme/covariate_centering.h"
#include "inference/table_cells.h"
#include "levelize/design.h"
#include "levelize/model_effects.h"
#include "output/effect_names.h"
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

std::string_view kindWord(const ContrastEntry& e) { return e.kind == 'c' ? "CONTRAST" : "ESTIMATE"; }

// Labels of the Estimates table's p-value by the side its test is of (LOWER, UPPER, several), and
// of the column that names the side row by row.
constexpr int kLabelPLower = 1541, kLabelPUpper = 1542, kLabelPByTails = 1543, kLabelTails = 674;
constexpr char kTailsText[3][5] = {{'L', 'o', 'w', 'e', 'r'}, {'B', 'o', 't', 'h', ' '}, {'U', 'p', 'p', 'e', 'r'}};

// 0 for a LOWER test, 1 for a two-sided one, 2 for UPPER.
int sideIndex(const ContrastEntry& e) { return e.side < 0 ? 0 : e.side > 0 ? 2 : 1; }

// A label cell as wide as the longest label it must hold.
void labelColumn(TableContext* tc, std::vector<char>& cell) {
  method(tc->table, kYdlAddColumn,
         {argInt(kKeyDataType, 6), argText(kKeyName, ydltxt("Label", -1)), argCell(kKeyCell, cell.data()),
          argInt(kKeyLength, static_cast<std::int32_t>(cell.size())), argText(kKeyLabel, ydlmsg(0, 232))});
}

void setLabel(std::vector<char>& cell, const char* text, std::int32_t length) {
  std::fill(cell.begin(), cell.end(), ' ');
  if (text && length > 0) std::memcpy(cell.data(), text, std::min(cell.size(), static_cast<std::size_t>(length)));
}

struct Stats {
  double estimate, stdErr, numDf, denDf, stat, p, chiSq, chiSqP, alpha, lower, upper;
};

Stats missingStats() {
  const double miss = missingValue();
  return {miss, miss, miss, miss, miss, miss, miss, miss, miss, miss, miss};
}

// The MODEL effect of the entry's last fixed term, -1 when there is none.
std::int32_t lastFixedEffect(const LevContext* design, const ContrastEntry& e) {
  if (!design || e.nFixedEffects <= 0) return -1;
  std::int32_t position = -1, count = 0;
  zlevMatchKVTEfToEf(e.fixedEffects[e.nFixedEffects - 1], design, nullptr, &position, &count);
  return position >= 0 && position < design->nEffects ? position : -1;
}

// The rows of an entry over the p + q columns of the equations: the fixed rows (built quietly)
// and the random rows spread over the subjects and groups. False when the entry gets no table
// row in this BY group.
bool entryRows(QrvContext* ctx, const GroupFit& fit, ContrastEntry& e, std::vector<double>& L) {
  std::vector<double> fixed, random;
  if (!contrastFixedRows(ctx, fit.design, e, true, fixed)) {
    xpmlog(856, 501, kindWord(e));
    e.active = 0;
    return false;
  }
  if (e.hasRandomPart) {
    if (!QrvConZLr(ctx, e, random)) return false;
    SubGrpZL(ctx, e, random);
  }
  const std::int64_t p = fit.p, q = fit.q, m = p + q;
  const std::int32_t n = contrastRowCount(e);
  L.assign(static_cast<std::size_t>(n * m), 0.0);
  for (std::int32_t r = 0; r < n; ++r) {
    std::copy_n(fixed.begin() + r * p, p, L.begin() + r * m);
    if (!random.empty() && q > 0) std::copy_n(random.begin() + r * q, q, L.begin() + r * m + p);
  }
  return true;
}

// DF= when given, else the DDF of the last fixed term's effect, else the residual DF;
// the adjusted-DDF methods only where no DDF= value applies.
void entryDdf(const GroupFit& fit, const ContrastEntry& e, LineRec& line) {
  const DdfRec* d = fit.ddf;
  const std::int32_t effect = e.lastModelEffect;
  line.ddfMethod = 0;
  if (!isMissing(e.df)) {
    line.ddf = e.df;
    return;
  }
  line.ddf = d && effect >= 0 ? d->denDf[effect] : d ? d->residualDf : missingValue();
  const bool noDdfValue = effect < 0 || !d || !d->ddfValue || isMissing(d->ddfValue[effect]);
  if (noDdfValue) line.ddfMethod = fit.ddfm == 5 ? 1 : fit.ddfm == 4 ? 2 : 0;
}

// The statistics of `count` rows of L (jointly, or one row with t and limits).
Stats statistics(QrvContext* ctx, const GroupFit& fit, const ContrastEntry& e, const double* L, std::int32_t count,
                 bool single, bool estimable) {
  Stats s = missingStats();
  if (!estimable) return s;
  const std::size_t M = static_cast<std::size_t>(count);
  const std::size_t m = static_cast<std::size_t>(fit.p + fit.q);
  std::vector<double> lb(std::max<std::size_t>(M, 1)), lcl(std::max<std::size_t>(M * (M + 1) / 2, 1)),
      work(std::max<std::size_t>({2 * m, 2 * M, 2}));
  LineRec line;
  QrvLineInit(ctx, &line);
  line.lb = lb.data();
  line.lcl = lcl.data();
  line.work = work.data();
  line.nRows = count;
  line.nCols = static_cast<std::int32_t>(m);
  line.L = L;
  // The rows are for the covariates as read; the fit's random columns are its centred ones.
  std::vector<double> centred;
  if (fit.q > 0 && qrvAnyCentredColumn(ctx)) {
    centred.assign(L, L + M * m);
    for (std::size_t r = 0; r < M; ++r) qrvCentreRandomCoefficients(ctx, centred.data() + r * m + fit.p);
    line.L = centred.data();
  }
  line.numDf = count;
  entryDdf(fit, e, line);
  line.tFlag = single ? 1 : 0;
  line.zFlag = 0;
  line.side = single ? e.side : 0;
  line.clFlag = single && e.cl ? 1 : 0;
  line.chiSqFlag = e.chisq;
  line.alpha = single && e.cl ? e.alpha : missingValue();
  const double scale = fit.scale();
  QrvLineFill(&line, scale);
  s = {line.estimate, line.stdErr, line.numDf, line.ddf, line.stat, line.p, line.chiSq, line.chiSqP,
       line.alpha, line.lower, line.upper};
  // Without the residual variance L C L' has no scale: nothing that depends on it is shown.
  if (isMissing(scale) && fit.unitResidual)
    s.stdErr = s.stat = s.p = s.chiSq = s.chiSqP = s.lower = s.upper = missingValue();
  if (!e.cl || !single) s.alpha = s.lower = s.upper = missingValue();
  return s;
}

// The rows printed by the E option under a title (856/464, 465 or 469).
void coefTable(QrvContext* ctx, const ContrastEntry& e, std::vector<double>& L, int number, std::string_view text) {
  std::vector<char> title(text.size() + 200);
  const int length = number == 469 ? xpmstr(std::span<char>(title), 856, number)
                                   : xpmstr(std::span<char>(title), 856, number, text);
  LsmCoef rows;
  rows.nRows = contrastRowCount(e);
  rows.rows = L.data();
  QrvTableLMatrix(ctx, title.data(), length, &rows, e.hasRandomPart, 1);
}

// The entries' own table context: the Coef tables of the E options use the step's while this
// table stays open.
TableContext ownTables(const QrvContext* ctx) {
  TableContext tc = *ctx->tables;
  tc.table = tc.output = nullptr;
  return tc;
}

void checkEntries(QrvContext* ctx, const GroupFit& fit, ContrastSpec* spec) {
  if (!spec) return;
  const bool contrast = spec->nEntries > 0 && spec->entries[0].kind == 'c';
  if (ctx->logNote && spec->nEntries > 0) xpmlog(856, contrast ? 814 : 813);
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    ContrastEntry& e = spec->entries[k];
    // Each BY group starts afresh: a request left out of one group is tried again in the next.
    e.active = e.valid;
    e.nNonEstimable = 0;
    e.lastModelEffect = lastFixedEffect(fit.design, e);
    const std::int32_t n = contrastRowCount(e);
    e.nonEstimable = nullptr;
    if (!e.active || n <= 0) continue;
    e.nonEstimable = poolArray<std::int32_t>(fit.byPool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
    std::fill(e.nonEstimable, e.nonEstimable + n, 0);
    if (fit.p == 0) continue;
    std::vector<double> rows;
    if (!contrastFixedRows(ctx, fit.design, e, false, rows)) {
      xpmlog(856, 501, kindWord(e));
      e.active = 0;
      continue;
    }
    if (e.nFixedEffects == 0) continue;
    e.nNonEstimable = estimabilityTest(fit, rows.data(), n, e.nonEstimable, e.singular);
    if (contrast && e.nNonEstimable > 0)
      xpmlog(856, 41, std::string_view(e.label ? e.label : "", static_cast<std::size_t>(std::max(e.labelLen, 0))));
  }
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
  ContrastSpec* spec = ctx->estimates;
  if (ctx->noFit || !spec || spec->nEntries == 0) return 0;
  if (ctx->logNote) xpmlog(856, 810);
  if (!ctx->namesMeasured) MaxName(ctx);
  const GroupFit fit = groupFit(ctx);
  std::size_t width = 1, nRows = 0;
  bool cl = false;
  bool sides[3] = {};  // LOWER, two-sided, UPPER: the sides some statement tests
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.active) continue;
    nRows += static_cast<std::size_t>(e.nRows);
    cl = cl || e.cl;
    sides[sideIndex(e)] = true;
    for (std::int32_t r = 0; r < e.nRows; ++r)
      width = std::max(width, static_cast<std::size_t>(e.labelLens ? std::max(e.labelLens[r], 0) : 0));
  }
  if (nRows == 0) return 0;
  TableContext own = ownTables(ctx);
  TableContext* tc = &own;
  std::vector<char> label(width);
  Stats cell = missingStats();
  QrvSetUpTable(tc, "Estimates", nullptr, 458, static_cast<std::int32_t>(nRows));
  labelColumn(tc, label);
  doubleColumn(tc, "Estimate", &cell.estimate, 237);
  doubleColumn(tc, "StdErr", &cell.stdErr, 238);
  doubleColumn(tc, "DF", &cell.denDf, 239);
  doubleColumn(tc, "tValue", &cell.stat, 240);
  // The p-value's label says the side it is of; when the statements test different sides, a
  // Tails column says it row by row.
  const int nSides = sides[0] + sides[1] + sides[2];
  char tails[5] = {};
  if (nSides > 1) QrvAddColumnS(tc, "Tails", tails, 5, kLabelTails);
  doubleColumn(tc, "Probt", &cell.p, nSides > 1 ? kLabelPByTails : sides[2] ? kLabelPUpper : sides[0] ? kLabelPLower : 241);
  if (cl) {
    doubleColumn(tc, "Alpha", &cell.alpha, 242);
    doubleColumn(tc, "Lower", &cell.lower, 243);
    doubleColumn(tc, "Upper", &cell.upper, 244);
  }
  method(tc->table, kYdlEndColumns, {});
  const std::int64_t m = fit.p + fit.q;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    ContrastEntry& e = spec->entries[k];
    std::vector<double> L;
    if (!e.active || !entryRows(ctx, fit, e, L)) continue;
    for (std::int32_t r = 0; r < e.nRows; ++r)
      if (e.divisors && e.divisors[r] != 1.0 && e.divisors[r] != 0.0)
        for (std::int64_t j = 0; j < m; ++j) L[static_cast<std::size_t>(r * m + j)] *= 1.0 / e.divisors[r];
    if (e.printCoef) {
      const std::string_view first(e.nRows == 1 && e.labels ? e.labels[0] : "",
                                   e.nRows == 1 && e.labelLens ? static_cast<std::size_t>(std::max(e.labelLens[0], 0)) : 0);
      coefTable(ctx, e, L, e.nRows == 1 ? 465 : 469, first);
    }
    std::memcpy(tails, kTailsText[sideIndex(e)], sizeof tails);
    for (std::int32_t r = 0; r < e.nRows; ++r) {
      setLabel(label, e.labels ? e.labels[r] : nullptr, e.labelLens ? e.labelLens[r] : 0);
      const bool estimable = !e.nonEstimable || !e.nonEstimable[r];
      cell = statistics(ctx, fit, e, L.data() + r * m, 1, true, estimable);
      method(tc->table, kYdlEmitRow, {});
    }
  }
  // Bound after the rows, so that the statements' Coef tables come first.
  check(QrvOutputTable(tc, "Stat.Quorvel.Estimates"));
  check(QrvCloseTable(tc));
  return 0;
}

std::int32_t QrvTableContrast(QrvContext* ctx) {
  ContrastSpec* spec = ctx->contrasts;
  if (ctx->noFit || !spec || spec->nEntries == 0) return 0;
  if (ctx->logNote) xpmlog(856, 809);
  if (!ctx->namesMeasured) MaxName(ctx);
  const GroupFit fit = groupFit(ctx);
  std::size_t width = 1;
  std::int32_t n = 0;
  bool chisq = false;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.active) continue;
    ++n;
    chisq = chisq || e.chisq;
    width = std::max(width, static_cast<std::size_t>(std::max(e.labelLen, 0)));
  }
  if (n == 0) return 0;
  TableContext own = ownTables(ctx);
  TableContext* tc = &own;
  std::vector<char> label(width);
  Stats cell = missingStats();
  QrvSetUpTable(tc, "Contrasts", nullptr, -459, n);
  labelColumn(tc, label);
  doubleColumn(tc, "NumDF", &cell.numDf, 483);
  doubleColumn(tc, "DenDF", &cell.denDf, 482);
  if (chisq) doubleColumn(tc, "ChiSq", &cell.chiSq, 484);
  doubleColumn(tc, "FValue", &cell.stat, 485);
  if (chisq) doubleColumn(tc, "ProbChiSq", &cell.chiSqP, 486);
  doubleColumn(tc, "ProbF", &cell.p, 487);
  method(tc->table, kYdlEndColumns, {});
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    ContrastEntry& e = spec->entries[k];
    std::vector<double> L;
    if (!e.active || !entryRows(ctx, fit, e, L)) continue;
    const std::string_view text(e.label ? e.label : "", static_cast<std::size_t>(std::max(e.labelLen, 0)));
    if (e.printCoef) coefTable(ctx, e, L, 464, text);
    setLabel(label, e.label, e.labelLen);
    cell = statistics(ctx, fit, e, L.data(), contrastRowCount(e), false, e.nNonEstimable == 0);
    method(tc->table, kYdlEmitRow, {});
  }
  check(QrvOutputTable(tc, "Stat.Quorvel.Contrasts"));
  check(QrvCloseTable(tc));
  return 0;
}

}  // namespace qrv
