// The BLUE/BLUP data set. Its variables are bound to cells of their own, sized by the widths the
// first BY group measured: the context's name buffers are made again with every group and are
// wider than any variable, so each row copies the texts in, cut at the variable's length.
#include "mme/covariate_centering.h"
#include "mme/solve.h"
#include "output/blup_dataset.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "levelize/design.h"
#include "output/effect_names.h"
#include "output/out_dataset.h"
#include "platform/datasets.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

// A character variable of the data set and its cell.
struct BlupText {
  char* cell;
  std::int32_t length;
};

struct BlupOutput {
  DataSet* set;
  OutputDefs* record;
  BlupText type, effect, subject, group;  // subject and group have no cell without SUBJECT= or GROUP=
  BlupText* eftCells;                     // per constructed effect; no cell when it has no variable
  BlupText* classCells;                   // per CLASS variable, character ones; likewise
  double* rawValues;                      // per CLASS variable, numeric ones
  double solution;
};

namespace {

void fill(const BlupText& t, std::string_view text) {
  if (!t.cell) return;
  std::memset(t.cell, ' ', static_cast<std::size_t>(t.length));
  if (!text.empty()) std::memcpy(t.cell, text.data(), std::min(text.size(), static_cast<std::size_t>(t.length)));
}

BlupText textCell(std::int32_t length) {
  length = std::max(length, 1);
  BlupText t{stepRecords<char>(length), length};
  std::memset(t.cell, ' ', static_cast<std::size_t>(length));
  return t;
}

[[noreturn]] void definitionFailed(QrvContext* ctx, int status) {
  // Refused names and failed files are logged by the data service.
  if (status < 0 && status != kDataBadName) xprrlog(0, static_cast<StatusCode>(status));
  raiseRc(ctx, 1012);
  xexit(ctx->rc);
}

void check(QrvContext* ctx, int status) {
  if (status != 0) definitionFailed(ctx, status);
}

void defineText(QrvContext* ctx, BlupOutput* b, std::string_view name, std::string_view label, const BlupText& t) {
  VarDescriptor d;
  xvnamei(&d);
  d.type = kCharVar;
  d.length = t.length;
  const std::size_t n = std::min(name.size(), static_cast<std::size_t>(kMaxNameLength));
  std::memcpy(d.name, name.data(), n);
  d.nameLength = static_cast<std::int16_t>(n);
  const std::size_t l = std::min(label.size(), static_cast<std::size_t>(kMaxLabelLength));
  std::memcpy(d.label, label.data(), l);
  d.labelLength = static_cast<std::int16_t>(l);
  check(ctx, xvputd(b->record, &d, t.cell));
}

bool anyRandom(const QrvContext* ctx, bool subject) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s)
    if ((subject ? ctx->randomSpecs[s].subjectEffectRec : ctx->randomSpecs[s].groupEffectRec) != nullptr) return true;
  return false;
}

BlupOutput* define(QrvContext* ctx) {
  const LevContext* fixed = ctx->levRun.design;
  auto* b = stepRecords<BlupOutput>(1);
  b->set = createOutputDataSet(ctx->blupData);
  if (!b->set) definitionFailed(ctx, 0);
  const std::int32_t nClass = std::max(fixed->nClass, 0);
  const std::int32_t nEft = ctx->modelUsesEft && ctx->eftLevelWidths ? std::max(fixed->nEft, 0) : 0;
  b->classCells = stepRecords<BlupText>(nClass);
  b->rawValues = stepRecords<double>(nClass);
  b->eftCells = stepRecords<BlupText>(nEft);

  // The BY list keeps the statement's DESCENDING and NOTSORTED marks beside the numbers.
  std::vector<std::int32_t> by(static_cast<std::size_t>(std::max(ctx->nBy, 0)));
  for (std::size_t i = 0; i < by.size(); ++i) by[i] = ctx->byVars[i] & kByVariableMask;
  // A CLASS variable that is also a BY variable is written once, as the BY variable: within a
  // group it has that one value.
  auto classColumn = [&](std::int32_t v) {
    const VarDescriptor* in = fixed->classVars[v].var;
    return ctx->classLevelWidths[v] != 0 && in && std::find(by.begin(), by.end(), in->number) == by.end();
  };
  std::int32_t count = ctx->nBy + 3 + (anyRandom(ctx, false) ? 1 : 0) + (anyRandom(ctx, true) ? 1 : 0);
  for (std::int32_t e = 0; e < nEft; ++e) count += ctx->eftLevelWidths[e] > 0;
  for (std::int32_t v = 0; v < nClass; ++v) count += classColumn(v);
  // Names as given: a clash (a CLASS variable named Effect, say) is refused, not renamed.
  check(ctx, xvputi(b->set, count, kPutPlain, &b->record, 1));
  if (!by.empty()) check(ctx, xvputcv(b->record, ctx->dataSet, by.data(), ctx->nBy, 0));

  b->type = textCell(4);
  defineText(ctx, b, "ParameterType", "Parameter Type", b->type);
  b->effect = textCell(ctx->effectWidth);
  defineText(ctx, b, "Effect", "Effect Name", b->effect);
  for (std::int32_t e = 0; e < nEft; ++e) {
    if (ctx->eftLevelWidths[e] <= 0) continue;
    const EftRec& eft = fixed->efts[e];
    const std::string_view name(eft.name, static_cast<std::size_t>(std::max(eft.nameLen, 0)));
    b->eftCells[e] = textCell(ctx->eftLevelWidth);
    defineText(ctx, b, name, name, b->eftCells[e]);
  }
  for (std::int32_t v = 0; v < nClass; ++v) {
    if (!classColumn(v)) continue;
    const VarDescriptor* in = fixed->classVars[v].var;
    VarDescriptor d = *in;
    d.formatHandle = nullptr;
    d.formatInstance = nullptr;
    const void* cell = nullptr;
    if (in->type == kNumericVar) {
      b->rawValues[v] = missingValue();
      cell = &b->rawValues[v];
    } else {
      b->classCells[v] = textCell(in->length);
      cell = b->classCells[v].cell;
    }
    check(ctx, xvputd(b->record, &d, cell));
  }
  if (anyRandom(ctx, false)) {
    b->group = textCell(ctx->groupWidth);
    defineText(ctx, b, "Group", "Group", b->group);
  }
  if (anyRandom(ctx, true)) {
    b->subject = textCell(ctx->subjectWidth);
    defineText(ctx, b, "Subject", "Subject", b->subject);
  }
  VarDescriptor d;
  xvnamei(&d);
  std::memcpy(d.name, "Solution", 8);
  d.nameLength = 8;
  std::memcpy(d.label, "Solution", 8);
  d.labelLength = 8;
  check(ctx, xvputd(b->record, &d, &b->solution));
  check(ctx, xvpute(b->record));
  return b;
}

// The texts EffectNam1 left in the context's buffers, into the data set's cells.
void copyNames(const QrvContext* ctx, BlupOutput* b) {
  const LevContext* fixed = ctx->levRun.design;
  fill(b->effect, std::string_view(ctx->textBuffer, static_cast<std::size_t>(std::min(b->effect.length, ctx->textLength))));
  const std::int32_t nEft = ctx->modelUsesEft && ctx->eftLevelWidths ? fixed->nEft : 0;
  for (std::int32_t e = 0; e < nEft; ++e)
    if (b->eftCells[e].cell && ctx->eftLevelTexts)
      fill(b->eftCells[e], std::string_view(ctx->eftLevelTexts + std::int64_t{e} * ctx->eftLevelWidth,
                                            static_cast<std::size_t>(ctx->eftLevelWidth)));
  for (std::int32_t v = 0; v < fixed->nClass; ++v) {
    if (b->classCells[v].cell)
      fill(b->classCells[v], std::string_view(ctx->levelTextBuffer + std::int64_t{v} * ctx->maxClassWidth,
                                              static_cast<std::size_t>(ctx->maxClassWidth)));
    b->rawValues[v] = ctx->classLevelValues[v];
  }
}

// Subject or group text of block `position` of a statement's SUBJECT= or GROUP= effect: the
// one-line name and levels, or the number position + 1 right-aligned for an effect with
// continuous variables; blanks without the effect.
void blockText(const BlupText& t, char* buffer, const LevContext* design, const EffectRec* effect, std::int64_t position) {
  if (!t.cell) return;
  if (!effect) return fill(t, {});
  if (effect->nCont > 0) {
    const std::string number = std::to_string(position + 1);
    fill(t, {});
    const std::size_t n = std::min(number.size(), static_cast<std::size_t>(t.length));
    std::memcpy(t.cell + (t.length - static_cast<std::int32_t>(n)), number.data() + (number.size() - n), n);
    return;
  }
  const std::int32_t length = EffectName(buffer, design, effect, position, 0);
  fill(t, std::string_view(buffer, static_cast<std::size_t>(std::max(length, 0))));
}

std::int32_t writeRow(QrvContext* ctx, BlupOutput* b) { return writeOutputRow(ctx, b->record); }

}  // namespace

std::int32_t QrvWriteBLUP(QrvContext* ctx) {
  if (!ctx->blup || !ctx->blupData || !ctx->solution) return 0;
  if (!ctx->namesMeasured) MaxName(ctx);
  if (!ctx->blupOutput) ctx->blupOutput = define(ctx);
  BlupOutput* b = ctx->blupOutput;
  // The BY values are copied from an observation of the group.
  if (ctx->nBy > 0 && (xbyrwnd(ctx->dataSet, 66) < 0 || xybyget(ctx->dataSet) != 1)) {
    raiseRc(ctx, 1012);
    return 9;
  }

  fill(b->type, "BLUE");
  fill(b->subject, {});
  fill(b->group, {});
  const LevContext* design = nullptr;
  const EffectRec* effect = nullptr;
  std::int64_t counter = 0, position = 0, columns = 0;
  for (std::int64_t i = 0; i < ctx->nFixedColumns; ++i) {
    ParName(ctx, i > 0, &design, &effect, &counter, &position, &columns);
    copyNames(ctx, b);
    b->solution = userSolution(ctx)[i];
    if (writeRow(ctx, b) != 0) return 9;
  }

  fill(b->type, "BLUP");
  const LevContext* random = ctx->randomDesign;
  std::int64_t index = ctx->nFixedColumns;
  for (std::int32_t r = 0; r < ctx->nRandom && random; ++r) {
    const RandomSpec& s = ctx->randomSpecs[r];
    // A block whose covariates the fit centred gives its solutions for them as read.
    std::vector<double> estimate, variance;
    if (s.columnCentre) qrvUserRandomSolution(ctx, s, estimate, variance);
    const std::int64_t statementStart = index;
    for (std::int64_t subject = 0; subject < s.subjectCount; ++subject) {
      for (std::int64_t group = 0; group < s.groupCount; ++group) {
        blockText(b->subject, ctx->subjectText, ctx->subjectDesign, s.subjectEffectRec, subject);
        blockText(b->group, ctx->groupText, ctx->groupDesign, s.groupEffectRec, group);
        for (std::int32_t k = 0; k < s.nEffects; ++k) {
          const EffectRec* e = &s.firstEffectRec[k];
          for (std::int64_t col = 0; col < e->nColumns; ++col, ++index) {
            EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, random, e,
                       col, ctx->maxClassWidth, 0);
            copyNames(ctx, b);
            b->solution = s.columnCentre ? estimate[static_cast<std::size_t>(index - statementStart)]
                                         : userSolution(ctx)[index];
            if (writeRow(ctx, b) != 0) return 9;
          }
        }
      }
    }
  }
  return 0;
}

}  // namespace qrv
