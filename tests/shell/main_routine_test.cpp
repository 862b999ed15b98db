// Whole steps through the main routine: the road of each BY group and the end of the step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/output/output_service.h"
#include "host/program_runner.h"
#include "host/step.h"
#include "platform/kernel.h"
#include "platform/procedures.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/main_routine.h"
#include "shell/module_image.h"
#include "tests/host/data_fixture.h"

namespace qrv {
namespace {

class MainRoutine : public testing::DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    registerProcedureImage("vokquorv", &mcn_main);
    // Group 2 has no usable observation, group 3 one.
    writeFile("g.csv",
              "g,y,a,x\n"
              "1,1,p,1\n1,2,q,2\n1,3,p,3\n1,5,q,4\n"
              "2,.,p,1\n2,.,q,2\n"
              "3,4,p,1\n3,.,q,2\n");
  }
  void TearDown() override {
    unregisterProcedureImage("vokquorv");
    DataDir::TearDown();
  }
  int run(const std::string& program) {
    log_.clear();
    tablesBefore_ = service_.tables().size();
    return runProgram(program, "t.qrv", dir_ + "/tables.json").worstCode;  // a JSON file keeps the tables
  }
  // Names of the tables the last run printed, in order.
  std::vector<std::string> printed() const {
    std::vector<std::string> names;
    for (std::size_t k = tablesBefore_; k < service_.tables().size(); ++k) names.push_back(service_.tables()[k].name);
    return names;
  }
  std::size_t tablesBefore_ = 0;
  LogCapture log_;
  host::OutputService service_;
  host::OutputService::Install install_{service_};
};

TEST_F(MainRoutine, EveryByGroupRunsAndGroupsWithTooFewObservationsAreReported) {
  // Groups that cannot be fitted are warnings: the step's code says so.
  EXPECT_EQ(run("quorvel data=g; by g; class a; model y = a x;"), 4);
  EXPECT_EQ(log_.count(856, 10), 1);  // group 2
  EXPECT_EQ(log_.count(856, 27), 1);  // group 3

  // NOPRINT prints nothing but still writes the observation messages.
  EXPECT_EQ(run("quorvel data=g noprint; by g; class a; model y = a x;"), 4);
  EXPECT_EQ(log_.count(856, 10), 1);
  EXPECT_EQ(log_.count(856, 27), 1);
}

TEST_F(MainRoutine, NoInfoWithNoFitEndsBeforeAnyGroupIsRead) {
  EXPECT_EQ(run("quorvel data=g noinfo nofit; by g; class a; model y = a x;"), 0);
  EXPECT_FALSE(log_.has(856, 10));
  EXPECT_FALSE(log_.has(856, 27));
  // NOFIT alone reads the groups.
  EXPECT_EQ(run("quorvel data=g nofit; by g; class a; model y = a x;"), 4);
  EXPECT_TRUE(log_.has(856, 10));
}

TEST_F(MainRoutine, LevelizeOnlyStopsEachGroupBeforeTheDataPass) {
  EXPECT_EQ(run("quorvel data=g; by g; class a; model y = a x; performance levelizeonly;"), 0);
  EXPECT_FALSE(log_.has(856, 10));
  EXPECT_FALSE(log_.has(856, 27));
}

TEST_F(MainRoutine, OptionsDecideWhichTablesEachGroupPrints) {
  using Names = std::vector<std::string>;
  const struct {
    const char* program;
    Names tables;
    int code;
  } cases[] = {
      // NOINFO drops the model information, observation counts and dimensions; groups 2 and 3 stop after
      // their levels, with a warning each.
      {"quorvel data=g noinfo; by g; class a; model y = a x;",
       {"ClassLevels", "OverallANOVA", "CovParms", "FitStatistics", "ClassLevels", "ClassLevels"}, 4},
      // LEVELIZEONLY stops every group after its levels; the step's timing follows the last group.
      {"quorvel data=g; by g; class a; model y = a x; performance levelizeonly;",
       {"ModelInfo", "ClassLevels", "ModelInfo", "ClassLevels", "ModelInfo", "ClassLevels", "Timing"}, 0},
      // BLUP with given parameters solves the equations and prints no result table.
      {"quorvel data=g blup=b; class a; model y = x; random a; parms (1)(1);",
       {"ModelInfo", "ClassLevels", "NObs", "Dimensions", "IterHistory", "ConvergenceStatus"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.program), c.code) << c.program;
    EXPECT_EQ(printed(), c.tables) << c.program;
  }
}

TEST_F(MainRoutine, AGroupWhoseUtilityFileCannotBeCreatedIsNotFitted) {
  using Names = std::vector<std::string>;
  // The run's work directory replaced by a plain file: no utility file can be created in it.
  namespace fs = std::filesystem;
  const fs::path work = runTemporaryDirectory();
  const fs::path aside = work.string() + "-aside";
  fs::rename(work, aside);
  std::ofstream(work) << "not a directory";
  const int code = run("quorvel data=g; class a; model y = a x;");
  const Names tables = printed();
  fs::remove(work);
  fs::rename(aside, work);
  EXPECT_GE(code, 1012);
  EXPECT_EQ(tables, (Names{"ModelInfo", "ClassLevels"}));
}

TEST_F(MainRoutine, AStepWithoutTheMatrixServiceEndsWithAMessage) {
  registerExtension("jzesm", [] { return std::unique_ptr<JzExtension>(); });
  const int code = run("quorvel data=g; class a; model y = a x;");
  unregisterExtension("jzesm");
  EXPECT_EQ(code, 1012);
  EXPECT_TRUE(log_.has(856, 1111));
  EXPECT_FALSE(log_.has(856, 10));  // no group was read
}

TEST_F(MainRoutine, CleanUpReachedTwiceReleasesOnce) {
  int cleanedBefore = -1;
  const int code = runStep([&] {
    static QrvContext ctx;
    ctx = QrvContext{};
    xytexit(&QrvEndOfTask);
    currentTask()->procedureContext = &ctx;
    QrvInit(&ctx);
    ASSERT_NE(ctx.matrixService, nullptr);
    QrvCleanUp(&ctx);
    cleanedBefore = ctx.cleanedUp;
    EXPECT_EQ(ctx.matrixService, nullptr);
    xexit(4);  // the end-of-task exit finds the context cleaned up
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(cleanedBefore, 1);
  EXPECT_FALSE(log_.has(900, 3));  // no failure during the exits
}

}  // namespace
}  // namespace qrv
