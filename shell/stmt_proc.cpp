// The procedure statement, with the BY, CLASS, ID and WEIGHT statements that write into its block.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/datasets.h"
#include "platform/formats.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"
#include "shell/requests.h"
#include "shell/stmt_internal.h"

namespace qrv {
namespace {

// Slots and bits of the procedure block.
enum : int {
  // Reads the block of the procedure statement into the context: opens the input data set, stores
  // each option or its default, and then takes the BY, ID and WEIGHT lists from slots of the same
  // block. The data set must be open before variables are registered with it, and later statement
  // routines use ctx->dataSet and the BY list, so ParseProc runs first. Print switches are settled
  // in stages, where NOPRINT, BLUP and NLPRINT can each override what was read before. Input it
  // cannot accept ends the step through xexit or a refusal.
  kSlotBy = 0,
  kSlotClass = 2,
  kSlotId = 3,
  kSlotWeight = 4,
  kSlotNlMaxIter = 5,
  kSlotMethod = 6,
  kSlotNoClPrint = 9,
  kSlotMaxClPrint = 10,
  kSlotData = 11,
  kSlotNameLen = 12,
  kSlotTruncate = 13,
  kSlotSingular = 14,
  kSlotSingChol = 19,
  kSlotSingRes = 20,
  kSlotOrder = 22,
  kSlotIc = 41,
  kSlotEmMaxIter = 42,
  kSlotEmFConv = 43,
  kSlotEmXConv = 44,
  kSlotEmAbsFConv = 45,
  kSlotEmAbsXConv = 46,
  kSlotPedigree = 47,
  kSlotBlupData = 48,
  kSlotBlupMethod = 49,
  kSlotBlupMaxIter = 50,
  kSlotBlupItPrint = 51,
  kSlotBlupTol = 52,
};
enum : int {
  kBitNoItPrint = 2,
  kBitNoProfile = 8,
  kBitItDetails = 13,
  kBitNoFit = 15,
  kBitTruncate = 32,
  kBitNlPrint = 33,
  kBitLogNote = 34,
  kBitRanks = 35,
  kBitHessFiDi = 49,
  kBitDud = 50,
  kBitBlup = 51,
  kBitNoPrint = 71,
  kBitNoInfo = 72,
  kBitMmeq = 73,
  kBitSimple = 74,
  kBitSparsity = 75,
};

// A double holds every integer up to this one exactly, whereas 2^53 + 1 already rounds back to
// 2^53. It is the upper limit for iteration counts, whose option values are read as doubles.
constexpr std::int64_t kLargestExactInteger = 9007199254740992;  // 2^53
constexpr std::int64_t kMaxInt32 = 2147483647;

// A data set named in a slot, opened for reading.
DataSet* openNamed(const OptionSlot* s) {
  const auto* name = static_cast<const DataSetName*>(s->value.handle);
  // An empty library gives the member name alone; otherwise the two are joined with a dot, as in
  // LIB.MEMBER.
  std::string full = name->library[0] ? std::string(name->library) + "." + name->member : std::string(name->member);
  return xdsopen(full);
}

// Registers a list of variables with the data set (BY items carry flag bits).
void registerVariables(DataSet* ds, const std::int32_t* items, std::int32_t n) {
  // Works on a copy because masking removes the flags, and declareByGroups still needs them in the
  // caller's list.
  std::vector<std::int32_t> numbers(items, items + n);
  for (auto& v : numbers) v &= kByVariableMask;
  xffile(ds, 70, numbers.data(), n);
}

// The BY variables, with their DESCENDING and NOTSORTED flags, make the data set's groups.
void declareByGroups(DataSet* ds, const std::int32_t* items, std::int32_t n) {
  std::vector<ByVariable> by(static_cast<std::size_t>(n));
  bool notSorted = false;
  for (std::int32_t i = 0; i < n; ++i) {
    by[static_cast<std::size_t>(i)] = {items[i] & kByVariableMask, (items[i] & kByDescendingFlag) != 0};
    // DESCENDING belongs to one variable, but NOTSORTED holds for the whole grouping: if the
    // second of three items carries the flag, all three are declared as not sorted.
    notSorted = notSorted || (items[i] & kByNotSortedFlag) != 0;
  }
  if (xbyset(ds, by.data(), n, notSorted) != 0) xexit(1012);
}

}  // namespace

int ParseProc(QrvContext* ctx) {
  ParseArea* area = currentParseArea();
  StmtNode* proc = area->firstStmt;

  if (!stmt::given(proc, kSlotData)) {
    xpmlog(856, 1);
    xexit(1008);
  }
  ctx->dataSet = openNamed(proc->slot(kSlotData));
  if (!ctx->dataSet) xexit(1008);  // the data services said why

  // Both records come from the step pool, and the data record shares the data set pointer already
  // held by the context.
  ctx->levRun.data = poolRecord<LevDataRec>(stepPool(), 0x3006);
  ctx->levRun.design = poolRecord<LevContext>(stepPool(), 0x3006);
  ctx->levRun.data->dataSet = ctx->dataSet;

  ctx->order = static_cast<std::int32_t>(stmt::number(proc, kSlotOrder, 2));
  ctx->nClass = proc->slot(kSlotClass)->count();
  // The arguments after the slot are the default, the lowest and the highest value. NAMELEN=
  // below, for example, defaults to 20 and ranges from 20 to 200.
  ctx->noClPrint = stmt::integer(proc, kSlotNoClPrint, kMaxInt32, 0, kMaxInt32);
  ctx->maxClPrint = stmt::integer(proc, kSlotMaxClPrint, 20, 0, kMaxInt32);
  ctx->noItPrint = proc->bit(kBitNoItPrint);
  ctx->itDetails = proc->bit(kBitItDetails);
  ctx->nlPrint = proc->bit(kBitNlPrint);
  ctx->nlMaxIter = stmt::integer(proc, kSlotNlMaxIter, -1, -1, kLargestExactInteger);
  ctx->noPrint = proc->bit(kBitNoPrint);
  ctx->noInfo = proc->bit(kBitNoInfo);
  ctx->logNote = proc->bit(kBitLogNote);
  ctx->ranks = proc->bit(kBitRanks);
  ctx->noFit = proc->bit(kBitNoFit);
  ctx->noProfile = proc->bit(kBitNoProfile);
  ctx->ic = static_cast<std::int32_t>(stmt::number(proc, kSlotIc, 3));
  ctx->emAbsFConv = stmt::number(proc, kSlotEmAbsFConv, 0);
  ctx->emFConv = stmt::number(proc, kSlotEmFConv, 0);
  ctx->emAbsXConv = stmt::number(proc, kSlotEmAbsXConv, 0);
  ctx->emXConv = stmt::number(proc, kSlotEmXConv, 1e-6);
  ctx->emMaxIter = stmt::integer(proc, kSlotEmMaxIter, 200, 0, kLargestExactInteger);
  ctx->printFlags.mmeq = proc->bit(kBitMmeq);
  ctx->printFlags.simple = proc->bit(kBitSimple);
  ctx->printFlags.sparsity = proc->bit(kBitSparsity);
  ctx->method = static_cast<std::int32_t>(stmt::number(proc, kSlotMethod, 1));
  ctx->hessFiDi = proc->bit(kBitHessFiDi);
  ctx->dud = proc->bit(kBitDud);
  // The three singularity tolerances have a floor: a value below kMinTolerance is raised to it
  // without a message.
  ctx->singular = std::max(stmt::number(proc, kSlotSingular, 1.110223024625157e-12), kMinTolerance);
  ctx->singRes = std::max(stmt::number(proc, kSlotSingRes, 1.110223024625157e-12), kMinTolerance);
  ctx->singChol = std::max(stmt::number(proc, kSlotSingChol, 1.110223024625157e-10), kMinTolerance);
  ctx->nameLen = static_cast<std::int32_t>(stmt::integer(proc, kSlotNameLen, 20, 20, 200));

  // NOPRINT wins over the separate print options, so it is applied after all of them have been
  // read.
  if (ctx->noPrint) {
    ctx->nlPrint = 0;
    ctx->noItPrint = 1;
    ctx->itDetails = 0;
  }

  ctx->bookkeeping.procNode = proc;
  // BY, CLASS, ID and WEIGHT write into this block: after one of them the step has more than the
  // procedure statement, and what it lacks is the MODEL statement (856/2 from ParseModel).
  bool sharedStatement = false;
  for (int k : {kSlotBy, kSlotClass, kSlotId, kSlotWeight}) sharedStatement = sharedStatement || proc->slot(k)->present;
  if (proc->next == nullptr && !sharedStatement) {
    xpmlog(856, 4);
    xexit(2000);
  }

  std::int32_t n = 0;
  if (auto* by = stmt::list<std::int32_t>(proc, kSlotBy, &n)) {
    ctx->nBy = n;
    // The stored list keeps its flag bits. Code that uses an item as a variable number must mask
    // it with kByVariableMask first, as lacksByVariables does.
    ctx->byVars = by;
    registerVariables(ctx->dataSet, by, n);
    declareByGroups(ctx->dataSet, by, n);
  }
  if (auto* id = stmt::list<std::int32_t>(proc, kSlotId, &n)) {
    ctx->nId = n;
    ctx->idVars = id;
    registerVariables(ctx->dataSet, id, n);
  } else {
    ctx->nId = 0;
    ctx->idVars = nullptr;
  }

  // n still holds the count from the ID list at this point, so the test below relies on stmt::list
  // writing the count even when no WEIGHT is given.
  auto* weight = stmt::list<std::int32_t>(proc, kSlotWeight, &n);
  if (n > 1) {
    // WEIGHT w x1, or two WEIGHT statements: one variable would be dropped without a word.
    xpmlog(856, 1331, static_cast<std::int64_t>(n));
    xexit(2000);
  }
  ctx->hasWeight = n > 0;
  ctx->levRun.weights = nullptr;
  if (weight) {
    ctx->levRun.weights = poolRecord<ClassVarRec>(stepPool(), 0x3006);
    // Starts as null so that a failed lookup is seen below: the check refuses both a variable
    // without a descriptor and one that is not numeric.
    VarDescriptor* d = nullptr;
    xvname(ctx->dataSet, weight[0], &d);
    ctx->levRun.weights->var = d;
    if (!d || d->type != kNumericVar) {
      xpmlog(856, 15, std::string_view("WEIGHT", 6), d ? d->nameView() : std::string_view());
      xvtypnote(ctx->dataSet, weight[0]);
      xexit(2000);
    }
  }

  // -1 means that truncation was not asked for. The bit without a length gives 0, and a length of
  // 8 gives 8, so 0 and -1 must be kept apart.
  ctx->truncate =
      proc->bit(kBitTruncate) ? static_cast<std::int32_t>(stmt::integer(proc, kSlotTruncate, 0, 0, kMaxFormatWidth)) : -1;

  if (stmt::given(proc, kSlotPedigree)) {
    ctx->pedigree = poolRecord<PedigreeSpec>(stepPool(), 0x3006);
    ctx->pedigree->dataSet = static_cast<const DataSetName*>(proc->slot(kSlotPedigree)->value.handle);
  }

  if (proc->bit(kBitBlup)) {
    ctx->blup = 1;
    if (stmt::given(proc, kSlotBlupData))
      ctx->blupData = static_cast<const DataSetName*>(proc->slot(kSlotBlupData)->value.handle);
    ctx->blupMethod = static_cast<std::int32_t>(stmt::number(proc, kSlotBlupMethod, 2));
    // Too large a count is caught here first to get its own message, 856/85. A missing value
    // passes this test and is left to stmt::integer.
    const double maxIter = stmt::number(proc, kSlotBlupMaxIter, -1);
    if (!isMissing(maxIter) && maxIter > static_cast<double>(kLargestExactInteger)) {
      refuseOption(proc, kSlotBlupMaxIter, 856, 85, 2000, kLargestExactInteger);
    }
    // The default -1 lies below the lowest allowed value 0, so it can be told from a count the
    // user gave.
    ctx->blupMaxIter = stmt::integer(proc, kSlotBlupMaxIter, -1, 0, kLargestExactInteger);
    ctx->blupItPrint = stmt::integer(proc, kSlotBlupItPrint, 10, 0, kLargestExactInteger);
    ctx->blupTol = stmt::number(proc, kSlotBlupTol, 1.053671212772351e-8);
    if (ctx->blupData == nullptr) {
      // The solutions the option asks for cannot be written.
      xpmlog(856, 127);
      // The step goes on with return code 4; it is not ended here.
      raiseRc(ctx, 4);
    }
    // The default is 10, so BLUP without a print interval takes this path too, and just an
    // explicit 0 goes on to the NLPRINT block. Clearing nlPrint leaves noItPrint and itDetails as
    // they are. Code added below this return would not run for such steps.
    if (ctx->blupItPrint != 0) {
      ctx->nlPrint = 0;
      return 0;
    }
  }

  // NLPRINT takes the place of the ordinary iteration output, so both of its switches are turned
  // off.
  if (ctx->nlPrint) {
    ctx->noItPrint = 1;
    ctx->itDetails = 0;
  }
  return 0;
}

}  // namespace qrv
