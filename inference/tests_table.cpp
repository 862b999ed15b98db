#include "inference/tests_table.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "inference/ddf.h"
#include "inference/group_fit.h"
#include "inference/hyp_rows.h"
#include "inference/line.h"
#include "inference/lmatrix_table.h"
#include "inference/table_cells.h"
#include "levelize/design.h"
#include "mme/work_bounds.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

CoefTableRoutine& testsCoefTable() {
  // The hypothesis rows span the fixed columns only and have no random part.
  static CoefTableRoutine routine = [](QrvContext* ctx, const LsmCoef* rows, const char* title, std::int32_t length) {
    return QrvTableLMatrix(ctx, title, length, rows, 0, 0);
  };
  return routine;
}

namespace {

constexpr const char* kTypeText[] = {"", "I", "II", "III"};

struct TestResult {
  double numDf, denDf, chiSq, f, p, chiSqP;
};

bool typeOn(const TestSpec& t, int type) { return type == 1 ? t.htype1 : type == 2 ? t.htype2 : t.htype3; }
bool coefOn(const TestSpec& t, int type) { return type == 1 ? t.switch1 : type == 2 ? t.switch2 : t.printCoef; }

using cells::check;
using cells::doubleColumn;
using cells::method;

// The statistics of one effect's rows over the p + q columns of the equations.
TestResult testEffect(QrvContext* ctx, const GroupFit& fit, LineRec& line, const TestSpec& t, int type,
                      std::int32_t e, std::vector<char>& title) {
  LsmCoef rows;
  QrvTest(ctx, type, e, &rows);
  const EffectRec& effect = fit.design->effects[e];
  if (coefOn(t, type))
    if (CoefTableRoutine print = testsCoefTable()) {
      const int length = xpmstr(std::span<char>(title), 856, 466, type, kTypeText[type],
                                std::string_view(effect.name, std::strlen(effect.name)));
      print(ctx, &rows, title.data(), length);
    }
  const std::int64_t p = fit.p, m = fit.p + fit.q;
  double* L = rows.rows;
  if (fit.q > 0 && rows.nRows > 0) {
    L = poolArray<double>(fit.byPool, static_cast<std::size_t>(rows.nRows * m), 0x3006 | kPoolNoFail);
    for (std::int32_t r = 0; r < rows.nRows; ++r) std::memcpy(L + r * m, rows.rows + r * p, sizeof(double) * p);
  }
  const DdfRec* d = fit.ddf;
  line.nRows = rows.nRows;
  line.nCols = static_cast<std::int32_t>(m);
  line.L = L;
  line.numDf = d->numDf[e];
  line.ddf = isMissing(t.df) ? d->denDf[e] : t.df;
  const bool ddfGiven = !isMissing(d->ddfValue[e]);
  line.ddfMethod = (fit.ddfm == 5 && !ddfGiven) ? 1 : (fit.ddfm == 4 && !ddfGiven) ? 2 : 0;
  line.chiSqFlag = t.chisq;
  line.tFlag = line.zFlag = 0;
  const double s = fit.scale();
  QrvLineFill(&line, s);
  if (isMissing(s) && fit.unitResidual) line.stat = line.p = line.chiSq = missingValue();
  if (line.ddfMethod != 0) d->denDf[e] = line.ddf;
  if (L != rows.rows && L) vmfree_handler(fit.byPool, L, -1, 4);
  if (rows.rows) vmfree_handler(fit.byPool, rows.rows, -1, 4);
  return {line.numDf, line.ddf, line.chiSq, line.stat, line.p, line.chiSqP};
}

// What a Type 3 test of an effect of k columns holds at once beside the group's work: the Hermite
// form H (p x p), made for the tests from a packed copy of X'X; then, while its rows are made, a
// copy of H and its k rows over the p columns twice (as the engine leaves them and as kept); while
// its statistics are computed, the kept rows, their copy over the p + q columns of the equations,
// the solves of C for them (and the factor's permuted copy), and a copy about the covariates'
// means. The packed L C L' of the largest tested effect is held throughout.
double type3Bytes(const GroupFit& fit, double k, double largest) {
  const double p = static_cast<double>(fit.p), m = static_cast<double>(fit.p + fit.q);
  const double rows = 8 * (p * p + 2 * k * p);
  const double statistics = 8 * (k * p + k * m * (2 + (fit.q > 0 ? 1 : 0) + (fit.fixedCentring ? 1 : 0)));
  return 8 * p * p + std::max({4 * p * p, rows, statistics}) + 4 * largest * (largest + 1);
}

// The most columns of an effect of a TEST statement.
double largestTested(const QrvContext* ctx, const LevContext* design) {
  std::int32_t largest = 0;
  for (std::int32_t s = 0; s < ctx->nTest; ++s)
    for (std::int32_t k = 0; k < ctx->tests[s].nEffects; ++k)
      largest = std::max(largest, design->effects[ctx->tests[s].modelEffects[k]].nColumns);
  return largest;
}

// Whether the Type 3 test of `effect` can be held; when not and `warn`, the WARNING that names it
// and the MEMSIZE that would do (the Tests3 table goes on without it).
bool type3Fits(QrvContext* ctx, const GroupFit& fit, std::int32_t effect, bool warn) {
  const EffectRec& e = fit.design->effects[effect];
  WorkRefusal r;
  if (QrvWorkFits(ctx, type3Bytes(fit, e.nColumns, largestTested(ctx, fit.design)), &r)) return true;
  if (warn) {
    xpmlog(856, 1750, std::string_view(e.name, std::strlen(e.name)), std::int64_t{e.nColumns}, fit.p + fit.q, r.need,
           r.held, r.limit, r.memsize);
    raiseRc(ctx, kWarningCode);
  }
  return false;
}

}  // namespace

bool QrvType3TestsFit(QrvContext* ctx) {
  const GroupFit fit = groupFit(ctx);
  for (std::int32_t s = 0; s < ctx->nTest; ++s)
    for (std::int32_t k = 0; k < ctx->tests[s].nEffects; ++k)
      if (ctx->tests[s].htype3 && type3Fits(ctx, fit, ctx->tests[s].modelEffects[k], false)) return true;
  return false;
}

std::int32_t QrvTableTests(QrvContext* ctx) {
  if (!ctx->tests || ctx->nTest == 0) return 0;
  if (ctx->logNote) xpmlog(856, 808);
  if (!ctx->namesMeasured)
    if (TableRoutine maxName = resultTableRoutines().maxName) maxName(ctx);
  const GroupFit fit = groupFit(ctx);
  const EffectRec* effects = fit.design->effects;

  std::int32_t total[4] = {0, 0, 0, 0};
  std::int32_t nChiSq = 0, keptColumns = 0;
  std::size_t width = 1;  // the Effect cell holds the longest name of a tested effect
  // A Type 3 test that cannot be held beside the group's work is left out, the others kept.
  std::vector<std::vector<char>> kept(static_cast<std::size_t>(ctx->nTest));
  for (std::int32_t s = 0; s < ctx->nTest; ++s) {
    const TestSpec& t = ctx->tests[s];
    kept[s].assign(static_cast<std::size_t>(t.nEffects), 1);
    nChiSq += t.chisq ? 1 : 0;
    for (std::int32_t k = 0; k < t.nEffects; ++k) {
      if (t.htype3 && !type3Fits(ctx, fit, t.modelEffects[k], true)) kept[s][k] = 0;
      if (!kept[s][k] && !t.htype1 && !t.htype2) continue;
      width = std::max(width, std::strlen(effects[t.modelEffects[k]].name));
      keptColumns = std::max(keptColumns, effects[t.modelEffects[k]].nColumns);
    }
    for (int type = 1; type <= 3; ++type)
      if (typeOn(t, type))
        total[type] += type == 3 ? static_cast<std::int32_t>(std::count(kept[s].begin(), kept[s].end(), 1)) : t.nEffects;
  }
  const std::size_t M = static_cast<std::size_t>(keptColumns);
  std::vector<double> lb(std::max<std::size_t>(M, 1)), lcl(std::max<std::size_t>(M * (M + 1) / 2, 1)),
      work(std::max<std::size_t>(2 * M, 2));
  std::vector<char> title(static_cast<std::size_t>(std::max(ctx->textLength, 0)) + 300 + width);
  std::vector<char> effectCell(width);
  LineRec line;
  QrvLineInit(ctx, &line);
  line.lb = lb.data();
  line.lcl = lcl.data();
  line.work = work.data();

  for (int type = 1; type <= 3; ++type) {
    if (total[type] == 0) continue;
    std::vector<TestResult> results;
    std::vector<std::int32_t> tested;
    results.reserve(static_cast<std::size_t>(total[type]));
    for (std::int32_t s = 0; s < ctx->nTest; ++s) {
      const TestSpec& t = ctx->tests[s];
      if (!typeOn(t, type)) continue;
      for (std::int32_t k = 0; k < t.nEffects; ++k) {
        if (type == 3 && !kept[s][k]) continue;
        results.push_back(testEffect(ctx, fit, line, t, type, t.modelEffects[k], title));
        tested.push_back(t.modelEffects[k]);
      }
    }
    TableContext* tc = ctx->tables;
    char name[16];
    const int nameLength = xpsstr(std::span<char>(name, sizeof name - 1), "Tests%d", type);
    name[nameLength] = '\0';
    const int titleLength = xpmstr(std::span<char>(title), 856, 481, type, kTypeText[type]);
    QrvSetUpTable(tc, name, title.data(), titleLength, total[type]);
    TestResult cell{};
    method(tc->table, kYdlAddColumn,
           {argInt(kKeyDataType, 6), argText(kKeyName, ydltxt("Effect", -1)), argCell(kKeyCell, effectCell.data()),
            argInt(kKeyLength, static_cast<std::int32_t>(width)), argText(kKeyLabel, ydlmsg(0, 236))});
    doubleColumn(tc, "NumDF", &cell.numDf, 483);
    doubleColumn(tc, "DenDF", &cell.denDf, 482);
    if (nChiSq) doubleColumn(tc, "ChiSq", &cell.chiSq, 484);
    doubleColumn(tc, "FValue", &cell.f, 485);
    if (nChiSq) doubleColumn(tc, "ProbChiSq", &cell.chiSqP, 486);
    doubleColumn(tc, "ProbF", &cell.p, 487);
    method(tc->table, kYdlSetDynamics, {argText(kKeyDynamicName, ydltxt("printeffect", -1)), argInt(kKeyDynamicValue, 1)});
    method(tc->table, kYdlEndColumns, {});
    char templ[32];
    const int templLength = xpsstr(std::span<char>(templ, sizeof templ - 1), "Stat.Quorvel.Tests%d", type);
    templ[templLength] = '\0';
    check(QrvOutputTable(tc, templ));
    for (std::size_t r = 0; r < results.size(); ++r) {
      std::fill(effectCell.begin(), effectCell.end(), ' ');
      const char* effectName = effects[tested[r]].name;
      std::memcpy(effectCell.data(), effectName, std::strlen(effectName));
      cell = results[r];
      method(tc->table, kYdlEmitRow, {});
    }
    check(QrvCloseTable(tc));
  }
  return 0;
}

}  // namespace qrv
