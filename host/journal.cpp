// The kernel journal: the lines an extension writes, kept until a caller flushes them through its
// appenders; and the line services of the log and print targets.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/log.h"
#include "host/host_internal.h"
#include "platform/journal.h"

namespace qrv {

namespace {

// Counts attachments, not distinct appenders: one attached twice takes two places and gets each
// entry twice.
constexpr int kMaxAppenders = 8;

class KernelJournal final : public JzJournal {
 public:
  bool hasContent() const override { return !entries_.empty(); }
  // A null appender is refused with the same status as a full table. Only the pointer is kept, so
  // the appender must outlive its attachment.
  StatusCode attach(JournalAppender* appender, std::uint32_t code) override {
    if (!appender || static_cast<int>(appenders_.size()) >= kMaxAppenders) return kStatusJournalFull;
    appenders_.push_back({appender, code});
    return kStatusOk;
  }
  void flush() override {
    // Entries are moved out first, so what a callback writes to this journal waits for the next
    // flush instead of changing the list being walked. With no appender attached, the entries are
    // dropped.
    std::vector<Entry> entries;
    entries.swap(entries_);
    for (const Entry& e : entries)
      for (const Attached& a : appenders_) {
        if (const auto* line = std::get_if<Line>(&e)) {
          // An appender without this callback skips text lines. The length counts 32-bit
          // characters, not bytes: 5 for "hello", not 20.
          if (a.appender->writeLine)
            a.appender->writeLine(a.appender, reinterpret_cast<const JzChar*>(line->text.data()),
                                  static_cast<std::int64_t>(line->text.size()), line->level);
        } else if (a.appender->write) {
          const std::string& bytes = std::get<std::string>(e);
          a.appender->write(a.appender, bytes.data(), static_cast<std::int64_t>(bytes.size()));
        }
      }
    // Runs once after the last entry, even when there were none.
    for (const Attached& a : appenders_)
      if (a.appender->flush) a.appender->flush(a.appender);
  }
  // A null appender removes every attachment under the code; matching nothing still returns
  // kStatusOk.
  StatusCode detach(std::uint32_t code, JournalAppender* appender) override {
    std::erase_if(appenders_, [&](const Attached& a) {
      return a.code == code && (appender == nullptr || a.appender == appender);
    });
    return kStatusOk;
  }
  void writeLine(std::u32string_view text, int level) override { entries_.emplace_back(Line{std::u32string(text), level}); }
  void writeBytes(std::string_view bytes) override { entries_.emplace_back(std::string(bytes)); }

 private:
  struct Line {
    std::u32string text;
    int level;
  };
  using Entry = std::variant<Line, std::string>;
  struct Attached {
    JournalAppender* appender;
    std::uint32_t code;
  };
  // Lines and raw bytes share one list, so flush replays them in the order written.
  std::vector<Entry> entries_;
  std::vector<Attached> appenders_;
};

}  // namespace

JzJournal* createJournal() { return new KernelJournal(); }

// These three bypass the journal: the text goes straight to the host's writeLine, with no flush
// needed.
void xpsnlog(void*, std::string_view text) { hostcore::writeLine(LogRecord::Kind::Line, std::string(text)); }
void xpsnprn(void*, std::string_view text) { hostcore::writeLine(LogRecord::Kind::Print, std::string(text)); }
void xppage(void*) { hostcore::writeLine(LogRecord::Kind::Print, std::string("\f")); }

}  // namespace qrv
