// The REPEATED statement: the residual covariance structure and its R-matrix tables.
#include <string>

#include "levelize/model_effects.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Reads the single REPEATED statement into a RepeatedSpec: covariance type and band, one effect, a
// required subject and an optional group. The effect then gets a design of its own, where its
// record is filled and checked before the design is finished. The table kRTables drives the
// R-matrix options in two loops, one setting print flags and the other reading the subject lists.
// Each refusal ends the step, so later lines can rely on the checks before them.
constexpr int kSlotEffects = 1, kSlotSubject = 2, kSlotGroup = 3, kSlotType = 4, kSlotOrder = 8;

// A REPEATED effect with continuous variables: which ones, what to do instead, and where.
[[noreturn]] void refuseContinuousEffect(const StmtNode* node, const EffectRec& effect) {
  xpmlog(856, 541);
  std::string names;
  // Joins the names with commas, so x1 and x2 give "x1, x2". It goes through effect.design, which
  // the caller must have set.
  for (std::int32_t i = 0; i < effect.nCont; ++i) {
    const ContVarRec& v = effect.design->contVars[effect.contList[i]];
    names += (names.empty() ? "" : ", ") + std::string(v.var ? v.var->nameView() : std::string_view());
  }
  xpmlog(856, 1411, std::string_view(names));
  stmt::notePlace(node, kSlotEffects);
  xexit(3000);
}

bool acceptedRepeatedType(std::int32_t type) {
  // A shorter list than RANDOM accepts: types such as kCovCS and kCovTOEP are refused here, so
  // repeatedBand needs no test for TOEP.
  return type == kCovVC || type == kCovUN || type == kCovAR || type == kCovCHOL;
}

// The band of the REPEATED structure from the order the grammar stored; refusals end the step.
std::int32_t repeatedBand(const StmtNode* node, std::int32_t type, std::int32_t order) {
  const bool ar = isAutoregressiveType(type);
  const int place = stmt::given(node, kSlotOrder) ? kSlotOrder : kSlotType;
  if (order == kOrderFull) {
    if (ar) refuseOption(node, place, 856, 20, 3000, "REPEATED");
    return kBandFull;
  }
  // Order 0 is refused for every type and order 2 for an autoregressive one, while kCovUN with
  // order 2 gets band 2.
  if (order < 1 || (ar && order != 1)) refuseOption(node, place, 856, 20, 3000, "REPEATED");
  return order;
}

// The table options R, RC, RCI, RCORR and RI: option bit, slot of the subject numbers.
struct RTableOption {
  int bit;
  int slot;
  // Pointers to members let one loop serve all the tables: each row names the list in the
  // RepeatedSpec and the flag in the context that belong to its option.
  std::int32_t* RepeatedSpec::*list;
  std::int16_t QrvPrintFlags::*flag;
};
// Bits and slots do not run in parallel: RCORR has bit 4 but slot 10. A new option needs its own
// row with both numbers.
constexpr RTableOption kRTables[] = {
    {1, 5, &RepeatedSpec::rList, &QrvPrintFlags::rTable},
    {4, 10, &RepeatedSpec::rcorrList, &QrvPrintFlags::rcorrTable},
    {2, 6, &RepeatedSpec::rcList, &QrvPrintFlags::rcTable},
    {3, 7, &RepeatedSpec::rciList, &QrvPrintFlags::rciTable},
    {5, 9, &RepeatedSpec::riList, &QrvPrintFlags::riTable},
};

}  // namespace

int ParseRepeated(QrvContext* ctx) {
  const StmtList nodes = statementNodes("REPEATED");
  if (nodes.count == 0) return 0;
  if (nodes.count > 1) refuseStatement(856, 12, 3000, "REPEATED");
  StmtNode* node = nodes.nodes[0];
  RepeatedSpec* rep = stepRecords<RepeatedSpec>(1);
  ctx->repeated = rep;

  const auto type = static_cast<std::int32_t>(stmt::number(node, kSlotType, kCovVC));
  if (!acceptedRepeatedType(type)) refuseOption(node, kSlotType, 856, 61, 3000);
  if (type == kCovUN) ctx->hasUnstructured = 1;
  rep->type = type;

  std::int32_t nEffects = 0;
  ParsedEffect** effects = stmt::list<ParsedEffect*>(node, kSlotEffects, &nEffects);
  // Exactly one effect is required, and effects[0] below depends on this check.
  if (nEffects == 0) refuseStatement(856, 22, 3000);
  if (nEffects > 1) refuseStatement(856, 23, 3000);
  rep->nEffects = 1;
  rep->effect = effects[0];
  rep->band = repeatedBand(node, type, static_cast<std::int32_t>(stmt::integer(node, kSlotOrder, 1, -kMaxOrder, kMaxOrder)));

  std::int32_t nSubject = 0, nGroup = 0;
  ParsedEffect** subjects = stmt::list<ParsedEffect*>(node, kSlotSubject, &nSubject);
  if (nSubject > 1) refuseStatement(856, 13, 2000, "SUBJECT=", nSubject);
  // The subject is mandatory here, unlike in RANDOM, and must be checked before subjects[0] is
  // read.
  if (nSubject == 0) refuseStatement(856, 25, 2000);
  rep->subjectEffect = subjects[0];
  ++ctx->nSubjectRefs;
  ParsedEffect** groups = stmt::list<ParsedEffect*>(node, kSlotGroup, &nGroup);
  if (nGroup > 1) refuseStatement(856, 13, 2000, "GROUP=", nGroup);
  if (nGroup == 1) {
    rep->groupEffect = groups[0];
    ++ctx->nGroupRefs;
  } else {
    // Marks the structure as having no group, as in RANDOM.
    rep->groupIndex = -1;
  }

  for (const RTableOption& t : kRTables)
    if (node->bit(t.bit)) ctx->printFlags.*t.flag = 1;

  LevContext* design = newRequestDesign(ctx, 1);
  ctx->repeatedDesign = design;
  // Points into the design's effect array, so the calls below change the record held by the design
  // itself.
  rep->effectRec = &design->effects[0];
  zlevkvt(rep->effectRec, rep->effect);
  // Must be set before refuseContinuousEffect, which finds the variable names through it.
  rep->effectRec->design = design;
  // The result is tested here, whereas RANDOM ignores it and resolves the parts of an effect
  // itself.
  if (CheckEft(rep->effectRec, 0) != 0) refuseStatement(856, 783, 3000, "REPEATED", rep->effectRec->nParts);
  if (rep->effectRec->nCont > 0) refuseContinuousEffect(node, *rep->effectRec);
  finishRequestDesign(design);

  bool any = false;
  for (const RTableOption& t : kRTables) {
    if (!node->bit(t.bit)) continue;
    // The address of the list member is passed so that the call can fill it from the option's
    // slot.
    QrvSortList(node, t.slot, &(rep->*t.list));
    any = true;
  }
  // Sums up the table flags, so that later code can test one switch to see whether an R-matrix
  // table was requested.
  if (any) ctx->printFlags.rAny = 1;
  return 0;
}

}  // namespace qrv
