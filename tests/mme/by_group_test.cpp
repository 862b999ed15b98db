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
// missing does not count. A subject value that comes back after another still starts a subject,
// with a warning (step code 4).
TEST_F(GroupSetUp, ContinuousSubjectsCountRunsInDataOrder) {
  struct Case {
    const char* options;
    const char* data;
    const char* statement;
    std::int64_t subjects, groups;
    int code;
  };
  const char* nearlyEqual = "y,x,a\n1,1,1\n2,1.0000000000001,2\n3,1,1\n";
  const Case cases[] = {
      {"", "y,x,a\n1,1,1\n2,2,2\n3,1,1\n", "random a / subject=x;", 3, 1, 4},
      {"", nearlyEqual, "random a / subject=x;", 1, 1, 0},
      {"singular=1e-14", nearlyEqual, "random a / subject=x;", 3, 1, 4},
      {"", "y,x,a\n1,1,1\n2,,2\n3,1,1\n4,2,2\n", "random a / subject=x;", 2, 1, 0},
      {"", "y,x,a\n1,1,1\n2,2,2\n3,2,1\n4,3,2\n", "random a / group=x;", 1, 3, 0},
      {"", "y,x,a\n1,1,1\n2,2,2\n3,2,1\n4,3,2\n", "repeated a / subject=x;", 3, 1, 0},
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
              c.code);
    EXPECT_EQ(subjects, c.subjects);
    EXPECT_EQ(groups, c.groups);
  }
}

}  // namespace
}  // namespace qrv::mmetest

namespace qrv::mmetest {
namespace {

struct Objects {
  bool c, xx, zz, cInvDiag, info, columnParmMap, rhs, solution, blupSolution, rowIndex, rowValues;
  bool operator==(const Objects&) const = default;
};

TEST_F(GroupSetUp, ObjectsOfEachSolver) {
  struct Case {
    const char* options;
    const char* statements;
    Objects objects;
  };
  const Case cases[] = {
      {"", "random a / subject=s;", {true, true, true, true, true, true, true, true, true, true, true}},
      {"blup(method=direct)", "random a / subject=s;", {true, false, false, false, false, true, true, true, true, true, true}},
      {"blup(method=ioc)", "random a / subject=s;", {true, false, false, false, false, true, true, true, true, true, true}},
      {"blup(method=iod)", "random a / subject=s;", {false, false, false, false, false, false, true, true, true, true, true}},
      // No RANDOM statement: no Z'Z, no random columns to map, no BLUP part of the solution.
      // nor, with the residual profiled, any free parameter for the information matrix.
      {"", "", {true, true, false, true, false, false, true, true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.statements);
    Objects got{};
    std::int64_t m = 0, cOrder = 0, p = 0, q = 0;
    // (BLUP without PARMS values is a warning of the statements.)
    EXPECT_LT(runGroups(program(c.statements, c.options),
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          const RowBuffers& rows = *ctx.rowBuffers;
                          got = {ctx.mmeMatrix != nullptr, ctx.xxMatrix != nullptr, ctx.zzMatrix != nullptr,
                                 ctx.cInvDiag != nullptr, rows.infoBlockH && rows.infoBlockX,
                                 rows.columnParmMap != nullptr, ctx.rhs != nullptr, ctx.solution != nullptr,
                                 ctx.blupSolution != nullptr, rows.rowIndexBuffer != nullptr,
                                 ctx.rowValueBuffer != nullptr};
                          m = ctx.mmeOrder;
                          p = ctx.nFixedColumns;
                          // Without RANDOM or REPEATED the residual variance is the one parameter.
                          if (ctx.nRandom == 0) { EXPECT_EQ(ctx.nCovParms, 1); }
                          q = ctx.nRandomColumns;
                          if (ctx.mmeMatrix) {
                            cOrder = ctx.mmeMatrix->order;
                            EXPECT_EQ(ctx.mmeMatrix->fixedColumns, p);
                          }
                          if (ctx.blupSolution) { EXPECT_EQ(ctx.blupSolution, ctx.solution + p); }
                          if (ctx.xxMatrix) { EXPECT_EQ(ctx.xxMatrix->order, p); }
                          if (ctx.zzMatrix) { EXPECT_EQ(ctx.zzMatrix->order, q); }
                        }),
              1000);
    EXPECT_EQ(got, c.objects);
    EXPECT_EQ(p, 3);
    EXPECT_EQ(m, p + q);
    if (c.objects.c) {
      EXPECT_EQ(cOrder, m);
    }
  }
}

// The work of the information matrix grows with f x m; beyond 2^53 elements the step ends with
// message 349 instead of an allocation whose size cannot be addressed.
TEST_F(GroupSetUp, SizeGuardOfTheInformationBlocks) {
  EXPECT_EQ(runGroups(program("random a / subject=s;"),
                      [&](QrvContext& ctx, int, int) {
                        ctx.nOptimized = std::int64_t{1} << 50;  // m = 15: 2^50 x 15 > 2^53
                        QrvCreateGroupObjects(&ctx);
                      }),
            1012);
  EXPECT_EQ(messages856(), (std::vector<int>{349}));
  // Counts that would wrap are refused the same way.
  EXPECT_EQ(runGroups(program(""), [&](QrvContext&, int, int) { checkedProduct(std::int64_t{1} << 40, std::int64_t{1} << 40); }),
            1012);
  EXPECT_EQ(messages856(), (std::vector<int>{349}));
}

// A BY group in which an effect has no level is skipped with message 10 and step code 108 (1008
// without BY groups); the next group is set up from scratch.
TEST_F(GroupSetUp, GroupWithoutLevelsIsSkipped) {
  writeFile("by.csv",
            "g,y,a,s\n"
            "1,1,1,1\n1,2,2,1\n1,3,1,2\n1,4,2,2\n"
            "2,1,,1\n2,2,,1\n"
            "3,1,1,1\n3,2,2,1\n3,3,1,2\n3,4,3,2\n3,5,3,3\n");
  std::vector<int> results;
  std::vector<std::int64_t> q;
  EXPECT_EQ(runGroups("quorvel data=by; by g; class a s; model y = ; random a / subject=s;",
                      [&](QrvContext& ctx, int, int result) {
                        results.push_back(result);
                        q.push_back(result == 0 ? ctx.nRandomColumns : -1);
                      }),
            108);
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(q, (std::vector<std::int64_t>{2 * 2, -1, 3 * 3}));
  EXPECT_EQ(messages856(), (std::vector<int>{10}));

  writeFile("none.csv", "y,a\n1,\n2,\n");
  EXPECT_EQ(runGroups("quorvel data=none; class a; model y = ; random a;",
                      [&](QrvContext&, int, int result) { EXPECT_EQ(result, 1); }),
            1008);
}

// The designs are levelized in a fixed order: the fixed effects, RANDOM, REPEATED, SUBJECT=,
// GROUP=, and with a GROUP= effect the group is read once more, through the fixed design, for the
// GROUP= levels that no used observation has; a further design that cannot be levelized for
// another reason ends the step.
TEST_F(GroupSetUp, DesignOrderAndFailingFurtherDesign) {
  static std::vector<const LevContext*> seen;
  seen.clear();
  std::map<const LevContext*, std::string> label;
  auto recordingInit = [](LevRunContext* run) {
    if (seen.empty() || seen.back() != run->design) seen.push_back(run->design);
    return runGetInit(run);
  };
  std::vector<std::string> order;
  EXPECT_EQ(runGroups(program("random a / subject=s group=b; repeated t / subject=s;"),
                      [&](QrvContext& ctx, int, int result) {
                        ASSERT_EQ(result, 0);
                        label = {{ctx.levRun.design, "fixed"}, {ctx.randomDesign, "random"},
                                 {ctx.repeatedDesign, "repeated"}, {ctx.subjectDesign, "subject"},
                                 {ctx.groupDesign, "group"}};
                        for (const LevContext* d : seen) order.push_back(label[d]);
                      },
                      [&](QrvContext& ctx, int) { ctx.levRun.access.getInit = recordingInit; }),
            0);
  EXPECT_EQ(order, (std::vector<std::string>{"fixed", "random", "repeated", "subject", "group", "fixed"}));
}

}  // namespace
}  // namespace qrv::mmetest
