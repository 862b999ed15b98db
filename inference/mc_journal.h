// Copies the journal of a run-time extension into the log or the print file.
#pragma once

#include <cstdint>

#include "platform/journal.h"

namespace qrv {

inline constexpr std::int32_t kJnlRaw = 1;       // lines as given; a page-eject marker is honoured
inline constexpr std::int32_t kJnlPrint = 4;     // the print file instead of the log
inline constexpr std::int32_t kJnlPrefixes = 8;  // warning and error lines lose their "word: " and are indented
inline constexpr StatusCode kStatusJournalAttach = 0x80000805u;
inline constexpr std::uint32_t kJournalAppenderTag = 0x6F76656Eu;  // "nevo"
inline constexpr std::int64_t kJnlChunkChars = 8180;
inline constexpr std::int64_t kJnlByteChunk = 999;

// 0 (also for an empty journal), or kStatusJournalAttach when the appender cannot be attached.
StatusCode jnltolog(void* target, JzJournal* journal, std::int32_t mode);
int jnltolog_writeline(JournalAppender* self, const JzChar* text, std::int64_t count, int level);
int jnltolog_write(JournalAppender* self, const char* bytes, std::int64_t count);
int jnltolog_destroy(JournalAppender* self);
int jnltolog_flush(JournalAppender* self);

}  // namespace qrv
