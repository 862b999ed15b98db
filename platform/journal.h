// The kernel's journal of a run-time extension: the extension writes its lines there; a caller
// copies them out through an appender it attaches. Also the print-target services the copy uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/nls.h"
#include "platform/status.h"

namespace qrv {

// An appender the journal writes through; its layout is read by the kernel.
struct JournalAppender {
  std::uint32_t tag;  // 0x6F76656E
  std::uint32_t pad0;
  std::int64_t pad1;
  int (*destroy)(JournalAppender* self);  // 16
  int (*flush)(JournalAppender* self);    // 24
  void* pad2[2];
  int (*write)(JournalAppender* self, const char* bytes, std::int64_t count);  // 48
  int (*writeLine)(JournalAppender* self, const JzChar* text, std::int64_t count, int level);  // 56
  void* pad3[6];
  void* target;             // 112
  JzConverter* transcoder;  // 120
  std::int32_t mode;        // 128
};
static_assert(offsetof(JournalAppender, destroy) == 16 && offsetof(JournalAppender, flush) == 24);
static_assert(offsetof(JournalAppender, write) == 48 && offsetof(JournalAppender, writeLine) == 56);
static_assert(offsetof(JournalAppender, target) == 112 && offsetof(JournalAppender, transcoder) == 120 &&
              offsetof(JournalAppender, mode) == 128);

inline constexpr std::uint32_t kJournalAttachCode = 0x20000;

class JzJournal {
 public:
  virtual ~JzJournal() = default;
  virtual bool hasContent() const = 0;
  // Attaches (code 0x20000) an appender; non-zero when it cannot be attached.
  virtual StatusCode attach(JournalAppender* appender, std::uint32_t code) = 0;
  // Writes the journal's lines through every attached appender and empties it.
  virtual void flush() = 0;
  // Detaches (code 0x20000, null: every appender of that code).
  virtual StatusCode detach(std::uint32_t code, JournalAppender* appender) = 0;
  // What an extension writes: a line of 4-byte characters at a level (1 note, 2 warning, 3
  // error, 4 and above severe), or raw bytes.
  virtual void writeLine(std::u32string_view text, int level) = 0;
  virtual void writeBytes(std::string_view bytes) = 0;
};

// A new empty journal (owned by the caller).
JzJournal* createJournal();

// The log and print targets of the supervisor's line services: a line to the log, a line to the
// print file, and a page eject in the print file. The target is the caller's and may be null.
void xpsnlog(void* target, std::string_view text);
void xpsnprn(void* target, std::string_view text);
void xppage(void* target);

}  // namespace qrv
