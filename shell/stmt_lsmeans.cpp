// LSMEANS statements: one entry per accepted statement.
#include "inference/lsmeans_rows.h"
#include "levelize/design.h"
#include "levelize/model_effects.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Turns the LSMEANS statements into one request record: options are read from each statement's
// slots and bits into an entry, while the record gathers switches that hold when at least one
// entry asks for a feature. SLICE= effects are checked first, then the design decides whether an
// entry is made. The model design must already be in ctx->levRun, because that check reads it.
constexpr int kSlotEffects = 1, kSlotSingular = 3, kSlotDf = 4, kSlotAlpha = 5, kSlotDiff = 7;
constexpr int kSlotControlValues = 9, kSlotControlCounts = 11, kSlotSlice = 19;
constexpr int kBitE = 1, kBitDiff = 2, kBitCl = 3, kBitCov = 8, kBitCorr = 9;

// One tail for the two one-sided control kinds, two for the rest. It never returns 0, so
// ParseLSMeans can use 0 for "no differences seen yet".
int tailsOf(std::int32_t diffKind) { return diffKind == kDiffControlU || diffKind == kDiffControlL ? 1 : 2; }

}  // namespace

int ParseLSMeans(QrvContext* ctx) {
  const StmtList nodes = statementNodes("LSMEAN");
  if (nodes.count == 0) {
    ctx->lsmeans = nullptr;
    ctx->printFlags.lsmeans = 0;
    ctx->bookkeeping.nLsmeans = 0;
    return 0;
  }
  ctx->printFlags.lsmeans = 1;
  auto* spec = stepRecords<LSMeansSpec>(1);
  spec->entries = stepRecords<LSMeansEntry>(nodes.count);
  ctx->lsmeans = spec;
  const bool allowed = zlevlsc(ctx->levRun.design, 1, 0) == 0;
  int made = 0, firstTails = 0;
  for (int i = 0; i < nodes.count; ++i) {
    const StmtNode* node = nodes.nodes[i];
    std::int32_t nSlice = 0;
    ParsedEffect* const* slice = stmt::list<ParsedEffect*>(node, kSlotSlice, &nSlice);
    // Runs before the design check, so a bad SLICE= effect is refused even in a statement that
    // would be skipped. Move 0 only counts the references, leaving the count for the message in
    // scratch.nParts.
    for (int k = 0; k < nSlice; ++k) {
      EffectRec scratch{};
      zlevkvt(&scratch, slice[k]);
      if (CheckEft(&scratch, 0) != 0) refuseStatement(856, 783, 3000, "LSMEANS / SLICE=", scratch.nParts);
    }
    if (!allowed) {
      xpmlog(856, 787);
      raiseRc(ctx, kWarningCode);
      continue;
    }
    // made grows only here, so accepted entries stay contiguous; nodes.count is just the upper
    // bound of the array.
    LSMeansEntry& e = spec->entries[made++];
    e.diff = node->bit(kBitDiff);
    if (e.diff) {
      spec->anyDiff = 1;
      std::int32_t nDiff = 0;
      e.diffSpec = stmt::list<const std::int32_t>(node, kSlotDiff, &nDiff);
      // The first number of the list is the kind of difference; an empty list means all
      // differences.
      e.diffKind = nDiff > 0 ? e.diffSpec[0] : kDiffAll;
      if (e.diffKind == kDiffAnom) e.anom = spec->anyAnom = 1;
      if (e.diffKind == kDiffControl || e.diffKind == kDiffControlU || e.diffKind == kDiffControlL) e.control = 1;
      const int tails = tailsOf(e.diffKind);
      // Statements without differences take no part. With kDiffAll first (2 tails) and
      // kDiffControlU next (1 tail), mixedTails becomes 1.
      if (firstTails == 0) firstTails = tails;
      else if (tails != firstTails) spec->mixedTails = 1;
      std::int32_t nCounts = 0;
      stmt::list<const TextItem>(node, kSlotControlValues, &e.nControlValues);
      e.controlValues = node->slot(kSlotControlValues);
      e.controlCounts = stmt::list<const std::int32_t>(node, kSlotControlCounts, &nCounts);
      e.nControlGroups = nCounts;
    }
    e.lsmMethod = 10;
    e.nSlice = nSlice;
    e.sliceEffects = slice;
    if (nSlice > 0) spec->anySlice = 1;
    e.cl = node->bit(kBitCl);
    e.alpha = 0.05;
    if (stmt::given(node, kSlotAlpha)) {
      // Giving ALPHA= implies CL, and must do so before anyCl is gathered below.
      e.cl = 1;
      e.alpha = checkedAlpha(ctx, node, kSlotAlpha, "LSMEAN");
    }
    e.cov = node->bit(kBitCov);
    e.corr = node->bit(kBitCorr);
    e.printCoef = node->bit(kBitE);
    e.singular = stmt::number(node, kSlotSingular, ctx->contrastSingular);
    e.df = checkedDf(ctx, node, kSlotDf, "LSMEANS", "DF", stmt::number(node, kSlotDf, missingValue()));
    e.effects = stmt::list<ParsedEffect*>(node, kSlotEffects, &e.nEffects);
    spec->nEffectsTotal += e.nEffects;
    if (e.cl) spec->anyCl = 1;
    if (e.cov) spec->anyCov = 1;
    if (e.corr) spec->anyCorr = 1;
  }
  ctx->bookkeeping.nLsmeans = made;
  return 0;
}

}  // namespace qrv
