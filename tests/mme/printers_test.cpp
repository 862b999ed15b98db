/*
 * Checks what the matrix printers send to the log and how the packed-storage mover treats its
 * entries. A LogCapture opened first collects the output: captioned printers are read back as
 * Print records through textOf, ruled ones as plain log lines. The mover is judged by comparing
 * whole arrays after the call.
 */
#include "mme/printers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"

namespace qrv {
namespace {

const std::string kRule = " " + std::string(68, '-') + " ";

std::vector<std::string> textOf(const LogCapture& log, LogRecord::Kind kind) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.kind == kind) out.push_back(r.text);
  return out;
}

TEST(MatrixPrinters, CaptionedVectorsAndMatricesPrintFullRows) {
  LogCapture log;
  const double none[1] = {0};
  // A count of 0 prints the caption alone, with no space after the equals sign.
  qrvpvd("L'(b u)", none, 0);
  const double v[2] = {1.5, -2};
  qrvpvd("v", v, 2);
  const double packed[3] = {4, 2, 5};  // [[4,2],[2,5]]
  qrvpsym("L'CL", packed, 2);
  const double rect[2] = {1, 2};
  qrvprec("R", rect, 1, 2);
  const std::vector<std::string> expected{
      "L'(b u) =",
      "v =   1.500000   -2.000000 ",
      "L'CL =",
      "        4.000000    2.000000 ",
      "        2.000000    5.000000 ",
      "R =",
      "        1.000000    2.000000 ",
  };
  EXPECT_EQ(textOf(log, LogRecord::Kind::Print), expected);
}

TEST(MatrixPrinters, RuledPrintersWriteRowsBetweenRulesToTheLog) {
  LogCapture log;
  const double packed[6] = {1, 2, 3, 4, 5, 6};
  // The count is that of the packed entries, 6 for a triangle of order 3, whereas qrvshsq below
  // takes the order.
  qrvshsym("%4.0f", packed, 6);
  const double sq[4] = {1, 2, 3, 4};
  qrvshsq("%4.0f", sq, 2);
  const double np[3] = {7, 8, 9};
  qrvshnp("%4.0f", np, 1, 3);
  const std::vector<std::string> expected{kRule, "    1",        "    2   3", "    4   5   6", kRule,
                                          kRule, "    1   2",    "    3   4", kRule,          kRule,
                                          "    7   8   9", kRule};
  auto lines = log.lines();
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(textOf(log, LogRecord::Kind::Print).empty());
}

TEST(MatrixPrinters, PackAndUnpackMoveOnlySelectedEntries) {
  struct Case {
    char mode;
    bool accumulate;
    std::vector<double> full, compact, wantFull, wantCompact;
  };
  const std::vector<Case> cases{
      {'u', false, {9, 9, 9}, {1, 2}, {2, 9, 4}, {1, 2}},
      {'u', true, {9, 9, 9}, {1, 2}, {11, 9, 13}, {1, 2}},
      {'p', false, {1, 2, 3}, {0, 0}, {1, 2, 3}, {2, 6}},
      {'p', true, {1, 2, 3}, {1, 1}, {1, 2, 3}, {3, 7}},
  };
  // Each case is copied so the mover can change its arrays in place. With scale 2 and pattern 1x1
  // the middle entry is skipped: 'u' accumulating gives 9 + 2*1 = 11 and 9 + 2*2 = 13, 'p'
  // accumulating gives 1 + 2*1 = 3 and 1 + 2*3 = 7.
  for (auto c : cases) {
    EXPECT_EQ(QrvPackUnPack(c.full.data(), c.compact.data(), "1x1", 3, c.mode, c.accumulate, 2.0), 0);
    EXPECT_EQ(c.full, c.wantFull) << c.mode << c.accumulate;
    EXPECT_EQ(c.compact, c.wantCompact) << c.mode << c.accumulate;
  }
  std::vector<double> full{5};
  QrvPackUnPack(full.data(), nullptr, "1", 0, 'u', false, 1.0);
  EXPECT_EQ(full[0], 5);
}

}  // namespace
}  // namespace qrv
