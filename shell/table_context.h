// The records the table-output layer shares with the procedure context: the step's output
// objects and the column adders' view of the current design.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/output.h"

namespace qrv {

struct QrvContext;

// The step's output objects; a table builder may make a second one that shares the manager, to
// keep a table open while other tables are printed.
struct TableContext {
  YdlObject* root = nullptr;     // filled by xobinit
  YdlObject* manager = nullptr;
  YdlObject* table = nullptr;    // the current data table
  YdlObject* output = nullptr;   // the output handle of the current table
  QrvContext* ctx = nullptr;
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

}  // namespace qrv
