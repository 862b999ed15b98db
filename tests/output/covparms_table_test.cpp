// The covariance-parameter table over BY groups set up through the real statements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/output/output_service.h"
#include "output/covparms_table.h"
#include "shell/table_output.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv {
namespace {

// Subjects s = 1..3, b character with levels p and q.
constexpr const char* kData =
    "y,s,b,x,t\n"
    "1,1,p,0.5,1\n2,1,q,1.5,2\n3,2,p,2.5,1\n4,2,q,3.5,2\n5,3,p,4.5,1\n6,3,q,0.2,2\n";

// One printed row with its texts trimmed. Equality compares estimates exactly, which works because
// the expected values are small numbers without rounding.
struct Row {
  std::string covParm, subject, group;
  double estimate;
  bool operator==(const Row&) const = default;
};

// Runs real statements through the set-up code, replaces the parameter values with known ones and
// reads the table back from the output service.
class CovParmsTable : public mmetest::ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("d.csv", kData);
    service_.setKeepTables(true);
  }
  // Sets up the group, gives theta the values 1, 2, 3, ... (or `theta`) and σ² = 0.5, and prints
  // the table.
  std::vector<Row> table(const std::string& statements, std::vector<double> theta = {}, const std::string& options = "") {
    // The count before the run lets the check below prove that exactly one table was added, so
    // back() is the one just printed.
    const std::size_t before = service_.tables().size();
    EXPECT_EQ(runGroups("quorvel data=d " + options + "; class s b t; model y = x; " + statements,
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          // A list shorter than the number of parameters is completed by position:
                          // with {5} and three parameters, theta is 5, 2, 3.
                          for (std::int64_t k = 0; k < ctx.nCovParms; ++k)
                            ctx.theta[k] = k < static_cast<std::int64_t>(theta.size()) ? theta[k] : static_cast<double>(k + 1);
                          ctx.sigma2 = 0.5;
                          // The table has to be printed between these two calls, while the output
                          // set-up is in place.
                          ASSERT_EQ(QrvYDLInit(&ctx), 0);
                          QrvTableCovParms(&ctx, 1);
                          QrvYDLCleanUp(&ctx);
                        }),
              0);
    EXPECT_EQ(service_.tables().size(), before + 1);
    const host::FinishedTable& t = service_.tables().back();
    std::vector<Row> rows;
    auto text = [&](const std::vector<host::Cell>& r, const char* column) {
      const int i = t.columnIndex(column);
      // A dash marks a column the table does not have, which keeps it apart from a column that is
      // present but blank.
      if (i < 0) return std::string("-");
      std::string s = std::get<std::string>(r[static_cast<std::size_t>(i)]);
      // On an all-blank cell the search returns npos, and npos + 1 wraps to 0, so the text becomes
      // empty.
      s.erase(s.find_last_not_of(' ') + 1);
      s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
      return s;
    };
    for (const auto& r : t.rows)
      rows.push_back({text(r, "CovParm"), text(r, "Subject"), text(r, "Group"),
                      std::get<double>(r[static_cast<std::size_t>(t.columnIndex("Estimate"))])});
    return rows;
  }
  host::OutputService service_;
  // Declared after service_ because it refers to it, and so destroyed first.
  host::OutputService::Install install_{service_};
};

TEST_F(CovParmsTable, UnstructuredShowsTheCovarianceAndCholeskyTheFactor) {
  // Factor (l11, l21, l22) = (2, 1, 3): Σ = (4, 2, 1 + 9).
  EXPECT_EQ(table("random intercept x / subject=s type=un;", {2, 1, 3}),
            (std::vector<Row>{{"UN(1,1)", "s", "-", 4}, {"UN(2,1)", "s", "-", 2}, {"UN(2,2)", "s", "-", 10},
                              {"Residual", "", "-", 0.5}}));
  // The same three parameters appear unchanged here, whereas type=un multiplies the factor out:
  // 2·2 = 4, 2·1 = 2 and 1·1 + 3·3 = 10.
  EXPECT_EQ(table("random intercept x / subject=s type=chol;", {2, 1, 3}),
            (std::vector<Row>{{"CHOL(1,1)", "s", "-", 2}, {"CHOL(2,1)", "s", "-", 1}, {"CHOL(2,2)", "s", "-", 3},
                              {"Residual", "", "-", 0.5}}));
}

TEST_F(CovParmsTable, GroupLevelsRepeatTheBlockAndStatementsWithoutSubjectLeaveItBlank) {
  // Theta runs in statement order: 1 for t, then one intercept variance for each level of b.
  // Because one statement uses group=, the column exists for all rows and is blank where it does
  // not apply.
  EXPECT_EQ(table("random t; random intercept / subject=s group=b;"),
            (std::vector<Row>{{"t", "", "", 1},
                              {"Intercept", "s", "b p", 2},
                              {"Intercept", "s", "b q", 3},
                              {"Residual", "", "", 0.5}}));
}

TEST_F(CovParmsTable, RepeatedWithNoProfileHasNoResidualRow) {
  const auto profiled = table("repeated t / subject=s type=ar(1);");
  // Stops the test before back() is called on an empty vector.
  ASSERT_FALSE(profiled.empty());
  EXPECT_EQ(profiled.back().covParm, "Residual");
  const auto noProfile = table("repeated t / subject=s type=ar(1);", {}, "noprofile");
  // Without this check the loop below would pass on a table with no rows.
  ASSERT_FALSE(noProfile.empty());
  for (const Row& r : noProfile) EXPECT_NE(r.covParm, "Residual");
}

}  // namespace
}  // namespace qrv
