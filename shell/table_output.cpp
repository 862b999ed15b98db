/*
 * Turns table requests into method calls on output-service objects. QrvYDLInit creates the root
 * and the manager, the manager creates each data table, and columns are added to whichever table
 * the TableContext currently holds. Columns are bound to the caller's cells by address, so
 * builders fill those cells before emitting a row. Most calls go through one helper that ends the
 * step on a negative status, while two operations are taken straight from the class record and
 * have their status tested by the caller. QrvYDLTables runs the result-table routines from a
 * replaceable set of function pointers.
 */
#include "shell/table_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <vector>

#include "inference/contrast_table.h"
#include "inference/lsmeans_table.h"
#include "levelize/design.h"
#include "inference/tests_table.h"
#include "output/covparms_table.h"
#include "output/effect_names.h"
#include "output/mmeq_table.h"
#include "output/fit_tables.h"
#include "output/r_tables.h"
#include "output/run_tables.h"
#include "output/solution_tables.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

constexpr std::int32_t kManagerCatalog = 856;
constexpr std::int32_t kHeadingMessage = 3;

// The output service refused a method: say why, then end the step. A negative step code would
// sort below success, so the step ends with 120.
[[noreturn]] void ydlFailed(std::int32_t status) {
  xprrlog(0, static_cast<StatusCode>(status));
  xexit(120);
}

// The arguments are copied because an initializer list is read-only while wobmth takes a mutable
// array. The null class makes the lookup start at the object's own class. Only a negative status
// ends the step; zero and positive ones are returned.
std::int32_t call(YdlObject* obj, std::int32_t method, std::initializer_list<MethodArg> args) {
  std::vector<MethodArg> a(args);
  std::int32_t status = wobmth(obj, nullptr, method, static_cast<std::int32_t>(a.size()), a.empty() ? nullptr : a.data());
  if (status < 0) ydlFailed(status);
  return status;
}

// Runs an operation stored in the class record itself, without the bucket lookup of wobmth. It
// returns the status as it is, so the caller has to test for failure.
std::int32_t callDirect(YdlObject* obj, const YdlDirectOp& op, std::int32_t word, std::int32_t argc,
                        MethodArg* args) {
  if (!op.descriptor || !op.descriptor->fn) return kYdlUnknownMethod;
  return op.descriptor->fn(obj, op.data, word, argc, args);
}

TextHandle literal(const char* text) { return ydltxt(text, -1); }

void addColumn(TableContext* tc, std::initializer_list<MethodArg> args) { call(tc->table, kYdlAddColumn, args); }

// Adds one column per CLASS variable with a nonzero width, or none when the run has no design. The
// arrays are indexed by the variable's place in the design, so a skipped variable still occupies
// its place in widths, print and the cells.
void addVariableColumns(TableContext* tc, QrvContext* ctx, const std::int32_t* widths, const std::int32_t* print,
                        char* charCells, double* numericCells) {
  const LevContext* d = ctx->levRun.design;
  if (!d) return;
  for (std::int32_t i = 0; i < d->nClass; ++i) {
    if (widths[i] == 0) continue;
    const OutputVariable var = outputVariable(d->classVars[i].var);
    // Without a print array every column is marked as shown.
    std::int32_t shown = print ? print[i] : 1;
    if (var.numeric)
      QrvAddColumnV(tc, 0, &var, &numericCells[i], widths[i], "NumVar", shown);
    else
      QrvAddColumnV(tc, 0, &var, charCells + static_cast<std::ptrdiff_t>(i) * ctx->maxClassWidth, widths[i], "Var", shown);
  }
}

// Adds one column for each constructed effect switched on. Nothing is added until both the design
// and the level texts exist, because the cells point into those texts.
void addEffectColumns(TableContext* tc, QrvContext* ctx, const std::int32_t* switches, const std::int32_t* print) {
  const LevContext* d = ctx->levRun.design;
  if (!d || !ctx->eftLevelTexts) return;
  for (std::int32_t j = 0; j < d->nEft; ++j) {
    if (switches[j] == 0) continue;
    const EftRec& e = d->efts[j];
    // A null name becomes an empty view and a negative length becomes 0, so the view never reaches
    // outside the name.
    const std::string_view full(e.name ? e.name : "", static_cast<std::size_t>(e.name ? std::max(e.nameLen, 0) : 0));
    const std::string_view name = full.substr(0, static_cast<std::size_t>(std::max(ctx->nameLen, 0)));
    TextHandle nameText = ydltxt(name.data(), static_cast<std::int32_t>(name.size()));
    // Slots have a fixed stride of eftLevelWidth whatever the effect's own length: with a width of
    // 16, effect 2 starts at character 32.
    char* cell = ctx->eftLevelTexts + static_cast<std::ptrdiff_t>(j) * ctx->eftLevelWidth;
    // The column is no longer than the name limit, the effect's longest level text or its slot:
    // limits of 20, 12 and 16 give 12.
    std::int32_t length = std::min({ctx->nameLen, e.maxLevelNameLen, ctx->eftLevelWidth});
    // The "prt" dynamic is sent only when the caller gave a print array; otherwise the template
    // gets no value for it.
    if (print)
      addColumn(tc, {argInt(kKeyDataType, kColChar), argCell(kKeyCell, cell), argText(kKeyName, nameText),
                     argText(kKeyLabel, nameText), argInt(kKeyLength, length), argText(kKeyTemplate, literal("Var")),
                     argText(kKeyDynamicName, literal("prt")), argInt(kKeyDynamicValue, print[j] > 0)});
    else
      addColumn(tc, {argInt(kKeyDataType, kColChar), argCell(kKeyCell, cell), argText(kKeyName, nameText),
                     argText(kKeyLabel, nameText), argInt(kKeyLength, length), argText(kKeyTemplate, literal("Var"))});
  }
}

// An unset routine is skipped without error; a nonzero return ends the step.
void runTable(TableRoutine routine, QrvContext* ctx) {
  if (routine && routine(ctx) != 0) xexit(1012);
}

}  // namespace

// A null descriptor yields a default-constructed OutputVariable. The name and label are views into
// the descriptor, which must therefore outlive the result.
OutputVariable outputVariable(const VarDescriptor* d) {
  OutputVariable v;
  if (!d) return v;
  v.name = d->nameView();
  v.label = std::string_view(d->label, static_cast<std::size_t>(std::max<std::int16_t>(d->labelLength, 0)));
  v.numeric = d->type == kNumericVar;
  v.length = d->length;
  switch (d->format.kind) {
    case FormatKind::kBest: v.formatName = "BEST"; break;
    case FormatKind::kFixed: v.formatName = "F"; break;
    case FormatKind::kChar: v.formatName = "$"; break;
    default: v.formatName = ""; break;
  }
  v.formatWidth = d->format.width;
  v.formatDecimals = d->format.decimals;
  return v;
}

// Walks from the starting class up through its parents, so an entry in a derived class hides a
// parent's entry with the same id. Each class hashes by masking: with a mask of 7, method 329 is
// looked for in bucket 1. An entry lacking a function does not stop the search, and a class
// without buckets is passed over.
std::int32_t wobmth(YdlObject* obj, const YdlClass* cls, std::int32_t method, std::int32_t argc, MethodArg* args) {
  if (!cls) cls = obj ? obj->cls : nullptr;
  for (; cls; cls = cls->parent) {
    if (!cls->buckets) continue;
    for (const YdlMethodEntry* e = cls->buckets[method & cls->mask]; e; e = e->next)
      if (e->id == method && e->descriptor && e->descriptor->fn)
        return e->descriptor->fn(obj, e->data, e->descriptor->word, argc, args);
  }
  return kYdlUnknownMethod;
}

std::int32_t bogus(YdlObject*, void*, std::int32_t, std::int32_t, MethodArg*) { return 1; }

std::int32_t QrvYDLInit(QrvContext* ctx) {
  void* block = vmalcp_handler(stepPool(), sizeof(TableContext), 0x3006);
  auto* tc = new (block) TableContext{};
  tc->ctx = ctx;
  // The context is published before the service is started, so if xobinit fails clean-up finds a
  // null manager and has nothing to end.
  ctx->tables = tc;
  std::int32_t status = xobinit(&tc->root, 0);
  if (status < 0) ydlFailed(status);
  call(tc->root, kYdlCreate,
       {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, "manager"), argObjectSlot(kKeyCreated, &tc->manager),
        argInt(kKeyCatalog, kManagerCatalog)});
  // Six places; the first carries nothing and is passed zero-filled.
  call(tc->manager, kYdlConfigure,
       {MethodArg{}, argInt(kKeyConfig440, 1), argIntW3(kKeyConfig2558, 1), argInt(kKeyParent, -1),
        argInt(kKeyConfig280, 1), argText(kKeyText, ydlmsg(0, kHeadingMessage))});
  return status;
}

std::int32_t QrvYDLCleanUp(QrvContext* ctx) {
  TableContext* tc = ctx->tables;
  if (!tc || !tc->manager) return 0;
  YdlObject* manager = tc->manager;
  // Forget the manager before ending it, so that clean-up never ends it twice.
  tc->manager = nullptr;
  // The destroy operation needs the local copy, since the context's pointer is already null.
  std::int32_t status = callDirect(manager, manager->cls->destroy, kYdlEndCode, 0, nullptr);
  if (status < 0) return zydlexit(status);
  return status;
}

// The status is logged before it is examined, so the tolerated case leaves a log entry too. On
// that path QrvYDLCleanUp returns the positive code 53 rather than the negative status.
std::int32_t zydlexit(std::int32_t status) {
  auto s = static_cast<StatusCode>(status);
  xprrlog(0, s);
  if (statusFacility(s) == kYdlFacility && statusCodeOf(s) == 53) return static_cast<std::int32_t>(statusCodeOf(s));
  xexit(120);
}

std::int32_t QrvSetUpTable(TableContext* tc, const char* name, const char* text, std::int32_t lengthOrMessage,
                           std::int32_t rows) {
  // lengthOrMessage has two readings: the text's length when text is given, otherwise a message
  // number whose sign controls the Title. With no text, 12 and -12 give the same label, but only
  // 12 also sets the Title.
  TextHandle label = text ? ydltxt(text, lengthOrMessage) : ydlmsg(0, std::abs(lengthOrMessage));
  // The new table replaces tc->table, and every later column call goes to it. A builder that needs
  // two tables open at once therefore uses a second TableContext.
  call(tc->manager, kYdlCreate,
       {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, "data"), argObjectSlot(kKeyCreated, &tc->table),
        argInt(kKeyParent, -1), argText(kKeyName, literal(name)), argText(kKeyLabel, label)});
  if (text || lengthOrMessage > 0)
    call(tc->table, kYdlSetDynamics, {argText(kKeyDynamicName, literal("Title")), argText(kKeyDynamicValue, label)});
  const YdlDirectOp& attributes = tc->table->cls->setAttributes;
  std::int32_t word = attributes.descriptor ? attributes.descriptor->word : 1;
  std::int32_t status = 0;
  // A row count of 0, or one below -1, sends no attribute and leaves the status at 0.
  if (rows == -1) {
    MethodArg a[] = {argInt(kKeyStreaming, 1)};
    status = callDirect(tc->table, attributes, word, 1, a);
  } else if (rows > 0) {
    MethodArg a[] = {argInt(kKeyRowHint, 1), argInt(kKeyRowCount, rows)};
    status = callDirect(tc->table, attributes, word, 2, a);
  }
  if (status < 0) ydlFailed(status);
  return 0;
}

void QrvAddColumnS(TableContext* tc, const char* name, char* cell, std::int32_t length, std::int32_t message) {
  if (message > 0)
    addColumn(tc, {argInt(kKeyDataType, kColChar), argText(kKeyName, literal(name)), argCell(kKeyCell, cell),
                   argInt(kKeyLength, length), argText(kKeyLabel, ydlmsg(0, message))});
  else
    addColumn(tc, {argInt(kKeyDataType, kColChar), argText(kKeyName, literal(name)), argCell(kKeyCell, cell),
                   argInt(kKeyLength, length)});
}

void QrvAddColumnD(TableContext* tc, const char* name, double* cell, std::int32_t message) {
  addColumn(tc, {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, cell), argText(kKeyLabel, ydlmsg(0, message)),
                 argText(kKeyName, literal(name))});
}

void QrvAddColumnI(TableContext* tc, const char* name, std::int32_t* cell, std::int32_t message) {
  if (message > 0)
    addColumn(tc, {argInt(kKeyDataType, kColInt32), argCell(kKeyCell, cell), argText(kKeyLabel, ydlmsg(0, message)),
                   argInt(kKeyFormatWidth, 8), argText(kKeyFormatName, literal("BEST")), argText(kKeyName, literal(name))});
  else
    addColumn(tc, {argInt(kKeyDataType, kColInt32), argCell(kKeyCell, cell), argInt(kKeyFormatWidth, 8),
                   argText(kKeyFormatName, literal("BEST")), argText(kKeyName, literal(name))});
}

void QrvAddColumnL(TableContext* tc, const char* name, std::int64_t* cell, std::int32_t message) {
  addColumn(tc, {argInt(kKeyDataType, kColInt64), argCell(kKeyCell, cell), argText(kKeyLabel, ydlmsg(0, message)),
                 argInt(kKeyFormatWidth, 8), argText(kKeyFormatName, literal("BEST")), argText(kKeyName, literal(name))});
}

// The insert is used only with a message label; when text is given it is ignored.
void QrvAddColumnDG(TableContext* tc, const char* name, double* cell, const char* text, std::int32_t lengthOrMessage,
                    std::int64_t insert, const char* templateColumn) {
  TextHandle label = text ? ydltxt(text, lengthOrMessage) : ydlmsgs(0, lengthOrMessage, insert);
  addColumn(tc, {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, cell), argText(kKeyLabel, label),
                 argText(kKeyName, literal(name)), argText(kKeyTemplate, literal(templateColumn))});
}

// The column label is the variable's name, not its own label. For a character variable the width
// serves as cell length and format width and is also passed as the "width" dynamic. Dynamics
// travel as a name followed by its value, so that order must be kept.
void QrvAddColumnV(TableContext* tc, std::int32_t, const OutputVariable* var, void* cell, std::int32_t width,
                   const char* templateColumn, std::int32_t print) {
  TextHandle name = ydltxt(var->name.data(), static_cast<std::int32_t>(var->name.size()));
  if (var->numeric)
    addColumn(tc, {argCell(kKeyCell, cell), argText(kKeyLabel, name), argInt(kKeyVarNumeric, 99),
                   argVariable(kKeyVariable, var), argInt(kKeyFormatWidth, width),
                   argText(kKeyTemplate, literal(templateColumn)), argText(kKeyDynamicName, literal("prt")),
                   argInt(kKeyDynamicValue, print > 0)});
  else
    addColumn(tc, {argCell(kKeyCell, cell), argText(kKeyLabel, name), argVariable(kKeyVariable, var),
                   argInt(kKeyLength, width), argInt(kKeyFormatWidth, width),
                   argText(kKeyTemplate, literal(templateColumn)), argText(kKeyDynamicName, literal("prt")),
                   argInt(kKeyDynamicValue, print > 0), argText(kKeyDynamicName, literal("width")),
                   argInt(kKeyDynamicValue, width)});
}

// Passing no print array still sends "prt" as 1 for each column, unlike QrvAddColEft, which sends
// no such dynamic.
void QrvAddColClass(TableContext* tc, QrvContext* ctx, const std::int32_t* widths, char* charCells,
                    double* numericCells) {
  addVariableColumns(tc, ctx, widths, nullptr, charCells, numericCells);
}

void QrvAddColClassPrt(TableContext* tc, QrvContext* ctx, const std::int32_t* widths,
                       const std::int32_t* print, char* charCells, double* numericCells) {
  addVariableColumns(tc, ctx, widths, print, charCells, numericCells);
}

void QrvAddColEft(TableContext* tc, QrvContext* ctx, const std::int32_t* switches) {
  addEffectColumns(tc, ctx, switches, nullptr);
}

void QrvAddColEftPrt(TableContext* tc, QrvContext* ctx, const std::int32_t* switches,
                     const std::int32_t* print) {
  addEffectColumns(tc, ctx, switches, print);
}

// Fills tc->output, which QrvCloseTable later hands back to the manager, so this has to run
// between QrvSetUpTable and QrvCloseTable. Both arguments use the same key; the slot for the new
// handle comes first and the table second.
std::int32_t QrvOutputTable(TableContext* tc, const char* templateName) {
  call(tc->manager, kYdlBindTemplate,
       {argObjectSlot(kKeyObject, &tc->output), argObject(kKeyObject, tc->table),
        argText(kKeyTemplate, literal(templateName))});
  return 0;
}

// The table is closed before its output is finished. Neither pointer is cleared, so both are stale
// until the next table is set up and bound.
std::int32_t QrvCloseTable(TableContext* tc) {
  call(tc->table, kYdlClose, {});
  call(tc->manager, kYdlFinishOutput, {argObject(kKeyObject, tc->output)});
  return 0;
}

// The output note is always sent; logMode governs only the copy in the log. The switch is narrowed
// to one byte, so only its low eight bits count.
std::int32_t QrvPrintNote(TableContext* tc, std::int32_t lengthOrMessage, const char* text, std::int32_t noteSwitch,
                          std::int32_t logMode) {
  TextHandle note = text ? ydltxts("%*s", 3, lengthOrMessage, text) : ydlmsg(0, lengthOrMessage);
  call(tc->manager, kYdlNote,
       {argInt(kKeyNoteFlag, 1), argByte(kKeyNoteSwitch, static_cast<std::uint8_t>(noteSwitch)), argText(kKeyText, note)});
  if (text) {
    std::string_view line(text, static_cast<std::size_t>(std::max(lengthOrMessage, 0)));
    if (logMode > 0) xpslog("%*s", line);
    else if (logMode < 0) xpslog("%3z%*s", line);
  } else if (logMode != 0) {
    xpmlog(kManagerCatalog, lengthOrMessage);
  }
  return 0;
}

// The set is filled on the first call and returned by reference, so a routine replaced by a caller
// stays replaced for later BY groups. The iteration history, optimization, convergence and timing
// entries are held here but not run by QrvYDLTables.
ResultTableRoutines& resultTableRoutines() {
  static ResultTableRoutines routines = [] {
    ResultTableRoutines r;
    r.maxName = MaxName;
    r.covParms = QrvTableCovParms;
    r.overallAnova = QrvTableOverallANOVA;
    r.fitStatistics = QrvTableFitStatistics;
    r.ranks = QrvTableRanks;
    r.r = QrvTableR;
    r.mmeq = QrvTableMMEq;
    r.parameterEstimates = QrvTableParameterEstimates;
    r.solutionR = QrvTableSolutionR;
    r.tests = QrvTableTests;
    r.iterHistory = QrvTableIterHistory;
    r.optInfo = QrvTableOptInfo;
    r.convergenceStatus = QrvTableConvergenceStatus;
    r.timing = QrvTableTiming;
    r.mmeqSparsity = QrvTableMMEqSparsity;
    r.estimate = QrvTableEstimate;
    r.contrast = QrvTableContrast;
    r.lsmeans = QrvTableLSMeans;
    return r;
  }();
  return routines;
}

// Each table has its own condition, and the order of the calls is the order of the printed tables.
// A failing routine ends the step at once, so the tables after it are not produced.
std::int32_t QrvYDLTables(QrvContext* ctx) {
  const ResultTableRoutines& t = resultTableRoutines();
  double start = ctx->perform ? zdattim() : 0.0;
  // This is stored before any table routine runs, so that all of them see the infinite value.
  if (ctx->ddfm == 3 && ctx->residualDdf) *ctx->residualDdf = globalControlBlock().constants->positiveInfinity;
  // MaxName returns the name width, not a status.
  if (!ctx->namesMeasured && t.maxName) t.maxName(ctx);
  if (ctx->covKind == 0) runTable(t.overallAnova, ctx);
  if (ctx->printFlags.rAny) runTable(t.r, ctx);
  // Called outside runTable because this routine takes a second argument; a missing routine and a
  // nonzero return are handled the same way.
  if (ctx->nCovParms > 0 && t.covParms && t.covParms(ctx, 1) != 0) xexit(1012);
  if (ctx->ic != 1) runTable(t.fitStatistics, ctx);
  if (ctx->ranks) runTable(t.ranks, ctx);
  if (ctx->printFlags.mmeq) runTable(t.mmeq, ctx);
  if (ctx->printFlags.solution) runTable(t.parameterEstimates, ctx);
  if (ctx->printFlags.randomSolution) runTable(t.solutionR, ctx);
  // The request records, not the statement counts: a statement whose every entry was refused
  // leaves no record.
  if (ctx->tests) runTable(t.tests, ctx);
  if (ctx->estimates) runTable(t.estimate, ctx);
  if (ctx->contrasts) runTable(t.contrast, ctx);
  // The record pointer is not enough here: the count must be positive too.
  if (ctx->lsmeans && ctx->bookkeeping.nLsmeans > 0) runTable(t.lsmeans, ctx);
  if (ctx->printFlags.sparsity) runTable(t.mmeqSparsity, ctx);
  // The time is added to the running total, so it accumulates over BY groups.
  if (ctx->perform) ctx->perform->secTables += zdattim() - start;
  return 0;
}

}  // namespace qrv
