// The log note on observations that were not used, by reason, wrapped to the text buffer's length.
#include <algorithm>
#include <array>
#include <string>

#include "mme/data_pass.h"
#include "platform/messages.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgNotUsed = 511;
constexpr int kMsgContinued = 512;
constexpr int kMsgOneNotUsed = 1413;
constexpr int kMsgNote = 1412;  // a note of text formed from other messages

std::string catalogText(int number, std::int64_t insert, bool withInsert) {
  std::array<char, 512> buffer;
  const int n = withInsert ? xpmstr(buffer, kCatalog, number, insert) : xpmstr(buffer, kCatalog, number);
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

void writeLine(const std::string& line) { xpmlog(kCatalog, kMsgNote, line + "."); }

}  // namespace

int notUsedMessage(int reason) {
  // Indexed by NotUsedReason, so the entries must keep the enum's order: kNotUsedRandomLevels is 6
  // and gives 516.
  static constexpr int kMessages[kNotUsedReasons] = {514, 520, 519, 1403, 1406, 515, 516, 517, 518, 522, 1404};
  return reason >= 0 && reason < kNotUsedReasons ? kMessages[reason] : 0;
}

void writeNotUsedReport(std::int64_t notUsed, const std::int64_t* counts, int lineLength) {
  // With no reason counted nothing is logged, even when notUsed is positive.
  if (std::all_of(counts, counts + kNotUsedReasons, [](std::int64_t c) { return c == 0; })) return;
  // The floor of 1 keeps a negative length from turning into a huge unsigned capacity, which would
  // stop all wrapping.
  const std::size_t capacity = static_cast<std::size_t>(std::max(lineLength, 1));
  std::string line = catalogText(notUsed == 1 ? kMsgOneNotUsed : kMsgNotUsed, notUsed, true);
  bool firstOnLine = true;
  for (int i = 0; i < kNotUsedReasons; ++i) {
    if (counts[i] <= 0) continue;
    const std::string piece = catalogText(notUsedMessage(i), counts[i], true);
    std::string joined = (firstOnLine ? " " : ", ") + piece;
    // The first piece on a line is never wrapped, so each line carries at least one however small
    // the capacity. At capacity 80, a line of 60 and a joined piece of 21 make 81 and wrap.
    if (!firstOnLine && line.size() + joined.size() > capacity) {
      writeLine(line);
      line = catalogText(kMsgContinued, 0, false);
      // Rebuilt because the piece now opens a line and must lose its comma.
      joined = " " + piece;
    }
    line += joined;
    firstOnLine = false;
  }
  // The loop writes a line only when another piece follows, so the last is still pending here.
  writeLine(line);
}

}  // namespace qrv
