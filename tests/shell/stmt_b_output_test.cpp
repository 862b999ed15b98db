// The OUTPUT statement and the statement tools of output requests and effect lists.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host/step.h"
#include "levelize/design.h"
#include "platform/parser.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"
#include "tests/shell/stmt_b_support.h"

namespace qrv::stmttest {
namespace {

// type, conditional, ordinal, bufIndex, name ("" for none)
using Node = std::tuple<int, int, int, int, std::string>;

// OUTPUT requests become a linked list of statistic nodes plus switches that say which quantities
// have to be computed, and the tests here pin down both. Most of them parse a program and look at
// the result in the callback; others call ParseOutput, AddToOutputList, WarnNameCollision or
// CheckEft directly, to reach states that a program does not easily give. The list is flattened by
// nodes into tuples, so that one comparison covers its content and its order. A null spec gives an
// empty vector, and a node without a name shows as an empty string.
std::vector<Node> nodes(const OutputSpec* out) {
  std::vector<Node> v;
  for (const OutputStatNode* n = out ? out->firstStat : nullptr; n; n = n->next)
    v.emplace_back(n->type, n->conditional, n->ordinal, n->bufIndex, n->name ? std::string(n->name->text) : "");
  return v;
}

class OutputStatement : public RequestPass {};

TEST_F(OutputStatement, StatisticNamesAndForms) {
  struct Case {
    const char* statement;
    std::vector<Node> nodes;
  };
  // The buffer index is 2 * (type - 1), plus 1 for the conditional form: RESID is type 3, so its
  // conditional form lands at 2 * 2 + 1 = 5. Without a form the conditional one is taken, and of
  // two forms or two names the last wins. Nodes are ordered by statistic and not as written, so
  // PREDICTED comes before VARIANCE in the last row. A second request for the same statistic gets
  // ordinal 1.
  const Case cases[] = {
      {"output out=o pred(noblup blup)=p;", {{1, 1, 0, 1, "p"}}},
      {"output out=o pred(noblup);", {{1, 0, 0, 0, ""}}},
      {"output out=o pred(blup noblup);", {{1, 0, 0, 0, ""}}},
      {"output out=o pred=a pred(noblup)=b;", {{1, 1, 0, 1, "a"}, {1, 0, 1, 0, "b"}}},
      {"output out=o p=first second stderr(noblup) resid=r;", {{1, 1, 0, 1, "second"}, {2, 0, 0, 2, ""}, {3, 1, 0, 5, "r"}}},
      {"output out=o variance(noblup)=v w predicted(noblup);", {{1, 0, 0, 0, ""}, {8, 0, 0, 14, "w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(run(withModel(c.statement), [&](QrvContext& ctx) {
                ASSERT_NE(ctx.output, nullptr);
                EXPECT_EQ(nodes(ctx.output), c.nodes);
                // Nodes from the statement count as user nodes, and none were added automatically,
                // so both counts equal the length of the list.
                EXPECT_EQ(ctx.output->nStats, static_cast<int>(c.nodes.size()));
                EXPECT_EQ(ctx.output->nUserStats, static_cast<int>(c.nodes.size()));
                EXPECT_EQ(ctx.output->nAutoStats, 0);
                for (const OutputStatNode* n = ctx.output->firstStat; n; n = n->next) {
                  EXPECT_EQ(n->user, 1);
                  EXPECT_EQ(n->isAuto, 0);
                  // The presence table is indexed by buffer position, so it must agree with the
                  // nodes in the list.
                  EXPECT_EQ(ctx.output->statPresent[n->bufIndex], 1);
                }
              }),
              0);
  }
}

TEST_F(OutputStatement, AllStatsAddsBothFormsOfEveryStatistic) {
  EXPECT_EQ(run(withModel("output out=o pred / allstats nomiss novar nounique alpha=0.1;"), [](QrvContext& ctx) {
              const OutputSpec& out = *ctx.output;
              // PRED was requested by the statement and keeps its place at the head in conditional
              // form; ALLSTATS only adds the marginal form it lacks. For the other types both
              // forms are new, with the marginal one first.
              std::vector<Node> expected = {{1, 1, 0, 1, ""}, {1, 0, 0, 0, ""}};
              for (int t = 2; t <= 8; ++t) {
                // Types 2 to 8 fill the buffer positions 2 to 15: type 2 takes 2 and 3, type 8
                // takes 14 and 15. With the two PRED nodes that makes 16.
                expected.emplace_back(t, 0, 0, 2 * (t - 1), "");
                expected.emplace_back(t, 1, 1, 2 * (t - 1) + 1, "");
              }
              EXPECT_EQ(nodes(&out), expected);
              EXPECT_EQ(out.nStats, 16);
              EXPECT_EQ(out.nUserStats, 16);
              for (int k = 0; k < 16; ++k) EXPECT_EQ(out.statPresent[k], 1);
              EXPECT_EQ(out.allStats, 1);
              EXPECT_EQ(out.noMiss, 1);
              EXPECT_EQ(out.noVar, 1);
              EXPECT_EQ(out.uniqueNames, 0);
              EXPECT_EQ(out.alpha, 0.1);
              // The six switches are 0 or 1, so the sum is 6 only when all of them are on.
              EXPECT_EQ(out.needLimits + out.condSeNeeded + out.margSeNeeded + out.anyConditional + out.margVarNeeded +
                            out.residVarNeeded,
                        6);
              EXPECT_STREQ(out.outData->member, "o");
              EXPECT_EQ(ctx.nAllVars, 0);  // NOVAR: the input variables are not copied
            }),
            0);
}

// What each statistic and form asks the OUTPUT data set code to compute.
TEST_F(OutputStatement, NeedSwitches) {
  struct Case {
    const char* statement;
    int needLimits, condSe, margSe, anyConditional, margVar, residVar;
  };
  // Limits need a standard error of their own form: conditional for UCL, marginal for LCL(NOBLUP).
  // STUDENT needs a standard error and the residual variance, and its marginal form the marginal
  // variance too, while PEARSON(NOBLUP) does without the standard error. In the last row PRED is
  // conditional by default, which turns on that one switch although RESID is marginal.
  const Case cases[] = {
      {"output out=o lcl(noblup);", 1, 0, 1, 0, 0, 0},
      {"output out=o ucl;", 1, 1, 0, 1, 0, 0},
      {"output out=o stderr;", 0, 1, 0, 1, 0, 0},
      {"output out=o student;", 0, 1, 0, 1, 0, 1},
      {"output out=o student(noblup);", 0, 0, 1, 0, 1, 1},
      {"output out=o pearson(noblup);", 0, 0, 0, 0, 1, 1},
      {"output out=o var;", 0, 0, 0, 1, 0, 1},
      {"output out=o pred resid(noblup);", 0, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(run(withModel(c.statement), [&](QrvContext& ctx) {
                const OutputSpec& o = *ctx.output;
                // Comparing the switches as vectors prints all six when one is wrong.
                EXPECT_EQ(std::vector<int>({o.needLimits, o.condSeNeeded, o.margSeNeeded, o.anyConditional,
                                            o.margVarNeeded, o.residVarNeeded}),
                          std::vector<int>({c.needLimits, c.condSe, c.margSe, c.anyConditional, c.margVar,
                                            c.residVar}));
                EXPECT_EQ(o.uniqueNames, 1);
                EXPECT_EQ(o.alpha, 0.05);
                // NOVAR is absent, so the input variables are copied, seven in this data set.
                EXPECT_EQ(ctx.nAllVars, 7);
              }),
              0);
  }
}

TEST_F(OutputStatement, WarningsAndRefusals) {
  EXPECT_EQ(run(withModel("output out=o pred / alpha=1;"), [](QrvContext& ctx) { EXPECT_EQ(ctx.output->alpha, 0.05); }), 4);
  EXPECT_EQ(messages(), (Messages{"856/757", "856/1500"}));
  EXPECT_EQ(inserts(856, 757), (std::vector<std::string>{"OUTPUT"}));

  // A step takes one OUTPUT statement; the second ends it with 3000, and the insert names the
  // statement.
  EXPECT_EQ(run(withModel("output out=o pred; output out=p resid;")), 3000);
  EXPECT_EQ(inserts(856, 12), (std::vector<std::string>{"OUTPUT"}));

  // BLUP= takes the statistics of the solution: the OUTPUT request keeps its nodes but asks
  // for no limits.
  EXPECT_EQ(run("quorvel data=d blup=sol; class a; model y = a; output out=o / allstats;", [](QrvContext& ctx) {
              EXPECT_EQ(ctx.output->nStats, 16);
              EXPECT_EQ(ctx.output->allStats, 0);
              EXPECT_EQ(ctx.output->needLimits, 0);
            }),
            0);

  // Without an output data set the statement is ignored, and the step says so in its code.
  EXPECT_EQ(run(withModel("output out=o pred;"), [](QrvContext& ctx) {
              // The program is parsed normally first. The callback then marks one option of the
              // kept statement node as absent, clears the spec and the return code, and calls
              // ParseOutput again, so what is checked below comes from the second call.
              StmtNode* node = ctx.bookkeeping.outputNode;
              ASSERT_NE(node, nullptr);
              node->options[33].present = 0;
              ctx.output = nullptr;
              ctx.rc = 0;
              ParseOutput(&ctx);
              EXPECT_EQ(ctx.output, nullptr);
              EXPECT_EQ(ctx.bookkeeping.nOutput, 0);
              EXPECT_EQ(ctx.rc, 4);
            }),
            4);
  EXPECT_EQ(messages(), Messages{"856/508"});
}

TEST_F(OutputStatement, OutputListAndNameCollisions) {
  // The program has no OUTPUT statement, so the first AddToOutputList call has to create the spec
  // itself.
  EXPECT_EQ(run(withModel(""), [](QrvContext& ctx) {
              AddToOutputList(&ctx, kStatLcl, 0, 0, nullptr, 0);
              AddToOutputList(&ctx, kStatPred, 1, 2, nullptr, 1);
              const OutputSpec& o = *ctx.output;
              // Nodes stay in the order of the calls, type 4 ahead of type 1, because
              // AddToOutputList appends and does not sort. The marginal type 4 gets buffer
              // position 2 * 3 = 6. The last argument separates the user's nodes from automatic
              // ones: 0 gave isAuto.
              EXPECT_EQ(nodes(&o), (std::vector<Node>{{4, 0, 0, 6, ""}, {1, 1, 2, 1, ""}}));
              EXPECT_EQ(o.firstStat->isAuto, 1);
              EXPECT_EQ(o.firstStat->user, 0);
              EXPECT_EQ(o.nAutoStats, 1);
              EXPECT_EQ(o.nUserStats, 1);
              EXPECT_EQ(o.nStats, 2);
              EXPECT_EQ(o.needLimits, 1);
              EXPECT_EQ(o.margSeNeeded, 1);
              EXPECT_EQ(o.anyConditional, 1);
              // The return value says whether the name collides, and a collision also leaves a
              // message with the name. The pass itself raised nothing, so the code 4 comes from
              // this call.
              EXPECT_EQ(WarnNameCollision(&ctx, "x", 1, 1), 1);
              EXPECT_EQ(WarnNameCollision(&ctx, "Pred", 4, 0), 0);
            }),
            4);  // the collision's WARNING
  EXPECT_EQ(messages(), Messages{"856/689"});
  EXPECT_EQ(inserts(856, 689), (std::vector<std::string>{"x"}));
}

// Constructed-effect references of a CLASS list move to the parts list.
TEST(StatementTools, CheckEftSplitsConstructedReferences) {
  EXPECT_EQ(runStep([] {
              // A reference to constructed effect p is stored as kEffectStatementCode - p, so this
              // list reads: class variable 1, part 2, class variable 3, part 0. The first three
              // entries are the crossed ones, the last is nested.
              std::int32_t all[8] = {1, kEffectStatementCode - 2, 3, kEffectStatementCode, 0, 0, 0, 0};
              EffectRec ef{};
              ef.allClass = all;
              ef.nAllClass = 4;
              ef.nCrossed = 3;
              ef.nNested = 1;
              // With 0 as second argument the parts are counted and the list is left alone.
              EXPECT_EQ(CheckEft(&ef, 0), 1);
              EXPECT_EQ(ef.nParts, 2);
              EXPECT_EQ(ef.nAllClass, 4);
              // With 1 the split is done. The parts keep their order, 2 then 0, and the counts
              // drop where a part was taken out: crossed from 3 to 2, nested from 1 to 0.
              EXPECT_EQ(CheckEft(&ef, 1), 0);
              EXPECT_EQ(std::vector<int>(ef.parts, ef.parts + ef.nParts), (std::vector<int>{2, 0}));
              EXPECT_EQ(std::vector<int>(ef.allClass, ef.allClass + ef.nAllClass), (std::vector<int>{1, 3}));
              EXPECT_EQ(ef.nCrossed, 2);
              EXPECT_EQ(ef.nNested, 0);
              EffectRec plain{};
              // The array is used again on purpose: its first two elements are now 1 and 3 because
              // the split closed the gaps in place, so CheckEft finds no part.
              plain.allClass = all;
              plain.nAllClass = 2;
              EXPECT_EQ(CheckEft(&plain, 0), 0);
              EXPECT_EQ(plain.nParts, 0);
            }),
            0);
}

}  // namespace
}  // namespace qrv::stmttest
