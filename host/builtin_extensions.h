// The run-time extensions and modules built into the program, by name. Each owner adds one line
// to the tables in builtin_extensions.cpp; listing them here (instead of only registering them
// from a static initialiser) keeps the linker from dropping their object files.
#pragma once

#include <span>
#include <string_view>

#include "platform/kernel.h"
#include "platform/supervisor.h"

namespace qrv {

struct BuiltinExtension {
  std::string_view name;
  std::unique_ptr<JzExtension> (*factory)();
};
std::span<const BuiltinExtension> builtinExtensions();

struct BuiltinModule {
  std::string_view name;
  ModuleEntry entry;
};
std::span<const BuiltinModule> builtinModules();

}  // namespace qrv
