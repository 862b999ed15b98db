// The PARMS statement: covariance-parameter values, held parameters and bounds.
#include <cmath>
#include <string>

#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Turns a single PARMS statement into a ParmsSpec hung on the context: starting values or groups
// of them, a PARMSDATA= name and held parameter numbers, with the bounds stored in the context
// itself. ParseParms also turns on noProfile for held parameters and bounds. ParseProc assigns
// that switch outright, so it has to run first, as it does in QrvParse. ParseProc also supplies
// the open data set and BY list that the PARMSDATA= check compares.
constexpr int kSlotValues = 1, kSlotGroups = 2, kSlotParmsData = 3, kSlotHold = 4, kSlotLowerB = 5, kSlotUpperB = 6;
constexpr int kBitSeveralGroups = 1, kBitNoIter = 2, kBitNoBound = 4, kBitHold = 6, kBitHoldAll = 7;

// A held parameter is named by its number, counted from 1.
bool isParameterNumber(double v) { return !isMissing(v) && v >= 1 && std::floor(v) == v; }

// True when some BY variable of the input data set is not in the PARMSDATA= data set.
bool lacksByVariables(const QrvContext* ctx, const DataSetName* name) {
  if (ctx->nBy == 0) return false;
  std::string text = name->library[0] ? std::string(name->library) + "." + name->member : std::string(name->member);
  DataSet* parms = xdsopen(text);
  if (parms == nullptr) return false;  // the estimation step reports a data set it cannot read
  bool lacks = false;
  for (int i = 0; i < ctx->nBy && !lacks; ++i) {
    VarDescriptor* var = nullptr;
    // The list items carry flag bits beside the variable number, so they are masked before the
    // lookup. A BY variable without a descriptor is skipped and does not count as lacking.
    if (xvname(ctx->dataSet, ctx->byVars[i] & kByVariableMask, &var) != 0 || var == nullptr) continue;
    std::int32_t number = 0;
    // number starts at 0 for each variable, so a 0 after the search means the name was not found.
    // The loop then stops through its condition, which lets the close below still run.
    xvfind(parms, var->name, var->nameLength, &number, 0);
    lacks = number == 0;
  }
  xoclose(parms, 0);
  return lacks;
}

}  // namespace

int ParseParms(QrvContext* ctx) {
  const StmtList nodes = statementNodes("PARMS");
  if (nodes.count == 0) return 0;
  if (nodes.count > 1) refuseStatement(856, 12, 3000, "PARMS");
  const StmtNode* node = nodes.nodes[0];
  ParmsSpec* parms = stepRecords<ParmsSpec>(1);
  ctx->parms = parms;
  ctx->noIter = node->bit(kBitNoIter);
  if (node->bit(kBitNoBound)) ctx->noBound = 1;

  parms->values = stmt::list<const double>(node, kSlotValues, &parms->nValues);
  parms->lastDigits = parms->nValues > 0 && node->lastDigits ? node->lastDigits[kSlotValues] : nullptr;
  parms->groupSizes = stmt::list<const double>(node, kSlotGroups, &parms->nGroups);
  const bool severalGroups = node->bit(kBitSeveralGroups);
  parms->singleGroup = !severalGroups;
  // With groups the count of parameters is the count of groups: six values in two groups give 2,
  // while six ungrouped values give 6.
  parms->nParms = severalGroups ? parms->nGroups : parms->nValues;

  double* lowerB = stmt::list<double>(node, kSlotLowerB, &ctx->nLowerB);
  double* upperB = stmt::list<double>(node, kSlotUpperB, &ctx->nUpperB);

  if (stmt::given(node, kSlotParmsData)) {
    parms->parmsData = static_cast<const DataSetName*>(node->slot(kSlotParmsData)->value.handle);
    if (lacksByVariables(ctx, parms->parmsData)) xpmlog(856, 758, "PARMSDATA=");
  }

  parms->holdList = stmt::list<const double>(node, kSlotHold, &parms->nHold);
  // Numbers such as 1 or 3 pass; 0, 1.5 and a missing value are refused. No upper limit is tested
  // here.
  for (int k = 0; k < parms->nHold; ++k)
    if (!isParameterNumber(parms->holdList[k])) refuseOption(node, kSlotHold, 856, kMsgBadParameterNumber, 2000, "HOLD=", parms->holdList[k]);
  if (node->bit(kBitHold)) {
    // An empty list under this bit gets the same -1 that the hold-all bit stores, so test nHold
    // for a negative value before using it as a length.
    if (parms->nHold == 0) parms->nHold = -1;
    ctx->noProfile = 1;
    // Overrides the value taken from the no-iteration bit above, so this must stay after that
    // assignment.
    ctx->noIter = 0;
  }
  if (node->bit(kBitHoldAll)) {
    parms->nHold = -1;
    parms->holdList = nullptr;
    ctx->noProfile = 1;
    ctx->noIter = 0;
  }
  if (ctx->nLowerB > 0 || ctx->nUpperB > 0) ctx->noProfile = 1;
  ctx->lowerB = lowerB;
  ctx->upperB = upperB;
  return 0;
}

}  // namespace qrv
