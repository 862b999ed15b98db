// Raw output-service calls shared by the inference tables: a failing method ends the step.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/output.h"
#include "platform/supervisor.h"
#include "shell/table_context.h"
#include "shell/table_output.h"

namespace qrv::cells {

inline void check(std::int32_t status) {
  if (status < 0) xexit(status);
}

inline void method(YdlObject* obj, std::int32_t number, std::vector<MethodArg> args) {
  check(wobmth(obj, nullptr, number, static_cast<std::int32_t>(args.size()), args.data()));
}

inline void doubleColumn(TableContext* tc, const char* name, double* cell, std::int32_t label) {
  method(tc->table, kYdlAddColumn,
         {argInt(kKeyDataType, 5), argCell(kKeyCell, cell), argText(kKeyLabel, ydlmsg(0, label)),
          argText(kKeyName, ydltxt(name, -1))});
}

}  // namespace qrv::cells
