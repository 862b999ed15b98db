/*
 * Checks how a levelized design turns observations into status bits and design rows. The
 * data-driven tests run zlevrgi on a BY group and then make a pass in which zlevrgd evaluates the
 * current observation and zlevrgx writes the row from that state, so the two must be called in
 * this order. The other tests skip the data: they fill the effect, part and cell records by hand
 * and call the row, level-table or lookup function directly. Column numbers in both come from the
 * same layout, effect after effect, with the combinations of CLASS levels inside each.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

using testing::EffectSpec;

class DesignRows : public testing::LevFixture {
 protected:
  // Reads every observation of the current group: its status, and its row when usable.
  static void dataPass(LevRunContext* run, std::vector<std::uint32_t>& status, std::vector<std::vector<double>>& rows) {
    LevContext* d = run->design;
    run->access.getInit(run);
    // The row buffer can be sized only after zlevrgi has set nColumns, so this pass must follow a
    // successful levelizing.
    std::vector<double> y(static_cast<std::size_t>(run->nResponse)), row(static_cast<std::size_t>(d->nColumns));
    double w = 0;
    while (run->access.getNext(run)) {
      std::uint32_t st = zlevrgd(run, y.data(), &w, nullptr);
      status.push_back(st);
      // Called whatever the status is, so rows and status keep the same index even for
      // observations that are excluded.
      zlevrgx(run, nullptr, nullptr, row.data());
      rows.push_back(row);
    }
  }
  // Makes a one-entry list that serves for responses and weights alike. Only the variable is set
  // here, and the record lives in the step's pool, so callers don't free it.
  static ClassVarRec* oneVar(DataSet* ds, const char* name) {
    auto* r = poolRecord<ClassVarRec>(stepPool());
    r->var = var(ds, name);
    return r;
  }
};

TEST_F(DesignRows, CombinationsColumnsStatusAndRows) {
  writeFile("d.csv",
            "g,a,b,x,y,w\n"
            "1,a1,b1,1.5,10,1\n"
            "1,a1,b2,2,11,2\n"
            "1,a2,b1,3,12,1\n"
            "1,a2,b1,4,,1\n"
            "1,a3,b2,5,14,0\n"
            "1,a1,b1,,15,1\n"
            "1,a4,b1,,16,1\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("d");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    // y = a b a*b x
    LevContext* d = makeDesign(ds, {"a", "b"}, {"x"}, {{{}, {0}, {}}, {{}, {1}, {}}, {{}, {0, 1}, {}}, {{0}, {}, {}}});
    LevRunContext* run = makeRun(ds, d);
    run->nResponse = 1;
    run->responses = oneVar(ds, "y");
    run->weights = oneVar(ds, "w");
    ASSERT_EQ(zlevrgi(run), kLevOk);
    // The value a4 is missing from the list because its only observation has no x. In contrast, a3
    // stays a level although its only observation has weight 0.
    EXPECT_EQ(levels(d->classVars[0]), (std::vector<std::string>{"a1", "a2", "a3"}));
    // a3 only occurs with weight 0, so no combination of it is admitted.
    EXPECT_EQ(combos(d->effects[1]), (std::vector<int>{0, 1}));
    // The list holds pairs (a, b): a1*b1, a1*b2 and a2*b1. The fourth pair, a2*b2, is not in the
    // data and gets no column.
    EXPECT_EQ(combos(d->effects[3]), (std::vector<int>{0, 0, 0, 1, 1, 0}));
    std::vector<std::pair<int, int>> layout;
    for (int e = 0; e < d->nEffects; ++e) layout.emplace_back(d->effects[e].firstColumn, d->effects[e].nColumns);
    // Each pair is the first column and the number of columns. Every effect starts where the one
    // before ends: 0+1=1, 1+2=3, 3+2=5, 5+3=8, and 8+1 gives the 9 columns in all.
    EXPECT_EQ(layout, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {3, 2}, {5, 3}, {8, 1}}));
    EXPECT_EQ(d->nColumns, 9);
    // Without constructed effects the level tables are the combination lists themselves.
    EXPECT_EQ(d->effects[3].levelTable, d->effects[3].combos);
    EXPECT_EQ(d->effects[3].rowLen, 2);
    EXPECT_EQ(d->effects[0].levelTable, nullptr);

    std::vector<std::uint32_t> status;
    std::vector<std::vector<double>> rows;
    dataPass(run, status, rows);
    // The fourth observation has only its response missing (0x04). The fifth has weight 0 (0x01)
    // and a combination that is not in the design (0x22), together 0x23. The sixth lacks x (0x32),
    // and the last adds 0x08 to that because a4 is no level.
    EXPECT_EQ(status, (std::vector<std::uint32_t>{0, 0, 0, 0x04, 0x23, 0x32, 0x3A}));
    // Columns are Intercept, a1 a2, b1 b2, a1b1 a1b2 a2b1, and x.
    EXPECT_EQ(rows[0], (std::vector<double>{1, 1, 0, 1, 0, 1, 0, 0, 1.5}));
    EXPECT_EQ(rows[1], (std::vector<double>{1, 1, 0, 0, 1, 0, 1, 0, 2}));
    EXPECT_EQ(rows[2], (std::vector<double>{1, 0, 1, 1, 0, 0, 0, 1, 3}));
    // Weight 0 and the absent combination: the cell's column is nCombos.
    EXPECT_EQ(d->effectValues[1].column, 2);
    // With -1 the pool goes together with the levels and columns built in it, and the counts
    // return to 0 so that nothing still refers to them.
    zlevtrm(run, -1);
    EXPECT_EQ(run->data->levelPool, nullptr);
    EXPECT_EQ(d->nColumns, 0);
    EXPECT_EQ(d->classVars[0].nLevels, 0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesignRows, SmallDesigns) {
  writeFile("s.csv", "g,a,x,y\n1,p,1,1\n1,q,2,2\n1,p,3,3\n");
  struct Case {
    std::vector<const char*> classes, conts;
    std::vector<EffectSpec> effects;
    bool noint;
    int nColumns;
    std::vector<double> firstRow;
  };
  std::vector<Case> cases{
      {{}, {}, {}, false, 1, {1}},                                      // intercept only
      {{}, {"x"}, {{{0}, {}, {}}}, false, 2, {1, 1}},                   // no CLASS variable
      {{"a"}, {}, {{{}, {0}, {}}}, true, 2, {1, 0}},                   // NOINT
      {{"a"}, {"x"}, {{{0}, {}, {0}}}, false, 3, {1, 1, 0}},           // x(a)
      {{}, {}, {}, true, 0, {}},                                        // nothing at all
  };
  for (const Case& k : cases) {
    // Every case runs in a step of its own and opens the data set again, so no design or pool is
    // carried over from the case before.
    int code = runStep([&] {
      DataSet* ds = xdsopen("s");
      xytexit([ds] { xoclose(ds, 0); });
      ASSERT_TRUE(xbynext(ds));
      LevContext* d = makeDesign(ds, k.classes, k.conts, k.effects, k.noint);
      LevRunContext* run = makeRun(ds, d);
      ASSERT_EQ(zlevrgi(run), kLevOk);
      EXPECT_EQ(d->nColumns, k.nColumns);
      // An effect without CLASS variables still has one combination, the empty one. With 0 here,
      // the intercept and x would get no columns.
      for (int e = 0; e < d->nEffects; ++e)
        if (d->effects[e].nAllClass == 0) {
          EXPECT_EQ(d->effects[e].nCombos, 1);
        }
      std::vector<std::uint32_t> status;
      std::vector<std::vector<double>> rows;
      dataPass(run, status, rows);
      // For x(a) the columns are Intercept, x within p and x within q. The first observation is p
      // with x = 1, hence 1, 1, 0.
      EXPECT_EQ(rows[0], k.firstRow);
      EXPECT_EQ(status, (std::vector<std::uint32_t>{0, 0, 0}));
    });
    EXPECT_EQ(code, 0);
  }
}

// A design built by hand: A with 3 levels, a 4-column constructed part P, and A*P.
struct HandDesign {
  // The context points into the other members of the same object, so a HandDesign must stay where
  // it was built: a copy would still point at the original.
  LevContext d{};
  ClassVarRec a{};
  EftRec parts[2]{};
  EffectRec ef{};
  EffectCell cell{};
  std::int32_t allClass[2]{0, 0};
  std::int32_t combos[3]{0, 1, 2};
  std::int32_t partIdx[2]{0, 1};
  double pValues[4]{2, 3, 5, 7};
  double qValues[2]{1, -1};
  HandDesign() {
    d.nClass = 1;
    d.classVars = &a;
    a.nLevels = 3;
    d.nEft = 2;
    d.efts = parts;
    parts[0].nColumns = 4;
    parts[0].values = pValues;
    parts[1].nColumns = 2;
    parts[1].values = qValues;
    d.nEffects = 1;
    d.effects = &ef;
    d.effectValues = &cell;
    ef.nCrossed = ef.nAllClass = 1;
    ef.allClass = ef.crossed = allClass;
    // Nested variables follow the crossed ones in the same array. There are none here, so this
    // only marks the end of the crossed part.
    ef.nested = allClass + 1;
    ef.nCombos = ef.nClassCols = 3;
    ef.combos = combos;
    ef.parts = partIdx;
  }
};

TEST(DesignRowParts, KroneckerBlockOfConstructedParts) {
  HandDesign h;
  h.ef.nParts = 1;
  h.ef.nColumns = h.d.nColumns = 12;
  // The cell holds the effect's value and its combination number. With 3 combinations and 4 part
  // columns, part column p lands in row position p * 3 + 1, so 2, 3, 5, 7 go to positions 1, 4, 7
  // and 10.
  h.cell = {1.0, 1};
  LevRunContext run{};
  run.design = &h.d;
  std::int32_t level = 1;
  run.levelIndex = &level;
  // Filled with -9 so that the zeros expected below must have been written by zlevrgx.
  std::vector<double> row(12, -9);
  zlevrgx(&run, nullptr, nullptr, row.data());
  EXPECT_EQ(row, (std::vector<double>{0, 2, 0, 0, 3, 0, 0, 5, 0, 0, 7, 0}));
  // Two parts: P (4) then Q (2), the own part fastest.
  h.ef.nParts = 2;
  h.ef.nColumns = h.d.nColumns = 24;
  row.assign(24, -9);
  h.cell = {0.5, 2};
  zlevrgx(&run, nullptr, nullptr, row.data());
  // The last column shows the order: c1 = 3, c2 = 1, j = 2 gives (3 * 2 + 1) * 3 + 2 = 23, with
  // the value 0.5 * 7 * -1 = -3.5.
  for (int c1 = 0; c1 < 4; ++c1)
    for (int c2 = 0; c2 < 2; ++c2)
      for (int j = 0; j < 3; ++j)
        EXPECT_EQ(row[static_cast<std::size_t>((c1 * 2 + c2) * 3 + j)], j == 2 ? 0.5 * h.pValues[c1] * h.qValues[c2] : 0.0);
  // A part with no columns empties the block.
  h.parts[1].nColumns = 0;
  // The row still holds values from the call before, such as 1 at position 2, so the zeros show
  // that the block is cleared and not merely skipped.
  h.ef.nColumns = h.d.nColumns = 12;
  zlevrgx(&run, nullptr, nullptr, row.data());
  EXPECT_EQ(std::vector<double>(row.begin(), row.begin() + 12), std::vector<double>(12, 0.0));
}

TEST(DesignRowParts, CombinedLevelTable) {
  int code = runStep([] {
    HandDesign h;
    h.a.nLevels = 4;
    std::int32_t combos4[4]{0, 1, 2, 3};
    h.ef.combos = combos4;
    h.ef.nCombos = h.ef.nClassCols = 4;
    h.parts[0].nColumns = 3;
    h.parts[1].nColumns = 2;
    h.ef.nParts = 2;
    h.ef.nColumns = 24;
    LevDataRec data{};
    // The level tables are allocated from this pool, so it has to exist before zlevLevelsAll and
    // may be deleted only after the last look at them.
    data.levelPool = xmpoolc(0, 1024, 0x1006);
    LevRunContext run{};
    run.design = &h.d;
    run.data = &data;
    zlevLevelsAll(&run, 0, nullptr);
    // A row has one entry for each of the two parts and one for the CLASS variable. Row number m
    // is (p * 2 + q) * 4 + a, so row 23 is p = 2, q = 1, a = 3.
    ASSERT_EQ(h.ef.rowLen, 3);
    auto row = [&](int m) { return std::vector<int>(h.ef.levelTable + m * 3, h.ef.levelTable + m * 3 + 3); };
    EXPECT_EQ(row(0), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(row(3), (std::vector<int>{0, 0, 3}));
    EXPECT_EQ(row(4), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(row(8), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(row(23), (std::vector<int>{2, 1, 3}));
    // Full rank: one crossed variable, reference 0, code 0 uses levels 1..3.
    h.d.flags.fullRank = true;
    h.a.refIndex = 0;
    // Without parts only the CLASS codes remain. Four levels with level 0 as reference leave three
    // codes.
    h.ef.nParts = 0;
    h.d.nEft = 0;
    zlevLevelsAll(&run, 0, nullptr);
    ASSERT_NE(h.ef.nonSingLevels, nullptr);
    EXPECT_EQ(std::vector<int>(h.ef.nonSingLevels, h.ef.nonSingLevels + 3), (std::vector<int>{1, 2, 3}));
    xmpoold(data.levelPool);
  });
  EXPECT_EQ(code, 0);
}

TEST(DesignRowParts, CombinationLookup) {
  // A*B(C): rows sorted by the nested part, then the crossed part; row = (a, b, c).
  std::int32_t allClass[6]{0, 1, 2};
  // The nested level c decides first, which is why (0, 1, 1) stands after (1, 1, 0) although its a
  // is lower. A search relies on this order.
  std::int32_t rows[]{0, 0, 0, 1, 1, 0, 0, 1, 1, 2, 0, 1};
  EffectRec ef{};
  ef.nCrossed = 2;
  ef.nNested = 1;
  ef.nAllClass = 3;
  ef.allClass = ef.crossed = allClass;
  ef.nested = allClass + 2;
  ef.combos = rows;
  ef.nCombos = 4;
  struct Case {
    std::int32_t levels[3];
    int want;
  };
  // A combination that is not listed gives nCombos, here 4, and so does a level of -1.
  for (const Case& c : std::vector<Case>{{{0, 0, 0}, 0}, {{1, 1, 0}, 1}, {{0, 1, 1}, 2}, {{2, 0, 1}, 3}, {{1, 0, 1}, 4}, {{-1, 0, 0}, 4}})
    EXPECT_EQ(zlevwel(&ef, c.levels), c.want);
  // No list at all gives -1, which differs from not found. An effect without CLASS variables needs
  // no list and gives 0, its single combination.
  ef.combos = nullptr;
  EXPECT_EQ(zlevwel(&ef, allClass), -1);
  ef.nAllClass = 0;
  EXPECT_EQ(zlevwel(&ef, allClass), 0);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

TEST_F(DesignRows, ResponseThatIsAClassVariableAndSelectiveRelease) {
  writeFile("r.csv", "g,a,b\n1,p,u\n1,q,v\n1,,x\n2,p,w\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("r");
    xytexit([ds] { xoclose(ds, 0); });
    ByVariable by{var(ds, "g")->number, false};
    xbyset(ds, &by, 1, false);
    ASSERT_TRUE(xbynext(ds));
    LevContext* d = makeDesign(ds, {"a", "b"}, {}, {{{}, {0}, {}}});
    LevRunContext* run = makeRun(ds, d);
    run->nResponse = 1;
    run->responses = oneVar(ds, "b");
    ASSERT_EQ(zlevrgi(run), kLevOk);
    ASSERT_NE(run->respClassMap[0], nullptr);
    // The response has no level storage of its own: its map entry points at the slot of CLASS
    // variable b, so the level found for b is also that of the response.
    EXPECT_EQ(run->respClassMap[0], &run->levelIndex[1]);
    // x of the response-side CLASS variable is no level (its observation lacks a): 0x04, not 0x0A.
    std::vector<std::uint32_t> status;
    std::vector<std::vector<double>> rows;
    dataPass(run, status, rows);
    EXPECT_EQ(status, (std::vector<std::uint32_t>{0, 0, 0x0E | kNotInDesign}));
    // Bit 2 keeps levels and columns; the buffers go.
    zlevtrm(run, kTrmBuffers);
    // The data pass is no longer possible after this, but levels and columns can be used again
    // without another pass over the group.
    EXPECT_EQ(run->levelIndex, nullptr);
    EXPECT_EQ(d->classVars[0].nLevels, 2);
    EXPECT_EQ(d->nColumns, 3);
    // -17 releases all but the read vectors; the next group levelizes afresh.
    zlevtrm(run, -17);
    EXPECT_EQ(d->nColumns, 0);
    EXPECT_EQ(run->access.getVals, nullptr);
    EXPECT_EQ(run->data->levelPool, nullptr);
    // The pool was released with the first group, so a new one must be in place before the second
    // group is levelized.
    run->data->levelPool = xmpoolc(0, 1024, 0x1006);
    ASSERT_TRUE(xbynext(ds));
    ASSERT_EQ(zlevrgi(run), kLevOk);
    // The second group has only w. Any trace of u or v would mean that levels of the first group
    // survived the release.
    EXPECT_EQ(levels(d->classVars[1]), (std::vector<std::string>{"w"}));
    zlevtrm(run, -1);
    // A null run is accepted, so cleanup code can call this without a test.
    zlevtrm(nullptr, -1);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
