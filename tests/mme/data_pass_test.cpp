// The data pass over small CSV data sets: statements through the real parser and statement pass,
// the BY group set up by QrvLev, then QrvData; rows, counters and sums are checked against values
// worked out by hand from the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "mme/by_group.h"
#include "mme/data_pass.h"
#include "mme/util_rows.h"
#include "platform/kernel.h"
#include "platform/matrix_service.h"
#include "runtime/missing_value.h"
#include "shell/requests.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv {
namespace {

constexpr double kMissing = -999.0;  // how a missing value appears in the expected rows below

struct Row {
  std::int64_t type;
  std::vector<std::int64_t> index;  // n entries, then the fixed count and the REPEATED position
  std::vector<double> value;        // n entries, then the response and the weight (kMissing)
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << "{" << r.type << " [";
  for (auto i : r.index) os << i << " ";
  os << "] [";
  for (auto v : r.value) os << v << " ";
  return os << "]}";
}

struct PassResult {
  int code = -1;
  int lev = -1;
  int data = -1;
  std::vector<Row> utdata, utout;  // as written
  std::vector<Row> utdataRead;     // as the passes of the fit read UTDATA back
  double shift = 0;
  std::vector<std::int64_t> blockRows, subjectIds;
  std::vector<VarStats> simple;
  std::vector<double> effectMeans;
  std::vector<std::int64_t> subjectCounts;  // of the RANDOM statements
  bool utoutOpen = false;
};

class DataPass : public mmetest::ByGroupSetUp {
 protected:
  // The first BY group set up and passed over; what the step leaves is copied out.
  // `before` runs between the set-up and the pass; `wanted` is the BY group whose results are kept
  // (every group is passed over).
  PassResult pass(const std::string& csv, const std::string& program,
                  const std::function<void(QrvContext&)>& before = {}, int wanted = 0) {
    writeFile("obs.csv", csv);
    PassResult out;
    out.code = runGroups(program, [&](QrvContext& ctx, int group, int lev) {
      if (group > wanted || lev != 0) return;
      if (before) before(ctx);
      const int data = QrvData(&ctx);
      if (group < wanted) return;
      out.lev = lev;
      out.data = data;
      if (data != 0) return;
      out.utdata = readRows(ctx, ctx.utilFiles->data, ctx.nUtilRows, asRead);
      out.utdataRead = readRows(ctx, ctx.utilFiles->data, ctx.nUtilRows, fitOrigin(&ctx));
      out.shift = ctx.yShift.value;
      out.utoutOpen = ctx.utilFiles->out != nullptr;
      if (out.utoutOpen) out.utout = readRows(ctx, ctx.utilFiles->out, ctx.nRead, asRead);
      if (const RepeatedSpec* rep = ctx.repeated) {
        const auto cells = static_cast<std::size_t>(rep->subjectCount * rep->groupCount);
        out.blockRows.assign(rep->blockRows, rep->blockRows + cells);
        out.subjectIds.assign(rep->subjectIds, rep->subjectIds + cells);
      }
      for (std::int32_t i = 0; i < ctx.nRandom; ++i) out.subjectCounts.push_back(ctx.randomSpecs[i].subjectCount);
      if (ctx.printFlags.simple && ctx.varStats) {
        const int n = ctx.levRun.design->nCont + (ctx.hasWeight ? 1 : 0);
        out.simple.assign(ctx.varStats, ctx.varStats + n);
      }
      if (ctx.lsmeans && ctx.lsmeans->effectMeans)
        out.effectMeans.assign(ctx.lsmeans->effectMeans, ctx.lsmeans->effectMeans + ctx.levRun.design->nEffects);
    });
    return out;
  }

  // The rows of the file about `origin`: as written (asRead), or as the group's passes read them.
  static std::vector<Row> readRows(QrvContext& ctx, UtilFile* file, std::int64_t count, ResponseOrigin origin) {
    std::vector<Row> rows;
    EXPECT_EQ(xcpntd(file, 0.0), 0);
    std::vector<std::int64_t> index(static_cast<std::size_t>(ctx.mmeOrder + 2));
    std::vector<double> value(index.size());
    for (std::int64_t r = 0; r < count; ++r) {
      std::int64_t n = 0;
      const std::int32_t type = QrvReadData(file, origin, &n, index.data(), value.data());
      Row row{type, {}, {}};
      if (rowHasArrays(type)) {
        row.index.assign(index.begin(), index.begin() + n + 2);
        for (std::int64_t k = 0; k < n + 2; ++k) row.value.push_back(isMissing(value[k]) ? kMissing : value[k]);
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::vector<std::int64_t> counts() const { return std::vector<std::int64_t>(ctx_.notUsedCounts, ctx_.notUsedCounts + kNotUsedReasons); }
};

// Rows of every type with a REPEATED effect, a RANDOM subject and OUTPUT: a missing response
// (2), zero and negative weights (4), a missing response with a missing weight (6), a missing
// covariate and a MODEL level seen only without a response (9), a missing subject (11).
const char* kEveryType =
    "y,a,x,w,s,t\n"
    "1.0,1,0.5,1,1,1\n"   // used
    ",1,1.0,1,1,2\n"      // 2
    "2.0,2,1.5,0,1,3\n"   // 4: zero weight
    "3.0,2,2.0,1,2,1\n"   // used
    "2.5,1,2.5,-1,2,2\n"  // 4: negative weight
    ",1,2.5,,2,3\n"       // 6
    "4.0,1,,1,3,1\n"      // 9: x missing
    ",3,1.0,1,3,2\n"      // 9: a=3 only here, without a response
    "6.0,2,1.0,1,,2\n"    // 11: s missing
    "5.0,2,3.0,2,3,3\n";  // used, weight 2

const char* kEveryTypeProgram =
    "quorvel data=obs simple; class a s t; weight w; model y = a x;"
    " random intercept / subject=s; repeated t / subject=s; lsmeans a; output out=work.o pred;";

TEST_F(DataPass, RowsOfEveryTypeCountersAndSums) {
  const PassResult r = pass(kEveryType, kEveryTypeProgram);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.data, 0);
  // Columns: intercept 0, a=1 1, a=2 2, x 3; random intercepts of s=1,2,3 at 4, 5, 6.
  ASSERT_EQ(ctx_.nFixedColumns, 4);
  ASSERT_EQ(ctx_.mmeOrder, 7);
  const Row used1{0, {0, 1, 3, 4, 3, 0}, {1, 1, 0.5, 1, 1.0, 1}};
  const Row used4{0, {0, 2, 3, 5, 3, 0}, {1, 1, 2.0, 1, 3.0, 1}};
  const Row used10{0, {0, 2, 3, 6, 3, 2}, {1, 1, 3.0, 1, 5.0, 2}};
  const std::vector<Row> out{
      used1,
      {2, {0, 1, 3, 4, 3, 1}, {1, 1, 1.0, 1, kMissing, 1}},
      {4, {0, 2, 3, 4, 3, 2}, {1, 1, 1.5, 1, 2.0, kMissing}},
      used4,
      {4, {0, 1, 3, 5, 3, 1}, {1, 1, 2.5, 1, 2.5, kMissing}},
      {6, {0, 1, 3, 5, 3, 2}, {1, 1, 2.5, 1, kMissing, kMissing}},
      {9, {}, {}},
      {9, {}, {}},
      {11, {0, 2, 3, 3, 1}, {1, 1, 1.0, 6.0, 1}},
      used10,
  };
  EXPECT_EQ(r.utout, out);
  EXPECT_EQ(r.utdata, (std::vector<Row>{used1, used4, used10}));
  // The fit works about the weighted mean 3.5, which the intercept carries: UTDATA reads back
  // with the response less it, UTOUT as written.
  EXPECT_EQ(r.shift, 3.5);
  std::vector<Row> read{used1, used4, used10};
  for (Row& row : read) row.value[row.value.size() - 2] -= 3.5;
  EXPECT_EQ(r.utdataRead, read);

  // Used observations are exactly the rows of type 0: row 7 has a response and a good weight
  // but is not used.
  EXPECT_EQ(ctx_.nRead, 10);
  EXPECT_EQ(ctx_.nUsed, 3);
  EXPECT_EQ(ctx_.nUtilRows, 3);
  EXPECT_EQ(ctx_.rankR, 3);
  EXPECT_EQ(ctx_.maxRowNonzeros, 4);
  // Each row not used counts once, under its first reason: a missing response (rows 2, 6 and 8),
  // a weight not positive (3 and 5), a missing covariate (7), a missing CLASS value (9).
  std::vector<std::int64_t> expected(kNotUsedReasons);
  expected[kNotUsedResponseMissing] = 3;
  expected[kNotUsedWeightNotPositive] = 2;
  expected[kNotUsedContinuousMissing] = 1;
  expected[kNotUsedClassValue] = 1;
  EXPECT_EQ(counts(), expected);

  // y = 1, 3, 5 with weights 1, 1, 2.
  EXPECT_EQ(ctx_.sumY, 9);
  EXPECT_EQ(ctx_.sumYY, 35);
  EXPECT_EQ(ctx_.correctedSS, 8);
  EXPECT_EQ(ctx_.yMean, 3);
  EXPECT_EQ(ctx_.yMin, 1);
  EXPECT_EQ(ctx_.yMax, 5);
  EXPECT_EQ(ctx_.sumW, 4);
  EXPECT_EQ(ctx_.sumWY, 14);
  EXPECT_EQ(ctx_.sumWYY, 60);
  EXPECT_EQ(ctx_.yy, 11);  // y'Wy about the shift
  EXPECT_DOUBLE_EQ(ctx_.weightedMean, 3.5);
  EXPECT_DOUBLE_EQ(ctx_.weightedCSS, 11);  // 6.25 + 0.25 + 2 * 2.25

  // SIMPLE: x, then the weight, against a direct two-pass computation.
  ASSERT_EQ(r.simple.size(), 2u);
  const std::vector<std::vector<double>> used{{0.5, 2.0, 3.0}, {1, 1, 2}};
  for (std::size_t i = 0; i < used.size(); ++i) {
    const auto& v = used[i];
    double mean = 0;
    for (double x : v) mean += x / 3;
    double ss = 0;
    for (double x : v) ss += (x - mean) * (x - mean);
    EXPECT_NEAR(r.simple[i].mean, mean, 1e-15);
    EXPECT_NEAR(r.simple[i].stdDev, std::sqrt(ss / 2), 1e-15);
    EXPECT_EQ(r.simple[i].min, *std::min_element(v.begin(), v.end()));
    EXPECT_EQ(r.simple[i].max, *std::max_element(v.begin(), v.end()));
  }
  // LS-means: the mean design value of each MODEL effect over the used rows.
  ASSERT_EQ(r.effectMeans.size(), 3u);
  EXPECT_DOUBLE_EQ(r.effectMeans[0], 1);
  EXPECT_DOUBLE_EQ(r.effectMeans[1], 1);
  EXPECT_DOUBLE_EQ(r.effectMeans[2], 5.5 / 3);

  // One used row in each subject's block, subjects by their SUBJECT= level.
  EXPECT_EQ(r.blockRows, (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_EQ(r.subjectIds, (std::vector<std::int64_t>{0, 1, 2}));

  // The report of what was not used: 511 and one piece per positive counter, on one line.
  auto text = [](int number, std::int64_t insert) { return formatCatalogMessage(856, number, std::vector<MsgArg>{MsgArg(insert)}); };
  const std::string report = "NOTE: " + text(511, 7) + " " + text(514, 3) + ", " + text(519, 2) + ", " + text(1403, 1) + ", " +
                             text(1406, 1) + ".";
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), report), 1);
}

// A RANDOM level that occurs only in rows that are not used anyway (NOFULLZ) is not among the
// RANDOM design's: such rows get no random part, types 3, 5 and 7.
TEST_F(DataPass, RandomSideProblemTypes) {
  const std::string csv = "y,a,b,w\n1,1,1,1\n2,1,2,1\n,1,9,1\n3,1,8,0\n,1,7,\n";
  const PassResult r = pass(csv, "quorvel data=obs; class a b; weight w; model y = a; random b / nofullz; output out=work.o;");
  ASSERT_EQ(r.code, 0);
  const std::vector<Row> out{
      {0, {0, 1, 2, 2, -1}, {1, 1, 1, 1.0, 1}},  // p = 2; b=1 and b=2 at 2 and 3
      {0, {0, 1, 3, 2, -1}, {1, 1, 1, 2.0, 1}},
      {3, {0, 1, 2, -1}, {1, 1, kMissing, 1}},
      {5, {0, 1, 2, -1}, {1, 1, 3.0, kMissing}},
      {7, {0, 1, 2, -1}, {1, 1, kMissing, kMissing}},
  };
  EXPECT_EQ(r.utout, out);
  // Each under its first reason: the missing responses before the unknown RANDOM levels.
  std::vector<std::int64_t> expected(kNotUsedReasons);
  expected[kNotUsedResponseMissing] = 2;
  expected[kNotUsedWeightNotPositive] = 1;
  EXPECT_EQ(counts(), expected);
}

// A group without any response: nothing is used, UTDATA stays empty and the note says why.
TEST_F(DataPass, GroupWithoutAResponse) {
  const PassResult r = pass("y,x\n,1\n,2\n,3\n", "quorvel data=obs; model y = x;");
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(r.utdata.empty());
  EXPECT_EQ(ctx_.nRead, 3);
  EXPECT_EQ(ctx_.nUsed, 0);
  std::vector<std::int64_t> expected(kNotUsedReasons);
  expected[kNotUsedResponseMissing] = 3;
  EXPECT_EQ(counts(), expected);
  const std::string report = "NOTE: " + formatCatalogMessage(856, 511, std::vector<MsgArg>{MsgArg(std::int64_t{3})}) + " " +
                             formatCatalogMessage(856, 514, std::vector<MsgArg>{MsgArg(std::int64_t{3})}) + ".";
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), report), 1);
}

// Each BY group's pass writes its utility files again from the first row.
TEST_F(DataPass, EveryByGroupStartsItsRowsAfresh) {
  const std::string csv = "g,y,a\n1,1,1\n1,2,2\n2,3,1\n2,4,2\n2,5,1\n";
  const PassResult r = pass(csv, "quorvel data=obs; by g; class a; model y = a;", {}, 1);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.data, 0);
  std::vector<double> responses;
  for (const Row& row : r.utdata) responses.push_back(row.value[row.value.size() - 2]);
  EXPECT_EQ(responses, (std::vector<double>{3, 4, 5}));
}

// Rows of the REPEATED blocks: per subject (in data order) and GROUP level; subjects that are not
// together and a level that repeats within a subject end the step.
TEST_F(DataPass, RepeatedBlocksAndTheirFaults) {
  const std::string program = "quorvel data=obs; class s t g; model y = ; repeated t / subject=s group=g;";
  struct Case {
    const char* name;
    const char* csv;
    int code;
    int message;
    std::vector<std::int64_t> blockRows, subjectIds;
  };
  const Case cases[] = {
      {"two subjects in two groups", "y,s,t,g\n1,1,1,1\n2,1,2,1\n3,2,1,2\n4,2,2,2\n5,2,3,2\n", 0, 0, {2, 0, 0, 3}, {0, 0, 1, 0}},
      {"a subject comes back", "y,s,t,g\n1,1,1,1\n2,2,2,1\n3,1,3,1\n", 1008, 1757, {}, {}},
      {"a level repeats within a subject", "y,s,t,g\n1,1,1,1\n2,1,2,1\n3,1,3,1\n4,1,1,1\n5,2,1,2\n", 1008, 1756, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassResult r = pass(c.csv, program);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(r.blockRows, c.blockRows);
      EXPECT_EQ(r.subjectIds, c.subjectIds);
    } else {
      EXPECT_TRUE(log_.has(856, c.message));
    }
  }
}

// A used row whose REPEATED level is not among the REPEATED design's has no position in its
// block: it is not used, and counted under its own reason.
TEST_F(DataPass, RowWithoutARepeatedLevelIsNotUsed) {
  const std::string csv = "y,s,t\n1,1,1\n2,1,2\n3,2,1\n4,2,2\n";
  const PassResult r = pass(csv, "quorvel data=obs; class s t; model y = ; repeated t / subject=s; output out=work.o;",
                            [](QrvContext& ctx) { --ctx.repeatedDesign->effects[0].nCombos; });  // level t=2 unknown
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.utout.size(), 4u);
  EXPECT_EQ(r.utout[0].type, 0);
  EXPECT_EQ(r.utout[1].type, 1);
  EXPECT_EQ(r.utout[1].index.back(), -1);
  EXPECT_EQ(ctx_.nUsed, 2);
  EXPECT_EQ(counts()[kNotUsedRepeatedLevel], 2);
  EXPECT_EQ(r.blockRows, (std::vector<std::int64_t>{1, 1}));
}

// Subjects of a continuous SUBJECT= effect are the runs of equal values in data order, over the
// observations the set-up counted them over (a missing value takes no part); values within
// SINGULAR= of the previous one continue the run.
TEST_F(DataPass, ContinuousSubjectsAreNumberedInDataOrder) {
  const std::string csv = "y,a,x\n1,1,1\n,1,1\n2,2,2\n3,1,\n4,2,2.0000000000001\n5,1,1\n";
  const std::string program = "quorvel data=obs; class a; model y = a; random intercept / subject=x;";
  const PassResult r = pass(csv, program);
  ASSERT_EQ(r.code, 4);  // x = 1 comes back at observation 6: the set-up warns
  EXPECT_EQ(log_.find(856, 1600).inserts, (std::vector<std::string>{"x", "6", "3", "2"}));
  EXPECT_EQ(r.subjectCounts, (std::vector<std::int64_t>{3}));
  std::vector<std::int64_t> randomColumns;
  for (const Row& row : r.utdata) randomColumns.push_back(row.index[static_cast<std::size_t>(row.index.size() - 3)]);
  EXPECT_EQ(randomColumns, (std::vector<std::int64_t>{3, 4, 4, 5}));  // p = 3

  // A number beyond the count of the set-up stops the step before any row leaves the equations.
  const PassResult beyond = pass(csv, program, [](QrvContext& ctx) { ctx.randomSpecs[0].subjectCount = 2; });
  EXPECT_EQ(beyond.code, 1008);
  EXPECT_EQ(log_.find(856, 1312).inserts, (std::vector<std::string>{"SUBJECT=", "x", "RANDOM", "2"}));
}

// Bad input: a character response or WEIGHT variable is named, and the step ends before any
// group is set up.
TEST_F(DataPass, CharacterResponseOrWeightEndsTheStep) {
  const std::string csv = "y,c,w\n1,p,1\n2,q,2\n";
  struct Case {
    const char* program;
    int message;
    std::vector<std::string> inserts;
  };
  const Case cases[] = {
      {"quorvel data=obs; model c = ;", 5, {"c"}},
      {"quorvel data=obs; weight c; model y = ;", 15, {"WEIGHT", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const PassResult r = pass(csv, c.program);
    EXPECT_EQ(r.code, 2000);
    EXPECT_EQ(r.lev, -1);
    EXPECT_EQ(log_.find(856, c.message).inserts, c.inserts);
  }
}

}  // namespace
}  // namespace qrv
