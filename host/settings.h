// Settings of the host that the quorvel program (command line) and tests set: system options,
// macro variables, the CPU count and kernel properties. Process-wide; resetHostSettings() puts
// back the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qrv {

// System options by name (case-insensitive): DEBUG, THREADS, CPUCOUNT, VALIDVARNAME, ...
void setSystemOption(std::string_view name, std::string_view value);
void clearSystemOption(std::string_view name);
// Macro variables by name (case-insensitive), held as text.
void setMacroVariable(std::string_view name, std::string_view value);
void clearMacroVariable(std::string_view name);
// The CPU count: sets the CPUCOUNT option and the kernel property "host.cpucount".
// 0 goes back to the machine's hardware concurrency.
void setCpuCount(int n);
// Kernel properties (besides host.cpucount).
void setKernelProperty(std::string_view name, std::int64_t value);
void setKernelProperty(std::string_view name, std::string_view value);
// Makes the next vir2g calls fail (for tests of the callers' failure path).
void setCallbackRegistrationFails(bool fails);
// Defaults: THREADS=1, CPUCOUNT and host.cpucount = hardware concurrency, no macro variables.
void resetHostSettings();
// The most threads a pool of the host's own work may run on, the calling thread included: one
// with THREADS 0 (or unreadable), else CPUCOUNT.
int threadLimit();

}  // namespace qrv
