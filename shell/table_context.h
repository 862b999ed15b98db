// The step's output objects, which the table-output layer shares with the procedure context.
#pragma once

#include <cstdint>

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

}  // namespace qrv
