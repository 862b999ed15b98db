// Output data sets of a step with BY groups: every BY variable is written once, with the group's
// value on each row, however the BY statement orders the groups; a group that is not fitted
// keeps the others' rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class ByDataSets : public test::ProgramRun {
 protected:
  void SetUp() override {
    ProgramRun::SetUp();
    // Groups b then a: in descending order, and not sorted ascending.
    const std::string b = "b,1,1,3.1\nb,1,2,4.0\nb,2,1,2.2\nb,2,2,3.9\nb,3,1,2.8\nb,3,2,4.4\n";
    const std::string a = "a,4,1,1.0\na,4,2,2.1\na,5,1,1.6\na,5,2,2.4\na,6,1,0.9\na,6,2,2.5\n";
    data("desc", "g,s,x,y\n" + b + a);
    data("asc", "g,s,x,y\n" + a + b);
  }
};

// Predictions by hand: with one x per pair of rows the line of a group passes through the means
// of y at x = 1 and x = 2 (group b: 2.7 and 4.1). BLUP of subject 1 at unit variances: the
// equations are balanced, so the fixed part is the least-squares line and the prediction is
// 2/(2+1) times the subject's mean residual, (0.4 - 0.1)/2: 0.1.
TEST_F(ByDataSets, ByVariablesAreWrittenOnceWithTheirGroupsValues) {
  const struct {
    const char* program;
    std::vector<std::string> header;
    std::vector<std::string> groups;  // g on each row, in order
    std::string checked;              // a numeric column, with its value on the first row
    double first;
  } cases[] = {
      {"quorvel data=desc; by descending g; class s; model y = x; id s; output out=o pred; run;",
       {"g", "s", "Pred"}, {"b", "b", "b", "b", "b", "b", "a", "a", "a", "a", "a", "a"}, "Pred", 2.7},
      {"quorvel data=desc; by g notsorted; class s; model y = x; output out=o pred / novar; run;",
       {"g", "Pred"}, {"b", "b", "b", "b", "b", "b", "a", "a", "a", "a", "a", "a"}, "Pred", 2.7},
      // A BY variable that is also a CLASS variable.
      {"quorvel data=asc blup(method=direct)=o; by g; class g s; model y = x g; random s; parms (1) (1); run;",
       {"g", "ParameterType", "Effect", "s", "Solution"},
       {"a", "a", "a", "a", "a", "a", "b", "b", "b", "b", "b", "b"}, "Solution", 0.0},
      {"quorvel data=desc blup(method=direct)=o; by descending g notsorted; class g s; model y = x g;"
       " random s; parms (1) (1); run;",
       {"g", "ParameterType", "Effect", "s", "Solution"},
       {"b", "b", "b", "b", "b", "b", "a", "a", "a", "a", "a", "a"}, "Solution", 1.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    run(c.program, true, 0);
    const auto rows = dataSet("o");
    ASSERT_EQ(rows.size(), c.groups.size() + 1) << log();
    EXPECT_EQ(rows[0], c.header);
    for (std::size_t r = 0; r < c.groups.size(); ++r) EXPECT_EQ(rows[r + 1][0], c.groups[r]) << r;
    const auto at = std::find(rows[0].begin(), rows[0].end(), c.checked) - rows[0].begin();
    ASSERT_LT(static_cast<std::size_t>(at), rows[1].size());
    EXPECT_NEAR(std::stod(rows[1][at]), c.first, 1e-9);
  }
  // The last case's BLUP of subject 1 in group b, after the group's three BLUE rows.
  const auto blup = dataSet("o");
  ASSERT_GE(blup.size(), 5u);
  EXPECT_EQ(blup[4][3], "1");
  EXPECT_NEAR(std::stod(blup[4][4]), 0.1, 1e-9);
}

// Groups A and C: 8 subjects s of 5 rows, x from 1 to 5, c with 4 levels, y a subject effect and
// noise about a line. `b` is group B's rows.
std::string refusalData(const std::string& b) {
  std::string csv = "g,s,c,x,y\n";
  const auto group = [&csv](const char* g, int shift) {
    for (int i = 0; i < 40; ++i) {
      const int s = i / 5 + 1, x = i % 5 + 1;
      const double u = ((s * 7) % 5 - 2) * 0.8, e = (((i + shift * 3) * 13) % 7 - 3) * 0.3;
      csv += std::string(g) + "," + std::to_string(s) + "," + std::to_string(i % 4 + 1) + "," + std::to_string(x) + "," +
             std::to_string(10 + 0.5 * x + u + e + shift) + "\n";
    }
  };
  group("A", 0);
  csv += b;
  group("C", 2);
  return csv;
}

// A group of 600 rows: 8 subjects, and c with 300 levels, so that y = c has 301 fixed columns.
std::string wideGroup(const char* g = "B") {
  std::string b;
  for (int i = 0; i < 600; ++i) {
    const int s = i % 8 + 1, x = i % 5 + 1;
    const double u = ((s * 7) % 5 - 2) * 0.8, e = ((i * 11) % 7 - 3) * 0.3;
    b += std::string(g) + "," + std::to_string(s) + "," + std::to_string(i % 300 + 1) + "," + std::to_string(x) + "," +
         std::to_string(12 + 0.5 * x + u + e) + "\n";
  }
  return b;
}

// A BY group refused before its fit is a group not fitted: its ERROR stands under the group's
// heading in the log, the other groups are fitted, and the OUTPUT data set keeps every row, the
// refused group's with missing statistics. Group B of three rows has two covariance parameters
// to estimate from one residual degree of freedom; group B of 301 fixed columns needs about
// 25 x 301^2 bytes (2.2 MB) for its dense fixed block, beyond MEMSIZE=1M, where groups A and C
// need 625 bytes. The predictions and residuals of the first rows of A and C are lme4's
// (lmer(y ~ x + (1 | s)) and lmer(y ~ c + (1 | s)) on each group, REML).
TEST_F(ByDataSets, AGroupRefusedBeforeItsFitLeavesTheOtherGroupsAndTheirRows) {
  data("few", refusalData("B,1,1,1,3.1\nB,2,2,2,4\nB,3,3,3,5.2\n"));
  data("wide", refusalData(wideGroup()));
  const struct {
    const char* program;
    const char* options;
    int number;  // of the refusal, catalog 856
    std::vector<MsgArg> inserts;
    std::size_t bRows;
    double predA, residA, predC, residC;
  } cases[] = {
      {"quorvel data=few; by g; class s; model y = x; random s; output out=po pred resid; run;", "", 1572,
       {MsgArg(std::int64_t{2}), MsgArg(std::int64_t{1})}, 3, 10.6465823593, -1.04658235927, 12.4802735098,
       -0.580273509767},
      {"quorvel data=wide; by g; class c s; model y = c; random s; output out=po pred resid; run;",
       "--option MEMSIZE=1M", 1570, {MsgArg(std::int64_t{301})}, 600, 11.6115390506, -2.01153905063,
       13.4326434176, -1.53264341755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::filesystem::remove(dir_ / "po.csv");
    options_ = c.options;
    const auto t = run(c.program, true, 1);
    EXPECT_TRUE(stepEndedWith(4)) << log();
    EXPECT_FALSE(logged(856, 1402)) << log();
    EXPECT_TRUE(logged(856, c.number, c.inserts, true)) << log();
    // The refusal follows the heading of group B, before that of group C.
    const auto at = [this](int catalog, int number, std::vector<MsgArg> inserts) {
      inserts.emplace_back("\x01");
      std::string text = qrv::formatCatalogMessage(catalog, number, inserts);
      return log().find(text.substr(0, text.find('\x01')));
    };
    const auto refusal = at(856, c.number, c.inserts);
    EXPECT_LT(at(900, 40, {MsgArg("g=B")}), refusal) << log();
    EXPECT_LT(refusal, at(900, 40, {MsgArg("g=C")})) << log();
    EXPECT_EQ(t["FitStatistics"].size(), 2u);

    const auto rows = dataSet("po");
    EXPECT_EQ(rows.size(), 1 + 80 + c.bRows) << log();
    if (rows.size() != 1 + 80 + c.bRows) continue;
    const auto pred = std::find(rows[0].begin(), rows[0].end(), "Pred") - rows[0].begin();
    const auto resid = std::find(rows[0].begin(), rows[0].end(), "Resid") - rows[0].begin();
    ASSERT_LT(static_cast<std::size_t>(std::max(pred, resid)), rows[0].size());
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::string group = r <= 40 ? "A" : r <= 40 + c.bRows ? "B" : "C";
      ASSERT_EQ(rows[r].size(), rows[0].size()) << r;
      EXPECT_EQ(rows[r][0], group) << r;
      EXPECT_EQ(rows[r][pred].empty(), group == "B") << r;
      EXPECT_EQ(rows[r][resid].empty(), group == "B") << r;
    }
    const std::size_t firstC = 41 + c.bRows;
    EXPECT_NEAR(std::stod(rows[1][pred]), c.predA, 1e-5);
    EXPECT_NEAR(std::stod(rows[1][resid]), c.residA, 1e-5);
    EXPECT_NEAR(std::stod(rows[firstC][pred]), c.predC, 1e-5);
    EXPECT_NEAR(std::stod(rows[firstC][resid]), c.residC, 1e-5);
  }

  // Without MEMSIZE group B is fitted as well.
  options_.clear();
  run("quorvel data=wide; by g; class c s; model y = c; random s; run;", true, 0);

  // The BLUP data set keeps the parameters of groups A and C (an intercept, 4 levels of c and 8
  // subjects each); the refused group has none, as its equations were never set up.
  options_ = "--option MEMSIZE=1M";
  run("quorvel data=wide blup(method=direct)=pb; by g; class c s; model y = c; random s; parms (1) (1);"
      " output out=po pred; run;",
      true, 1);
  EXPECT_TRUE(stepEndedWith(4)) << log();
  EXPECT_TRUE(logged(856, 1570, {MsgArg(std::int64_t{301})}, true)) << log();
  const auto blup = dataSet("pb");
  ASSERT_EQ(blup.size(), 27u) << log();
  for (std::size_t r = 1; r < blup.size(); ++r) EXPECT_EQ(blup[r][0], r <= 13 ? "A" : "C") << r;
  EXPECT_EQ(dataSet("po").size(), 681u);
}

// Without BY groups, or when every group is refused, nothing is fitted: the step ends with its
// error (exit status 2) and writes no data set.
TEST_F(ByDataSets, AStepWhoseEveryGroupIsRefusedEndsWithItsError) {
  const std::string few = "B,1,1,1,3.1\nB,2,2,2,4\nB,3,3,3,5.2\n";
  data("few", "g,s,c,x,y\n" + few);
  data("fewtwice", "g,s,c,x,y\nA,1,1,1,2.5\nA,2,2,2,4.4\nA,3,3,3,4.9\n" + few);
  data("wide", "g,s,c,x,y\n" + wideGroup());
  data("widetwice", "g,s,c,x,y\n" + wideGroup("B") + wideGroup("D"));
  const struct {
    const char* program;
    const char* options;
    int number;  // of the refusal, catalog 856
    int code;    // of the step
  } cases[] = {
      {"quorvel data=few; class s; model y = x; random s; output out=po pred; run;", "", 1572, 1012},
      {"quorvel data=fewtwice; by g; class s; model y = x; random s; output out=po pred; run;", "", 1572, 1008},
      {"quorvel data=wide; class c s; model y = c; random s; output out=po pred; run;", "--option MEMSIZE=1M",
       1570, 1016},
      // Two groups of 301 columns: both refused.
      {"quorvel data=widetwice; by g; class c s; model y = c; random s; output out=po pred; run;",
       "--option MEMSIZE=1M", 1570, 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    options_ = c.options;
    run(c.program, true, 2);
    EXPECT_TRUE(logged(856, c.number, {}, true)) << log();
    EXPECT_TRUE(stepEndedWith(c.code)) << log();
    EXPECT_TRUE(logged(856, 1402)) << log();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "po.csv"));
  }
}

}  // namespace
