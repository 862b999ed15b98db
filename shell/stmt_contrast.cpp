// CONTRAST and ESTIMATE statements: coefficient rows of fixed and random effects.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Option slots and bits shared by CONTRAST and ESTIMATE.
constexpr int kSlotFixedEffects = 1, kSlotFixedCoefs = 2, kSlotFixedCoefCounts = 3, kSlotFixedRowCounts = 4;
constexpr int kSlotContrastLabel = 5, kSlotSingular = 6, kSlotSubjectCoefs = 7, kSlotSubjectRows = 8;
constexpr int kSlotDivisor = 9;
constexpr int kSlotRandomEffects = 11, kSlotRandomCoefs = 12, kSlotRandomCoefCounts = 13, kSlotRandomRowCounts = 14;
constexpr int kSlotDf = 15, kSlotGroupCoefs = 16, kSlotGroupRows = 17, kSlotAlpha = 21, kSlotRowDivisor = 22;
constexpr int kSlotLabels = 25, kSlotLabelCount = 26;
constexpr int kBitE = 1, kBitRandomPart = 2, kBitChisq = 3, kBitCl = 4, kBitLower = 5, kBitUpper = 6;

// Marks an entry refused: the request stays, its results are not computed.
void invalidate(QrvContext* ctx, ContrastEntry& e) {
  e.valid = 0;
  raiseRc(ctx, kWarningCode);
}

// An effect named after "|": one of the RANDOM statements' effects, or null.
const ParsedEffect* randomEffectNamed(const QrvContext* ctx, const ParsedEffect* e) {
  for (int i = 0; i < ctx->nRandom; ++i) {
    const RandomSpec& r = ctx->randomSpecs[i];
    for (int j = 0; j < r.nEffects; ++j)
      if (r.effects[j] == e || CompareEffects(e, r.effects[j], 0) == 0) return r.effects[j];
  }
  return nullptr;
}

// What CONTRAST and ESTIMATE read alike. False when the entry was refused.
bool readCommon(QrvContext* ctx, const StmtNode* node, ContrastEntry& e, char kind, std::string_view keyword) {
  e.valid = 1;
  e.kind = kind;
  e.line = node->line;
  e.hasRandomPart = node->bit(kBitRandomPart);
  if (e.hasRandomPart && ctx->randomDesign == nullptr) {
    xpmlog(856, 501, keyword);
    invalidate(ctx, e);
    return false;
  }
  e.printCoef = node->bit(kBitE);
  e.singular = stmt::number(node, kSlotSingular, ctx->contrastSingular);
  e.df = checkedDf(ctx, node, kSlotDf, keyword, "DF", stmt::number(node, kSlotDf, missingValue()));

  std::int32_t nCoefs = 0;
  e.fixedEffects = stmt::list<ParsedEffect*>(node, kSlotFixedEffects, &e.nFixedEffects);
  e.fixedCoefs = stmt::list<double>(node, kSlotFixedCoefs, &nCoefs);
  e.fixedCoefCounts = stmt::list<std::int32_t>(node, kSlotFixedCoefCounts, &e.nFixedCoefCounts);
  e.fixedRowCounts = stmt::list<std::int32_t>(node, kSlotFixedRowCounts, &e.nFixedRowCounts);
  e.randomEffects = stmt::list<ParsedEffect*>(node, kSlotRandomEffects, &e.nRandomEffects);
  e.randomCoefs = stmt::list<double>(node, kSlotRandomCoefs, &nCoefs);
  e.randomCoefCounts = stmt::list<std::int32_t>(node, kSlotRandomCoefCounts, &e.nRandomCoefCounts);
  e.randomRowCounts = stmt::list<std::int32_t>(node, kSlotRandomRowCounts, &e.nRandomRowCounts);
  for (int k = 0; k < e.nRandomEffects; ++k) {
    const ParsedEffect* named = e.randomEffects[k];
    if (randomEffectNamed(ctx, named)) continue;
    xpmlog(856, 1332, keyword, std::string_view(named->name ? named->name : "", static_cast<std::size_t>(named->nameLen)));
    invalidate(ctx, e);
    return false;
  }

  // Whether more than one SUBJECT= or GROUP= effect exists is known only once the post-parse
  // set-up has collected them; it refuses such entries then.
  e.subjectRowCounts = stmt::list<double>(node, kSlotSubjectRows, &e.nSubjectRows);
  e.subjectCoefs = stmt::list<double>(node, kSlotSubjectCoefs, &nCoefs);
  e.groupRowCounts = stmt::list<double>(node, kSlotGroupRows, &e.nGroupRows);
  e.groupCoefs = stmt::list<double>(node, kSlotGroupCoefs, &nCoefs);
  return true;
}

// The divisor of each ESTIMATE row: the statement's DIVISOR= values fill the rows in order (the
// last one repeats, values past the last row are not used), then each row's own (DIVISOR=d)
// multiplies. A divisor that is zero for the procedure's SINGULAR= refuses the entry.
void readDivisors(QrvContext* ctx, const StmtNode* node, ContrastEntry& e) {
  std::int32_t nStatement = 0, nRowValues = 0;
  const double* statement = stmt::list<const double>(node, kSlotDivisor, &nStatement);
  const double* rowValues = stmt::list<const double>(node, kSlotRowDivisor, &nRowValues);
  bool rowGiven = false;
  for (int r = 0; r < nRowValues; ++r) rowGiven = rowGiven || !isMissing(rowValues[r]);
  if (nStatement == 0 && !rowGiven) return;

  const int nRows = e.nRows;
  e.divisors = stepRecords<double>(nRows);
  auto tooSmall = [&](int r, double d) {
    if (std::fabs(d) >= ctx->singular) return false;
    if (e.labelLens[r] > 0) xpmlog(856, 566, std::string_view(e.labels[r], static_cast<std::size_t>(e.labelLens[r])));
    else xpmlog(856, 567);
    invalidate(ctx, e);
    return true;
  };
  for (int r = 0; r < nRows; ++r) {
    double d = 1.0;
    if (nStatement > 0) {
      d = statement[std::min(r, nStatement - 1)];
      if (isMissing(d)) d = 1.0;
      if (tooSmall(r, d)) return;
    }
    e.divisors[r] = d;
  }
  for (int r = 0; r < nRows && r < nRowValues; ++r) {
    const double own = rowValues[r];
    if (isMissing(own)) continue;
    e.divisors[r] *= own;
    if (tooSmall(r, e.divisors[r])) return;
  }
}

// One entry per statement named `keyword`; `own` reads what only that statement has. Null when
// there is no such statement or every entry was refused.
template <class Own>
ContrastSpec* readEntries(QrvContext* ctx, std::string_view keyword, char kind, std::int32_t& count, Own own) {
  const StmtList nodes = statementNodes(keyword);
  count = nodes.count;
  if (nodes.count == 0) return nullptr;
  auto* spec = stepRecords<ContrastSpec>(1);
  spec->nEntries = nodes.count;
  spec->entries = stepRecords<ContrastEntry>(nodes.count);
  for (int i = 0; i < nodes.count; ++i) {
    ContrastEntry& e = spec->entries[i];
    if (readCommon(ctx, nodes.nodes[i], e, kind, keyword)) own(nodes.nodes[i], e);
  }
  return keepValidEntries(spec);
}

}  // namespace

int ParseContrast(QrvContext* ctx) {
  ctx->contrasts = readEntries(ctx, "CONTRAST", 'c', ctx->bookkeeping.nContrast, [](const StmtNode* node, ContrastEntry& e) {
    const OptionSlot* label = node->slot(kSlotContrastLabel);
    if (label && label->present) {
      e.label = static_cast<const char*>(label->items);
      e.labelLen = label->value.list.count - 1;
    }
    e.chisq = node->bit(kBitChisq);
  });
  return 0;
}

int ParseEstimate(QrvContext* ctx) {
  ctx->estimates = readEntries(ctx, "ESTIMATE", 'e', ctx->bookkeeping.nEstimate, [ctx](const StmtNode* node, ContrastEntry& e) {
    e.cl = node->bit(kBitCl);
    const bool lower = node->bit(kBitLower), upper = node->bit(kBitUpper);
    if (lower && upper) xpmlog(856, 1405);
    e.side = static_cast<std::int16_t>(lower == upper ? 0 : lower ? -1 : 1);
    e.alpha = 0.05;
    if (stmt::given(node, kSlotAlpha)) {
      e.cl = 1;
      e.alpha = checkedAlpha(ctx, node, kSlotAlpha, "ESTIMATE");
    }
    stmt::list<const std::int32_t>(node, kSlotLabelCount, &e.nRows);
    e.labels = stepRecords<const char*>(e.nRows);
    e.labelLens = stepRecords<std::int32_t>(e.nRows);
    const OptionSlot* labels = node->slot(kSlotLabels);
    for (int r = 0; r < e.nRows; ++r) {
      int length = 0;
      const char* text = zparm(labels, r, &length);
      e.labels[r] = text ? text : "";
      e.labelLens[r] = text ? length : 0;
    }
    readDivisors(ctx, node, e);
  });
  return 0;
}

}  // namespace qrv
