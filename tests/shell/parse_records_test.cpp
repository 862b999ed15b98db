// The parser's results on correct programs stay as they were recorded: every statement node, option
// bit and slot, the effects the effect-list parser built and the actions it received, for the
// bundled examples and a corpus of every statement and option (tests/data/parse_records). After a
// change that is meant to alter them, `cmake --build build --target parse_records` rewrites the
// records (tools/parse_records); the diff is then the change to review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/shell/parse_records.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv {
namespace {

class ParseRecords : public stmttest::StatementPass {};

TEST_F(ParseRecords, CorrectProgramsGiveTheRecordedNodesAndActions) {
  const std::filesystem::path source = QRV_SOURCE_DIR;
  const std::filesystem::path records = stmttest::parseRecordsFile(source);
  std::ifstream in(records, std::ios::binary);
  ASSERT_TRUE(in) << records << " is missing: the parse_records target writes it";
  const std::string expected((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(expected.empty()) << records;
  const std::string recorded = stmttest::parseRecords(source, dir_);
  // Line by line, so that a difference names its step.
  std::istringstream a(recorded), b(expected);
  std::string got, want, step;
  int line = 0;
  while (true) {
    const bool moreGot = static_cast<bool>(std::getline(a, got));
    const bool moreWant = static_cast<bool>(std::getline(b, want));
    ++line;
    if (!moreGot && !moreWant) break;
    if (moreWant && want.rfind("step ", 0) == 0) step = want;
    ASSERT_EQ(got, want) << "line " << line << " in " << step;
  }
}

}  // namespace
}  // namespace qrv
