// What the log and the listing say can be read: every log line carries its NOTE, WARNING or
// ERROR prefix, the messages of a BY group follow a line that names the group, a step without
// BY groups does not speak of them, messages name real iterations, and no label or value can
// write control bytes to a terminal.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class LogLines : public test::ProgramRun {
 protected:
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::stringstream s(log());
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
  }
  void expectPrefixes() const {
    for (const std::string& line : logLines())
      EXPECT_TRUE(line.starts_with("NOTE: ") || line.starts_with("WARNING: ") || line.starts_with("ERROR: ")) << line;
  }
};

// Dyestuff2's batch variance lies on its bound: the G note stands as a NOTE of its own.
TEST_F(LogLines, EveryLineCarriesItsPrefix) {
  run("quorvel data=Dyestuff2; class Batch; model Yield = ; random Batch; run;");
  EXPECT_TRUE(logged(856, 106)) << log();
  expectPrefixes();
}

// A quote left open runs over the line end: the syntax error that quotes the text it swallowed
// writes the line feed escaped, so the log keeps one message a line.
TEST_F(LogLines, AQuotedTokenOverALineEndStaysOnItsLine) {
  run("quorvel data=Dyestuff; class Batch; model Yield = ;\ncontrast 'a Batch 1 -1;\nestimate 'b' Batch 1 0;\n"
      "estimate 'c' intercept 1;\nrun;",
      false, 2);
  EXPECT_NE(log().find("\\n"), std::string::npos) << log();
  expectPrefixes();
}

// Group b has one usable observation, group c none: each message follows the line that names
// its group. Without BY the same messages do not speak of BY groups.
TEST_F(LogLines, TheMessagesOfAGroupFollowItsName) {
  data("g", "g,y,x\na,1,1\na,2,2\na,4,3\nb,3,1\nb,,2\nc,,1\n");
  run("quorvel data=g; by g; model y = x; run;", true, 1);
  expectPrefixes();
  const std::string text = log();
  const auto at = [&](const std::string& s) { return text.find(s); };
  const std::string groupB = "NOTE: BY group g=b:", groupC = "NOTE: BY group g=c:";
  ASSERT_NE(at(groupB), std::string::npos) << text;
  ASSERT_NE(at(groupC), std::string::npos) << text;
  const std::size_t one = at(qrv::formatCatalogMessage(856, 27, {})), none = at(qrv::formatCatalogMessage(856, 10, {}));
  EXPECT_LT(at(groupB), one);
  EXPECT_LT(one, at(groupC));
  EXPECT_LT(at(groupC), none);
  EXPECT_NE(none, std::string::npos);

  data("one", "y,x\n3,1\n,2\n");
  run("quorvel data=one; model y = x; run;", true, 2);
  expectPrefixes();
  EXPECT_TRUE(logged(856, 27)) << log();
  EXPECT_EQ(log().find("BY group"), std::string::npos) << log();
}

// A response constant within its batches leaves no residual variance: the optimizer's trial
// points with none are noted once for each iteration, under the iteration they belong to (the
// one after the last row of the history).
TEST_F(LogLines, ARejectedTrialPointNamesItsIteration) {
  data("z", "b,y\n1,3\n1,3\n2,5\n2,5\n3,4\n3,4\n4,7\n4,7\n");
  const auto t = run("quorvel data=z; class b; model y = ; random b; run;", true, 1);
  const std::regex note("trial point of iteration (-?[0-9]+);");
  std::vector<int> iterations;
  for (const std::string& line : logLines()) {
    std::smatch m;
    if (std::regex_search(line, m, note)) iterations.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(iterations.empty()) << log();
  const auto& history = t["IterHistory"][0]["rows"];
  ASSERT_FALSE(history.empty());
  for (std::size_t i = 0; i < iterations.size(); ++i) {
    EXPECT_GE(iterations[i], 1);
    EXPECT_LE(iterations[i], static_cast<int>(history.size()) + 1);
    if (i > 0) {
      EXPECT_GT(iterations[i], iterations[i - 1]);
    }
  }
}

// A tab and an escape sequence in the levels, a control byte in an ESTIMATE label: the listing
// writes them as the JSON does, and holds no control byte but the line feeds.
TEST_F(LogLines, TheListingEscapesControlBytes) {
  data("ctl", "g,y\n\"a\tb\",1\n\"a\tb\",2\n\"c\x1b[31mX\",3\n\"c\x1b[31mX\",5\n");
  const auto t = run("quorvel data=ctl; class g; model y = g / solution; estimate 'l\x01x' g 1 -1; run;", true);
  EXPECT_EQ(text(t["Estimates"][0], 0, "Label"), "l\x01x");
  const std::string out = listing();
  for (const char* escaped : {"a\\tb", "c\\u001b[31mX", "l\\u0001x"})
    EXPECT_NE(out.find(escaped), std::string::npos) << escaped << "\n" << out;
  for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 ? c != 0x7F : c == '\n') << static_cast<int>(c);
}

}  // namespace
