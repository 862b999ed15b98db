// What the table-output layer reads and writes of the procedure context. The procedure context
// takes these fields over when it is built (by deriving from QrvTableFields, so that every
// routine of the layer accepts it unchanged); until then the layer and its tests use them alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/output.h"

namespace qrv {

struct QrvTableFields;

// The step's output objects; a table builder may make a second one that shares the manager, to
// keep a table open while other tables are printed.
struct TableContext {
  YdlObject* root = nullptr;     // filled by xobinit
  YdlObject* manager = nullptr;
  YdlObject* table = nullptr;    // the current data table
  YdlObject* output = nullptr;   // the output handle of the current table
  QrvTableFields* ctx = nullptr;
};

// One constructed effect of the current design, as the column adders see it.
struct TableEffect {
  std::string_view name;
  std::int32_t longestLevel = 0;  // the longest level name
};

// The current design (the levelization run record's design), as the column adders see it.
struct TableDesign {
  std::int32_t nClass = 0;
  const OutputVariable* const* classVars = nullptr;  // the CLASS variables, in design order
  std::int32_t maxWidth = 0;                         // width of one CLASS level text slot
  std::int32_t nEffects = 0;
  const TableEffect* effects = nullptr;              // constructed effects, in design order
};

// The print switches the table dispatcher reads.
struct TablePrintFlags {
  std::int16_t rAny = 0;
  std::int16_t mmeq = 0;
  std::int16_t solution = 0;
  std::int16_t randomSolution = 0;
  std::int16_t sparsity = 0;
};

struct TableTiming {
  double secTables = 0;
};

struct QrvTableFields {
  TableContext* tables = nullptr;

  // Column adders.
  const TableDesign* design = nullptr;
  char* eftText = nullptr;        // constructed-effect level texts, one slot per effect
  std::int32_t eftStride = 0;     // bytes between two slots
  std::int32_t nameLen = 20;      // NAMELEN=

  // Table dispatcher.
  TableTiming* perform = nullptr;  // null without a PERFORMANCE statement
  std::int32_t ddfm = 2;           // 3: DDFM=NONE
  double* residualDdf = nullptr;   // the group's residual denominator DF (in its DdfRec)
  std::int16_t namesKnown = 0;     // the effect-name widths of the group are known
  std::int32_t covKind = 0;        // 0: neither RANDOM nor REPEATED
  std::int32_t nCovParms = 0;
  std::int32_t ic = 3;             // 1: IC=NONE
  std::int16_t ranks = 0;
  TablePrintFlags printFlags;
  std::int32_t nTest = 0;
  std::int32_t nEstimate = 0;
  std::int32_t nContrast = 0;
  std::int32_t nLsmeans = 0;
};

}  // namespace qrv
