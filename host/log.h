// What the host writes to the log and the print file, as records that tests can read.
//
//   LogCapture log;                   // from now on, records go here (and not to the terminal)
//   int code = runStep(...);
//   EXPECT_TRUE(log.has(856, 27));
//   EXPECT_EQ(log.find(856, 12)->inserts[0], "MODEL");
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messages.h"
#include "platform/status.h"

namespace qrv {

struct LogRecord {
  enum class Kind { Message, Line, Diagnostic, Print };
  Kind kind = Kind::Line;
  int catalog = 0;  // Message only
  int number = 0;
  Severity severity = Severity::Note;
  bool missingFromCatalog = false;  // the catalog lacks the message; `text` names it
  std::vector<std::string> inserts;  // rendered inserts
  std::string text;                  // the line as written
};

class LogCapture {
 public:
  // echo: also write the lines to the terminal.
  explicit LogCapture(bool echo = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Catalog messages only.
  std::vector<LogRecord> messages() const;
  bool has(int catalog, int number) const;
  int count(int catalog, int number) const;
  // First record of that message; nullopt-like: empty record with number 0 when absent.
  LogRecord find(int catalog, int number) const;
  // Every line written (log and print), one per entry.
  std::vector<std::string> lines() const;
  void clear();

  // Used by the host's log writer.
  void add(const LogRecord& record);
  bool echo() const { return echo_; }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  bool echo_;
  LogCapture* previous_ = nullptr;
};

// The text of a catalog message with its inserts, or the missing-message line.
std::string formatCatalogMessage(int catalog, int number, MsgArgs inserts, Severity* severity = nullptr,
                                 bool* missing = nullptr);
// A status word as a sentence: what failed, in the user's words.
std::string statusText(StatusCode status);
// True when the catalog holds the message.
bool catalogHasMessage(int catalog, int number);
// Catalog numbers built into the program.
std::vector<int> catalogNumbers();

}  // namespace qrv
