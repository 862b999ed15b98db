// The MODEL statement and the CLASS statement's REF= options: responses, the fixed-effects design,
// reference levels, tolerances and the MODEL's print switches.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "levelize/model_effects.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "runtime/strings.h"
#include "shell/parse_driver.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Slots and bits of the MODEL block.
enum : int {
  kSlotResponses = 2,
  kSlotEffects = 5,
  kSlotDdfm = 13,
  kSlotAlpha = 15,
  kSlotZeta = 22,
  kSlotDdf = 23,
};
enum : int { kBitNoInt = 1, kBitCl = 11, kBitSolution = 12 };

// REF= slots of the procedure block (written by the CLASS statement).
enum : int { kSlotRefVar = 53, kSlotRefCode = 54, kSlotRefText = 55, kSlotRefGlobal = 56 };

// A NUL-terminated, left-justified copy of a quoted REF= level.
char* refCopy(const char* text, int length) {
  char* copy = poolArray<char>(stepPool(), static_cast<std::size_t>(length) + 1, 0x3006);
  std::memcpy(copy, text, static_cast<std::size_t>(length));
  wzstjls(copy, length, 'L', nullptr, nullptr);
  copy[length] = '\0';
  return copy;
}

// Global and per-variable REF= of the CLASS statement.
void applyReferences(const StmtNode* proc, LevContext* design) {
  std::int32_t nGlobal = 0, nItems = 0, nCodes = 0;
  const auto* global = stmt::list<const std::int32_t>(proc, kSlotRefGlobal, &nGlobal);
  const auto* vars = stmt::list<const std::int32_t>(proc, kSlotRefVar, &nItems);
  const auto* codes = stmt::list<const std::int32_t>(proc, kSlotRefCode, &nCodes);
  if (design->nClass == 0 || (nGlobal == 0 && nItems == 0)) return;

  if (nGlobal > 0) design->refDefault = global[nGlobal - 1];
  for (int i = 0; i < design->nClass; ++i) design->classVars[i].refIndex = design->refDefault;

  const OptionSlot* texts = proc->slot(kSlotRefText);
  const int nTexts = texts ? texts->count() : 0;
  int next = 0;
  const char* last = nullptr;
  int lastLength = 0;
  // Each quoted level is taken once, in order (the parser stores one per variable of a range
  // item); past the end of the list the last one taken is kept, never read beyond.
  auto takeText = [&](ClassVarRec& c) {
    if (next < nTexts) last = zparm(texts, next++, &lastLength);
    if (last) c.refText = refCopy(last, lastLength);
  };
  const int n = std::min(nItems, nCodes);
  for (int k = 0; k < n; ++k) {
    const int position = vars[k] - 1;
    if (position < 0 || position >= design->nClass) continue;
    ClassVarRec& c = design->classVars[position];
    switch (codes[k]) {
      case kRefFirst:
      case kRefLast:
        c.refIndex = codes[k];
        break;
      case kRefQuoted:
        c.refIndex = kRefQuoted;
        takeText(c);
        break;
      default:
        if (c.refIndex == kRefQuoted) takeText(c);
        break;
    }
  }
}

bool usesConstructed(const LevContext* design) {
  if (design->nEft == 0) return false;
  for (int e = 0; e < design->nEffects; ++e) {
    const EffectRec& ef = design->effects[e];
    if (ef.nParts > 0) return true;
    for (int j = 0; j < ef.nAllClass; ++j)
      if (ef.allClass[j] < kLowestUnlistedCode) return true;
  }
  return false;
}

}  // namespace

int ParseModel(QrvContext* ctx) {
  StmtNode* model = nullptr;
  const int count = FindStmt("MODEL", &model);
  if (count == 0) {
    xpmlog(856, 2);
    xexit(3000);
  }
  if (count > 1) {
    xpmlog(856, 12, std::string_view("MODEL"));
    xexit(3000);
  }

  ctx->printFlags.solution = model->bit(kBitSolution);
  ctx->noInt = model->bit(kBitNoInt);
  ctx->zeta = std::max(stmt::number(model, kSlotZeta, 1e-8), kMinTolerance);

  std::int32_t nDdf = 0;
  double* ddf = stmt::list<double>(model, kSlotDdf, &nDdf);
  ctx->nDdf = nDdf;
  ctx->ddfValues = ddf;
  // A value that is not positive keeps the effect's default degrees of freedom, with a warning.
  for (int i = 0; i < nDdf; ++i) ddf[i] = checkedDf(ctx, model, kSlotDdf, "MODEL", "DDF", ddf[i]);

  std::int32_t nResponse = 0;
  const auto* responses = stmt::list<const std::int32_t>(model, kSlotResponses, &nResponse);
  ctx->levRun.nResponse = nResponse;
  ctx->levRun.responses = poolArray<ClassVarRec>(stepPool(), static_cast<std::size_t>(std::max(nResponse, 1)), 0x3006);
  for (int i = 0; i < nResponse; ++i) {
    VarDescriptor* d = nullptr;
    xvname(ctx->dataSet, responses[i], &d);
    ctx->levRun.responses[i].var = d;
    if (!d || d->type != kNumericVar) {
      xpmlog(856, 5, d ? d->nameView() : std::string_view());
      xvtypnote(ctx->dataSet, responses[i]);
      xexit(2000);
    }
  }
  ctx->responseValues = poolArray<double>(stepPool(), static_cast<std::size_t>(std::max(nResponse, 1)), 0x3004);

  LevContext* design = ctx->levRun.design;
  design->levelWidth = ctx->truncate;
  const StmtNode* proc = ctx->bookkeeping.procNode;
  if (zlevmod(design, ctx->dataSet, proc, 1, 2, model, kSlotEffects, ctx->noInt, 0) != 0) xexit(1012);

  applyReferences(proc, design);

  const int nStats = design->nCont + (ctx->hasWeight ? 1 : 0);
  ctx->varStats = nStats > 0 ? poolArray<VarStats>(stepPool(), static_cast<std::size_t>(nStats), 0x3006) : nullptr;

  ctx->maxClassWidth = design->maxWidth;
  for (int i = 0; i < design->nClass; ++i)
    if (const VarDescriptor* d = design->classVars[i].var) ctx->maxClassWidth = std::max(ctx->maxClassWidth, d->formattedWidth());

  ctx->usesEft = ctx->modelUsesEft = ctx->randomUsesEft = 0;
  if (usesConstructed(design)) ctx->modelUsesEft = ctx->usesEft = 1;

  design->flags.noStandardize = true;
  if (ctx->blupData == nullptr) design->flags.noNames = true;
  design->orderLetter = ctx->order == 1 ? 'D' : ctx->order == 2 ? 'M' : ctx->order == 3 ? 'F' : 'I';

  ctx->noClassInModel = 1;
  for (int e = 0; e < design->nEffects; ++e)
    if (design->effects[e].nAllClass > 0) ctx->noClassInModel = 0;

  ctx->ddfm = static_cast<std::int32_t>(stmt::number(model, kSlotDdfm, -1));

  ctx->cl = model->bit(kBitCl);
  ctx->alpha = 0.05;
  if (stmt::given(model, kSlotAlpha)) {
    ctx->cl = 1;
    const double a = model->slot(kSlotAlpha)->value.number;
    if (!isMissing(a) && a > 0 && a < 1) {
      ctx->alpha = a;
    } else {
      // The confidence level asked for cannot be used; say so rather than replace it silently.
      xpmlog(856, 757, std::string_view("MODEL"));
      stmt::notePlace(model, kSlotAlpha);
      raiseRc(ctx, 4);
    }
  }
  if (ctx->cl) ctx->printFlags.solution = 1;
  return 0;
}

}  // namespace qrv
