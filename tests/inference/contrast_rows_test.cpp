// Random parts of CONTRAST and ESTIMATE rows: the rows over the RANDOM design spread over the
// subjects and groups of the BY group, and the requests whose random part cannot be built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "inference/contrast_rows.h"
#include "levelize/design.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

// Two RANDOM statements: "intercept" without SUBJECT= (one column), and "intercept days /
// subject=s" with four subjects (two columns each); q = 1 + 4 x 2. Optionally a GROUP= of three
// levels on the second instead.
class RandomRows : public testing::Test {
 protected:
  void SetUp() override {
    random.design.nColumns = 3;
    specs[0].blockOrder = 1;
    specs[0].subjectCount = specs[0].groupCount = 1;
    specs[0].firstEffectRec = &random.effects[0];
    specs[1].blockOrder = 2;
    specs[1].subjectCount = 4;
    specs[1].groupCount = 1;
    specs[1].firstEffectRec = &random.effects[1];
    specs[1].subjectEffectRec = &subjectEffect;
    ctx.randomDesign = &random.design;
    ctx.subjectDesign = &subjects;
    ctx.randomSpecs = specs;
    ctx.nRandom = 2;
    ctx.nRandomColumns = 9;
  }
  void useGroups() {
    specs[1].subjectCount = 1;
    specs[1].groupCount = 3;
    specs[1].subjectEffectRec = nullptr;
    specs[1].groupEffectRec = &subjectEffect;
    ctx.subjectDesign = nullptr;
    ctx.groupDesign = &subjects;
    ctx.nRandomColumns = 7;
  }

  // Spreads rows (3 random-design columns each; perRow random terms per row) with the
  // value lists given.
  std::vector<double> spread(std::vector<double> rows, std::vector<std::int32_t> perRow,
                             std::vector<std::vector<double>> subjectLists, std::vector<std::vector<double>> groupLists = {}) {
    ContrastEntry e{};
    e.kind = 'e';
    e.nRows = static_cast<std::int32_t>(perRow.size());
    e.nRandomRowCounts = e.nRows;
    e.randomRowCounts = perRow.data();
    std::vector<double> sCounts, sValues, gCounts, gValues;
    for (const auto& l : subjectLists) {
      sCounts.push_back(static_cast<double>(l.size()));
      sValues.insert(sValues.end(), l.begin(), l.end());
    }
    for (const auto& l : groupLists) {
      gCounts.push_back(static_cast<double>(l.size()));
      gValues.insert(gValues.end(), l.begin(), l.end());
    }
    e.nSubjectRows = static_cast<std::int32_t>(sCounts.size());
    e.subjectRowCounts = sCounts.data();
    e.subjectCoefs = sValues.data();
    e.nGroupRows = static_cast<std::int32_t>(gCounts.size());
    e.groupRowCounts = gCounts.data();
    e.groupCoefs = gValues.data();
    SubGrpZL(&ctx, e, rows);
    return rows;
  }

  test::Design random{{{"Intercept", {}, {}, 1}, {"Intercept", {}, {}, 1}, {"days", {}, {0}, 1}}, false};
  EffectRec subjectEffect{};
  LevContext subjects{};
  RandomSpec specs[2]{};
  QrvContext ctx;
};

TEST_F(RandomRows, EqualSharesOrTheWeightsOfTheSubjectLists) {
  const std::vector<double> row{2, 4, 8};
  // No lists: the statement without SUBJECT= is copied, the other's four blocks get a quarter.
  EXPECT_EQ(spread(row, {2}, {}), (std::vector<double>{2, 1, 2, 1, 2, 1, 2, 1, 2}));
  // SUBJECT values 1 0 -1: subjects 1 and 3 get + and -, 2 and 4 nothing; F = 1 still copied.
  EXPECT_EQ(spread(row, {2}, {{1, 0, -1}}), (std::vector<double>{2, 4, 8, 0, 0, -4, -8, 0, 0}));
  // Three rows and two lists: lists 1, 2, 1; a row without random effects takes no list.
  const std::vector<double> three{0, 1, 0, 0, 1, 0, 0, 1, 0};
  std::vector<double> out = spread(three, {1, 1, 1}, {{1}, {0, 1}});
  EXPECT_EQ(std::vector<double>(out.begin() + 1, out.begin() + 3), (std::vector<double>{1, 0}));
  EXPECT_EQ(std::vector<double>(out.begin() + 12, out.begin() + 14), (std::vector<double>{1, 0}));
  EXPECT_EQ(std::vector<double>(out.begin() + 19, out.begin() + 21), (std::vector<double>{1, 0}));
  const std::vector<double> gap{0, 1, 0, 0, 0, 0, 0, 1, 0};
  out = spread(gap, {1, 0, 1}, {{1}, {0, 1}});
  EXPECT_EQ(std::vector<double>(out.begin() + 9, out.begin() + 18), std::vector<double>(9, 0.0));
  EXPECT_EQ(out[18 + 1], 0);
  EXPECT_EQ(out[18 + 3], 1);
}

TEST_F(RandomRows, GroupListsWeightTheGroupsAndShareTheSubjects) {
  useGroups();
  const std::vector<double> row{2, 3, 6};
  EXPECT_EQ(spread(row, {2}, {}), (std::vector<double>{2, 1, 2, 1, 2, 1, 2}));
  // GROUP values 1 -1: groups 1 and 2 weighted, group 3 past the list gets 0.
  EXPECT_EQ(spread(row, {2}, {}, {{1, -1}}), (std::vector<double>{2, 3, 6, -3, -6, 0, 0}));
  // Both lists: the subject weight times the group weight.
  EXPECT_EQ(spread(row, {2}, {{2}}, {{0, 1, 1}}), (std::vector<double>{2, 0, 0, 6, 12, 6, 12}));
}

TEST_F(RandomRows, ARandomPartThatCannotBeBuiltLeavesTheRequestOut) {
  ParsedEffect x{}, intercept{};
  char xName[] = "x", interceptName[] = "Intercept";
  x.name = xName;
  x.nameLen = 1;
  intercept.name = interceptName;
  intercept.nameLen = 9;
  ParsedEffect* named[] = {&intercept, &x};
  const std::int32_t counts[] = {1, 1}, perRow[] = {2};
  const double values[] = {1, 1};
  ContrastEntry e{};
  e.kind = 'c';
  e.nRandomRowCounts = 1;
  e.randomRowCounts = perRow;
  e.nRandomEffects = 2;
  e.randomEffects = named;
  e.randomCoefCounts = counts;
  e.randomCoefs = values;
  std::vector<double> rows;
  {
    LogCapture log;
    EXPECT_FALSE(QrvConZLr(&ctx, e, rows));
    ASSERT_TRUE(log.has(856, 502));
    EXPECT_EQ(log.find(856, 502).inserts, (std::vector<std::string>{"CONTRAST", "3", "1", "-1"}));
  }
  // An effect of the RANDOM design without columns in this BY group: 856/501.
  e.nRandomEffects = 1;
  random.effects[0].nColumns = 0;
  LogCapture log;
  EXPECT_FALSE(QrvConZLr(&ctx, e, rows));
  EXPECT_EQ(log.find(856, 501).inserts, (std::vector<std::string>{"CONTRAST"}));
  random.effects[0].nColumns = 1;
  e.randomCoefCounts = counts;
  EXPECT_TRUE(QrvConZLr(&ctx, e, rows));
  EXPECT_EQ(rows, (std::vector<double>{1, 0, 0}));
}

}  // namespace
}  // namespace qrv
