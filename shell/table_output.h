// The table-output layer: method dispatch over output objects, the step's output manager, and the
// small table API that every table builder uses:
//   QrvSetUpTable -> QrvAddColumn* ... -> end the columns (method 298) -> QrvOutputTable
//   -> fill the cells and emit each row (method 329) -> QrvCloseTable.
// A failing output-service method ends the step with 120.
#pragma once

#include <cstdint>

#include "platform/datasets.h"
#include "platform/output.h"
#include "shell/context.h"

namespace qrv {

// Calls method `method` of obj, looked up in cls (null: the object's own class) and then in its
// parent classes; kYdlUnknownMethod when no class of the chain has it.
std::int32_t wobmth(YdlObject* obj, const YdlClass* cls, std::int32_t method, std::int32_t argc, MethodArg* args);

// A method function that does nothing and returns 1.
std::int32_t bogus(YdlObject* obj, void* data, std::int32_t word, std::int32_t argc, MethodArg* args);

// Makes the step's TableContext (in ctx->tables) with the root and a configured manager; returns
// the xobinit status.
std::int32_t QrvYDLInit(QrvContext* ctx);
// Ends the manager; 0 when there was nothing to end.
std::int32_t QrvYDLCleanUp(QrvContext* ctx);
// Logs a failed status; the end of an object already ended (facility 63, code 53) is tolerated
// and its code returned, anything else ends the step with 120.
std::int32_t zydlexit(std::int32_t status);

// Creates the current table. Label: text (of that length) when given; else message |n| of the
// manager's catalog. A text or n > 0 also sets the Title; rows -1 streams, rows > 0 is a row hint.
std::int32_t QrvSetUpTable(TableContext* tc, const char* name, const char* text, std::int32_t lengthOrMessage,
                           std::int32_t rows);

// No label when message <= 0.
void QrvAddColumnS(TableContext* tc, const char* name, char* cell, std::int32_t length, std::int32_t message);
void QrvAddColumnD(TableContext* tc, const char* name, double* cell, std::int32_t message);
// No label when message <= 0.
void QrvAddColumnI(TableContext* tc, const char* name, std::int32_t* cell, std::int32_t message);
void QrvAddColumnL(TableContext* tc, const char* name, std::int64_t* cell, std::int32_t message);
// Label: text (of that length), or message n with the integer insert.
void QrvAddColumnDG(TableContext* tc, const char* name, double* cell, const char* text, std::int32_t lengthOrMessage,
                    std::int64_t insert, const char* templateColumn);
// A column formatted like a data-set variable: a double cell for a numeric variable, a text
// cell of `width` characters for a character one.
void QrvAddColumnV(TableContext* tc, std::int32_t ignored, const OutputVariable* var, void* cell, std::int32_t width,
                   const char* templateColumn, std::int32_t print);
// The output service's view of a data-set variable: name, label, type, length and format.
OutputVariable outputVariable(const VarDescriptor* var);
// One column per CLASS variable of the current design (the run record's) whose width is not 0:
// numeric ones read numericCells[i], character ones the slot at charCells + i * maxClassWidth.
void QrvAddColClass(TableContext* tc, QrvContext* ctx, const std::int32_t* widths, char* charCells,
                    double* numericCells);
void QrvAddColClassPrt(TableContext* tc, QrvContext* ctx, const std::int32_t* widths,
                       const std::int32_t* print, char* charCells, double* numericCells);
// One character column per constructed effect of the current design whose switch is not 0, bound
// to its slot of the context's constructed-effect texts.
void QrvAddColEft(TableContext* tc, QrvContext* ctx, const std::int32_t* switches);
void QrvAddColEftPrt(TableContext* tc, QrvContext* ctx, const std::int32_t* switches,
                     const std::int32_t* print);

// Binds the current table to its template and starts its output.
std::int32_t QrvOutputTable(TableContext* tc, const char* templateName);
// Closes the current table and finishes its output.
std::int32_t QrvCloseTable(TableContext* tc);
// A note in the output: text (of that length) when given, else message n. With a text, logMode
// > 0 also writes it to the log, < 0 indented, 0 not; without one any nonzero logMode logs 856/n.
std::int32_t QrvPrintNote(TableContext* tc, std::int32_t lengthOrMessage, const char* text, std::int32_t noteSwitch,
                          std::int32_t logMode);

// The result tables of a BY group after a successful fit, in their fixed order.
std::int32_t QrvYDLTables(QrvContext* ctx);

// Wiring points of the dispatcher: the result-table routines, set as their subsystems provide
// them; a routine that is not there yet is skipped. A nonzero return ends the step with 1012.
using TableRoutine = std::int32_t (*)(QrvContext* ctx);
struct ResultTableRoutines {
  TableRoutine maxName = nullptr;
  TableRoutine overallAnova = nullptr;
  TableRoutine r = nullptr;
  std::int32_t (*covParms)(QrvContext* ctx, std::int32_t print) = nullptr;
  TableRoutine fitStatistics = nullptr;
  TableRoutine ranks = nullptr;
  TableRoutine mmeq = nullptr;
  TableRoutine parameterEstimates = nullptr;
  TableRoutine solutionR = nullptr;
  TableRoutine tests = nullptr;
  TableRoutine estimate = nullptr;
  TableRoutine contrast = nullptr;
  TableRoutine lsmeans = nullptr;
  TableRoutine mmeqSparsity = nullptr;
  TableRoutine iterHistory = nullptr;  // one row of the iteration history (also during a fit)
  TableRoutine optInfo = nullptr;
  TableRoutine convergenceStatus = nullptr;
  TableRoutine timing = nullptr;
};
ResultTableRoutines& resultTableRoutines();

}  // namespace qrv
