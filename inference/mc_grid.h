// The grid environment record of the comparison engine and its text helpers.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/mclsm.h"
#include "platform/nls.h"
#include "platform/pools.h"

namespace qrv {

inline constexpr StatusCode kStatusGridMacro = 407;  // a macro variable of the remote link cannot be read
inline constexpr StatusCode kStatusGridNoMemory = 0x80000803u;
inline constexpr StatusCode kStatusGridConvert = 0x8001c80bu;

// Fills `grid` (192 bytes, zeroed first) from the task's remote link, or from the OSENV.GRID*
// kernel settings; texts in blocks of `pool`.
StatusCode zgridinf(TaskRecord* task, MemPool* pool, GridRec* grid);
// A text of the session encoding as 4-byte characters in a new block of `pool`.
StatusCode copyDuxToJzStr(MemPool* pool, const char* text, std::int64_t length, JzChar** out, std::int64_t* outLength);
// The number written in the first `count` characters (upper-cased in place): decimal, or
// hexadecimal after an X; a letter other than A-F gives 0.
std::uint32_t str2Uint(JzChar* text, std::int64_t count);
// Writes `count` 4-byte characters to the log with `format`, which takes their length and text.
void logJzStrMsg(std::string_view format, std::int64_t count, const JzChar* text);

}  // namespace qrv
