#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "mme/data_pass.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

std::string text(int number, std::vector<MsgArg> inserts = {}) { return formatCatalogMessage(856, number, inserts); }
std::string piece(int number, std::int64_t count) { return text(number, {MsgArg(count)}); }

std::vector<std::string> report(std::int64_t notUsed, std::vector<std::int64_t> counts, int lineLength) {
  counts.resize(kNotUsedReasons);
  LogCapture log;
  runStep([&] {
    writeNotUsedReport(notUsed, counts.data(), lineLength);
    xexit(0);
  });
  return log.lines();
}

TEST(DataReport, OneLineOrWrappedNotesEndingWithAPeriod) {
  const std::string head = "NOTE: " + text(511, {MsgArg(std::int64_t{7})});
  // Every observation without a response.
  EXPECT_EQ(report(7, {7}, 300), (std::vector<std::string>{head + " " + piece(514, 7) + "."}));
  // A single observation is counted in the singular.
  EXPECT_EQ(report(1, {1}, 300),
            (std::vector<std::string>{"NOTE: " + text(1413, {MsgArg(std::int64_t{1})}) + " " + piece(514, 1) + "."}));
  // Several reasons on one line, in counter order.
  std::vector<std::int64_t> counts(kNotUsedReasons);
  counts[kNotUsedResponseMissing] = 2;
  counts[kNotUsedWeightNotPositive] = 1;
  counts[kNotUsedContinuousMissing] = 1;
  counts[kNotUsedRepeatedLevel] = 3;
  EXPECT_EQ(report(7, counts, 1000),
            (std::vector<std::string>{head + " " + piece(514, 2) + ", " + piece(519, 1) + ", " + piece(1403, 1) + ", " +
                                      piece(522, 3) + "."}));
  // A line too short for a second piece: each continuation starts with the continuation text.
  const std::string more = "NOTE: " + text(512);
  EXPECT_EQ(report(7, {2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10),
            (std::vector<std::string>{head + " " + piece(514, 2) + ".", more + " " + piece(520, 5) + "."}));
  EXPECT_EQ(report(7, {0, 0, 0, 0, 0, 4, 3}, 10),
            (std::vector<std::string>{head + " " + piece(515, 4) + ".", more + " " + piece(516, 3) + "."}));
  EXPECT_TRUE(report(3, {}, 300).empty());
}

}  // namespace
}  // namespace qrv
