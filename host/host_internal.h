// Internals shared by the host's core services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/log.h"
#include "platform/supervisor.h"

namespace qrv::hostcore {

// The host's own messages.
inline constexpr int kHostCatalog = 900;

// Writes one record to the active capture and/or the terminal (log lines to stderr, print lines
// to stdout).
void writeRecord(const LogRecord& record);
void writeLine(LogRecord::Kind kind, std::string text);

// Pools owned by the running step (or by the process when no step runs).
void releaseStepPools();
void beginStepPools();

// Extensions loaded during the running step.
void releaseStepExtensions();

// Upper-case and translation tables.
const std::array<std::uint8_t, 256>& upperCaseTable();
const std::array<std::array<std::uint8_t, 256>, 5>& translationTables();

// Case-insensitive key of options and macro variables.
std::string upperKey(std::string_view name);

// With THREADS in the system option DEBUG (any case, beside other words): a diagnostic line
// "threads: <what>: <count>" where work goes to worker threads, so that a run shows which of its
// threaded paths it took.
void noteThreads(std::string_view what, std::int64_t count);
// Set while the puddle extension starts its workers: it notes them as a puddle of its own.
extern thread_local bool tlsQuietThreads;

}  // namespace qrv::hostcore
