// Output data sets of a step with BY groups: every BY variable is written once, with the group's
// value on each row, however the BY statement orders the groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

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

}  // namespace
