// ESTIMATE and CONTRAST rows and tables on the unbalanced 2x2 layout (cells 1,2 | 4 | 5,7,6 |
// 9,11; sigma2 = 4.5 / 4). Reference values by hand: the A margins 2.75 and 8, Var(2.75) =
// sigma2 (1/2 + 1) / 4, Var(8 - 2.75) = sigma2 (1/2 + 1 + 1/3 + 1/2) / 4, so the A contrast
// gives F = 5.25^2 / 0.65625 = 42 on (1, 4); t(0.95, 4) = 2.131846786.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/output/output_service.h"
#include "host/step.h"
#include "inference/contrast_rows.h"
#include "levelize/run_context.h"
#include "inference/contrast_table.h"
#include "inference/ddf.h"
#include "inference/first_solve.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"
#include "shell/table_output.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

using test::InferenceTest;

// One statement row by row: each row a list of (effect, values).
struct Request {
  std::vector<std::vector<std::pair<std::string, std::vector<double>>>> rows;
  std::vector<std::string> labels{};
  // Used for ESTIMATE entries only, one divisor per row; when empty, entry() leaves the entry's
  // divisor pointer null.
  std::vector<double> divisors{};
  bool cl = false;
  double alpha = 0.05;

  // Storage the entry points into.
  std::vector<ParsedEffect> parsed{};
  std::vector<std::string> names{};
  std::vector<ParsedEffect*> effects{};
  std::vector<double> coefs{};
  std::vector<std::int32_t> coefCounts{}, rowCounts{}, labelLens{};
  std::vector<const char*> labelTexts{};

  // Flattens the nested rows into parallel arrays: all coefficients end to end, a value count per
  // effect and an effect count per row. The rows {Intercept 1, A 1 0}, {A -1 1} give coefs 1 1 0
  // -1 1, coefCounts 1 2 2 and rowCounts 2 1. The returned entry borrows this object's storage, so
  // the Request must outlive it, and another call to entry() rebuilds the arrays it points into.
  ContrastEntry entry(char kind) {
    names.clear();
    for (const auto& row : rows)
      for (const auto& [name, values] : row) names.push_back(name);
    // names and parsed reach their final size before the loop below takes addresses in them;
    // growing either one there could move its elements and leave earlier pointers dangling.
    parsed.assign(names.size(), ParsedEffect{});
    effects.clear();
    coefs.clear();
    coefCounts.clear();
    rowCounts.clear();
    std::size_t k = 0;
    for (const auto& row : rows) {
      rowCounts.push_back(static_cast<std::int32_t>(row.size()));
      for (const auto& [name, values] : row) {
        parsed[k].name = names[k].data();
        parsed[k].nameLen = static_cast<std::int32_t>(names[k].size());
        effects.push_back(&parsed[k++]);
        coefs.insert(coefs.end(), values.begin(), values.end());
        coefCounts.push_back(static_cast<std::int32_t>(values.size()));
      }
    }
    labelTexts.clear();
    labelLens.clear();
    for (const auto& l : labels) {
      labelTexts.push_back(l.data());
      labelLens.push_back(static_cast<std::int32_t>(l.size()));
    }
    ContrastEntry e{};
    e.valid = 1;
    e.kind = kind;
    e.cl = cl;
    e.alpha = alpha;
    // With no DF given here, the tests expect 4 in the tables, the 8 observations less the rank 4
    // of the cell means.
    e.df = missingValue();
    e.singular = 1e-4;
    e.nRows = static_cast<std::int32_t>(rows.size());
    e.nFixedEffects = static_cast<std::int32_t>(effects.size());
    e.fixedEffects = effects.data();
    e.fixedCoefs = coefs.data();
    e.fixedCoefCounts = coefCounts.data();
    e.nFixedCoefCounts = static_cast<std::int32_t>(coefCounts.size());
    e.fixedRowCounts = rowCounts.data();
    e.nFixedRowCounts = static_cast<std::int32_t>(rowCounts.size());
    // An ESTIMATE entry has a label and a divisor for each row, while a CONTRAST has one label for
    // all its rows, so only the first label is used there.
    if (kind == 'e') {
      e.labels = labelTexts.data();
      e.labelLens = labelLens.data();
      if (!divisors.empty()) e.divisors = divisors.data();
    } else {
      e.label = labelTexts.empty() ? nullptr : labelTexts[0];
      e.labelLen = labelLens.empty() ? 0 : labelLens[0];
    }
    return e;
  }
};

class ContrastTable : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    // Each triple is the A level, the B level and the response, with levels counted from 0.
    const int cells[][3] = {{0, 0, 1}, {0, 0, 2}, {0, 1, 4}, {1, 0, 5}, {1, 0, 7}, {1, 0, 6}, {1, 1, 9}, {1, 1, 11}};
    for (const auto& c : cells) {
      data.x.push_back(test::twoWayRow(c[0], c[1]));
      data.y.push_back(c[2]);
    }
    // Level combinations of A, B and A*B in column order.
    model.effects[1].combos = aLevels.data();
    model.effects[1].nCombos = 2;
    model.effects[2].combos = bLevels.data();
    model.effects[2].nCombos = 2;
    model.effects[3].combos = abLevels.data();
    // nCombos counts combinations, not numbers: the eight entries of abLevels are four (A, B)
    // pairs.
    model.effects[3].nCombos = 4;
    // The tests read the finished tables back through service.tables() after the step has ended,
    // so the service has to keep them.
    service.setKeepTables(true);
    service.setListing(nullptr);
  }

  // Runs one group from an empty context: bind the equations, set up memory, do the first solve,
  // then set the variance and build the tables, estimates before contrasts. Starting from a new
  // QrvContext lets a test call this twice without state carried over in ctx. An ASSERT inside
  // leaves only the lambda, so the step's code is still returned.
  int run(std::vector<ContrastEntry>& estimates, std::vector<ContrastEntry>& contrasts) {
    ContrastSpec est{static_cast<std::int32_t>(estimates.size()), 0, estimates.data()};
    ContrastSpec con{static_cast<std::int32_t>(contrasts.size()), 0, contrasts.data()};
    return runStep([&] {
      ctx = QrvContext{};
      ctx.ddfm = 2;
      bindFixedEquations(ctx, model, data, 9, rhs, sol, diag);
      // An empty list is passed as a null pointer, as for a statement that was not given, rather
      // than as a specification with no entries.
      ctx.estimates = estimates.empty() ? nullptr : &est;
      ctx.contrasts = contrasts.empty() ? nullptr : &con;
      ASSERT_EQ(QrvMem(&ctx), 0);
      ASSERT_EQ(QrvDF(&ctx), 0);
      ctx.unitResidual = 1;
      // The variance comes from the fixture and not from the data, so a test can change sigma2
      // before calling run().
      ctx.sigma2 = sigma2;
      ASSERT_EQ(QrvYDLInit(&ctx), 0);
      QrvTableEstimate(&ctx);
      QrvTableContrast(&ctx);
      QrvYDLCleanUp(&ctx);
    });
  }

  // Reads numeric cells only; std::get throws if the cell holds another type.
  double cell(const host::FinishedTable& t, std::size_t row, const char* column) {
    const int c = t.columnIndex(column);
    EXPECT_GE(c, 0) << column;
    return std::get<double>(t.rows[row][static_cast<std::size_t>(c)]);
  }

  std::vector<std::int32_t> aLevels{0, 1}, bLevels{0, 1}, abLevels{0, 0, 0, 1, 1, 0, 1, 1};
  // Gives nine columns, which all coefficient rows below follow: the intercept, a1 a2, b1 b2, then
  // a1b1 a1b2 a2b1 a2b2.
  test::Design model{{{"Intercept", {}, {}, 1}, {"A", {0}, {}, 2}, {"B", {1}, {}, 2}, {"A*B", {0, 1}, {}, 4}}, false};
  test::Data data;
  host::OutputService service;
  // Must stay declared after service: members are built in order of declaration and destroyed in
  // reverse, so the installation ends before the service it refers to.
  host::OutputService::Install install{service};
  QrvContext ctx;
  std::vector<double> rhs, sol, diag;
  double sigma2 = 1.125;
};

TEST_F(ContrastTable, RowsFillInContainingEffectsFromTheClosestSource) {
  const struct {
    const char* what;
    Request request;
    // The last case shows the filling in numbers: A becomes (1, -1) and B becomes (2, 0). Each
    // value is split evenly over the two cells that contain its level, and the shares of A and B
    // add up: a1b1 = 1/2 + 2/2 = 1.5, a1b2 = 1/2 + 0, a2b1 = -1/2 + 1, a2b2 = -1/2.
    std::vector<double> row;
  } cases[] = {
      {"A into A*B; the intercept into B, A*B taken from A", {{{{"Intercept", {1}}, {"A", {1, 0}}}}},
       {1, 1, 0, 0.5, 0.5, 0.5, 0.5, 0, 0}},
      {"A*B given is not filled", {{{{"A", {1, -1}}, {"A*B", {1, 0, -1, 0}}}}}, {0, 1, -1, 0, 0, 1, 0, -1, 0}},
      {"surplus values dropped, missing ones zero", {{{{"A", {1, -1, 7}}, {"B", {2}}}}},
       {0, 1, -1, 2, 0, 1.5, 0.5, 0.5, -0.5}},
  };
  // Copies each case because entry() fills the request's storage and cannot be called on a const
  // one.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    ContrastEntry e = c.request.entry('c');
    std::vector<double> rows;
    LogCapture log;
    ASSERT_TRUE(contrastFixedRows(nullptr, &model.design, e, false, rows));
    EXPECT_EQ(rows, c.row);
    // Checked in both directions: the message must also be absent when the value counts fit the
    // effects.
    EXPECT_EQ(log.has(172, 236), std::string(c.what).starts_with("surplus"));
  }
  Request unknown{{{{"C", {1}}}}};
  ContrastEntry e = unknown.entry('c');
  std::vector<double> rows;
  EXPECT_FALSE(contrastFixedRows(nullptr, &model.design, e, true, rows));
}

TEST_F(ContrastTable, EstimatesAndContrastsAgreeWithHandValues) {
  // The third row is a level effect without the intercept, which is not estimable.
  Request est{{{{"Intercept", {1}}, {"A", {1, 0}}}, {{"A", {-1, 1}}}, {{"A", {1, 0}}}},
              {"a1", "a2 - a1 halved", "not estimable"}};
  // The divisor scales the estimate and its standard error alike, so row 1 shows 2.625 with
  // 0.405046 and its t value stays sqrt(42).
  est.divisors = {1, 2, 1};
  est.cl = true;
  // Limits at alpha 0.1 use the 0.95 quantile on each side: 2.75 -+ 2.131847 * 0.649519 gives
  // about 1.3653 and 4.1347.
  est.alpha = 0.1;
  Request con{{{{"A", {1, -1}}}}, {"a"}};
  // The options have to be set before this point, since entry() copies cl and alpha and decides
  // here whether to pass the divisors.
  std::vector<ContrastEntry> estimates{est.entry('e')}, contrasts{con.entry('c')};
  ASSERT_EQ(run(estimates, contrasts), 0);
  ASSERT_EQ(service.tables().size(), 2u);
  const host::FinishedTable& t = service.tables()[0];
  EXPECT_EQ(t.name, "Estimates");
  ASSERT_EQ(t.rows.size(), 3u);
  const double se1 = std::sqrt(1.125 * 1.5 / 4), se2 = std::sqrt(0.65625) / 2, t95 = 2.131846786;
  EXPECT_NEAR(cell(t, 0, "Estimate"), 2.75, 1e-12);
  EXPECT_NEAR(cell(t, 0, "StdErr"), se1, 1e-9);
  EXPECT_NEAR(cell(t, 0, "StdErr"), 0.649519, 1e-6);
  EXPECT_EQ(cell(t, 0, "DF"), 4);
  EXPECT_NEAR(cell(t, 0, "tValue"), 2.75 / se1, 1e-9);
  EXPECT_NEAR(cell(t, 0, "Alpha"), 0.1, 1e-15);
  EXPECT_NEAR(cell(t, 0, "Lower"), 2.75 - t95 * se1, 1e-7);
  EXPECT_NEAR(cell(t, 0, "Upper"), 2.75 + t95 * se1, 1e-7);
  EXPECT_NEAR(cell(t, 1, "Estimate"), 5.25 / 2, 1e-12);
  EXPECT_NEAR(cell(t, 1, "StdErr"), se2, 1e-9);
  EXPECT_NEAR(cell(t, 1, "Probt"), 0.002922, 1e-6);  // t^2 = 42 on (1, 4)
  // A row that is not estimable keeps its place in the table but shows missing statistics.
  for (const char* column : {"Estimate", "StdErr", "tValue", "Probt", "Lower", "Upper"})
    EXPECT_TRUE(isMissing(cell(t, 2, column))) << column;

  const host::FinishedTable& c = service.tables()[1];
  EXPECT_EQ(c.name, "Contrasts");
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(cell(c, 0, "NumDF"), 1);
  EXPECT_EQ(cell(c, 0, "DenDF"), 4);
  EXPECT_NEAR(cell(c, 0, "FValue"), 42, 1e-9);
  EXPECT_NEAR(cell(c, 0, "ProbF"), 0.002922, 1e-6);
}

TEST_F(ContrastTable, WithoutTheResidualVarianceOnlyTheEstimateIsShown) {
  sigma2 = missingValue();
  Request est{{{{"Intercept", {1}}, {"A", {1, 0}}}}, {"a1"}};
  est.cl = true;
  Request con{{{{"A", {1, -1}}}}, {"a"}};
  std::vector<ContrastEntry> estimates{est.entry('e')}, contrasts{con.entry('c')};
  ASSERT_EQ(run(estimates, contrasts), 0);
  const host::FinishedTable& t = service.tables()[0];
  EXPECT_NEAR(cell(t, 0, "Estimate"), 2.75, 1e-12);
  // The DF survive because they come from the first solve, which does not use sigma2.
  EXPECT_EQ(cell(t, 0, "DF"), 4);
  for (const char* column : {"StdErr", "tValue", "Probt", "Lower", "Upper"}) EXPECT_TRUE(isMissing(cell(t, 0, column))) << column;
  const host::FinishedTable& c = service.tables()[1];
  EXPECT_EQ(cell(c, 0, "NumDF"), 1);
  EXPECT_EQ(cell(c, 0, "DenDF"), 4);
  EXPECT_TRUE(isMissing(cell(c, 0, "FValue")));
  EXPECT_TRUE(isMissing(cell(c, 0, "ProbF")));
}

// B1 - B2 with A*B filled in: the B margins (1.5 + 6) / 2 and (4 + 10) / 2 differ by -3.25.
TEST_F(ContrastTable, ARequestLeftOutOfOneGroupIsComputedInTheNext) {
  Request est{{{{"B", {1, -1}}}}, {"b1 - b2"}};
  // The same entry goes to both runs, so the failure in the first must leave it fit to be computed
  // in the second.
  std::vector<ContrastEntry> estimates{est.entry('e')}, none;
  model.names[2][0] = 'C';  // this group's design has no effect B
  {
    LogCapture log;
    ASSERT_EQ(run(estimates, none), kLoggedTroubleCode);
    EXPECT_EQ(log.find(856, 501).inserts, (std::vector<std::string>{"ESTIMATE"}));
    EXPECT_TRUE(service.tables().empty());
  }
  model.names[2][0] = 'B';
  ASSERT_EQ(run(estimates, none), 0);
  ASSERT_EQ(service.tables().size(), 1u);
  // The filled row puts 0.5, -0.5, 0.5, -0.5 on the cell means 1.5, 4, 6, 10: 0.75 - 2 + 3 - 5 =
  // -3.25.
  EXPECT_NEAR(cell(service.tables()[0], 0, "Estimate"), -3.25, 1e-12);
}

// The level-value form: each level set gives the level numbers of the effect's CLASS variables;
// the columns at each set are added with the set's weight, then filled into A*B.
TEST_F(ContrastTable, LevelSetsAreEvaluatedAndWeighted) {
  ClassVarRec classes[2]{};
  classes[0].nLevels = classes[1].nLevels = 2;
  model.design.classVars = classes;
  model.design.nClass = 2;
  model.effects[1].nClassCols = 2;
  model.effects[1].nCrossed = 1;
  model.effects[1].crossed = model.effects[1].allClass;
  std::vector<EffectCell> cells(4);
  model.design.effectValues = cells.data();
  // Starts at -1, which is no level number, so the check at the end of the loop can tell whether
  // the evaluation put the old values back.
  std::int32_t levelIndex[2] = {-1, -1};
  double noCont = 0;
  LevRunContext runRecord{};
  runRecord.levelIndex = levelIndex;
  runRecord.contValues = &noCont;
  const struct {
    std::vector<double> values;
    // For A, a single CLASS variable, two level sets need two values. A third is reported but
    // ignored; too few values, a level above 2 or a fraction fail without a row.
    std::int32_t message;  // catalog 174, 0 none
    std::vector<double> row;
  } cases[] = {
      {{1, 2}, 0, {0, 0.25, 0.75, 0, 0, 0.125, 0.125, 0.375, 0.375}},
      {{1, 2, 2}, 37, {0, 0.25, 0.75, 0, 0, 0.125, 0.125, 0.375, 0.375}},
      {{1}, 36, {}},
      {{1, 3}, 39, {}},
      {{1, 1.5}, 41, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.size());
    const std::int32_t counts[] = {static_cast<std::int32_t>(c.values.size())}, perRow[] = {1}, sets[] = {2};
    // Level 1 gets 0.25 and level 2 gets 0.75 in A's columns; filling in then halves each over its
    // two A*B cells, giving 0.125 and 0.375.
    const double weights[] = {0.25, 0.75};
    ConCoefRequest r;
    r.nRows = 1;
    r.design = &model.design;
    r.nEffects = 1;
    r.modelEffects = {1};
    r.valueCounts = counts;
    r.values = c.values.data();
    r.effectsPerRow = perRow;
    r.levelSetCounts = sets;
    r.levelSetWeights = weights;
    r.fillIn = 1;
    r.run = &runRecord;
    std::vector<double> rows;
    LogCapture log;
    EXPECT_EQ(zlevcon(r, rows), !c.row.empty());
    EXPECT_EQ(rows, c.row);
    if (c.message) { EXPECT_TRUE(log.has(174, c.message)); }
    EXPECT_EQ(levelIndex[0], -1);  // the run's values are restored
  }
}

}  // namespace
}  // namespace qrv
