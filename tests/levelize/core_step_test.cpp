#include <gtest/gtest.h>

#include <string>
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

class CoreStep : public testing::LevFixture {
 protected:
  struct Pass {
    std::vector<std::uint32_t> status;
    std::vector<std::vector<double>> rows;
  };
  static Pass dataPass(LevRunContext* run, bool withResponse) {
    Pass p;
    LevContext* d = run->design;
    std::vector<double> y(static_cast<std::size_t>(run->nResponse)), row(static_cast<std::size_t>(d->nColumns));
    double w = 0;
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      p.status.push_back(zlevrgd(run, withResponse ? y.data() : nullptr, withResponse ? &w : nullptr, nullptr));
      zlevrgx(run, nullptr, nullptr, row.data());
      p.rows.push_back(row);
    }
    return p;
  }
};

// The procedure's road through a step: per BY group the fixed design, then a further design over
// the same variables; the observations' status and rows; release between groups and at the end.
TEST_F(CoreStep, ByGroupsWithAFixedAndAFurtherDesign) {
  writeFile("s.csv",
            "g,a,b,x,y,w\n"
            "1,a1,b1,1,10,1\n"
            "1,a2,b2,2,11,1\n"
            "1,a1,b2,3,,1\n"   // response missing: no combination a1*b2
            "1,a2,b1,4,13,0\n"  // weight 0: no combination a2*b1
            "2,a3,b1,5,20,1\n"
            "2,a2,b1,,21,1\n"   // covariate missing
            "2,a2,b1,6,22,1\n"
            "2,,b1,7,23,1\n");  // no level of a
  std::vector<Pass> fixedPasses, furtherPasses;
  std::vector<std::vector<std::string>> aLevels;
  int code = runStep([&] {
    DataSet* ds = xdsopen("s");
    xytexit([ds] { xoclose(ds, 0); });
    ByVariable by{var(ds, "g")->number, false};
    ASSERT_EQ(xbyset(ds, &by, 1, false), 0);
    // Fixed: y = a a*b x; further (secondary, no intercept): b.
    LevContext* fixed = makeDesign(ds, {"a", "b"}, {"x"}, {{{}, {0}, {}}, {{}, {0, 1}, {}}, {{0}, {}, {}}});
    LevContext* further = makeDesign(ds, {}, {}, {{{}, {1}, {}}}, true);
    further->nClass = fixed->nClass;
    further->classVars = fixed->classVars;
    further->nCont = fixed->nCont;
    further->contVars = fixed->contVars;
    further->flags.secondary = true;
    further->flags.noNames = true;
    LevRunContext* run = makeRun(ds, fixed);
    run->nResponse = 1;
    run->responses = records(ds, {"y"});
    run->weights = records(ds, {"w"});
    bool first = true;
    while (xbynext(ds)) {
      if (!first) {
        zlevtrm(run, -17);
        run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      }
      first = false;
      run->design = fixed;
      ASSERT_EQ(zlevrgi(run), kLevOk);
      aLevels.push_back(levels(fixed->classVars[0]));
      zlevtrm(run, kTrmBuffers);
      run->design = further;
      ASSERT_EQ(zlevrgi(run), kLevOk);
      furtherPasses.push_back(dataPass(run, false));
      zlevtrm(run, kTrmBuffers);
      run->design = fixed;
      ASSERT_EQ(zlevrgi(run), kLevOk);  // levels kept: only the buffers and combinations again
      fixedPasses.push_back(dataPass(run, true));
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(aLevels.size(), 2u);
  EXPECT_EQ(aLevels[0], (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(aLevels[1], (std::vector<std::string>{"a2", "a3"}));
  // Group 1: columns Intercept | a1 a2 | a1b1 a2b2 | x.
  EXPECT_EQ(fixedPasses[0].status, (std::vector<std::uint32_t>{0, 0, 0x04 | 0x22, 0x01 | 0x22}));
  EXPECT_EQ(fixedPasses[0].rows[0], (std::vector<double>{1, 1, 0, 1, 0, 1}));
  EXPECT_EQ(fixedPasses[0].rows[1], (std::vector<double>{1, 0, 1, 0, 1, 2}));
  // Group 2: columns Intercept | a2 a3 | a2b1 a3b1 | x; the covariate's effect gets a missing value.
  EXPECT_EQ(fixedPasses[1].status, (std::vector<std::uint32_t>{0, 0x32, 0, 0x0A | 0x20}));
  EXPECT_EQ(fixedPasses[1].rows[0], (std::vector<double>{1, 0, 1, 0, 1, 5}));
  EXPECT_EQ(fixedPasses[1].rows[2], (std::vector<double>{1, 1, 0, 1, 0, 6}));
  // The secondary design reads no response or weight: every b level has its column.
  EXPECT_EQ(furtherPasses[0].status, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(furtherPasses[0].rows[3], (std::vector<double>{1, 0}));
  EXPECT_EQ(furtherPasses[1].rows[0], (std::vector<double>{1}));
}

TEST_F(CoreStep, ReleaseByFlagBits) {
  writeFile("r.csv", "a,x,y\np,1,1\nq,2,2\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("r");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    LevContext* d = makeDesign(ds, {"a"}, {"x"}, {{{}, {0}, {}}, {{0}, {}, {}}});
    LevRunContext* run = makeRun(ds, d);
    run->nResponse = 1;
    run->responses = records(ds, {"y"});
    auto levelize = [&] {
      if (!run->data->levelPool) run->data->levelPool = xmpoolc(0, 1024, 0x1006);
      ASSERT_EQ(zlevrgi(run), kLevOk);
      SetInmodel(run);
    };
    levelize();
    // Level names of constructed records are released with the columns, except a polynomial
    // statement's single record, whose names are its own.
    MemPool* pool = run->data->levelPool;
    EftRec efts[2]{};
    efts[0].kind = 1;
    efts[1].kind = 4;
    char* ownNames[1] = {nullptr};
    for (EftRec& x : efts) {
      x.nColumns = 1;
      x.levelNames = poolArray<char*>(pool, 1);
      x.levelNames[0] = poolArray<char>(pool, 4);
      x.levelNameLens = poolArray<std::int32_t>(pool, 1);
    }
    ownNames[0] = efts[1].levelNames[0];
    d->nEft = 2;
    d->efts = efts;

    zlevtrm(run, kTrmColumns);
    EXPECT_EQ(d->nColumns, 0);
    EXPECT_EQ(d->effects[1].combos, nullptr);
    EXPECT_EQ(d->effects[1].levelTable, nullptr);
    EXPECT_EQ(d->classVars[0].nLevels, 0);
    EXPECT_EQ(d->contVars[0].rangeStatus, 0);
    EXPECT_EQ(efts[0].levelNames, nullptr);
    EXPECT_EQ(efts[1].levelNames[0], ownNames[0]);
    EXPECT_NE(run->levelIndex, nullptr);  // other bits untouched
    d->nEft = 0;

    zlevtrm(run, kTrmBuffers);
    EXPECT_EQ(run->levelIndex, nullptr);
    EXPECT_EQ(run->contValues, nullptr);
    EXPECT_EQ(run->classText, nullptr);
    EXPECT_EQ(run->respClassMap, nullptr);
    EXPECT_NE(run->access.getVals, nullptr);

    levelize();
    zlevtrm(run, kTrmCallbacks);
    EXPECT_EQ(run->access.getInit, nullptr);
    EXPECT_EQ(run->access.getVals, nullptr);
    EXPECT_EQ(run->fit.getY, nullptr);
    EXPECT_NE(run->fit.fitY, nullptr);
    zlevtrm(run, kTrmFit);
    EXPECT_EQ(run->fit.fitY, nullptr);
    EXPECT_EQ(run->fit.nResponse, 0);
    EXPECT_NE(run->data->readRaw, nullptr);
    zlevtrm(run, kTrmReadVectors);
    EXPECT_EQ(run->data->readRaw, nullptr);
    EXPECT_NE(d->varMask, nullptr);
    zlevtrm(run, kTrmLevelPool);
    EXPECT_EQ(run->data->levelPool, nullptr);
    EXPECT_EQ(d->varMask, nullptr);

    // -17 keeps only the read vectors; -1 releases them too.
    zlevtrm(run, kTrmColumns);
    levelize();
    zlevtrm(run, -17);
    EXPECT_EQ(run->data->levelPool, nullptr);
    EXPECT_NE(run->data->readFmt, nullptr);
    EXPECT_EQ(d->nColumns, 0);
    levelize();
    zlevtrm(run, -1);
    EXPECT_EQ(run->data->readFmt, nullptr);
    EXPECT_EQ(run->data->levelPool, nullptr);
    EXPECT_EQ(zlevtrm(nullptr, -1), 0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(CoreStep, InternalOrderPutsMissingLevelsFirstAndStatementWideReference) {
  // n keeps its missing values as levels (the CLASS option that makes them a level).
  writeFile("i.csv", "g,n,c\n1,10,p\n1,.,q\n1,2,r\n1,.A,p\n1,10,q\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("i");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    LevContext* d = makeDesign(ds, {"n", "c"}, {}, {{{}, {0}, {}}, {{}, {1}, {}}});
    d->orderLetter = 'I';
    d->classVars[0].classOption = 1;
    // REF=FIRST for every variable, and a variable's own REF='q'.
    for (int i = 0; i < 2; ++i) d->classVars[i].refIndex = kRefFirst;
    d->classVars[1].refIndex = kRefQuoted;
    d->classVars[1].refText = const_cast<char*>("q");
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    const ClassVarRec& n = d->classVars[0];
    ASSERT_EQ(n.nLevels, 4);
    // Missing values first (in the order the sort leaves them), then 2 and 10; REF=FIRST then
    // moves the first level, a missing one, to the end.
    EXPECT_TRUE(isMissing(n.rawValues[0].number));
    EXPECT_EQ(n.rawValues[1].number, 2.0);
    EXPECT_EQ(n.rawValues[2].number, 10.0);
    EXPECT_TRUE(isMissing(n.rawValues[3].number));
    EXPECT_EQ(levels(d->classVars[1]), (std::vector<std::string>{"p", "r", "q"}));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
