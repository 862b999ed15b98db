// Internals shared by the host's core services.
#pragma once

#include <cstdint>
#include <functional>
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

// The BY values ("Sex=Male") that head the log lines of the group that starts, before the first
// of them; empty when no BY group is current.
void setLogByGroup(std::string label);

// Pools owned by the running step (or by the process when no step runs).
void releaseStepPools();
void beginStepPools();

// Runs `release` at once, or, while xexit ends the step and its frames still stand (the
// end-of-task exits run before the unwind), once the unwind has passed them: an owner that a
// frame's destructor may still use (a pool, a matrix manager) is destroyed only then.
void releaseAfterUnwind(std::function<void()> release);

// A request for memory that could not be met, with what asked for it: a step that then ends
// for want of memory (xexit 1016) says so, whichever code saw the null.
void noteFailedAllocation(std::size_t bytes, const char* what);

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
