// The OUTPUT statement: the statistics of the OUTPUT data set, and the statement tools that serve
// output requests and effect lists.
#include <cstring>
#include <string>

#include "levelize/model_effects.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/parse_driver.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Builds the list of statistics for the OUTPUT data set. ParseOutput stores the statement's
// switches and has CheckOutputType walk each statistic type; requests made there and through
// AddToOutputList end in appendStat, which links a node and marks the quantities it needs. The
// output record in the context is shared by these paths and made on first use. The
// constructed-effect checks at the end work on effect records and do not touch that record.
constexpr int kSlotOutData = 33, kSlotAlpha = 34;
constexpr int kBitNoVar = 10, kBitNoMiss = 11, kBitAllStats = 12, kBitNoUnique = 13;
constexpr std::int32_t kFormBlup = -1, kFormNoBlup = -2;

OutputSpec* outputSpec(QrvContext* ctx) {
  // Whichever caller comes first creates the record, so a statistic can be added even when no
  // OUTPUT statement was given.
  if (ctx->output == nullptr) ctx->output = stepRecords<OutputSpec>(1);
  return ctx->output;
}

// The switches that tell the OUTPUT data set code which quantities it must compute.
void markNeeds(OutputSpec* out, std::int32_t type, std::int32_t conditional) {
  // Conditional and marginal statistics have separate standard-error switches; the form picks the
  // one to set.
  auto se = [&] { (conditional ? out->condSeNeeded : out->margSeNeeded) = 1; };
  switch (type) {
    case kStatStdErr:
      se();
      break;
    case kStatLcl:
    case kStatUcl:
      out->needLimits = 1;
      se();
      break;
    case kStatStudent:
      out->residVarNeeded = 1;
      se();
      if (!conditional) out->margVarNeeded = 1;
      break;
    case kStatPearson:
    case kStatVariance:
      out->residVarNeeded = 1;
      if (!conditional) out->margVarNeeded = 1;
      break;
    default:
      break;
  }
}

void appendStat(OutputSpec* out, std::int32_t type, std::int32_t conditional, std::int32_t ordinal, OutputName* name,
                bool user) {
  auto* node = stepRecords<OutputStatNode>(1);
  node->type = type;
  node->conditional = conditional;
  node->ordinal = ordinal;
  // Each type owns two neighbouring places, marginal then conditional: type 3 gives 4 and 5.
  // statPresent uses the same index.
  node->bufIndex = 2 * (type - 1) + conditional;
  node->isAuto = !user;
  node->user = user;
  node->name = name;
  // Appending at the tail keeps the nodes in request order.
  if (out->lastStat) out->lastStat->next = node;
  else out->firstStat = node;
  out->lastStat = node;
  ++out->nStats;
  ++(user ? out->nUserStats : out->nAutoStats);
  out->statPresent[node->bufIndex] = 1;
  if (conditional) out->anyConditional = 1;
  markNeeds(out, type, conditional);
}

OutputName* makeName(const char* text, int length) {
  auto* name = static_cast<OutputName*>(stepBytes(sizeof(OutputName) + static_cast<std::size_t>(length)));
  name->length = length;
  std::memcpy(name->text, text, static_cast<std::size_t>(length));
  name->text[length] = '\0';
  return name;
}

}  // namespace

int CheckOutputType(QrvContext* ctx, int t, StmtNode* node) {
  OutputSpec* out = outputSpec(ctx);
  if (node->bit(t)) {
    // Each type owns four slots: names, forms, and the running totals of forms and of names after
    // each occurrence. Type 2 uses slots 5 to 8.
    const OptionSlot* names = node->slot(4 * t - 3);
    std::int32_t nForms = 0, occurrences = 0, nNamesAfter = 0;
    const std::int32_t* forms = stmt::list<const std::int32_t>(node, 4 * t - 2, &nForms);
    const std::int32_t* formsAfter = stmt::list<const std::int32_t>(node, 4 * t - 1, &occurrences);
    const std::int32_t* namesAfter = stmt::list<const std::int32_t>(node, 4 * t, &nNamesAfter);
    for (int i = 0; i < occurrences; ++i) {
      std::int32_t conditional = 1;
      // Totals of 1 and 3 give occurrence 0 the form at index 0 and occurrence 1 those at 1 and 2.
      // Each occurrence starts as conditional, and the last form code that names either kind
      // decides.
      for (int f = i ? formsAfter[i - 1] : 0; f < formsAfter[i]; ++f) {
        if (conditional == 1 && forms[f] == kFormNoBlup) conditional = 0;
        else if (conditional == 0 && forms[f] == kFormBlup) conditional = 1;
      }
      OutputName* name = nullptr;
      const int firstName = i ? namesAfter[i - 1] : 0;
      const char* text = nullptr;
      int length = 0;
      // The last name of an occurrence counts. With totals 2 and 2, occurrence 0 takes name index
      // 1 and occurrence 1 keeps a null name.
      if (namesAfter[i] > firstName && zgetnmr(names, namesAfter[i] - 1, &text, &length) == 0)
        name = makeName(text, length);
      appendStat(out, t, conditional, i, name, true);
    }
  }
  // Comes after the explicit requests so that only forms still absent are added; they count as the
  // user's and have no name.
  if (out->allStats) {
    if (!out->statPresent[2 * (t - 1)]) appendStat(out, t, 0, 0, nullptr, true);
    if (!out->statPresent[2 * (t - 1) + 1]) appendStat(out, t, 1, 1, nullptr, true);
  }
  return 0;
}

int ParseOutput(QrvContext* ctx) {
  const StmtList nodes = statementNodes("OUTPUT");
  if (nodes.count == 0) return 0;
  if (nodes.count > 1) refuseStatement(856, 12, 3000, "OUTPUT");
  StmtNode* node = nodes.nodes[0];
  ctx->bookkeeping.nOutput = 1;
  ctx->bookkeeping.outputNode = node;
  if (!stmt::given(node, kSlotOutData)) {
    xpmlog(856, 508);
    raiseRc(ctx, kWarningCode);
    // Takes back the count set above; outputNode stays set, and this path creates no output
    // record.
    ctx->bookkeeping.nOutput = 0;
    return 0;
  }
  OutputSpec* out = outputSpec(ctx);
  out->outData = static_cast<const DataSetName*>(node->slot(kSlotOutData)->value.handle);
  out->allStats = node->bit(kBitAllStats);
  out->noMiss = node->bit(kBitNoMiss);
  out->noVar = node->bit(kBitNoVar);
  out->uniqueNames = !node->bit(kBitNoUnique);
  // The switches above must be stored first, since CheckOutputType reads allStats from the record.
  for (int t = 1; t <= kOutputStatTypes; ++t) CheckOutputType(ctx, t, node);
  out->alpha = 0.05;
  if (stmt::given(node, kSlotAlpha)) out->alpha = checkedAlpha(ctx, node, kSlotAlpha, "OUTPUT");
  if (!out->noVar && ctx->nAllVars == 0) xvallvr(ctx->dataSet, &ctx->nAllVars, &ctx->allVars);
  if (ctx->noFit) {
    // NOFIT stops every group before the fit the statistics come from: say so, rather than leave
    // a requested data set unwritten without a word.
    const std::string library(out->outData->library), member(out->outData->member);
    xpmlog(856, 1578, library.empty() ? member : library + "." + member);
  }
  return 0;
}

int AddToOutputList(QrvContext* ctx, int t, int form, int ordinal, OutputName* name, int userSwitch) {
  appendStat(outputSpec(ctx), t, form, ordinal, name, userSwitch != 0);
  return 0;
}

int WarnNameCollision(QrvContext* ctx, const char* name, int length, int userSwitch) {
  std::int32_t number = 0;
  const int rc = xvfind(ctx->dataSet, name, length, &number, 0);
  if (number == 0) return rc;
  xpmlog(856, userSwitch ? 689 : 690, std::string_view(name, static_cast<std::size_t>(length)));
  return 1;
}

int CheckEft(EffectRec* effect, int move) {
  int n = 0;
  for (int k = 0; k < effect->nAllClass; ++k)
    if (effect->allClass[k] < kLastNonVariableCode) ++n;
  // Stored even when move is 0, so a caller that only asks can still report the number of
  // references.
  effect->nParts = n;
  if (n == 0) return 0;
  if (move == 0) return 1;
  // Constructed-effect references leave the CLASS lists for the parts list; the rest close up.
  effect->parts = stepRecords<std::int32_t>(n);
  int parts = 0, kept = 0, keptCrossed = 0;
  for (int k = 0; k < effect->nAllClass; ++k) {
    const std::int32_t code = effect->allClass[k];
    if (code < kLastNonVariableCode) {
      // The subtraction turns the descending reference codes into ascending numbers: a code one
      // lower gives a part one higher.
      effect->parts[parts++] = kEffectStatementCode - code;
    } else {
      // The CLASS list holds crossed variables first, then nested ones, so k is compared with the
      // old nCrossed. With 4 codes, 2 of them crossed, and a reference at index 1, 3 codes remain:
      // 1 crossed and 2 nested. Closing up in place works because kept never passes k.
      if (k < effect->nCrossed) ++keptCrossed;
      effect->allClass[kept++] = code;
    }
  }
  effect->nAllClass -= n;
  effect->nCrossed = keptCrossed;
  effect->nNested = effect->nAllClass - keptCrossed;
  effect->crossed = effect->allClass;
  // Both pointers are views into allClass, so they must be set again once the counts have changed.
  effect->nested = effect->allClass + effect->nCrossed;
  if (effect->nAllClass == 0) {
    effect->allClass = nullptr;
    effect->crossed = effect->nested = nullptr;
  }
  return 0;
}

int CheckEftList(StmtNode* node, int k) {
  std::int32_t n = 0;
  ParsedEffect* const* effects = stmt::list<ParsedEffect*>(node, k, &n);
  for (int i = 0; i < n; ++i) {
    // CheckEft writes its count into the record it is given, so each effect gets a zeroed scratch
    // record; the first hit ends the search.
    EffectRec scratch{};
    zlevkvt(&scratch, effects[i]);
    if (CheckEft(&scratch, 0) != 0) return 1;
  }
  return 0;
}

}  // namespace qrv
