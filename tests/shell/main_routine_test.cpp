// Whole steps through the main routine: the road of each BY group and the end of the step.
#include <gtest/gtest.h>

#include <string>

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
    return runProgram(program, "t.qrv", "").worstCode;
  }
  LogCapture log_;
  host::OutputService service_;
  host::OutputService::Install install_{service_};
};

TEST_F(MainRoutine, EveryByGroupRunsAndGroupsWithTooFewObservationsAreReported) {
  EXPECT_EQ(run("quorvel data=g; by g; class a; model y = a x;"), 0);
  EXPECT_EQ(log_.count(856, 10), 1);  // group 2
  EXPECT_EQ(log_.count(856, 27), 1);  // group 3

  // NOPRINT prints nothing but still writes the observation messages.
  EXPECT_EQ(run("quorvel data=g noprint; by g; class a; model y = a x;"), 0);
  EXPECT_EQ(log_.count(856, 10), 1);
  EXPECT_EQ(log_.count(856, 27), 1);
}

TEST_F(MainRoutine, NoInfoWithNoFitEndsBeforeAnyGroupIsRead) {
  EXPECT_EQ(run("quorvel data=g noinfo nofit; by g; class a; model y = a x;"), 0);
  EXPECT_FALSE(log_.has(856, 10));
  EXPECT_FALSE(log_.has(856, 27));
  // NOFIT alone reads the groups.
  EXPECT_EQ(run("quorvel data=g nofit; by g; class a; model y = a x;"), 0);
  EXPECT_TRUE(log_.has(856, 10));
}

TEST_F(MainRoutine, LevelizeOnlyStopsEachGroupBeforeTheDataPass) {
  EXPECT_EQ(run("quorvel data=g; by g; class a; model y = a x; performance levelizeonly;"), 0);
  EXPECT_FALSE(log_.has(856, 10));
  EXPECT_FALSE(log_.has(856, 27));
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
