#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/log.h"
#include "host/procedures.h"
#include "host/program_runner.h"
#include "host/program_steps.h"
#include "platform/procedures.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

struct SplitCase {
  const char* program;
  std::vector<std::string> steps;  // each step's text
  std::vector<int> firstLines;
  int error = 0;
};

TEST(ProgramSteps, StepsStartAtTheProcedureStatementAndEndAtRunQuitOrTheNextStep) {
  const SplitCase cases[] = {
      {"quorvel data=a; model y=x;", {"quorvel data=a; model y=x;"}, {1}},
      {"quorvel data=a;\nmodel y=x;\nrun;\nquorvel data=b; model y=;\n",
       {"quorvel data=a;\nmodel y=x;\n", "quorvel data=b; model y=;\n"},
       {1, 4}},
      // A second procedure statement ends the first step; earlier text on its line is blanked so
      // that columns stay right.
      {"quorvel data=a; quorvel data=b;", {"quorvel data=a; ", "                quorvel data=b;"}, {1, 1}},
      // Keywords inside comments and strings do not split; QUIT ends a step like RUN.
      {"/* quorvel data=z; run; */ quorvel data=a; title 'run; quorvel'; * run; quit;",
       {"                           quorvel data=a; title 'run; quorvel'; * run; "},
       {1}},
      {"  \n/* nothing */\n", {}, {}},
      {"model y=x; quorvel data=a;", {}, {}, 3},
      {"quorvel data=a; run; model y=x;", {"quorvel data=a; "}, {1}, 3},
      // An unterminated string inside a step stays in the step, for the parser to report.
      {"quorvel data=a;\ntitle 'open;\n", {"quorvel data=a;\ntitle 'open;\n"}, {1}},
      {"'open;\n", {}, {}, 4},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramError error;
    auto steps = splitProgram(c.program, &error);
    EXPECT_EQ(error.message, c.error);
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].text, c.steps[i]);
      EXPECT_EQ(steps[i].firstLine, c.firstLines[i]);
    }
  }
}

TEST(ProgramSteps, AStepsLinesRunFromItsProcedureStatementToItsLastStatement) {
  ProgramError error;
  auto steps = splitProgram("\nquorvel data=a;\n model y=x;\n\nrun;\nquorvel data=b;\n/* end */\n", &error);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].firstLine, 2);
  EXPECT_EQ(steps[0].lastLine, 3);
  EXPECT_EQ(steps[1].firstLine, 6);
  EXPECT_EQ(steps[1].lastLine, 6);
}

// Text that cannot be a token inside a step stays in it, for its parser to report; the steps
// after it split as usual, and no step's lines run past the end of the program.
TEST(ProgramSteps, UnreadableTextInsideAStepLeavesTheLaterStepsTheirOwn) {
  const struct {
    const char* program;
    int lastLineOfFirst;
  } cases[] = {
      {"quorvel data=a;\n model y = x / x # ;\nrun;\nquorvel data=b;\n", 2},
      {"quorvel data=a;\n estimate 'open 1;\nquorvel data=b;\n", 2},
      {"quorvel data=a;\n model y = x / alpha=1e999;\nquorvel data=b;\n", 2},
      {"quorvel data=a;\n model y = x;\n #\nquorvel data=b;\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramError error;
    auto steps = splitProgram(c.program, &error);
    EXPECT_EQ(error.message, 0);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].lastLine, c.lastLineOfFirst);
    EXPECT_EQ(steps[1].text, "quorvel data=b;\n");
    EXPECT_EQ(steps[1].lastLine, steps[1].firstLine);
  }
  // An unterminated comment runs to the end; its last line is the program's last.
  ProgramError error;
  auto steps = splitProgram("quorvel data=a;\n/* open\n\n", &error);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].lastLine, 2);
  // Outside a step, unreadable text ends the program with its place.
  steps = splitProgram("quorvel data=a; run;\n  # quorvel data=b;\n", &error);
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(error.message, 4);
  EXPECT_EQ(error.line, 2);
  EXPECT_EQ(error.column, 3);
}

TEST(ProgramSteps, AStatementOutsideAStepIsNamedWithItsPlace) {
  ProgramError error;
  auto steps = splitProgram("quorvel data=a;\nrun;\n  proc print; run;", &error);
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(error.message, 3);
  EXPECT_EQ(error.keyword, "proc");
  EXPECT_EQ(error.line, 3);
  EXPECT_EQ(error.column, 3);
}

// A procedure image of the test's own, with the record layout the supervisor reads.
struct FakeImage {
  alignas(8) unsigned char info[image::kInfoSize] = {};
  alignas(8) unsigned char pcn[image::kPcnSize] = {};
  const unsigned char* pcns[2] = {pcn, nullptr};
  FakeImage(const char* module, image::MainRoutine main) {
    std::memcpy(info, "VOK_Image_Information=", 22);
    std::uint32_t magic = image::kInfoMagic;
    std::memcpy(info + image::kInfoMagicOffset, &magic, 4);
    const unsigned char* const* list = pcns;
    std::memcpy(info + image::kInfoPcnListOffset, &list, sizeof list);
    std::memcpy(pcn + image::kPcnNameOffset, module, std::strlen(module));
    std::memcpy(pcn + image::kPcnMainOffset, &main, sizeof main);
  }
};

FakeImage* gImage = nullptr;
int gMainRuns = 0;
int gExitCode = 0;
const void* fakeEntry(void*, void*) { return gImage->info; }
void fakeMain() {
  ++gMainRuns;
  if (gExitCode) xexit(gExitCode);
}

class ProgramRunner : public testing::Test {
 protected:
  void SetUp() override {
    gMainRuns = 0;
    gExitCode = 0;
  }
  void TearDown() override {
    unregisterProcedureImage("vokquorv");
    gImage = nullptr;
  }
  LogCapture log_;
};

TEST_F(ProgramRunner, EveryStepRunsTheMainRoutineAndItsCodeIsLogged) {
  FakeImage img("vokquorv", &fakeMain);
  gImage = &img;
  registerProcedureImage("VOKQUORV", &fakeEntry);
  gExitCode = 4;
  ProgramRun run = runProgram("quorvel data=a; run; quorvel data=b;\n", "p.qrv", "");
  EXPECT_EQ(gMainRuns, 2);
  EXPECT_EQ(run.steps, 2);
  EXPECT_EQ(run.worstCode, 4);
  EXPECT_EQ(run.exitStatus, 1);  // warnings only
  ASSERT_EQ(log_.count(904, 1), 2);
  EXPECT_EQ(log_.find(904, 1).inserts.back(), "4");

  gExitCode = 1008;
  EXPECT_EQ(runProgram("quorvel data=a;", "p.qrv", "").exitStatus, 2);
}

TEST_F(ProgramRunner, AMissingOrInvalidImageAndAStrayStatementFailTheRun) {
  ProgramRun run = runProgram("quorvel data=a;", "p.qrv", "");
  EXPECT_TRUE(log_.has(904, 5));
  EXPECT_EQ(run.worstCode, 1012);
  EXPECT_EQ(run.exitStatus, 2);

  FakeImage wrongName("vokother", &fakeMain);
  gImage = &wrongName;
  registerProcedureImage("vokquorv", &fakeEntry);
  log_.clear();
  EXPECT_EQ(runProgram("quorvel data=a;", "p.qrv", "").exitStatus, 2);
  EXPECT_TRUE(log_.has(904, 5));
  EXPECT_EQ(gMainRuns, 0);

  log_.clear();
  EXPECT_EQ(runProgram("data x; set y;", "p.qrv", "").exitStatus, 2);
  EXPECT_TRUE(log_.has(904, 3));
  EXPECT_EQ(runProgram("", "p.qrv", "").exitStatus, 1);  // nothing to do is a warning
  EXPECT_TRUE(log_.has(904, 7));
}

// Codes to exit statuses: 0 only for a run whose every step ended with 0, 1 for warning codes
// (a group not fitted, an optional output not written: 120), 2 from 1000 on.
TEST(ProgramExitStatus, ZeroOnlyWhenEveryStepEndedWithZero) {
  const std::pair<int, int> cases[] = {{0, 0},    {4, 1},    {108, 1},  {120, 1},
                                       {999, 1},  {1000, 2}, {1008, 2}, {3000, 2}};
  for (const auto& [code, status] : cases) EXPECT_EQ(exitStatusForCode(code), status) << code;
}

}  // namespace
}  // namespace qrv
