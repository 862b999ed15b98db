// The table-output layer: method dispatch over output objects and the table API of the result
// tables.
#pragma once

#include <cstdint>

#include "platform/output.h"

namespace qrv {

// Calls method `method` of obj, looked up in cls (null: the object's own class) and then in its
// parent classes; kYdlUnknownMethod when no class of the chain has it.
std::int32_t wobmth(YdlObject* obj, const YdlClass* cls, std::int32_t method, std::int32_t argc, MethodArg* args);

// A method function that does nothing and returns 1.
std::int32_t bogus(YdlObject* obj, void* data, std::int32_t word, std::int32_t argc, MethodArg* args);

}  // namespace qrv
