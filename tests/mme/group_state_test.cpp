// What every BY group starts from, the iteration-history hook of its matrix manager, the
// level-text widths of constructed effects, and bad input that never reaches the set-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/step.h"
#include "levelize/threaded_set.h"
#include "mme/group_memory.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/table_output.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

class GroupState : public ByGroupSetUp {};

// Whatever a group left behind, the next one starts from the same reset, with a new pool and a
// new matrix manager carrying the step's tolerances and the history hook.
TEST_F(GroupState, EveryGroupStartsFromTheReset) {
  writeFile("by.csv", "g,y,a,s\n1,1,1,1\n1,2,2,2\n2,3,1,1\n2,4,2,2\n2,5,3,2\n");
  // A freed pool's address may come back for the next one, so a new pool shows by its blocks: what
  // the first group leaves in its pool is not in the second group's.
  constexpr std::size_t kLeftBehind = 1000;
  std::vector<std::size_t> poolBlocks;
  std::vector<MatrixManager*> managers;
  const int code = runGroups(
      "quorvel data=by lognote singular=1e-10 singchol=1e-8; by g; class a s; model y = ; random a / subject=s; "
      "performance threadlevelize;",
      [&](QrvContext& ctx, int group, int result) {
        ASSERT_EQ(result, 0);
        poolBlocks.push_back(hostcore::poolBlockCount(ctx.byPool));
        managers.push_back(ctx.matrixManager);
        EXPECT_EQ(ctx.matrixManager->tolerances.singular, 1e-10);
        EXPECT_EQ(ctx.matrixManager->tolerances.singChol, 1e-8);
        EXPECT_EQ(ctx.matrixManager->hooks.iterationHistory, &QrvCallBackSolveIterHistory);
        EXPECT_EQ(ctx.levRun.data->levelPool, ctx.byPool);
        EXPECT_EQ(ctx.levRun.design->hookData, &ctx);
        EXPECT_TRUE(!ctx.levRun.threads || !ctx.levRun.threads->retain);
        EXPECT_EQ(ctx.nUsed, 0);
        EXPECT_EQ(ctx.onBoundCount, 0);
        EXPECT_EQ(ctx.lMatrixCount, 0);
        EXPECT_EQ(ctx.namesMeasured, 0);
        EXPECT_EQ(ctx.covParmNameWidth, 8);
        EXPECT_EQ(ctx.rSideBuilt, 0);
        EXPECT_EQ(ctx.ddfRec, nullptr);
        EXPECT_EQ(ctx.solverIteration, 0);
        EXPECT_TRUE(isMissing(ctx.sigma2));
        EXPECT_EQ(ctx.nRandomColumns, group == 0 ? 2 * 2 : 3 * 2);
        EXPECT_EQ(ctx.textLength, ctx.levRun.design->sumWidth + 300);
        EXPECT_NE(ctx.subjectText, nullptr);
        EXPECT_EQ(ctx.groupText, nullptr);
        // What the group's later stages leave behind.
        ctx.nUsed = 7;
        ctx.onBoundCount = 2;
        ctx.lMatrixCount = 3;
        ctx.namesMeasured = 1;
        ctx.covParmNameWidth = 30;
        ctx.rSideBuilt = 1;
        ctx.sigma2 = 2.5;
        ctx.solverIteration = 12;
        for (std::size_t k = 0; k < kLeftBehind; ++k) poolRecord<double>(ctx.byPool);
      });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(poolBlocks.size(), 2u);
  EXPECT_LT(poolBlocks[1], poolBlocks[0] + kLeftBehind);
  // One trace line per group under LOGNOTE.
  EXPECT_EQ(messages856(), (std::vector<int>{800, 800}));
}

// With THREADLEVELIZE and RANDOM effects the effect threads of the step's thread set are kept
// only while the group is levelized: released on every return, also when the group is skipped.
TEST_F(GroupState, EffectThreadsReleasedOnEveryReturn) {
  writeFile("by.csv", "g,y,a,s\n1,1,1,1\n1,2,2,2\n2,3,,1\n2,4,,2\n3,1,1,1\n3,2,2,2\n");
  std::vector<int> results, retained;
  const int code = runGroups(
      "quorvel data=by; by g; class a s; model y = ; random a / subject=s; performance threadlevelize;",
      [&](QrvContext& ctx, int, int result) {
        results.push_back(result);
        retained.push_back(ctx.levRun.threads ? ctx.levRun.threads->retain : -1);
      },
      [](QrvContext& ctx, int) {
        // A thread set of the step's own, as the levelization keeps it across designs.
        if (!ctx.levRun.threads) ctx.levRun.threads = poolArray<LevThreadSet>(stepPool(), 1, 0x3006 | kPoolNoFail);
      });
  EXPECT_EQ(code, 108);
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(retained, (std::vector<int>{0, 0, 0}));
}

// The matrix service's iterative solve reports each iteration; every ITPRINT=-th one is a row of
// the open history table.
TEST_F(GroupState, IterationHistoryHook) {
  static int rows = 0;
  TableRoutine saved = resultTableRoutines().iterHistory;
  resultTableRoutines().iterHistory = [](QrvContext*) {
    ++rows;
    return 0;
  };
  struct Case {
    std::int16_t open, noPrint;
    std::int64_t every;
    int rows;
    std::int64_t lastIteration;
  };
  const Case cases[] = {{1, 0, 10, 2, 23}, {1, 0, 0, 0, 0}, {0, 0, 10, 0, 0}, {1, 1, 10, 0, 0}, {1, 0, 1, 23, 23}};
  for (const Case& c : cases) {
    rows = 0;
    QrvContext ctx{};
    ctx.iterHistoryOpen = c.open;
    ctx.noPrint = c.noPrint;
    ctx.blupItPrint = c.every;
    for (std::int64_t i = 1; i <= 23; ++i) EXPECT_EQ(QrvCallBackSolveIterHistory(&ctx, i, 1.0 / static_cast<double>(i)), 0);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(ctx.solverIteration, c.lastIteration);
    if (c.lastIteration) { EXPECT_EQ(ctx.solverChange, 1.0 / 23.0); }
  }
  resultTableRoutines().iterHistory = saved;
}

// Constructed effects: their widest level name sizes the slots behind the CLASS slots; an effect
// that only RANDOM effects use has its width among the random widths alone.
TEST_F(GroupState, ConstructedEffectWidths) {
  runStep([] {
    QrvContext ctx{};
    ctx.byPool = xmpoolc(0, 1024, 0);
    LevDataRec data{};
    data.levelPool = ctx.byPool;
    ctx.levRun.data = &data;
    EftRec efts[2]{};
    efts[0].nColumns = 2;
    efts[0].maxLevelNameLen = 5;
    efts[1].nColumns = 3;
    efts[1].maxLevelNameLen = 9;
    std::int32_t part0[] = {0}, part1[] = {1};
    EffectRec fixedEffects[1]{}, randomEffects[1]{};
    fixedEffects[0].nParts = 1;
    fixedEffects[0].parts = part0;
    fixedEffects[0].nColumns = 2;
    fixedEffects[0].nClassCols = 1;
    randomEffects[0] = fixedEffects[0];
    randomEffects[0].parts = part1;
    randomEffects[0].nColumns = 3;
    LevContext fixed{}, random{};
    fixed.nEft = random.nEft = 2;
    fixed.efts = random.efts = efts;
    fixed.nEffects = random.nEffects = 1;
    fixed.effects = fixedEffects;
    random.effects = randomEffects;
    ctx.levRun.design = &fixed;
    ctx.randomDesign = &random;
    ctx.levelTextBufferLength = 2 * 4 + 1;  // two CLASS slots of 4
    ctx.levelTextBuffer = groupArray<char>(&ctx, ctx.levelTextBufferLength);

    EffectStmtNamesLevels(&ctx);
    EXPECT_EQ(ctx.levRun.design, &fixed);
    EXPECT_EQ(ctx.eftLevelWidth, 9);
    EXPECT_EQ(std::vector<int>(ctx.eftLevelWidths, ctx.eftLevelWidths + 2), (std::vector<int>{5, 9}));
    EXPECT_EQ(std::vector<int>(ctx.eftLevelWidthsFixed, ctx.eftLevelWidthsFixed + 2), (std::vector<int>{5, 0}));
    EXPECT_EQ(std::vector<int>(ctx.eftLevelWidthsRandom, ctx.eftLevelWidthsRandom + 2), (std::vector<int>{0, 9}));
    EXPECT_EQ(ctx.levelTextBufferLength, 9 + 2 * 9);
    EXPECT_EQ(ctx.eftLevelTexts, ctx.levelTextBuffer + 9);

    // Without constructed effects in the fixed design nothing is allocated.
    QrvContext plain{};
    LevContext none{};
    plain.levRun.design = &none;
    plain.eftLevelWidth = 4;
    EffectStmtNamesLevels(&plain);
    EXPECT_EQ(plain.eftLevelWidth, 0);
    EXPECT_EQ(plain.eftLevelWidths, nullptr);
    xexit(0);
  });
}

// A SUBJECT= or GROUP= variable that the data set lacks, or a RANDOM effect of a character
// variable outside the CLASS list: a message naming it, and the step ends before any group.
TEST_F(GroupState, BadEffectsEndTheStepBeforeAnyGroup) {
  writeFile("p.csv", "y,a,s,cy\n1,1,1,u\n2,2,1,v\n3,1,2,w\n");
  struct Case {
    const char* statement;
    int catalog, number;
    const char* named;
  };
  const Case cases[] = {
      {"random a / subject=zz;", 174, 6, "ZZ"},
      {"random a / group=zz;", 174, 6, "ZZ"},
      {"repeated a / subject=zz;", 174, 6, "ZZ"},
      {"random cy;", 174, 8, "cy"},
      {"random a / subject=cy;", 174, 8, "cy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    bool reached = false;
    EXPECT_EQ(runGroups(std::string("quorvel data=p; class a; model y = ; ") + c.statement,
                        [&](QrvContext&, int, int) { reached = true; }),
              2000);
    EXPECT_FALSE(reached);
    EXPECT_EQ(log_.find(c.catalog, c.number).inserts, (std::vector<std::string>{c.named}));
  }
}

}  // namespace
}  // namespace qrv::mmetest
