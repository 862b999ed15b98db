/*
 * Writes the tables that describe a run of the fit, each function returning 0 at once when its
 * table is not wanted. The pattern is to bind columns to variables, end the column list, output
 * the table, then change the variables and emit a row at a time. Four of the tables open and close
 * within one call, so locals and cells can back their columns. The iteration history stays open
 * between calls, so its columns are bound to context fields and to statics of this namespace.
 */
#include "output/run_tables.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "estimate/optim_status.h"
#include "output/table_kit.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "platform/optimizer.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

using namespace tables;

std::string messageText(int number) {
  // The buffer is one character longer than the measured text, and the clamp below keeps a
  // negative or oversized return of xpmstr from resizing past it.
  std::string text(static_cast<std::size_t>(messageLength(number)) + 1, ' ');
  const int n = xpmstr(std::span<char>(text.data(), text.size()), kCatalog, number);
  text.resize(static_cast<std::size_t>(std::clamp<int>(n, 0, static_cast<int>(text.size()))));
  return text;
}

// The Descr/Value rows of a two-column description table.
struct Row {
  int label;
  std::string value;
};

// Numbered column names ("Parm1", "Gradient12") outlive the binding: the table keeps pointers.
std::vector<std::string>& columnNames() {
  static std::vector<std::string> names;
  return names;
}

// The largest gradient element of the last iteration, bound to the MaxGradient column.
double gMaxGradient = 0;

}  // namespace

std::int32_t QrvTableOptInfo(QrvContext* ctx) {
  if (!ctx->tables) return 0;
  const OptimStatus* status = ctx->optimStatus;
  // Without an optimizer status the free count is 0, and the bound loop below does not run.
  const std::int32_t freeCount = status ? status->freeCount : 0;
  const std::int32_t held = ctx->heldCount;
  const std::int32_t technique = ctx->nlBridge.options ? ctx->nlBridge.options->technique : ctx->nlTechnique;
  auto count = [](const double* values, std::int32_t n) {
    std::int32_t c = 0;
    for (std::int32_t i = 0; values && i < n; ++i) c += !isMissing(values[i]);
    return c;
  };
  // Missing entries are not counted, and a null array counts as 0.
  const std::int32_t lowerGiven = count(ctx->lowerB, ctx->nLowerB), upperGiven = count(ctx->upperB, ctx->nUpperB);
  std::int32_t lowerBounds = held - lowerGiven, upperBounds = held - upperGiven;
  for (std::int32_t i = 0; status && i < freeCount; ++i) {
    // A limit of -DBL_MAX below or DBL_MAX above means no bound, so neither is counted.
    if (status->lower && status->lower[i] > -DBL_MAX) ++lowerBounds;
    if (status->upper && status->upper[i] < DBL_MAX) ++upperBounds;
  }
  // The technique names are consecutive messages from 151, so technique 2 reads message 153; a
  // negative technique and method 3 both read 151.
  const int techniqueMessage = ctx->method == 3 ? 151 : 151 + std::max(technique, 0);
  std::vector<Row> rows;
  rows.push_back({379, messageText(techniqueMessage)});
  // The parameter count includes the held ones, which the optimizer's free count leaves out.
  rows.push_back({technique == kTechNone ? 380 : 381, std::to_string(freeCount + held)});
  if (held > 0) rows.push_back({385, std::to_string(held)});
  if (ctx->lowerB) rows.push_back({386, std::to_string(lowerGiven)});
  if (ctx->upperB) rows.push_back({387, std::to_string(upperGiven)});
  rows.push_back({388, std::to_string(lowerBounds)});
  rows.push_back({389, std::to_string(upperBounds)});
  if (!ctx->noProfile) rows.push_back({393, messageText(383)});
  if (ctx->parms) rows.push_back({390, messageText(391)});

  std::int32_t descrWidth = 1, valueWidth = 1;
  for (const Row& r : rows) {
    descrWidth = std::max(descrWidth, messageLength(r.label));
    valueWidth = std::max(valueWidth, static_cast<std::int32_t>(r.value.size()));
  }
  // Widths are measured over all rows before the columns are bound, then capped at the text
  // length; putText cuts a longer value to its cell.
  descrWidth = std::min(descrWidth, std::max(ctx->textLength, 1));
  valueWidth = std::min(valueWidth, std::max(ctx->textLength, 1));
  // One block holds both cells, the value directly after the description. The last argument keeps
  // it out of ctx->textBuffer.
  Cells cells(ctx, descrWidth + valueWidth, stepPool(), false);
  char* descr = cells.at(0);
  char* value = cells.at(descrWidth);

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "OptInfo", nullptr, 378, 0);
  QrvAddColumnS(tc, "Descr", descr, descrWidth, 181);
  QrvAddColumnS(tc, "Value", value, valueWidth, 182);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.OptInfo");
  for (const Row& r : rows) {
    putMessage(descr, descrWidth, r.label);
    putText(value, valueWidth, r.value);
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return 0;
}

// Columns are bound once, by address, so a later call refreshes only what the bound fields do not
// already hold and emits. Between the first call and the last, ctx->optimStatus must stay the same
// object and ctx->blup must not change, because the columns were chosen by it.
std::int32_t QrvTableIterHistory(QrvContext* ctx) {
  if (ctx->nlPrint || ctx->noItPrint || !ctx->tables) return 0;
  TableContext* tc = ctx->tables;
  if (ctx->iterHistoryOpen) {
    if (ctx->blup) {
      ctx->lastHistoryIteration = ctx->solverIteration;
    } else if (const OptimStatus* s = ctx->optimStatus) {
      // A bridge run supplies its own maximum. Otherwise it is the largest absolute element, so
      // gradients -0.5 and 0.2 give 0.5, and with no gradient array it is 0.
      gMaxGradient = ctx->nlBridge.run ? s->maxGradient : 0.0;
      if (s->gradient && !ctx->nlBridge.run) {
        gMaxGradient = 0;
        for (std::int32_t i = 0; i < s->freeCount; ++i) gMaxGradient = std::max(gMaxGradient, std::fabs(s->gradient[i]));
      }
    }
    emitRow(tc);
    return 0;
  }
  QrvSetUpTable(tc, "IterHistory", nullptr, 470, -1);
  if (ctx->blup) {
    QrvAddColumnL(tc, "Iteration", &ctx->solverIteration, 473);
    QrvAddColumnD(tc, "Change", &ctx->solverChange, 477);
  } else {
    // Outside the blup case the first call needs a non-null optimStatus, since its fields are
    // bound here.
    OptimStatus* s = ctx->optimStatus;
    QrvAddColumnI(tc, "Iteration", &s->shownIteration, 473);
    QrvAddColumnI(tc, "Evaluations", &s->evaluationsThisIteration, 475);
    QrvAddColumnD(tc, "Objective", &s->objective, 476);
    QrvAddColumnD(tc, "Change", &s->change, 477);
    if (!ctx->dud) QrvAddColumnD(tc, "MaxGradient", &gMaxGradient, 478);
    if (ctx->itDetails) {
      std::vector<std::string>& names = columnNames();
      names.clear();
      // Room for both loops is reserved up front, six names for three free parameters. A
      // reallocation would move the strings and leave the table with dangling pointers to the
      // names already added.
      names.reserve(2 * static_cast<std::size_t>(std::max(s->freeCount, 0)));
      for (std::int32_t i = 0; s->shownX && i < s->freeCount; ++i) {
        names.push_back("Parm" + std::to_string(i + 1));
        QrvAddColumnDG(tc, names.back().c_str(), &s->shownX[i], nullptr, 471, i + 1, "Parm");
      }
      // The columns read gradientCopy, not gradient, so the copy has to be up to date before a row
      // is emitted.
      for (std::int32_t i = 0; s->gradientCopy && s->gradient && i < s->freeCount; ++i) {
        names.push_back("Gradient" + std::to_string(i + 1));
        QrvAddColumnDG(tc, names.back().c_str(), &s->gradientCopy[i], nullptr, 472, i + 1, "Gradient");
      }
    }
    // Which start the row's run came from, where the fit starts from the corners of its blocks too:
    // the last column, so that the others keep their places.
    if (s->start > 0) QrvAddColumnI(tc, "Start", &s->start, 474);
  }
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.IterHistory");
  ctx->iterHistoryOpen = 1;
  ctx->lastHistoryIteration = 0;
  return 0;
}

std::int32_t QrvTableConvergenceStatus(QrvContext* ctx) {
  if (ctx->nlPrint || !ctx->tables) return 0;
  const std::int32_t length = std::max(ctx->convergenceTextLength, 1);
  std::vector<char> own;
  char* reason = ctx->convergenceText;
  // With no reason text the column still needs an address to bind, so a blank buffer of the same
  // length serves until the table is closed.
  if (!reason) {
    own.assign(static_cast<std::size_t>(length), ' ');
    reason = own.data();
  }
  std::int32_t status = ctx->convergenceStatus;
  std::int32_t pdG = ctx->gPositiveDefinite ? 1 : 0;
  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "ConvergenceStatus", nullptr, 437, 1);
  QrvAddColumnS(tc, "Reason", reason, length, 439);
  QrvAddColumnI(tc, "Status", &status, 438);
  QrvAddColumnI(tc, "pdG", &pdG, 440);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.ConvergenceStatus");
  emitRow(tc);
  QrvCloseTable(tc);
  // Any other status reaches the log as a warning from the estimation driver.
  if (ctx->convergenceStatus == 0 && ctx->convergenceTextLength > 0 && ctx->convergenceText)
    xpmlog(kCatalog, 1412, std::string_view(ctx->convergenceText, static_cast<std::size_t>(ctx->convergenceTextLength)));
  return 0;
}

// The parse, optimize and total rows appear whenever the table does; the others need the details
// option, and the output row also needs at least one output.
std::int32_t QrvTableTiming(QrvContext* ctx) {
  const PerformSpec* p = ctx->perform;
  if (!p || !ctx->tables) return 0;
  const bool details = p->details != 0;
  struct Line {
    int label;
    double seconds;
    bool shown;
  };
  const Line lines[] = {
      {701, p->secParse, true},
      {703, p->secLevelize, details},
      {704, p->secDataPass, details},
      {710, p->secDf, details},
      {714, p->secStartValues, details},
      {715, p->secOptimize, true},
      {707, p->secTables, details},
      {709, p->secOutput, details && ctx->bookkeeping.nOutput > 0},
      {713, p->secTotal, true},
  };
  std::int32_t width = 1;
  // Only rows that will be shown are measured, so a hidden long label does not widen the column.
  for (const Line& l : lines)
    if (l.shown) width = std::max(width, messageLength(l.label));
  Cells cells(ctx, width, stepPool());
  char* section = cells.at(0);
  double time = 0;
  char control[1] = {' '};
  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "Timing", nullptr, 700, 0);
  QrvAddColumnS(tc, "CodeSection", section, width, 705);
  QrvAddColumnD(tc, "Time", &time, 706);
  QrvAddColumnS(tc, "Control", control, 1, 0);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.Timing");
  for (const Line& l : lines) {
    if (!l.shown) continue;
    putMessage(section, width, l.label);
    // A negative time is shown as 0.
    time = std::max(l.seconds, 0.0);
    // The total row alone carries '-' in the Control column.
    control[0] = l.label == 713 ? '-' : ' ';
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return 0;
}

std::int32_t QrvTableMMEqSparsity(QrvContext* ctx) {
  if (!ctx->printFlags.sparsity || !ctx->mmeMatrix || !ctx->tables) return 0;
  const MatrixObject& c = *ctx->mmeMatrix;
  // The density below is a percentage rounded up, so 1 nonzero in a packed length of 1000 shows as
  // 1 and not as 0.
  std::int64_t order = c.order, nonzeros = c.nnz;
  // An empty system has no density, not a division by zero.
  std::int64_t density =
      c.packedLength > 0 ? static_cast<std::int64_t>(std::ceil(100.0 * static_cast<double>(nonzeros) / c.packedLength)) : 0;
  std::int32_t width = std::max({messageLength(731), messageLength(732), messageLength(733), 1});
  Cells cells(ctx, width, groupPool(ctx));
  char* descr = cells.at(0);
  std::int64_t value = 0;
  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "Sparsity", nullptr, 730, 0);
  QrvAddColumnS(tc, "Descr", descr, width, 181);
  QrvAddColumnL(tc, "Value", &value, 182);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.MMEqSparsity");
  // The three figures share one integer column, which is why the density is converted to a whole
  // number first.
  const std::pair<int, std::int64_t> rows[] = {{731, order}, {732, nonzeros}, {733, density}};
  for (const auto& [label, v] : rows) {
    putMessage(descr, width, label);
    value = v;
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return 0;
}

}  // namespace qrv
