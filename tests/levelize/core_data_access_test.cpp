/*
 * Levelizes small data sets written by each test and checks what is then read back row by row.
 * Each test opens its data set inside a step, moves to the first BY group with xbynext, builds a
 * design and a run record, and calls zlevrgi, which must come before the run's getInit, getNext
 * and getVals can deliver observations. One test reads through a second run record prepared by
 * zlevseci instead. Between two levelizings zlevtrm releases what the first one built.
 */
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

class DataAccess : public testing::LevFixture {};

TEST_F(DataAccess, ReadVectorsDeliverEveryRequestedValue) {
  writeFile("v.csv",
            "g,a,n,x,y,t,w1,w2,e\n"
            "1,p,7,1.5,10,u,1,3,5\n"
            "1,q,12345,2.5,11,v,2,.,\n");
  LogCapture log;
  int code = runStep([&] {
    DataSet* ds = xdsopen("v");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    // n at width 4 cannot show 12345: the cut is announced once, when the vectors are built.
    LevContext* d = makeDesign(ds, {"a", "n"}, {"x"}, {{{}, {0}, {}}}, false, 4);
    LevRunContext* run = makeRun(ds, d);
    run->nResponse = 2;
    run->responses = records(ds, {"y", "t"});
    // Two weight variables give one weight per observation: 1 and 3 average to 2 in the first row,
    // while the second row has 2 and a missing value and so has no mean.
    run->weights = records(ds, {"w1", "w2"});
    run->nWeight = 2;
    run->extraResp1 = records(ds, {"e"});
    ASSERT_EQ(zlevrgi(run), kLevOk);
    ASSERT_NE(run->data->readFmt, nullptr);
    ASSERT_NE(run->data->readRaw, nullptr);

    // The start values of -1 can't be confused with results: y[1] must change from -1 to 0, which
    // shows that the slot of the character response is cleared and not just skipped.
    double cont = 0, numRaw = 0, y[2] = {-1, -1}, w = -1;
    // Both buffers are exactly the width of 4 given to makeDesign and have no terminating null, so
    // the checks below build strings with an explicit length.
    char textA[4], textN[4];
    char* texts[2] = {textA, textN};
    char rawA[1];
    CharRaw charRaw{rawA, 1};
    ValueRequest all;
    all.cont = &cont;
    all.classText = texts;
    all.numRaw = &numRaw;
    all.charRaw = &charRaw;
    all.y = y;
    all.w = &w;
    run->access.getInit(run);
    ASSERT_EQ(run->access.getNext(run), 1);
    ASSERT_EQ(run->access.getVals(run, all), 1);
    EXPECT_EQ(cont, 1.5);
    EXPECT_EQ(std::string(textA, 4), "p   ");
    EXPECT_EQ(std::string(textN, 4), "   7");
    EXPECT_EQ(numRaw, 7.0);
    EXPECT_EQ(rawA[0], 'p');
    EXPECT_EQ(y[0], 10.0);
    EXPECT_EQ(y[1], 0.0);  // a character response is never fetched
    EXPECT_EQ(w, 2.0);     // the mean of the weights
    EXPECT_EQ(run->extraResp1->value, 5.0);
    ASSERT_EQ(run->access.getNext(run), 1);
    // Raw values only: the formatted texts are left alone.
    ValueRequest raw;
    raw.numRaw = &numRaw;
    raw.w = &w;
    run->access.getVals(run, raw);
    EXPECT_EQ(numRaw, 12345.0);
    EXPECT_TRUE(isMissing(w));  // one weight missing
    EXPECT_EQ(std::string(textN, 4), "   7");
    // The extra response is no part of the request, yet its value moves with the observation, here
    // from 5 to missing.
    EXPECT_TRUE(isMissing(run->extraResp1->value));
    EXPECT_EQ(run->access.getNext(run), 0);

    // -17 keeps the read vectors for the next group; 0x10 ends them.
    ReadVector* kept = run->data->readFmt;
    zlevtrm(run, -17);
    EXPECT_EQ(run->data->readFmt, kept);
    zlevtrm(run, kTrmReadVectors);
    EXPECT_EQ(run->data->readFmt, nullptr);
    EXPECT_EQ(run->data->bufRaw, nullptr);
  });
  EXPECT_EQ(code, 0);
  // Counted after the step has ended, so a second announcement during either getVals call would
  // show up here as well.
  int cuts = 0;
  for (const auto& m : log.messages()) cuts += m.catalog == 172 && m.number == 14;
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(log.find(172, 14).inserts[0], "n");
}

TEST_F(DataAccess, DesignAcrossByGroupsReadsTheWholeDataSet) {
  writeFile("b.csv", "g,a\n1,p\n1,q\n2,r\n2,p\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("b");
    xytexit([ds] { xoclose(ds, 0); });
    ByVariable by{var(ds, "g")->number, false};
    ASSERT_EQ(xbyset(ds, &by, 1, false), 0);
    ASSERT_TRUE(xbynext(ds));
    LevContext* d = makeDesign(ds, {"a"}, {}, {{{}, {0}, {}}});
    d->flags.acrossBy = true;
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    EXPECT_EQ(levels(d->classVars[0]), (std::vector<std::string>{"p", "q", "r"}));
    EXPECT_EQ(d->effects[1].nCombos, 3);
    // The same design within the group sees the group only.
    zlevtrm(run, -17);
    // The release with -17 took the level pool away, and the next zlevrgi needs one to build its
    // levels in.
    run->data->levelPool = xmpoolc(0, 1024, 0x1006);
    d->flags.acrossBy = false;
    ASSERT_EQ(zlevrgi(run), kLevOk);
    EXPECT_EQ(levels(d->classVars[0]), (std::vector<std::string>{"p", "q"}));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DataAccess, RunPreparedForReadingRowsWithoutLevelizing) {
  writeFile("s.csv", "a,x\np,1\nq,2\n");
  int code = runStep([&] {
    DataSet* ds = xdsopen("s");
    xytexit([ds] { xoclose(ds, 0); });
    ASSERT_TRUE(xbynext(ds));
    LevContext* d = makeDesign(ds, {"a"}, {"x"}, {{{}, {0}, {}}, {{0}, {}, {}}});
    LevRunContext* run = makeRun(ds, d);
    ASSERT_EQ(zlevrgi(run), kLevOk);
    // A second run record reads the levelized design's rows.
    auto* reader = poolRecord<LevRunContext>(stepPool());
    // Without a design zlevseci refuses with 1. The reader's data record is used only after the
    // call that returns 0.
    reader->design = nullptr;
    EXPECT_EQ(zlevseci(reader, stepPool()), 1);
    reader->design = d;
    ASSERT_EQ(zlevseci(reader, stepPool()), 0);
    xytexit([reader] { releaseReadVectors(reader->data); });
    reader->data->dataSet = ds;
    reader->access.getInit(reader);
    std::vector<double> row(static_cast<std::size_t>(d->nColumns));
    std::vector<std::vector<double>> rows;
    while (reader->access.getNext(reader)) {
      EXPECT_EQ(zlevrgd(reader, nullptr, nullptr, nullptr), 0u);
      zlevrgx(reader, nullptr, nullptr, row.data());
      rows.push_back(row);
    }
    // Columns are Intercept, a=p, a=q and x, so the observation (q, 2) becomes 1, 0, 1, 2.
    EXPECT_EQ(rows, (std::vector<std::vector<double>>{{1, 1, 0, 1}, {1, 0, 1, 2}}));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
