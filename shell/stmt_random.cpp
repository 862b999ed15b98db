// RANDOM statements: one RandomSpec each, and the design of all their effects.
#include <string_view>

#include "levelize/model_effects.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Reads the RANDOM statements in two passes. The first fills one RandomSpec per statement and adds
// up the effects; the second creates one design of that size and lays the effects of all
// statements in it end to end. The total must be known before the design is made, which is why the
// passes cannot be merged. Context switches gather what any statement asked for, while a refused
// option or effect ends the step. The MODEL statement comes earlier in the pass, as its
// constructed effects are looked up here.
constexpr int kSlotEffects = 1, kSlotSubject = 2, kSlotGroup = 3, kSlotType = 4, kSlotAlpha = 5, kSlotOrder = 8;
constexpr int kBitSolution = 6, kBitCl = 13, kBitNoFullZ = 16, kBitSwitch17 = 17;

bool acceptedRandomType(std::int32_t type) {
  switch (type) {
    case kCovVC: case kCovCS: case kCovUN: case kCovAR: case kCovTOEP: case kCovCSH: case kCovCHOL: case kCovUC:
    case kCovUCH:
      return true;
    default:
      return false;
  }
}

// The band of a RANDOM structure from the order the grammar stored; refusals end the step.
std::int32_t randomBand(const StmtNode* node, std::int32_t type, std::int32_t order) {
  const bool ar = isAutoregressiveType(type);
  const bool toep = type == kCovTOEP;
  // The message points at the order if one was given separately, otherwise at the type.
  const int place = stmt::given(node, kSlotOrder) ? kSlotOrder : kSlotType;
  // The full-order marker is no real order, so it is handled before the range test below.
  if (order == kOrderFull) {
    if (ar) refuseOption(node, place, 856, 20, 3000, "RANDOM");
    if (toep) refuseOption(node, place, 856, 16, 3000);
    return kBandFull;
  }
  // An order of 0 is refused for every type. Autoregressive and TOEP structures accept just 1,
  // while kCovUN with order 3 gets band 3.
  if (order < 1 || (ar && order != 1)) refuseOption(node, place, 856, 20, 3000, "RANDOM");
  if (toep && order != 1) refuseOption(node, place, 856, 16, 3000);
  return order;
}

// SUBJECT= or GROUP=: the one effect, or null; more than one ends the step.
ParsedEffect* singleEffect(const StmtNode* node, int slot, std::string_view option) {
  std::int32_t n = 0;
  ParsedEffect** effects = stmt::list<ParsedEffect*>(node, slot, &n);
  if (n > 1) refuseStatement(856, 13, 2000, option, n);
  return n == 1 ? effects[0] : nullptr;
}

bool isInterceptRecord(const EffectRec& ef) {
  // The name alone is not enough: a user variable called Intercept has a class or continuous part
  // and must not be taken for the intercept.
  return ef.nAllClass == 0 && ef.nCont == 0 && ef.nParts == 0 && ef.name && std::string_view(ef.name) == "Intercept";
}

}  // namespace

int ParseRandom(QrvContext* ctx) {
  const StmtList nodes = statementNodes("RANDOM");
  if (nodes.count == 0) return 0;
  const int n = nodes.count;
  ctx->randomSpecs = stepRecords<RandomSpec>(n);
  int nSubjectRefs = 0, nGroupRefs = 0, nEffects = 0;
  for (int i = 0; i < n; ++i) {
    const StmtNode* node = nodes.nodes[i];
    RandomSpec& r = ctx->randomSpecs[i];
    const auto type = static_cast<std::int32_t>(stmt::number(node, kSlotType, kCovVC));
    if (!acceptedRandomType(type)) refuseOption(node, kSlotType, 856, 60, 3000);
    if (type == kCovUN) ctx->hasUnstructured = 1;
    // One statement with this bit sets the switch for the whole step; later statements without it
    // do not clear it.
    if (!ctx->noFullZ && node->bit(kBitNoFullZ)) ctx->noFullZ = 1;

    r.effects = stmt::list<ParsedEffect*>(node, kSlotEffects, &r.nEffects);
    nEffects += r.nEffects;
    r.cl = node->bit(kBitCl);
    r.alpha = 0.05;
    if (stmt::given(node, kSlotAlpha)) {
      r.alpha = checkedAlpha(ctx, node, kSlotAlpha, "RANDOM");
      // Giving ALPHA= implies CL, and CL implies the solution below. ALPHA=0.1 alone thus sets
      // both cl and solution to 1, which needs this order of assignments.
      r.cl = 1;
    }
    r.solution = static_cast<std::int16_t>(node->bit(kBitSolution) || r.cl);
    r.type = type;
    r.typeVariant = 0;
    r.band = randomBand(node, type, static_cast<std::int32_t>(stmt::integer(node, kSlotOrder, 1, -kMaxOrder, kMaxOrder)));

    r.subjectEffect = singleEffect(node, kSlotSubject, "SUBJECT=");
    // An index of -1 marks a statement without a subject; the group index follows the same rule.
    if (r.subjectEffect) ++nSubjectRefs;
    else r.subjectIndex = -1;
    r.groupEffect = singleEffect(node, kSlotGroup, "GROUP=");
    if (r.groupEffect) ++nGroupRefs;
    else r.groupIndex = -1;

    // Option bits without a keyword in this grammar; kept so that their tables can be asked for.
    r.switch17 = node->bit(kBitSwitch17);
    std::int16_t* switches[] = {&r.tableSwitch1, &r.tableSwitch2, &r.tableSwitch3, &r.tableSwitch4, &r.tableSwitch5};
    std::int16_t* tables[] = {&ctx->printFlags.randomTable1, &ctx->printFlags.randomTable2,
                              &ctx->printFlags.randomTable3, &ctx->printFlags.randomTable4,
                              &ctx->printFlags.randomTable5};
    // Bits 1 to 5 match the five switches in order. The context flag is set but not cleared, so
    // one statement is enough to request a table.
    for (int k = 0; k < 5; ++k) {
      *switches[k] = node->bit(k + 1);
      if (*switches[k]) *tables[k] = 1;
    }
  }
  ctx->nRandom = n;
  // Each statement counts once (the loop above is the only count).
  ctx->nSubjectRefs += nSubjectRefs;
  // Added to the totals, not assigned, because ParseRepeated counts its subject and group in the
  // same fields.
  ctx->nGroupRefs += nGroupRefs;

  LevContext* design = newRequestDesign(ctx, nEffects);
  ctx->randomDesign = design;
  ctx->nRandomEffects = nEffects;
  int next = 0;
  for (int i = 0; i < n; ++i) {
    RandomSpec& r = ctx->randomSpecs[i];
    if (r.cl) ctx->randomCl = 1;
    if (r.solution) ctx->printFlags.randomSolution = 1;
    // Position of the statement's first effect in the shared design: with two effects in the first
    // statement and three in the second, the values are 0 and 2.
    r.firstEffect = next;
    r.firstEffectRec = &design->effects[next];
    for (int k = 0; k < r.nEffects; ++k) {
      EffectRec& ef = design->effects[next++];
      zlevkvt(&ef, r.effects[k]);
      ef.design = design;
      CheckEft(&ef, 1);
      if (isInterceptRecord(ef)) WarnNameCollision(ctx, "Intercept", 9, 0);
      if (ef.nParts > 0) {
        // Parts name EFFECT statements; the design reads them as the MODEL's constructed-effect records.
        for (int p = 0; p < ef.nParts; ++p) {
          // parts[p] holds a statement index on entry and is overwritten with a record index
          // below. If statement 2 has its single record at 5, the part changes from 2 to 5, so
          // this conversion must run just once per effect.
          const std::int32_t statement = ef.parts[p];
          // The bounds test has to come before eftStmts is indexed.
          if (!design->eftDone || statement >= design->nEftStmts || design->eftStmts[statement].count <= 0)
            refuseStatement(174, 97, 3000, std::string_view(ef.name ? ef.name : ""));
          // A part has room for one record index, so a statement that produced several records
          // cannot be stored.
          if (design->eftStmts[statement].count > 1) refuseStatement(856, 785, 3000);
          ef.parts[p] = design->eftStmts[statement].first;
        }
        // Points into the design, which must therefore live as long as the effect record.
        ef.eftArea = &design->nEft;
        ctx->randomUsesEft = 1;
      }
    }
  }
  finishRequestDesign(design);
  ctx->usesEft = static_cast<std::int16_t>(ctx->modelUsesEft || ctx->randomUsesEft);
  return 0;
}

}  // namespace qrv
