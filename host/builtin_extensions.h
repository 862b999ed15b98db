// The run-time extensions and modules built into the program, by name. The table itself
// (host/builtin_extensions.cpp) is an object of every program, above the libraries whose
// factories it names, and installs itself before main: the kernel and the module loader find
// names in it without linking to the libraries above them. Each owner adds one line to it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/kernel.h"
#include "platform/supervisor.h"

namespace qrv {

struct BuiltinExtension {
  std::string_view name;
  std::unique_ptr<JzExtension> (*factory)();
};

struct BuiltinModule {
  std::string_view name;
  ModuleEntry entry;
};

// Installs the program's table (the last call wins).
void installBuiltins(std::span<const BuiltinExtension> extensions, std::span<const BuiltinModule> modules);
std::span<const BuiltinExtension> builtinExtensions();
std::span<const BuiltinModule> builtinModules();

}  // namespace qrv
