// The solution tables over a BY group set up through the real statements, with a solution and
// inverse diagonal given by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/output/output_service.h"
#include "inference/ddf.h"
#include "output/solution_tables.h"
#include "runtime/missing_value.h"
#include "shell/table_output.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv {
namespace {

// Four observations: N - rank(X) = 2 for y = x, so p-values follow t with 2 DF, whose two-sided
// tail is 1 - t / sqrt(t^2 + 2).
constexpr const char* kSolutionData = "y,x,a\n1,1,p\n3,2,q\n2,3,p\n5,4,q\n";

double twoSidedT2(double t) { return 1 - std::fabs(t) / std::sqrt(t * t + 2); }

class SolutionTables : public mmetest::ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("d.csv", kSolutionData);
    service_.setKeepTables(true);
  }
  const host::FinishedTable& fit(const std::string& program, const std::function<void(QrvContext&)>& give,
                                 std::int32_t (*table)(QrvContext*)) {
    EXPECT_EQ(runGroups(program,
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          QrvMem(&ctx);
                          for (std::int32_t e = 0; e < ctx.levRun.design->nEffects; ++e) ctx.ddfRec->denDf[e] = 2;
                          ctx.ddfRec->residualDf = 2;
                          ctx.unitResidual = 1;
                          give(ctx);
                          ctx.solutionScale = SolutionScale::user;  // the solution given is the user's
                          ASSERT_EQ(QrvYDLInit(&ctx), 0);
                          table(&ctx);
                          QrvYDLCleanUp(&ctx);
                        }),
              0);
    return service_.tables().back();
  }
  static double cell(const host::FinishedTable& t, std::size_t row, const char* column) {
    return std::get<double>(t.rows.at(row).at(static_cast<std::size_t>(t.columnIndex(column))));
  }
  host::OutputService service_;
  host::OutputService::Install install_{service_};
};

TEST_F(SolutionTables, FixedEffectsWithTheirStatisticsAndADependentColumn) {
  const host::FinishedTable& t = fit("quorvel data=d; class a; model y = x a / solution cl;",
                                     [](QrvContext& c) {
                                       // Intercept, x, a p, a q (dependent).
                                       const double b[] = {1.5, 2.0, -1, 0}, d[] = {0.5, 0.125, 0.5, 0};
                                       std::copy(b, b + 4, c.solution);
                                       std::copy(d, d + 4, c.cInvDiag);
                                       c.sigma2 = 2;
                                     },
                                     QrvTableParameterEstimates);
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_DOUBLE_EQ(cell(t, 0, "StdErr"), 1);
  EXPECT_DOUBLE_EQ(cell(t, 0, "tValue"), 1.5);
  EXPECT_NEAR(cell(t, 0, "Probt"), twoSidedT2(1.5), 1e-12);
  EXPECT_DOUBLE_EQ(cell(t, 1, "StdErr"), 0.5);
  EXPECT_NEAR(cell(t, 1, "Probt"), twoSidedT2(4), 1e-12);
  EXPECT_EQ(cell(t, 1, "DF"), 2);
  // t(0.975, 2) = 4.302652729749464 (2 DF: t = sqrt(2 q^2 / (1 - q^2)) with q = 2 * 0.975 - 1).
  const double q = 0.95, t975 = std::sqrt(2 * q * q / (1 - q * q));
  EXPECT_NEAR(cell(t, 1, "Lower"), 2.0 - t975 * 0.5, 1e-10);
  EXPECT_NEAR(cell(t, 1, "Upper"), 2.0 + t975 * 0.5, 1e-10);
  // The dependent column shows its solution 0 and nothing else.
  EXPECT_EQ(cell(t, 3, "Estimate"), 0);
  for (const char* column : {"StdErr", "DF", "tValue", "Probt", "Lower", "Upper"})
    EXPECT_TRUE(isMissing(cell(t, 3, column))) << column;
  std::string level = std::get<std::string>(t.rows[2][static_cast<std::size_t>(t.columnIndex("a"))]);
  EXPECT_EQ(level.substr(0, 1), "p");
}

TEST_F(SolutionTables, PredictionsOfTheStatementsThatAskForThem) {
  const host::FinishedTable& t =
      fit("quorvel data=d; class a; model y = x; random a; random intercept / subject=a solution;",
          [](QrvContext& c) {
            // p = 2; the first statement's two columns are skipped, then one intercept per subject.
            for (std::int64_t i = 0; i < c.mmeOrder; ++i) {
              c.solution[i] = static_cast<double>(i);
              c.cInvDiag[i] = 0.5;
            }
            c.sigma2 = 2;
          },
          QrvTableSolutionR);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(cell(t, 0, "Estimate"), 4);
  EXPECT_EQ(cell(t, 1, "Estimate"), 5);
  EXPECT_DOUBLE_EQ(cell(t, 1, "StdErrPred"), 1);
  EXPECT_NEAR(cell(t, 1, "Probt"), twoSidedT2(5), 1e-12);
  std::string subject = std::get<std::string>(t.rows[1][static_cast<std::size_t>(t.columnIndex("Subject"))]);
  EXPECT_EQ(subject.substr(0, 3), "a q");
}

}  // namespace
}  // namespace qrv
