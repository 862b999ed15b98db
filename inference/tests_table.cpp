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

}  // namespace

std::int32_t QrvTableTests(QrvContext* ctx) {
  if (!ctx->tests || ctx->nTest == 0) return 0;
  if (ctx->logNote) xpmlog(856, 808);
  if (!ctx->namesMeasured)
    if (TableRoutine maxName = resultTableRoutines().maxName) maxName(ctx);
  const GroupFit fit = groupFit(ctx);
  const EffectRec* effects = fit.design->effects;

  std::int32_t total[4] = {0, 0, 0, 0};
  std::int32_t nChiSq = 0, maxColumns = 0;
  std::size_t width = 1;  // the Effect cell holds the longest name of a tested effect
  for (std::int32_t s = 0; s < ctx->nTest; ++s) {
    const TestSpec& t = ctx->tests[s];
    for (int type = 1; type <= 3; ++type)
      if (typeOn(t, type)) total[type] += t.nEffects;
    nChiSq += t.chisq ? 1 : 0;
    for (std::int32_t k = 0; k < t.nEffects; ++k) {
      const EffectRec& e = effects[t.modelEffects[k]];
      maxColumns = std::max(maxColumns, e.nColumns);
      width = std::max(width, std::strlen(e.name));
    }
  }
  const std::size_t M = static_cast<std::size_t>(maxColumns);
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
