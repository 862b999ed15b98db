// The descriptive tables over a hand-made BY group: what each row shows and when a table is left
// out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/output/output_service.h"
#include "host/step.h"
#include "levelize/design.h"
#include "output/descriptive_tables.h"
#include "output/fit_tables.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

// A CLASS variable with `n` levels named L1, L2, ... of `width` characters, filled after the
// name with `fill`.
struct ClassVar {
  // Owns the name and level texts that a ClassVarRec points to, so it must outlive the run that
  // uses the record.
  VarDescriptor var;
  std::vector<std::string> texts;
  std::vector<char*> levels;
  ClassVar(const char* name, int n, int width, char fill = ' ') {
    std::strcpy(var.name, name);
    var.nameLength = static_cast<std::int16_t>(std::strlen(name));
    for (int i = 0; i < n; ++i) {
      std::string t = "L" + std::to_string(i + 1);
      // Pads to the fixed width, so L1 with width 4 becomes L1 and two blanks. A width below the
      // text length would cut it, which is why 25 levels need width 3.
      t.resize(static_cast<std::size_t>(width), fill);
      texts.push_back(t);
    }
    // Pointers are collected only after the last push_back. Growing the vector moves the strings,
    // and a short string keeps its characters inside the object, so earlier pointers would dangle.
    for (auto& t : texts) levels.push_back(t.data());
  }
  ClassVarRec record(int width) {
    ClassVarRec r{};
    r.var = &var;
    r.nLevels = static_cast<std::int32_t>(levels.size());
    r.levels = levels.data();
    r.width = width;
    return r;
  }
};

// Holds the records a context points to, so that tests only set the fields they care about. Tables
// accumulate in service_ over several runs within a test, while each run gets a new context.
class DescriptiveTables : public testing::Test {
 protected:
  DescriptiveTables() {
    std::strcpy(response_.name, "y");
    response_.nameLength = 1;
    responseRec_.var = &response_;
    std::strcpy(x_.name, "dose");
    x_.nameLength = 4;
    contVars_[0].var = &x_;
    // Finished tables are dropped unless they are kept, and the tests read them after the step has
    // ended.
    service_.setKeepTables(true);
  }

  // Runs `build` over a context whose fixed design has the given CLASS variables.
  void run(std::vector<ClassVarRec> classes, const std::function<void(QrvContext&)>& set,
           const std::function<void(QrvContext&)>& build) {
    // The records move into members because the context refers to them by pointer while the step
    // runs. Resetting design_ removes whatever an earlier run in the same test left there.
    classRecs_ = std::move(classes);
    design_ = LevContext{};
    design_.nClass = static_cast<std::int32_t>(classRecs_.size());
    design_.classVars = classRecs_.data();
    design_.nCont = 1;
    design_.contVars = contVars_;
    // Set-up, printing and cleanup all happen inside one step. set runs after the defaults, so a
    // test can override them, and before QrvYDLInit, which build needs to have succeeded.
    const int code = runStep([&] {
      QrvContext ctx;
      ctx.levRun.design = &design_;
      ctx.levRun.responses = &responseRec_;
      ctx.varStats = stats_;
      ctx.ddfm = 2;
      set(ctx);
      ASSERT_EQ(QrvYDLInit(&ctx), 0);
      build(ctx);
      QrvYDLCleanUp(&ctx);
    });
    EXPECT_EQ(code, 0);
  }
  // Returns the first table with this name, or null. After several runs that is the oldest one, so
  // tests that print repeatedly use tables().back().
  const host::FinishedTable* table(const std::string& name) const {
    for (const auto& t : service_.tables())
      if (t.name == name) return &t;
    return nullptr;
  }
  static std::string text(const host::FinishedTable& t, std::size_t row, const char* column) {
    // An absent column gives a negative index, which turns into a huge one, so at() throws and
    // does not read a wrong cell. A blank cell comes back empty, since npos + 1 is 0.
    std::string s = std::get<std::string>(t.rows.at(row).at(static_cast<std::size_t>(t.columnIndex(column))));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }
  template <class T>
  static T value(const host::FinishedTable& t, std::size_t row, const char* column) {
    // std::get throws when the cell holds another type, so this also checks that counts are
    // integers and statistics are doubles.
    return std::get<T>(t.rows.at(row).at(static_cast<std::size_t>(t.columnIndex(column))));
  }

  host::OutputService service_;
  // Must follow service_, which it refers to; members are destroyed in reverse order, so the
  // installation ends first.
  host::OutputService::Install install_{service_};
  LogCapture log_;
  VarDescriptor response_, x_;
  ClassVarRec responseRec_{};
  ContVarRec contVars_[1] = {};
  // The first entry describes dose, the only continuous variable in the design; its coefficient of
  // variation is 100 · 1.5 / 3 = 50.
  VarStats stats_[2] = {{1, 5, 3, 1.5}, {0, 2, 0, 0.5}};  // min, max, mean, std dev
  std::vector<ClassVarRec> classRecs_;
  LevContext design_{};
};

TEST_F(DescriptiveTables, ClassLevelsListsLevelsUpToItsLimits) {
  // One variable within the limits and three beyond them: too many levels, too much text, and a
  // count exactly at the limit.
  ClassVar a("a", 3, 4), many("many", 25, 3), wide("wide", 2, 20000, 'x'), lots("lots", 6, 2);
  run({a.record(4), many.record(3), wide.record(20000), lots.record(2)}, [](QrvContext& c) { c.noClPrint = 6; },
      [](QrvContext& c) { QrvTableClassLev(&c); });
  const host::FinishedTable* t = table("ClassLevels");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 4u);
  EXPECT_EQ(text(*t, 0, "Class"), "a");
  EXPECT_EQ(value<std::int64_t>(*t, 0, "Levels"), 3);
  // The padding to width 4 is removed and the levels are joined by single blanks.
  EXPECT_EQ(text(*t, 0, "Values"), "L1 L2 L3");
  // 25 levels are not below NOCLPRINT=6; joined texts of 2 x 20000 characters are too long;
  // 6 levels are not below 6 either.
  EXPECT_EQ(text(*t, 1, "Values"), "not printed");
  EXPECT_EQ(text(*t, 2, "Values"), "not printed");
  EXPECT_EQ(text(*t, 3, "Values"), "not printed");
  // One message is logged for each variable whose levels are withheld, and its first insert names
  // the variable.
  EXPECT_EQ(log_.count(856, 174), 3);
  EXPECT_EQ(log_.find(856, 174).inserts.at(0), "many");
}

TEST_F(DescriptiveTables, MaxClPrintCutsTheListAndZeroListsEveryLevel) {
  ClassVar many("many", 25, 3);
  run({many.record(3)}, [](QrvContext&) {}, [](QrvContext& c) { QrvTableClassLev(&c); });
  // With no option set the list stops after 20 levels and an ellipsis shows that more exist.
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? " L" : "L") + std::to_string(i);
  EXPECT_EQ(text(*table("ClassLevels"), 0, "Values"), twenty + " ...");

  service_.setKeepTables(false);
  service_.setKeepTables(true);
  run({many.record(3)}, [](QrvContext& c) { c.maxClPrint = 0; }, [](QrvContext& c) { QrvTableClassLev(&c); });
  const auto& last = service_.tables().back();
  EXPECT_EQ(text(last, 0, "Values"), twenty + " L21 L22 L23 L24 L25");
  // Cutting the list is not reported in the log; only withheld lists are.
  EXPECT_FALSE(log_.has(856, 174));
}

TEST_F(DescriptiveTables, TablesThatTheirOptionsLeaveOut) {
  ClassVar a("a", 2, 2);
  run({a.record(2)}, [](QrvContext& c) {
        // Zero suppresses the whole table, unlike a positive number, which only withholds long
        // lists.
        c.noClPrint = 0;  // NOCLPRINT without a number
        c.noInfo = 1;
      },
      [](QrvContext& c) {
        QrvTableClassLev(&c);
        QrvTableModelInfo(&c);
        QrvTableNObs(&c);
        QrvTableDimensions(&c);
        QrvTableSimpleStatistics(&c);  // SIMPLE not given
      });
  EXPECT_TRUE(service_.tables().empty());
  // An empty design also yields no table, even though no option asks for that.
  run({}, [](QrvContext&) {}, [](QrvContext& c) { QrvTableClassLev(&c); });  // no CLASS variable
  EXPECT_TRUE(service_.tables().empty());
}

TEST_F(DescriptiveTables, NObsAndDimensions) {
  run({}, [](QrvContext& c) {
        c.nRead = 10;
        c.nUsed = 8;
        c.nGParms = 2;
        c.nRParms = 1;
        c.nFixedColumns = 3;
        c.nRandomColumns = 12;
        c.nSubjects = 4;
      },
      [](QrvContext& c) {
        QrvTableNObs(&c);
        QrvTableDimensions(&c);
        // Changing the context between calls prints a second table from the same run, so tables
        // holds NObs, then the version for 4 subjects, then the one for 1.
        c.nSubjects = 1;
        QrvTableDimensions(&c);
      });
  const host::FinishedTable* n = table("NObs");
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->rows.size(), 2u);
  EXPECT_EQ(value<double>(*n, 0, "N"), 10);
  EXPECT_EQ(value<double>(*n, 1, "N"), 8);
  // Both totals are repeated on the two rows, while N carries the count belonging to that row.
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(value<double>(*n, r, "NobsRead"), 10);
    EXPECT_EQ(value<double>(*n, r, "NobsUsed"), 8);
  }
  const auto& tables = service_.tables();
  ASSERT_EQ(tables.size(), 3u);
  const host::FinishedTable& four = tables[1];
  const host::FinishedTable& one = tables[2];
  // The fourth value is 12 / 4 = 3 columns for each subject; with a single subject it is the full
  // 12 and the label changes to match.
  const std::int64_t expected4[] = {2, 1, 3, 3, 4}, expected1[] = {2, 1, 3, 12, 1};
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(value<std::int64_t>(four, r, "Value"), expected4[r]) << r;
    EXPECT_EQ(value<std::int64_t>(one, r, "Value"), expected1[r]) << r;
  }
  EXPECT_EQ(text(four, 3, "Descr"), "Columns in Z per Subject");
  EXPECT_EQ(text(one, 3, "Descr"), "Columns in Z");
}

TEST_F(DescriptiveTables, SimpleStatisticsOfResponseAndContinuousVariables) {
  run({}, [](QrvContext& c) {
        c.printFlags.simple = 1;
        c.nUsed = 4;
        c.yMean = 2.5;
        // The mean is 2.5 and the squared deviations 2.25 + 0.25 + 0.25 + 2.25 add up to 5, so the
        // standard deviation is √(5 / 3).
        c.correctedSS = 5;  // y = 1, 2, 3, 4
        c.yMin = 1;
        c.yMax = 4;
      },
      [](QrvContext& c) {
        QrvTableSimpleStatistics(&c);
        // One observation leaves n - 1 = 0 degrees of freedom, so the deviation, and the
        // coefficient built on it, must be missing.
        c.nUsed = 1;
        QrvTableSimpleStatistics(&c);
      });
  const auto& tables = service_.tables();
  ASSERT_EQ(tables.size(), 2u);
  const host::FinishedTable& s = tables[0];
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(text(s, 0, "Variable"), "y");
  EXPECT_DOUBLE_EQ(value<double>(s, 0, "StdDev"), std::sqrt(5.0 / 3.0));
  EXPECT_DOUBLE_EQ(value<double>(s, 0, "CV"), 100 * std::sqrt(5.0 / 3.0) / 2.5);
  EXPECT_EQ(text(s, 1, "Variable"), "dose");
  EXPECT_DOUBLE_EQ(value<double>(s, 1, "CV"), 50);
  EXPECT_TRUE(isMissing(value<double>(tables[1], 0, "StdDev")));  // one observation
  EXPECT_TRUE(isMissing(value<double>(tables[1], 0, "CV")));
}

TEST_F(DescriptiveTables, ZeroMeanGivesAMissingCoefficientOfVariation) {
  // Replaces the entry for dose with mean 0, where 100 · 2 / 0 has no value.
  stats_[0] = {-1, 1, 0, 2};  // min, max, mean, std dev
  run({}, [](QrvContext& c) {
        c.printFlags.simple = 1;
        c.nUsed = 3;
      },
      [](QrvContext& c) { QrvTableSimpleStatistics(&c); });
  EXPECT_TRUE(isMissing(value<double>(*table("SimpleStatistics"), 1, "CV")));
}

// A one-predictor regression: model SS 10 on 1 DF, error SS 2 on 4 DF, corrected total 12.
void regression(QrvContext& c) {
  // The figures agree with each other: 10 + 2 = 12, 6 - 2 = 4 error degrees of freedom, and σ² = 2
  // / 4 = 0.5. A test that changes one of them should check what depends on it.
  c.modelDF = 1;
  c.modelSS = 10;
  c.errorDF = 4;
  c.sse = 2;
  c.totalSS = 12;
  c.nUsed = 6;
  c.correctedSS = 12;
  c.sigma2 = 0.5;
  c.yMean = 2;
  c.rankX = 2;
  c.nFixedColumns = 2;
  c.m2LogLike = 20;
}

TEST_F(DescriptiveTables, OverallAnovaRowsAndTheirLimits) {
  // F is (modelSS / 1) / (sse / 4), so the first case gives 10 / 0.5 = 20. A model sum of 0 gives
  // F = 0 with probability 1, unless the error is 0 as well.
  struct Case {
    double modelSS, sse;
    double f, p;  // < 0: missing
  } cases[] = {
      {10, 2, 20, 0.011056493393449968},  // P(F(1,4) > 20) = I_{1/6}(2, 1/2), by hand
      {0, 2, 0, 1},
      {10, 0, -1, -1},  // no error variance: no F test
      {0, 0, -1, -1},
  };
  for (const Case& k : cases) {
    run({}, [&](QrvContext& c) {
          regression(c);
          c.modelSS = k.modelSS;
          c.sse = k.sse;
        },
        [](QrvContext& c) { EXPECT_EQ(QrvTableOverallANOVA(&c), 0); });
    const host::FinishedTable& t = service_.tables().back();
    ASSERT_EQ(t.rows.size(), 3u);
    const double f = value<double>(t, 0, "FValue"), p = value<double>(t, 0, "ProbF");
    if (k.f < 0) {
      EXPECT_TRUE(isMissing(f));
      EXPECT_TRUE(isMissing(p));
    } else {
      EXPECT_DOUBLE_EQ(f, k.f);
      EXPECT_NEAR(p, k.p, 1e-13);
    }
  }
  // The first table comes from the first case, with model 10 and error 2.
  const host::FinishedTable& t = service_.tables().front();
  EXPECT_EQ(text(t, 0, "Source"), "Model");
  EXPECT_EQ(value<std::int64_t>(t, 1, "DF"), 4);
  EXPECT_DOUBLE_EQ(value<double>(t, 1, "MS"), 0.5);
  // The error row has no F test at all, which is marked differently from a test that could not be
  // computed.
  EXPECT_TRUE(isNotApplicable(value<double>(t, 1, "FValue")));
  EXPECT_EQ(text(t, 2, "Source"), "Corrected Total");
  // Correcting for the mean costs one degree of freedom, 6 - 1 = 5; without an intercept the total
  // keeps all 6.
  EXPECT_EQ(value<std::int64_t>(t, 2, "DF"), 5);

  run({}, [](QrvContext& c) {
        regression(c);
        c.noInt = 1;
      },
      [](QrvContext& c) { QrvTableOverallANOVA(&c); });
  EXPECT_EQ(text(service_.tables().back(), 2, "Source"), "Uncorrected Total");
  EXPECT_EQ(value<std::int64_t>(service_.tables().back(), 2, "DF"), 6);
}

TEST_F(DescriptiveTables, FitStatisticsCriteriaBySampleSize) {
  // L = 100 with two covariance parameters, N - rank(X) = 18.
  struct Case {
    int ic;
    std::int64_t nUsed, nSubjects;
    bool randomStatement;
    // With d parameters and n = N - rank(X): AIC = L + 2d, AICC = L + 2dn / (n - d - 1), BIC = L +
    // d log n', CAIC = L + d (log n' + 1), HQIC = L + 2d log log n'. For d = 2 and n = 18, AICC
    // adds 72 / 15 = 4.8. In the case with n = 3 and d = 4 that denominator would be negative, so
    // n is raised to d + 2 = 6 and 48 is added.
    std::vector<double> expected;  // -2 Res Log Likelihood, AIC, AICC, BIC, CAIC, HQIC
  } cases[] = {
      // IC=Q, one subject, a RANDOM effect with 30 levels: n' = 30.
      {3, 20, 1, true, {100, 104, 104.8, 106.80239476332432, 108.80239476332432, 104.89651016280617}},
      // IC=Q, REPEATED only with one subject: n' = N - rank(X) = 18.
      {3, 20, 1, false, {100, 104, 104.8, 100 + 2 * std::log(18.0), 100 + 2 * (std::log(18.0) + 1),
                         100 + 4 * std::log(std::log(18.0))}},
      // IC=PQ counts rank(X) in d = 4.
      {2, 20, 1, true, {100, 108, 111.07692307692308, 100 + 4 * std::log(18.0), 100 + 4 * (std::log(18.0) + 1),
                        100 + 8 * std::log(std::log(18.0))}},
      // IC=PQ with N - rank(X) = 3 < d + 2: AICC = L + 2d(d + 2); n' = 3.
      {2, 5, 1, true, {100, 108, 148, 100 + 4 * std::log(3.0), 100 + 4 * (std::log(3.0) + 1),
                       100 + 8 * std::log(std::log(3.0))}},
      // IC=Q with 3 subjects: n' = 3.
      {3, 20, 3, true, {100, 104, 104.8, 100 + 2 * std::log(3.0), 100 + 2 * (std::log(3.0) + 1),
                        100 + 4 * std::log(std::log(3.0))}},
  };
  EffectRec effect{};
  // The 30 level combinations supply n' in the first case. The IC=PQ cases set the same effect but
  // use N - rank(X) for n'.
  effect.nCombos = 30;
  LevContext random{};
  random.nEffects = 1;
  random.effects = &effect;
  RandomSpec* someRandom = reinterpret_cast<RandomSpec*>(&effect);  // only its presence is read
  RepeatedSpec* someRepeated = reinterpret_cast<RepeatedSpec*>(&effect);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected[2]);
    run({}, [&](QrvContext& c) {
          c.ic = k.ic;
          c.m2LogLike = 100;
          c.nCovParms = 2;
          c.nUsed = k.nUsed;
          c.rankX = 2;
          c.nSubjects = k.nSubjects;
          if (k.randomStatement) {
            // The specification and its design are set together; the other branch sets only the
            // repeated one, which makes n' fall back to N - rank(X).
            c.randomSpecs = someRandom;
            c.randomDesign = &random;
          } else {
            c.repeated = someRepeated;
          }
        },
        [](QrvContext& c) { QrvTableFitStatistics(&c); });
    const host::FinishedTable& t = service_.tables().back();
    ASSERT_EQ(t.rows.size(), k.expected.size());
    for (std::size_t r = 0; r < k.expected.size(); ++r) EXPECT_NEAR(value<double>(t, r, "Value"), k.expected[r], 1e-12) << r;
  }
}

TEST_F(DescriptiveTables, FitStatisticsOfAFixedEffectsModelAndAMissingLikelihood) {
  run({}, [](QrvContext& c) {
        regression(c);
        c.ic = 1;
      },
      [](QrvContext& c) { QrvTableFitStatistics(&c); });
  EXPECT_TRUE(service_.tables().empty());  // IC=NONE

  run({}, [](QrvContext& c) {
        regression(c);
        c.nCovParms = 1;  // the residual variance
      },
      [](QrvContext& c) { QrvTableFitStatistics(&c); });
  const host::FinishedTable& t = service_.tables().back();
  // Six criteria are followed by three regression measures: R² = 10 / 12, root mean square error
  // √0.5, and the coefficient of variation 100 · √0.5 / 2 = 35.36.
  ASSERT_EQ(t.rows.size(), 9u);
  EXPECT_DOUBLE_EQ(value<double>(t, 6, "Value"), 10.0 / 12.0);
  EXPECT_DOUBLE_EQ(value<double>(t, 7, "Value"), std::sqrt(0.5));
  EXPECT_NEAR(value<double>(t, 8, "Value"), 35.35533905932738, 1e-12);
  EXPECT_TRUE(log_.has(856, 285));

  run({}, [](QrvContext& c) {
        regression(c);
        // Overrides the likelihood of 20 that regression has just set, so the order of these lines
        // matters.
        c.m2LogLike = missingValue();
        c.ic = 2;
      },
      [](QrvContext& c) { QrvTableFitStatistics(&c); });
  const host::FinishedTable& m = service_.tables().back();
  // A likelihood that is missing leaves every criterion missing: none may win a comparison.
  for (std::size_t r = 0; r < 6; ++r) EXPECT_TRUE(isMissing(value<double>(m, r, "Value"))) << r;
}

TEST_F(DescriptiveTables, RanksOfXAndOfTheEquations) {
  run({}, [](QrvContext& c) {
        c.ranks = 1;
        c.nFixedColumns = 3;
        c.nRandomColumns = 5;
        c.rankX = 2;
        c.rankZ = 6;
        c.rankC = 7;
      },
      [](QrvContext& c) {
        QrvTableRanks(&c);
        // Without fixed columns there is no rank of X to show, so that row goes and the next label
        // changes from [X Z] to Z.
        c.nFixedColumns = 0;
        QrvTableRanks(&c);
        c.noInfo = 1;
        QrvTableRanks(&c);
      });
  const auto& tables = service_.tables();
  // Three calls but two tables: noInfo suppresses the last one.
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_EQ(tables[0].rows.size(), 3u);
  EXPECT_EQ(text(tables[0], 1, "Descr"), "Rank of [X Z]");
  EXPECT_EQ(value<std::int64_t>(tables[0], 2, "Value"), 7);
  ASSERT_EQ(tables[1].rows.size(), 2u);
  EXPECT_EQ(text(tables[1], 0, "Descr"), "Rank of Z");
}

}  // namespace
}  // namespace qrv
