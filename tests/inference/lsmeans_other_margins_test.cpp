// Observed margins read from another data set: the design's variables are bound to it for one
// pass over the matching BY group, and the run record is restored afterwards. The expected
// margins are counted by hand from the fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/lsmeans_margins.h"
#include "inference/lsmeans_rows.h"
#include "runtime/missing_value.h"
#include "tests/levelize/lev_fixture.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv::testing {
namespace {

class OtherMargins : public LevFixture {
 protected:
  // The input: every combination of a (p, q) and b (u, v) once; c is a response listed as CLASS.
  void SetUp() override {
    LevFixture::SetUp();
    writeFile("m.csv", "y,a,b,x,w,c\n1,p,u,2,1,1\n2,p,v,4,1,2\n3,q,u,6,1,1\n4,q,v,4,1,2\n");
  }

  // The input and the margins data set, closed at the end of the step; the input stands on its
  // `group`-th BY group (of g when byG).
  static std::pair<DataSet*, DataSet*> open(const char* input, const char* margins, int group = 1, bool byG = false) {
    DataSet* ds = xdsopen(input);
    DataSet* other = xdsopen(margins);
    xytexit([ds, other] {
      xoclose(other, 0);
      xoclose(ds, 0);
    });
    if (byG) {
      ByVariable by{var(ds, "g")->number, false};
      EXPECT_EQ(xbyset(ds, &by, 1, false), 0);
    }
    for (int k = 0; k < group; ++k) EXPECT_TRUE(xbynext(ds));
    return {ds, other};
  }

  // The run over the design, levelized for the group.
  static LevRunContext* levelized(DataSet* ds, LevContext* d) {
    LevRunContext* run = makeRun(ds, d);
    EXPECT_EQ(zlevrgi(run), kLevOk);
    return run;
  }

  static void expectRows(const LsmCoef* rows, const std::vector<double>& expected) {
    ASSERT_NE(rows, nullptr);
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(rows->rows[k], expected[k], 1e-14) << k;
  }
};

// Intercept, a, b, x (held at the caller's mean 4): b is weighted by the margins data set.
TEST_F(OtherMargins, MainEffectsAreWeightedByTheOtherDataSetAndTheRunIsRestored) {
  // b: u three times, v once; the level r is not in the design and does not count. The response
  // c is not needed there, nor the covariate.
  writeFile("o.csv", "a,b\np,u\np,u\nq,u\nq,v\nr,v\n");
  LogCapture log;
  int code = runStep([&] {
    auto [ds, other] = open("m", "o");
    LevContext* d = makeDesign(ds, {"a", "b", "c"}, {"x"}, {{{}, {0}, {}}, {{}, {1}, {}}, {{0}, {}, {}}});
    LevRunContext* run = makeRun(ds, d);
    run->responses = records(ds, {"c"});
    run->nResponse = 1;
    ASSERT_EQ(zlevrgi(run), kLevOk);
    ASSERT_EQ(d->nColumns, 6);
    LevDataRec* input = run->data;
    const VarDescriptor* b = d->classVars[1].var;
    const std::vector<double> multipliers{1, 1, 1, 4};
    LsmCoef* rows = zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 0);
    expectRows(rows, {1, 1, 0, 0.75, 0.25, 4, 1, 0, 1, 0.75, 0.25, 4});
    EXPECT_EQ(run->data, input);
    EXPECT_EQ(d->classVars[1].var, b);
    EXPECT_EQ(d->nCont, 1);
    EXPECT_EQ(run->nResponse, 1);
    EXPECT_NE(d->classVars[2].var, nullptr);
    // The input reads as before: b once at u and once at v within each level of a.
    rows = zlevlsm(run, 1, stepPool(), multipliers.data(), ds, 1, 0);
    expectRows(rows, {1, 1, 0, 0.5, 0.5, 4});
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(log.has(183, 110));
}

// a, b and a*b with LSMEANS a: a*b takes b's distribution within the level of a, b its overall
// one; the weight variable counts when the margins data set has it and is dropped when not.
TEST_F(OtherMargins, InteractionCellsTakeTheConditionalMarginsWithOrWithoutWeights) {
  writeFile("o.csv", "a,b,w\np,u,1\np,v,3\nq,u,2\nq,u,2\nq,v,4\nr,u,100\n");
  writeFile("o2.csv", "a,b\np,u\np,v\nq,u\nq,u\nq,v\n");
  struct Case {
    const char* data;
    double bu, bv, pu, pv, qu, qv;
  };
  // Weighted: b u 1+2+2 = 5, v 3+4 = 7; (p,u) 1, (p,v) 3; (q,u) 4, (q,v) 4. Unweighted counts:
  // b u 3, v 2; p 1 and 1; q 2 and 1.
  const std::vector<Case> cases{{"o", 5.0 / 12, 7.0 / 12, 0.25, 0.75, 0.5, 0.5},
                                {"o2", 0.6, 0.4, 0.5, 0.5, 2.0 / 3, 1.0 / 3}};
  for (const Case& c : cases) {
    int code = runStep([&] {
      auto [ds, other] = open("m", c.data);
      LevContext* d = makeDesign(ds, {"a", "b"}, {}, {{{}, {0}, {}}, {{}, {1}, {}}, {{}, {0, 1}, {}}});
      LevRunContext* run = makeRun(ds, d);
      ClassVarRec* weights = records(ds, {"w"});
      run->weights = weights;
      run->nWeight = 1;
      ASSERT_EQ(zlevrgi(run), kLevOk);
      ASSERT_EQ(d->nColumns, 9);
      const std::vector<double> multipliers{1, 1, 1, 1};
      LsmCoef* rows = zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 0);
      expectRows(rows, {1, 1, 0, c.bu, c.bv, c.pu, c.pv, 0, 0,  //
                        1, 0, 1, c.bu, c.bv, 0, 0, c.qu, c.qv});
      EXPECT_EQ(run->weights, weights);
      EXPECT_EQ(run->nWeight, 1);
    });
    EXPECT_EQ(code, 0) << c.data;
  }
}

// A CLASS variable the margins data set lacks, or has with another type: no rows, and the run
// record is bound to the input again.
TEST_F(OtherMargins, AVariableThatCannotBeBoundGivesNoRows) {
  writeFile("lacks.csv", "a\np\nq\n");
  writeFile("numeric.csv", "a,b\np,1\nq,2\n");
  const std::vector<std::pair<const char*, int>> cases{{"lacks", 110}, {"numeric", 111}};
  for (const auto& [name, message] : cases) {
    LogCapture log;
    int code = runStep([&] {
      auto [ds, other] = open("m", name);
      LevContext* d = makeDesign(ds, {"a", "b"}, {"x"}, {{{}, {0}, {}}, {{}, {1}, {}}, {{0}, {}, {}}});
      LevRunContext* run = levelized(ds, d);
      LevDataRec* input = run->data;
      const VarDescriptor* a = d->classVars[0].var;
      const std::vector<double> multipliers{1, 1, 1, 4};
      EXPECT_EQ(zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 0), nullptr);
      EXPECT_EQ(run->data, input);
      EXPECT_EQ(d->classVars[0].var, a);
      EXPECT_EQ(d->nCont, 1);
      // The input is read as before.
      expectRows(zlevlsm(run, 1, stepPool(), multipliers.data(), ds, 1, 0), {1, 1, 0, 0.5, 0.5, 4});
    });
    EXPECT_EQ(code, kLoggedTroubleCode) << name;
    ASSERT_TRUE(log.has(183, message)) << name;
    EXPECT_EQ(log.find(183, message).inserts[0], "b") << name;
  }
}

// The BY group of the margins data set matches the input's current group.
TEST_F(OtherMargins, TheMatchingByGroupIsRead) {
  writeFile("g.csv", "g,a,b\n1,p,u\n1,q,v\n2,p,u\n2,q,v\n");
  writeFile("go.csv", "g,a,b\n1,p,v\n2,p,u\n2,q,u\n2,p,u\n2,q,v\n");
  int code = runStep([&] {
    auto [ds, other] = open("g", "go", 2, true);
    LevContext* d = makeDesign(ds, {"a", "b"}, {}, {{{}, {0}, {}}, {{}, {1}, {}}});
    LevRunContext* run = levelized(ds, d);
    const std::vector<double> multipliers{1, 1, 1};
    // Group 2 of the margins: u three times, v once.
    expectRows(zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 0), {1, 1, 0, 0.75, 0.25});
  });
  EXPECT_EQ(code, 0);
}

// A margins data set without the BY variables, or without the current group: the step ends.
TEST_F(OtherMargins, AnUnmatchedByGroupEndsTheStep) {
  writeFile("g.csv", "g,a,b\n1,p,u\n1,q,v\n2,p,u\n2,q,v\n");
  writeFile("noby.csv", "a,b\np,u\n");
  writeFile("only1.csv", "g,a,b\n1,p,u\n");
  const std::vector<std::pair<const char*, int>> cases{{"noby", 109}, {"only1", 182}};
  for (const auto& [name, message] : cases) {
    LogCapture log;
    int code = runStep([&] {
      auto [ds, other] = open("g", name, 2, true);
      LevContext* d = makeDesign(ds, {"a", "b"}, {}, {{{}, {0}, {}}, {{}, {1}, {}}});
      LevRunContext* run = levelized(ds, d);
      const std::vector<double> multipliers{1, 1, 1};
      zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 0);
      ADD_FAILURE() << "the step goes on";
    });
    EXPECT_EQ(code, 1012) << name;
    EXPECT_TRUE(log.has(183, message)) << name;
  }
}

// Averaging mode: each row is the average design row of the observations at that level (the
// covariate read from the margins data set); a level none takes is missing.
TEST_F(OtherMargins, AveragingGivesTheObservedMeanRowPerLevel) {
  writeFile("t.csv", "a,b,x\np,u,1\nq,v,2\nr,u,3\n");
  writeFile("o.csv", "a,b,x\np,u,2\np,v,6\np,v,7\nq,u,5\n");
  int code = runStep([&] {
    auto [ds, other] = open("t", "o");
    LevContext* d = makeDesign(ds, {"a", "b"}, {"x"}, {{{}, {0}, {}}, {{}, {1}, {}}, {{0}, {}, {}}});
    LevRunContext* run = levelized(ds, d);
    ASSERT_EQ(d->nColumns, 7);
    const std::vector<double> multipliers{1, 1, 1, 2};
    LsmCoef* rows = zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 1);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->nRows, 3);
    // p: b u once, v twice; x (2 + 6 + 7) / 3. q: u, x 5.
    expectRows(rows, {1, 1, 0, 0, 1.0 / 3, 2.0 / 3, 5, 1, 0, 1, 0, 1, 0, 5});
    for (int j = 14; j < 21; ++j) EXPECT_TRUE(isMissing(rows->rows[j])) << j;
    EXPECT_EQ(d->nCont, 1);
  });
  EXPECT_EQ(code, 0);
}

// The binding routines by themselves.
TEST(MarginsBinding, CompareNameStrReconcilesFormats) {
  auto descriptor = [](const char* name, std::uint8_t type, FormatSpec format) {
    VarDescriptor v;
    std::strcpy(v.name, name);
    v.nameLength = static_cast<std::int16_t>(std::strlen(name));
    v.type = type;
    v.format = format;
    return v;
  };
  const FormatSpec none{}, f52{FormatKind::kFixed, 5, 2}, f61{FormatKind::kFixed, 6, 1}, c3{FormatKind::kChar, 3, 0};
  struct Case {
    VarDescriptor model, other;
    int result, message;
    FormatSpec otherAfter;
  };
  const std::vector<Case> cases{
      {descriptor("B", kNumericVar, none), descriptor("b", kCharVar, c3), 1008, 291, c3},
      {descriptor("B", kNumericVar, f52), descriptor("b", kNumericVar, none), 0, 0, f52},
      {descriptor("B", kNumericVar, f52), descriptor("b", kNumericVar, f61), 4, 289, f61},
      {descriptor("B", kNumericVar, none), descriptor("b", kNumericVar, f61), 4, 288, f61},
      {descriptor("B", kCharVar, c3), descriptor("b", kCharVar, c3), 0, 0, c3},
      {descriptor("B", kNumericVar, none), descriptor("b", kNumericVar, none), 0, 0, none},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Case c = cases[k];
    LogCapture log;
    int result = -1;
    runStep([&] { result = zlevlsmCompareNameStr(&c.model, &c.other); });
    EXPECT_EQ(result, c.result) << k;
    if (c.message) {
      ASSERT_TRUE(log.has(183, c.message)) << k;
      EXPECT_EQ(log.find(183, c.message).inserts[0], "B") << k;
    }
    EXPECT_EQ(c.other.format.kind, c.otherAfter.kind) << k;
    EXPECT_EQ(c.other.format.width, c.otherAfter.width) << k;
  }
  VarDescriptor x = descriptor("Dose", kNumericVar, none), y = descriptor("DOSE", kNumericVar, none);
  EXPECT_EQ(CompareNstr(&x, &y), 0);
  y.type = kCharVar;
  EXPECT_NE(CompareNstr(&x, &y), 0);
  const VarDescriptor z = descriptor("Dosage", kNumericVar, none);
  EXPECT_NE(CompareNstr(&x, &z), 0);
}

// CheckData rebinds, keeps what it can of the weight and frequency variables, and ResetData
// puts the input's binding back.
TEST_F(OtherMargins, CheckDataAndResetData) {
  writeFile("o.csv", "b,a,x,f\nu,p,1,2\n");
  int code = runStep([&] {
    auto [ds, other] = open("m", "o");
    LevContext* d = makeDesign(ds, {"a", "b"}, {"x"}, {{{}, {0}, {}}});
    LevRunContext* run = makeRun(ds, d);
    ClassVarRec* weights = records(ds, {"w", "x"});
    run->weights = weights;
    run->nWeight = 2;
    ClassVarRec* freq = records(ds, {"y"});
    run->freq = freq;
    const LsmDataSave saved = SaveData(run);
    EXPECT_EQ(CheckData(run, nullptr), 1);
    ASSERT_EQ(CheckData(run, other), 0);
    EXPECT_EQ(d->classVars[0].var, var(other, "a"));
    EXPECT_EQ(d->classVars[1].var, var(other, "b"));
    EXPECT_EQ(d->contVars[0].var, var(other, "x"));
    // w is absent: only x remains a weight; y is absent: no frequency.
    ASSERT_EQ(run->nWeight, 1);
    EXPECT_EQ(run->weights[0].var, var(other, "x"));
    EXPECT_EQ(run->freq, nullptr);
    ResetData(run, saved);
    EXPECT_EQ(d->classVars[0].var, var(ds, "a"));
    EXPECT_EQ(d->contVars[0].var, var(ds, "x"));
    EXPECT_EQ(run->weights, weights);
    EXPECT_EQ(run->nWeight, 2);
    EXPECT_EQ(run->freq, freq);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv::testing

namespace qrv::testing {
namespace {

// Averaging mode over a multimember LS-means effect: an observation counts for each level its
// members name (once for a level both name), with its whole design row.
class MemberAverages : public stmttest::StatementPass {};

TEST_F(MemberAverages, EachNamedLevelTakesTheObservationOnce) {
  writeFile("mm.csv", "y,a,b\n1,p,q\n2,q,r\n3,r,p\n4,p,p\n");
  writeFile("o.csv", "a,b\np,q\np,p\nq,r\n");
  std::vector<double> rows;
  int code = run("quorvel data=mm; class a b; effect m = mm(a b); model y = m;", {}, [&](QrvContext& ctx) {
    ASSERT_TRUE(xbynext(ctx.dataSet));
    LevRunContext* run = &ctx.levRun;
    run->data->levelPool = xmpoolc(0, 1024, 0x1006);
    xytexit([run] { zlevtrm(run, -1); });
    ASSERT_EQ(zlevrgi(run), kLevOk);
    ASSERT_EQ(run->design->nColumns, 4);
    DataSet* other = xdsopen("o");
    xytexit([other] { xoclose(other, 0); });
    const std::vector<double> multipliers{1, 2};
    LsmCoef* c = zlevlsm(run, 1, stepPool(), multipliers.data(), other, 1, 1);
    ASSERT_NE(c, nullptr);
    rows.assign(c->rows, c->rows + 12);
  });
  EXPECT_EQ(code, 0);
  // Rows (intercept, p, q, r): (p, q) is 1 1 1 0, (p, p) 1 2 0 0, (q, r) 1 0 1 1.
  const std::vector<double> expected{1, 1.5, 0.5, 0, 1, 0.5, 1, 0.5, 1, 0, 1, 1};
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(rows[k], expected[k], 1e-15) << k;
}

}  // namespace
}  // namespace qrv::testing
