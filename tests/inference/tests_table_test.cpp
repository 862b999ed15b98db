// The first solve and the Tests3 table of the unbalanced 2x2 layout, through the context as the
// estimation driver and the table dispatcher leave it. Reference values: F 42, 338/21 and 6/7 on
// (1, 4) by hand; tails of F and chi-square from the regularized incomplete beta and gamma.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/output/output_service.h"
#include "inference/ddf.h"
#include "inference/first_solve.h"
#include "inference/tests_table.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

using test::InferenceTest;

// Holds the data, the context and an output service whose kept tables the tests read after run().
// What the step leaves in the DDF record is copied into denDf and residualDf.
class TestsTable : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    // Each entry is the level of A, the level of B and y. The cells hold 2, 1, 3 and 2
    // observations with means 1.5, 4, 6 and 10, so 8 observations less 4 cells leave 4 error DF.
    const int cells[][3] = {{0, 0, 1}, {0, 0, 2}, {0, 1, 4}, {1, 0, 5}, {1, 0, 7}, {1, 0, 6}, {1, 1, 9}, {1, 1, 11}};
    for (const auto& c : cells) {
      data.x.push_back(test::twoWayRow(c[0], c[1]));
      data.y.push_back(c[2]);
    }
    service.setKeepTables(true);
    service.setListing(nullptr);
  }

  // Runs QrvMem, QrvDF and QrvTableTests on a context holding X'X, C = X'X and X'y. ddfm: 2 or 3;
  // sigma2 missing when `noSigma`.
  int run(std::int32_t ddfm, std::vector<TestSpec>& specs, bool noSigma = false) {
    return runStep([&] {
      ctx = QrvContext{};
      ctx.ddfm = ddfm;
      // 9 is the number of columns of X: 1 + 2 + 2 + 4 for the intercept, A, B and A*B.
      bindFixedEquations(ctx, model, data, 9, rhs, sol, diag);
      ctx.nTest = static_cast<std::int32_t>(specs.size());
      // The context points into the caller's vector, so specs must not be resized while the step
      // runs.
      ctx.tests = specs.data();
      ASSERT_EQ(QrvMem(&ctx), 0);
      ASSERT_EQ(QrvDF(&ctx), 0);
      EXPECT_EQ(ctx.xxMatrix, nullptr);  // released
      // Four filled cells give rank 4 out of 9 columns; with no random effects C is X'X, so both
      // ranks agree.
      EXPECT_EQ(ctx.rankX, 4);
      EXPECT_EQ(ctx.rankC, 4);
      ctx.unitResidual = 1;
      // No estimation runs here, so the residual variance is set by hand: the within-cell squares
      // 0.5 + 0 + 2 + 2 = 4.5 over 4 DF give 1.125.
      ctx.sigma2 = noSigma ? missingValue() : 1.125;
      ASSERT_EQ(QrvYDLInit(&ctx), 0);
      QrvTableTests(&ctx);
      // Copied before the cleanup call, one entry per model effect with the intercept at 0, so
      // denDf[1] belongs to A.
      denDf.assign(ctx.ddfRec->denDf, ctx.ddfRec->denDf + 4);
      residualDf = ctx.ddfRec->residualDf;
      QrvYDLCleanUp(&ctx);
    });
  }

  // For numeric columns only: std::get<double> throws on a text cell such as Effect.
  double cell(const host::FinishedTable& t, std::size_t row, const char* column) {
    const int c = t.columnIndex(column);
    EXPECT_GE(c, 0) << column;
    return std::get<double>(t.rows[row][static_cast<std::size_t>(c)]);
  }

  // The position in this list is the effect number the tests use: 1 is A, 2 is B, 3 is A*B.
  test::Design model{{{"Intercept", {}, {}, 1}, {"A", {0}, {}, 2}, {"B", {1}, {}, 2}, {"A*B", {0, 1}, {}, 4}}, false};
  test::Data data;
  host::OutputService service;
  // Declared after service, so it is built after it and destroyed before it.
  host::OutputService::Install install{service};
  QrvContext ctx;
  std::vector<double> rhs, sol, diag, denDf;
  double residualDf = 0;
};

// The spec keeps a pointer to the effects, so the caller's vector must outlive it and keep its
// size.
TestSpec testOf(std::vector<std::int32_t>& effects, bool chisq, double df) {
  TestSpec t{};
  t.nEffects = static_cast<std::int32_t>(effects.size());
  t.modelEffects = effects.data();
  t.htype3 = 1;
  t.chisq = chisq;
  t.df = df;
  return t;
}

TEST_F(TestsTable, TwoStatementsOneWithChiSquareOneWithDf) {
  std::vector<std::int32_t> first{1, 2}, second{3, 1};
  // A missing df leaves the denominator DF to the model (4); the 5 replaces it for both effects of
  // the second statement. Rows follow statement order, then the order within it: A, B, A*B, A.
  std::vector<TestSpec> specs{testOf(first, true, missingValue()), testOf(second, false, 5)};
  ASSERT_EQ(run(2, specs), 0);
  ASSERT_EQ(service.tables().size(), 1u);
  const host::FinishedTable& t = service.tables()[0];
  EXPECT_EQ(t.name, "Tests3");
  EXPECT_EQ(t.templateName, "Stat.Quorvel.Tests3");
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  // One statement asking for chi-square is enough to bring in both chi-square columns; the other
  // statement's rows hold missing values there.
  EXPECT_EQ(names, (std::vector<std::string>{"Effect", "NumDF", "DenDF", "ChiSq", "FValue", "ProbChiSq", "ProbF"}));
  ASSERT_EQ(t.rows.size(), 4u);
  // A negative chiSq marks a row whose chi-square cells must be missing, and a NaN p skips the
  // ProbF check. With 1 numerator DF the chi-square equals F, hence 42 twice for A.
  const struct {
    const char* effect;
    double den, f, p, chiSq, chiSqP;  // chiSq NaN: missing
  } expected[] = {
      {"A", 4, 42, 0.002922, 42, 9.127341799289194e-11},
      {"B", 4, 338.0 / 21, 0.01597155131863181, 338.0 / 21, 6.023530742288514e-05},
      {"A*B", 5, 6.0 / 7, std::numeric_limits<double>::quiet_NaN(), -1, -1},
      {"A", 5, 42, 0.001304118081941646, -1, -1},
  };
  for (std::size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    const auto& e = expected[r];
    std::string effect = std::get<std::string>(t.rows[r][0]);
    // Trailing blanks are cut so that padding does not affect the comparison.
    effect.erase(effect.find_last_not_of(' ') + 1);
    EXPECT_EQ(effect, e.effect);
    EXPECT_EQ(cell(t, r, "NumDF"), 1);
    EXPECT_EQ(cell(t, r, "DenDF"), e.den);
    EXPECT_NEAR(cell(t, r, "FValue"), e.f, 1e-9 * e.f);
    if (!std::isnan(e.p)) { EXPECT_NEAR(cell(t, r, "ProbF"), e.p, 1e-6 * e.p); }
    if (e.chiSq < 0) {
      EXPECT_TRUE(isMissing(cell(t, r, "ChiSq")));
      EXPECT_TRUE(isMissing(cell(t, r, "ProbChiSq")));
    } else {
      EXPECT_NEAR(cell(t, r, "ChiSq"), e.chiSq, 1e-9 * e.chiSq);
      EXPECT_NEAR(cell(t, r, "ProbChiSq"), e.chiSqP, 1e-6 * e.chiSqP);
    }
  }
  // DF= of a statement leaves the group's DDF record alone.
  EXPECT_EQ(denDf, (std::vector<double>{4, 4, 4, 4}));
  EXPECT_EQ(residualDf, 4);
}

TEST_F(TestsTable, NoneDdfGivesChiSquareInferenceAndMissingSigmaMissingStatistics) {
  std::vector<std::int32_t> effects{1};
  std::vector<TestSpec> specs{testOf(effects, false, missingValue())};
  ASSERT_EQ(run(3, specs), 0);
  EXPECT_TRUE(isMissing(residualDf));
  // ddfm 3 gives an infinite denominator DF, not a missing one, while the residual DF is missing.
  EXPECT_TRUE(std::isinf(denDf[1]) && denDf[1] > 0);
  const host::FinishedTable& t = service.tables()[0];
  EXPECT_NEAR(cell(t, 0, "FValue"), 42, 1e-9);
  EXPECT_NEAR(cell(t, 0, "ProbF"), 9.127341799289194e-11, 1e-16);  // F on (1, infinity): chi-square
  EXPECT_TRUE(std::isinf(cell(t, 0, "DenDF")));

  // Without sigma2 the DF are still filled, since they come from counts and ranks; only F and its
  // p-value go missing.
  ASSERT_EQ(run(2, specs, true), 0);
  // The service keeps the table of the first run, so this one is at index 1.
  const host::FinishedTable& u = service.tables()[1];
  EXPECT_EQ(cell(u, 0, "NumDF"), 1);
  EXPECT_EQ(cell(u, 0, "DenDF"), 4);
  EXPECT_TRUE(isMissing(cell(u, 0, "FValue")));
  EXPECT_TRUE(isMissing(cell(u, 0, "ProbF")));
}

}  // namespace
}  // namespace qrv
