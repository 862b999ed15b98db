/*
 * Prints the tables that describe the input and the model before any estimates: model information,
 * class levels, observation counts, dimensions and simple statistics. The functions are
 * independent of one another and return 0 without output when their option or data rules the table
 * out. Where a function builds its table directly, it measures its texts first, since the cell
 * widths are fixed when the columns are added. It then changes the bound cells and emits one row
 * at a time until the table is closed.
 */
#include "output/descriptive_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "levelize/design.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/table_output.h"
#include "output/table_kit.h"

namespace qrv {
namespace {

// The length of "not printed", the text shown in place of a level list.
constexpr std::int32_t kNotPrintedWidth = 11;
// A level list longer than this is replaced by "not printed" as a whole, not cut.
constexpr std::int32_t kMaxValuesLength = 32767;
// Compared with the variance, not with its root: a variance at or below it gives a standard
// deviation of 0.
constexpr double kStdDevFloor = 1.110223024625157e-16;

using namespace tables;

const LevContext* fixedDesign(const QrvContext* ctx) { return ctx->levRun.design; }

std::string_view responseName(const QrvContext* ctx) {
  const ClassVarRec* r = ctx->levRun.responses;
  return r && r->var ? r->var->nameView() : std::string_view();
}

// Empty when no weight is in use, even if a weight record exists.
std::string_view weightName(const QrvContext* ctx) {
  const ClassVarRec* w = ctx->levRun.weights;
  return ctx->hasWeight && w && w->var ? w->var->nameView() : std::string_view();
}

// In percent: mean 50 and deviation 5 give 10. A zero mean would divide by zero, so the result is
// missing, as it is for missing input; a negative mean gives a negative value.
double coefficientOfVariation(double mean, double stdDev) {
  if (isMissing(mean) || mean == 0 || isMissing(stdDev)) return missingValue();
  return 100.0 * stdDev / mean;
}

}  // namespace

std::int32_t QrvTableModelInfo(QrvContext* ctx) {
  if (ctx->noInfo) return 0;
  std::string library, member;
  xoinfo(ctx->dataSet, kInfoLibrary, &library);
  xoinfo(ctx->dataSet, kInfoMember, &member);
  // Only the first 8 characters count as the reference, and trailing blanks are dropped so that an
  // all-blank one compares as empty.
  const std::string_view libraryRef = trimRight(library.data(), static_cast<std::int32_t>(std::min<std::size_t>(library.size(), 8)));
  // A data set of the default library has no library reference to show.
  const std::string dataSetName = libraryRef.empty() ? member : std::string(libraryRef) + "." + member;
  const int ddfmMessage = ctx->ddfm == 3 ? 214 : 213;

  struct Row {
    int descr;
    std::string value;
  };
  std::vector<Row> rows;
  rows.push_back({183, dataSetName});
  rows.push_back({184, std::string(responseName(ctx))});
  if (ctx->hasWeight) rows.push_back({185, std::string(weightName(ctx))});
  // The string gets the message's full length before the call because xpmstr writes into the span
  // it is given and cannot enlarge it.
  auto messageText = [](int number) {
    std::string text(static_cast<std::size_t>(messageLength(number)), ' ');
    xpmstr(std::span<char>(text.data(), text.size()), kCatalog, number);
    return text;
  };
  rows.push_back({190, messageText(401)});
  rows.push_back({180, messageText(211) + messageText(ddfmMessage)});

  std::int32_t descrWidth = 0, valueWidth = 0;
  for (const Row& r : rows) {
    descrWidth = std::max(descrWidth, messageLength(r.descr));
    valueWidth = std::max(valueWidth, static_cast<std::int32_t>(r.value.size()));
  }
  // One allocation holds both cells: the description at offset 0 and the value right behind it at
  // descrWidth.
  Cells cells(ctx, std::int64_t{descrWidth} + valueWidth, stepPool());
  char* descr = cells.at(0);
  char* value = cells.at(descrWidth);

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "ModelInfo", nullptr, -176, 0);
  QrvAddColumnS(tc, "Descr", descr, descrWidth, 181);
  QrvAddColumnS(tc, "Value", value, valueWidth, 182);
  // Only the width passed to the template is capped at 40; the cells keep the full measured
  // widths, so longer texts are still stored whole.
  setIntegerDynamic(tc, "leftwidth", std::min(descrWidth, 40));
  setIntegerDynamic(tc, "rightwidth", std::min(valueWidth, 40));
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.ModelInfo");
  for (const Row& r : rows) {
    putMessage(descr, descrWidth, r.descr);
    putText(value, valueWidth, r.value);
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return 0;
}

std::int32_t QrvTableClassLev(QrvContext* ctx) {
  const LevContext* design = fixedDesign(ctx);
  // noClPrint is both switch and limit: 0 drops the whole table, while another value lists levels
  // only for variables that have fewer levels than that.
  if (ctx->noClPrint == 0 || !design || design->nClass <= 0) return 0;
  const std::int32_t n = design->nClass;

  // What each variable shows: the number of level texts listed, and whether " ..." follows.
  struct Shown {
    std::int64_t levels = 0;
    std::int64_t listed = 0;
    std::int64_t length = 0;
    bool printed = true;
  };
  std::vector<Shown> shown(static_cast<std::size_t>(n));
  std::int32_t classWidth = 0, valuesWidth = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const ClassVarRec& v = design->classVars[i];
    Shown& s = shown[static_cast<std::size_t>(i)];
    s.levels = v.nLevels;
    classWidth = std::max<std::int32_t>(classWidth, v.var ? v.var->nameLength : 0);
    if (s.levels < ctx->noClPrint) {
      // A maxClPrint of 0 means no cap on the number of levels listed.
      s.listed = ctx->maxClPrint != 0 ? std::min<std::int64_t>(s.levels, ctx->maxClPrint) : s.levels;
      for (std::int64_t l = 0; l < s.listed; ++l)
        s.length += static_cast<std::int64_t>(trimRight(v.levels[l], v.width).size()) + 1;
      // Each text was counted with one separator, so the last one comes off, and " ..." adds 4.
      // For levels A, BB and CCC with a cap of 2: 2 + 3 - 1 + 4 = 8, the length of "A BB ...". The
      // lower bound of 0 covers an empty list.
      s.length = std::max<std::int64_t>(s.length - 1, 0) + (s.listed < s.levels ? 4 : 0);
      s.printed = s.length <= kMaxValuesLength;
    } else {
      s.printed = false;
    }
    // The column must hold the widest row, whether that is a list or the replacement text.
    valuesWidth = std::max<std::int32_t>(valuesWidth, s.printed ? static_cast<std::int32_t>(s.length) : kNotPrintedWidth);
  }

  // The Class cell never takes the scratch buffer, so Values may use all of it.
  Cells classCell(ctx, classWidth, stepPool(), false);
  Cells valuesCell(ctx, valuesWidth, groupPool(ctx));
  char* className = classCell.at(0);
  char* values = valuesCell.at(0);
  std::int64_t levels = 0;

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "ClassLevels", nullptr, -170, 0);
  QrvAddColumnS(tc, "Class", className, classWidth, 171);
  QrvAddColumnL(tc, "Levels", &levels, 172);
  QrvAddColumnS(tc, "Values", values, valuesWidth, 173);
  setIntegerDynamic(tc, "wdth", std::min(valuesWidth, 45));
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.ClassLevels");
  for (std::int32_t i = 0; i < n; ++i) {
    const ClassVarRec& v = design->classVars[i];
    const Shown& s = shown[static_cast<std::size_t>(i)];
    putText(className, classWidth, v.var ? v.var->nameView() : std::string_view());
    levels = s.levels;
    // Rows differ in length, so the rest of a longer previous list has to be cleared first.
    blank(values, valuesWidth);
    if (!s.printed) {
      putText(values, valuesWidth, "not printed");
    } else {
      // The list is written without bounds checks. It fits because the trimming, separators and
      // cap here are the same ones the length above was counted with; a change to one needs the
      // same change to the other.
      std::int64_t at = 0;
      for (std::int64_t l = 0; l < s.listed; ++l) {
        if (l > 0) values[at++] = ' ';
        const std::string_view text = trimRight(v.levels[l], v.width);
        if (!text.empty()) std::memcpy(values + at, text.data(), text.size());
        at += static_cast<std::int64_t>(text.size());
      }
      if (s.listed < s.levels) std::memcpy(values + at, " ...", 4);
    }
    emitRow(tc);
  }
  QrvCloseTable(tc);
  // The notes follow once the table is closed, one for each variable whose list was replaced,
  // whether for too many levels or for too long a text.
  for (std::int32_t i = 0; i < n; ++i)
    if (!shown[static_cast<std::size_t>(i)].printed && design->classVars[i].var)
      xpmlog(kCatalog, 174, design->classVars[i].var->nameView());
  return 0;
}

std::int32_t QrvTableNObs(QrvContext* ctx) {
  if (ctx->noInfo) return 0;
  const std::int32_t width = std::max(messageLength(203), messageLength(204));
  Cells cells(ctx, width, groupPool(ctx));
  char* label = cells.at(0);
  double n = 0;
  // These two stay the same in both rows, while N takes the value that matches the row's label.
  double read = static_cast<double>(ctx->nRead), used = static_cast<double>(ctx->nUsed);

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "NObs", nullptr, -200, 0);
  QrvAddColumnS(tc, "Label", label, width, 201);
  QrvAddColumnD(tc, "N", &n, 202);
  QrvAddColumnD(tc, "NobsRead", &read, 203);
  QrvAddColumnD(tc, "NobsUsed", &used, 204);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.NObs");
  putMessage(label, width, 203);
  n = read;
  emitRow(tc);
  putMessage(label, width, 204);
  n = used;
  emitRow(tc);
  QrvCloseTable(tc);
  return 0;
}

std::int32_t QrvTableDimensions(QrvContext* ctx) {
  if (ctx->noInfo) return 0;
  const bool oneSubject = ctx->nSubjects == 1;
  const int zMessage = oneSubject ? 224 : 225;
  // Shows the columns of one subject: 120 columns over 10 subjects give 12. With one subject, or a
  // count of 0 or less, the total is shown, which also avoids dividing by zero.
  const std::int64_t zColumns = oneSubject || ctx->nSubjects <= 0 ? ctx->nRandomColumns : ctx->nRandomColumns / ctx->nSubjects;
  DescrValueTable<std::int64_t> table;
  table.add(230, ctx->nGParms);
  table.add(231, ctx->nRParms);
  table.add(223, ctx->nFixedColumns);
  table.add(zMessage, zColumns);
  table.add(226, ctx->nSubjects);
  table.print(ctx, "Dimensions", 220, "Stat.Quorvel.Dimensions");
  return 0;
}

std::int32_t QrvTableSimpleStatistics(QrvContext* ctx) {
  if (!ctx->printFlags.simple) return 0;
  const LevContext* design = fixedDesign(ctx);
  struct Row {
    std::string_view name;
    double mean, stdDev, min, max;
  };
  std::vector<Row> rows;
  const double n = static_cast<double>(ctx->nUsed);
  double responseSd = missingValue();
  // The divisor is n - 1, so with fewer than two observations the deviation stays missing.
  if (ctx->nUsed > 1) {
    const double variance = ctx->correctedSS / (n - 1);
    // The floor also catches a variance that rounding has left slightly negative, so the square
    // root never gets a negative argument.
    responseSd = variance > kStdDevFloor ? std::sqrt(variance) : 0.0;
  }
  rows.push_back({responseName(ctx), ctx->yMean, responseSd, ctx->yMin, ctx->yMax});
  const std::int32_t nCont = design ? design->nCont : 0;
  // Without collected statistics the loop adds nothing and the response is the only row.
  for (std::int32_t i = 0; i < nCont && ctx->varStats; ++i) {
    const VarStats& s = ctx->varStats[i];
    const VarDescriptor* d = design->contVars[i].var;
    rows.push_back({d ? d->nameView() : std::string_view(), s.mean, s.stdDev, s.min, s.max});
  }
  if (ctx->hasWeight && ctx->varStats) {
    // The weight's statistics are stored right behind those of the continuous variables, at index
    // nCont.
    const VarStats& s = ctx->varStats[nCont];
    rows.push_back({weightName(ctx), s.mean, s.stdDev, s.min, s.max});
  }
  std::int32_t width = 0;
  for (const Row& r : rows) width = std::max(width, static_cast<std::int32_t>(r.name.size()));
  Cells cells(ctx, width, groupPool(ctx));
  char* variable = cells.at(0);
  double mean = 0, stdDev = 0, cv = 0, min = 0, max = 0;

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "SimpleStatistics", nullptr, -740, 0);
  QrvAddColumnS(tc, "Variable", variable, width, 741);
  QrvAddColumnD(tc, "Mean", &mean, 742);
  QrvAddColumnD(tc, "StdDev", &stdDev, 743);
  QrvAddColumnD(tc, "CV", &cv, 744);
  QrvAddColumnD(tc, "Min", &min, 745);
  QrvAddColumnD(tc, "Max", &max, 746);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.SimpleStatistics");
  for (const Row& r : rows) {
    putText(variable, width, r.name);
    mean = r.mean;
    stdDev = r.stdDev;
    // Derived here for every row, so the response, covariates and weight share the same rule for
    // missing values and zero means.
    cv = coefficientOfVariation(r.mean, r.stdDev);
    min = r.min;
    max = r.max;
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return 0;
}

}  // namespace qrv
