// Percentile knots: the value files of a design's percentile variables and the knots read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/percentiles.h"
#include "effects/spline.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"
#include "tests/levelize/model_fixture.h"

namespace qrv::testing {
namespace {

// Spline records of percentile knots on the design's continuous variables: one per entry of
// `vars`, each the first record of its statement.
struct PercentileSplines {
  LevContext* design;
  std::vector<EftRec> records;
  std::vector<EftSplineRec> splines;
  std::vector<std::int32_t> positions;
  std::vector<double> list;

  PercentileSplines(LevContext* d, std::vector<std::int32_t> vars, int count, std::vector<double> percentiles = {})
      : design(d), records(vars.size()), splines(vars.size()), positions(std::move(vars)), list(std::move(percentiles)) {
    for (std::size_t k = 0; k < records.size(); ++k) {
      EftSplineRec& s = splines[k];
      s.degree = 1;
      s.basis = kBasisBSpline;
      s.knotMethod = kKnotPercentiles;
      s.percentileForm = list.empty() ? kPercentileCount : 1;
      s.percentileList = list.empty() ? nullptr : list.data();
      s.nKnots = list.empty() ? count : static_cast<std::int32_t>(list.size());
      s.knotMin = s.knotMax = missingValue();
      s.knotCounts = poolArray<std::int32_t>(stepPool(), 1);
      s.knots = poolArray<double*>(stepPool(), 1);
      EftRec& x = records[k];
      x.kind = 3;
      x.stmtFirst = 1;
      x.nVars = x.nCont = 1;
      x.contPos = &positions[k];
      x.spline = &s;
    }
    d->nEft = static_cast<std::int32_t>(records.size());
    d->efts = records.data();
  }
  // The design outlives the records: the end of the step still walks it.
  ~PercentileSplines() {
    design->nEft = 0;
    design->efts = nullptr;
  }
  // The interior knots of record k, placed through the B-spline knot routine.
  std::vector<double> interior(LevContext* d, SortControl* sort, std::size_t k) {
    EXPECT_EQ(zlevBSplineKnots(&records[k], d, stepPool(), sort), 0);
    const EftSplineRec& s = splines[k];
    return std::vector<double>(s.knots[0] + 1, s.knots[0] + 1 + s.nKnots);
  }
};

class PercentileKnots : public ModelFixture {
 protected:
  // Levelizes a model of x (and z) over `csv` with response y and weight w, then runs `body`.
  void withData(const std::string& csv, const std::function<void(LevRunContext*)>& body, bool frequency = false) {
    writeFile("p.csv", csv);
    Model model({}, {"x", "z"}, {"x", "z"});
    withRun("p", model, [frequency](LevRunContext* run) {
      responseAndWeight(run);
      if (!frequency) return;
      run->freq = poolRecord<ClassVarRec>(stepPool());
      run->freq->var = var(run->data->dataSet, "f");
    }, body);
  }
};

TEST_F(PercentileKnots, KnotsFollowTheAveragingEmpiricalQuantile) {
  // Reference knots: R's quantile(type = 2) of the kept x values, worked out independently.
  struct Case {
    const char* what;
    std::string csv;
    int count;
    std::vector<double> percentiles;
    std::vector<double> knots;
  };
  const std::string eight = "x,z,y,w\n3.1,0,1,1\n0.4,0,1,1\n7.7,0,1,1\n2.2,0,1,1\n5,0,1,1\n9.9,0,1,1\n1.3,0,1,1\n6.6,0,1,1\n";
  const Case cases[] = {
      {"1..4 PERCENTILES(3)", "x,z,y,w\n4,0,1,1\n2,0,1,1\n1,0,1,1\n3,0,1,1\n", 3, {}, {1.5, 2.5, 3.5}},
      {"1..5 PERCENTILES(1)", "x,z,y,w\n5,0,1,1\n4,0,1,1\n3,0,1,1\n2,0,1,1\n1,0,1,1\n", 1, {}, {3}},
      {"1..5 PERCENTILELIST(0 100)", "x,z,y,w\n5,0,1,1\n4,0,1,1\n3,0,1,1\n2,0,1,1\n1,0,1,1\n", 0, {0, 100}, {1, 5}},
      {"eight values PERCENTILES(4)", eight, 4, {}, {1.3, 3.1, 5.0, 7.7}},
      {"eight values PERCENTILELIST(10 25 50 90)", eight, 0, {10, 25, 50, 90}, {0.4, 1.75, 4.05, 9.9}},
      // Observations with a missing response, a missing weight or a weight of 0 are not written:
      // the one kept observation gives every knot.
      {"one kept observation", "x,z,y,w\n1,0,,1\n2,0,1,\n3,0,1,0\n4,0,1,2\n", 3, {}, {4, 4, 4}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    withData(k.csv, [&](LevRunContext* run) {
      PercentileSplines splines(run->design, {0}, k.count, k.percentiles);
      SortControl sort{};
      ASSERT_EQ(zlevSortForPercentiles(run, &sort), kPercentilesReady);
      EXPECT_EQ(sort.nSlots, 1);
      const std::vector<double> knots = splines.interior(run->design, &sort, 0);
      ASSERT_EQ(knots.size(), k.knots.size());
      for (std::size_t i = 0; i < knots.size(); ++i) EXPECT_DOUBLE_EQ(knots[i], k.knots[i]) << i;
      EXPECT_EQ(zlevSortForPercentilesTerm(&sort), 0);
    });
  }
}

TEST_F(PercentileKnots, OneFilePerVariableClosedWhenTheKnotsArePlaced) {
  const std::string csv = "x,z,y,w\n1,10,1,1\n2,30,1,1\n3,20,1,1\n";
  withData(csv, [&](LevRunContext* run) {
    const int before = openUtilityFileCount();
    // Two statements on x and one on z: two slots, in design order.
    PercentileSplines splines(run->design, {1, 0, 0}, 1);
    SortControl sort{};
    ASSERT_EQ(zlevSortForPercentiles(run, &sort), kPercentilesReady);
    ASSERT_EQ(sort.nSlots, 2);
    EXPECT_EQ(sort.slotVars[0], 0);
    EXPECT_EQ(sort.slotVars[1], 1);
    EXPECT_EQ(openUtilityFileCount(), before + 4);
    EXPECT_EQ(splines.interior(run->design, &sort, 0), std::vector<double>{20});
    EXPECT_EQ(splines.interior(run->design, &sort, 1), std::vector<double>{2});
    EXPECT_EQ(zlevSortForPercentilesTerm(&sort), 0);
    EXPECT_EQ(openUtilityFileCount(), before);
    EXPECT_EQ(sort.varSlots, nullptr);
  });
  // No percentile spline: nothing to write, no file opened.
  withData(csv, [&](LevRunContext* run) {
    const int before = openUtilityFileCount();
    SortControl sort{};
    EXPECT_EQ(zlevSortForPercentiles(run, &sort), kPercentilesReady);
    EXPECT_EQ(sort.nSlots, 0);
    EXPECT_EQ(openUtilityFileCount(), before);
  });
}

TEST_F(PercentileKnots, FrequenciesCountTheirWholePart) {
  // With a frequency variable (no statement gives one) a value counts its frequency's whole part,
  // and below 1 it is not written: the knots are the averaging quantile of the expanded values,
  // here {1, 2, 3, 3}, and equal the unit-frequency rule when every frequency is 1.
  struct Case {
    std::string csv;
    double freqSum, nObs;
    std::vector<double> knots;
  };
  const Case cases[] = {
      {"x,z,y,w,f\n1,0,1,1,1\n2,0,1,1,1\n3,0,1,1,2.7\n4,0,1,1,0.5\n", 4, 3, {1.5, 2.5, 3}},
      {"x,z,y,w,f\n4,0,1,1,1\n2,0,1,1,1\n1,0,1,1,1\n3,0,1,1,1\n", 4, 4, {1.5, 2.5, 3.5}},
      {"x,z,y,w,f\n5,0,1,1,3\n", 3, 1, {5, 5, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.csv);
    withData(k.csv, [&](LevRunContext* run) {
      PercentileSplines splines(run->design, {0}, 3);
      SortControl sort{};
      ASSERT_EQ(zlevSortForPercentiles(run, &sort), kPercentilesReady);
      EXPECT_EQ(sort.recordLength, 16);
      EXPECT_EQ(sort.freqSum, k.freqSum);
      EXPECT_EQ(sort.nObs, k.nObs);
      EXPECT_EQ(splines.interior(run->design, &sort, 0), k.knots);
      zlevSortForPercentilesTerm(&sort);
    }, true);
  }
}

TEST_F(PercentileKnots, AGroupWithoutUsableObservationsReportsNoData) {
  // Every weight is 0: nothing is kept, the group has no valid observations, and the files are
  // closed at once.
  withData("x,z,y,w\n1,0,1,0\n2,0,2,0\n", [&](LevRunContext* run) {
    const int before = openUtilityFileCount();
    PercentileSplines splines(run->design, {0}, 3);
    SortControl sort{};
    EXPECT_EQ(zlevSortForPercentiles(run, &sort), kPercentilesNoData);
    EXPECT_EQ(openUtilityFileCount(), before);
    EXPECT_EQ(zlevSortForPercentilesTerm(&sort), 0);
  });
}

}  // namespace
}  // namespace qrv::testing
