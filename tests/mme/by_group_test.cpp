// The BY-group set-up: designs levelized in order, subjects and GROUP levels counted, the objects
// of each solver, the group skipped or the step ended when a design cannot be levelized.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "levelize/levelize.h"
#include "mme/group_memory.h"
#include "mme/row_buffers.h"
#include "platform/supervisor.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

// 12 observations: subjects s = 1..4 at t = 1..3; a = t; b alternates with the subject; x is a
// continuous subject number in data order.
constexpr const char* kData =
    "y,s,t,a,b,x\n"
    "1,1,1,1,1,1\n2,1,2,2,1,1\n4,1,3,3,1,1\n"
    "3,2,1,1,2,2\n1,2,2,2,2,2\n5,2,3,3,2,2\n"
    "6,3,1,1,1,3\n2,3,2,2,1,3\n3,3,3,3,1,3\n"
    "2,4,1,1,2,4\n7,4,2,2,2,4\n1,4,3,3,2,4\n";

class GroupSetUp : public ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("d.csv", kData);
  }
  static std::string program(const std::string& statements, const std::string& options = "") {
    return "quorvel data=d " + options + "; class s t a b; model y = b; " + statements;
  }
};

TEST_F(GroupSetUp, CommonSubjectsFollowContainment) {
  struct Case {
    const char* statements;
    std::int64_t nSubjects;
    std::vector<std::int64_t> perStatement;
  };
  const Case cases[] = {
      {"random a / subject=s;", 4, {4}},
      // The coarser SUBJECT= effect counts, whichever statement names it first.
      {"random a / subject=s; random intercept / subject=s*b;", 4, {4, 4}},
      {"random intercept / subject=s*b; random a / subject=s;", 4, {4, 4}},
      {"random a / subject=s; repeated t / subject=s;", 4, {4}},
      // Unrelated subjects, or a statement without SUBJECT=: no common subject.
      {"random a / subject=s; random intercept / subject=b;", 1, {4, 2}},
      {"random a / subject=s; random b;", 1, {4, 1}},
      {"random a;", 1, {1}},
      {"repeated t / subject=s;", 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    std::int64_t common = -1;
    std::vector<std::int64_t> counts;
    EXPECT_EQ(runGroups(program(c.statements),
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          common = ctx.nSubjects;
                          for (int i = 0; i < ctx.nRandom; ++i) counts.push_back(ctx.randomSpecs[i].subjectCount);
                        }),
              0);
    EXPECT_EQ(common, c.nSubjects);
    EXPECT_EQ(counts, c.perStatement);
  }
}

// A SUBJECT= or GROUP= effect with a continuous variable counts runs of equal values in data
// order; values within SINGULAR= of each other are one subject; an observation whose subject is
// missing does not count.
TEST_F(GroupSetUp, ContinuousSubjectsCountRunsInDataOrder) {
  struct Case {
    const char* options;
    const char* data;
    const char* statement;
    std::int64_t subjects, groups;
  };
  const char* nearlyEqual = "y,x,a\n1,1,1\n2,1.0000000000001,2\n3,1,1\n";
  const Case cases[] = {
      {"", "y,x,a\n1,1,1\n2,2,2\n3,1,1\n", "random a / subject=x;", 3, 1},
      {"", nearlyEqual, "random a / subject=x;", 1, 1},
      {"singular=1e-14", nearlyEqual, "random a / subject=x;", 3, 1},
      {"", "y,x,a\n1,1,1\n2,,2\n3,1,1\n4,2,2\n", "random a / subject=x;", 2, 1},
      {"", "y,x,a\n1,1,1\n2,2,2\n3,2,1\n4,3,2\n", "random a / group=x;", 1, 3},
      {"", "y,x,a\n1,1,1\n2,2,2\n3,2,1\n4,3,2\n", "repeated a / subject=x;", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.statement + " over " + c.data);
    writeFile("c.csv", c.data);
    std::int64_t subjects = 0, groups = 0;
    EXPECT_EQ(runGroups(std::string("quorvel data=c ") + c.options + "; class a; model y = ; " + c.statement,
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          if (ctx.nRandom > 0) {
                            subjects = ctx.randomSpecs[0].subjectCount;
                            groups = ctx.randomSpecs[0].groupCount;
                          } else {
                            subjects = ctx.repeated->subjectCount;
                            groups = ctx.repeated->groupCount;
                          }
                        }),
              0);
    EXPECT_EQ(subjects, c.subjects);
    EXPECT_EQ(groups, c.groups);
  }
}

}  // namespace
}  // namespace qrv::mmetest
