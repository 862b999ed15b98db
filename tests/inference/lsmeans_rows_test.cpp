// Containment codes of effects, the numeric test and its cache, LS-means coefficient rows on
// hand-made designs (the rows worked out by hand), and the covariance and correlation cells.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/step.h"
#include "inference/effect_containment.h"
#include "inference/lsmeans_rows.h"
#include "inference/lsmeans_table.h"
#include "levelize/design.h"
#include "levelize/run_context.h"
#include "platform/pools.h"
#include "runtime/missing_value.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

EffectRec effect(std::vector<std::int32_t>& cls, std::vector<std::int32_t>& cont) {
  EffectRec e{};
  e.nAllClass = static_cast<std::int32_t>(cls.size());
  e.allClass = cls.data();
  e.nCont = static_cast<std::int32_t>(cont.size());
  e.contList = cont.data();
  return e;
}

TEST(Containment, CodesFromTheVariableLists) {
  std::vector<std::int32_t> a{0}, ab{0, 1}, b{1}, none, x{0};
  const EffectRec A = effect(a, none), AB = effect(ab, none), B = effect(b, none), Ax = effect(a, x);
  EXPECT_EQ(zlevefc(&AB, &A), 1);
  EXPECT_EQ(zlevefc(&A, &AB), -1);
  EXPECT_EQ(zlevefc(&A, &B), 999);
  EXPECT_EQ(zlevefc(&Ax, &A), 999);
  EXPECT_EQ(zlevefc(&A, &A), 0);
}

// A design with the intercept and one multimember effect of `members` CLASS members over two
// union levels; X'X of four observations, each of one member level.
struct MemberDesign {
  std::vector<std::int32_t> classPos, parts{0};
  std::vector<std::int32_t> memberInverse;
  EftRec eft{};
  EffectRec effects[2]{};
  LevContext design{};

  explicit MemberDesign(int members) {
    for (int m = 0; m < members; ++m) classPos.push_back(m);
    eft.kind = 1;
    eft.nClass = members;
    eft.classPos = classPos.data();
    eft.nColumns = 2;
    memberInverse.assign(static_cast<std::size_t>(members) * 2, 0);
    for (int m = 0; m < members; ++m) memberInverse[static_cast<std::size_t>(m) * 2 + 1] = 1;
    eft.memberInverse = memberInverse.data();
    effects[0].nColumns = 1;
    effects[1].firstColumn = 1;
    effects[1].nColumns = 2;
    effects[1].nParts = 1;
    effects[1].parts = parts.data();
    for (auto& e : effects) e.design = &design;
    design.nEft = 1;
    design.efts = &eft;
    design.nEffects = 2;
    design.effects = effects;
    design.nColumns = 3;
  }
};

TEST(Containment, ConstructedEffectsAndTheIntercept) {
  MemberDesign one(1), two(2);
  EXPECT_EQ(zlevefc(&one.effects[1], &one.effects[0]), 1);
  EXPECT_EQ(zlevefc(&one.effects[0], &one.effects[1]), -1);
  // Two members: only the numeric test can tell, and without its record the answer is 999.
  EXPECT_EQ(zlevefc(&two.effects[1], &two.effects[0]), 999);
  int code = runStep([&] {
    // X'X of rows (1, 1, 0), (1, 0, 1), (1, 0.5, 0.5), (1, 1, 0): the two columns add to the intercept.
    const double rows[4][3] = {{1, 1, 0}, {1, 0, 1}, {1, 0.5, 0.5}, {1, 1, 0}};
    std::vector<double> packed(6, 0.0);
    for (const auto& r : rows)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) packed[static_cast<std::size_t>(i * (i + 1) / 2 + j)] += r[i] * r[j];
    ASSERT_EQ(zlevefi(&two.design, packed.data(), 3, 0, nullptr), 0);
    EXPECT_EQ(EFTContain(&two.effects[1], &two.effects[0], static_cast<EftContainRec*>(two.effects[1].containCache)), 1);
    EXPECT_EQ(zlevefcCached(&two.design, 1, 0), 1);
    // The mirror is stored with the first answer.
    auto* rec = static_cast<EftContainRec*>(two.effects[1].containCache);
    EXPECT_EQ(rec->cache[0][1], -1);
    EXPECT_EQ(rec->cache[1][1], kContainNotComputed);
    // The intercept alone does not span the two columns.
    EXPECT_EQ(EFTContain(&two.effects[0], &two.effects[1], rec), 999);
    two.eft.memberInverse = nullptr;  // the test's own map, not the pool's
    zleveft(&two.design);
    EXPECT_EQ(two.effects[1].containCache, nullptr);
  });
  EXPECT_EQ(code, 0);
}

// LS-means rows of a design of hand-made effects (combinations given per effect).
struct RowsCase {
  test::Design design;
  std::vector<std::vector<std::int32_t>> combos;
};

std::vector<double> rowsOf(test::Design& m, std::vector<std::vector<std::int32_t>>& combos, int position,
                           const std::vector<double>& multipliers) {
  for (std::size_t e = 0; e < combos.size(); ++e) {
    EffectRec& ef = m.effects[e];
    if (combos[e].empty()) continue;
    ef.combos = combos[e].data();
    ef.nCombos = ef.nColumns;
    ef.nCrossed = ef.nAllClass - ef.nNested;
  }
  std::vector<double> out;
  EXPECT_EQ(runStep([&] {
              LevRunContext run{};
              run.design = &m.design;
              LsmCoef* c = zlevlsm(&run, position, stepPool(), multipliers.data(), nullptr, 1, 0);
              ASSERT_NE(c, nullptr);
              out.assign(c->rows, c->rows + static_cast<std::ptrdiff_t>(c->nRows) * m.design.nColumns);
            }),
            0);
  return out;
}

TEST(LSMeansRows, MainEffectsAndACovariate) {
  // 1 + A(2) + B(3) + x: the row of level i of A averages B and holds x at its mean 2.5.
  test::Design m({{"Intercept", {}, {}, 1}, {"A", {0}, {}, 2}, {"B", {1}, {}, 3}, {"x", {}, {0}, 1}}, false);
  std::vector<std::vector<std::int32_t>> combos{{}, {0, 1}, {0, 1, 2}, {}};
  const auto rows = rowsOf(m, combos, 1, {1, 1, 1, 2.5});
  const double third = 1.0 / 3;
  const std::vector<double> expected{1, 1, 0, third, third, third, 2.5, 1, 0, 1, third, third, third, 2.5};
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(rows[k], expected[k], 1e-15) << k;
}

TEST(LSMeansRows, InteractionsAndNestedEffects) {
  // 1 + A(2) + B(A) with levels (b0,a0), (b1,a0), (b0,a1) + A*C(4): LSMEANS A.
  test::Design m({{"Intercept", {}, {}, 1}, {"A", {0}, {}, 2}, {"B(A)", {1, 0}, {}, 3}, {"A*C", {0, 2}, {}, 4}},
                 false);
  m.effects[2].nNested = 1;
  std::vector<std::vector<std::int32_t>> combos{{}, {0, 1}, {0, 0, 1, 0, 0, 1}, {0, 0, 0, 1, 1, 0, 1, 1}};
  auto rows = rowsOf(m, combos, 1, {1, 1, 1, 1});
  const std::vector<double> expected{1, 1, 0, 0.5, 0.5, 0, 0.5, 0.5, 0, 0,   //
                                     1, 0, 1, 0, 0, 1, 0, 0, 0.5, 0.5};
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(rows[k], expected[k], 1e-15) << k;
  rows = rowsOf(m, combos, 3, {1, 1, 1, 1});
  // Row of A*C level (a0, c0): A picks a0, B(A) the a0 group evenly.
  EXPECT_NEAR(rows[1], 1, 1e-15);
  EXPECT_NEAR(rows[3], 0.5, 1e-15);
  EXPECT_NEAR(rows[5], 0, 1e-15);
  EXPECT_NEAR(rows[6], 1, 1e-15);
}

TEST(LSMeansRows, WithoutAnIntercept) {
  test::Design m({{"A", {0}, {}, 2}, {"B", {1}, {}, 2}}, true);
  std::vector<std::vector<std::int32_t>> combos{{0, 1}, {0, 1}};
  const auto rows = rowsOf(m, combos, 1, {1, 1});
  const std::vector<double> expected{0.5, 0.5, 1, 0, 0.5, 0.5, 0, 1};
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(rows[k], expected[k], 1e-15) << k;
}

TEST(LSMeansRows, ConstructedEffectAveragesAtGivenValues) {
  // A collection of x (continuous 0) and C (two levels) crossed with B (two levels) and with z
  // (continuous 1): at x = 5, z = 3 the collection columns are (5, 1, 1) times its two members,
  // each spread over B's two columns, and every column times z.
  std::vector<std::int32_t> contPos{0}, classPos{0}, parts{0}, bList{1}, zList{1};
  EftRec eft{};
  eft.kind = 2;
  eft.nCont = 1;
  eft.contPos = contPos.data();
  eft.nClass = 1;
  eft.classPos = classPos.data();
  eft.nColumns = 3;
  std::vector<double> means(6, 0.0);
  EffectRec ef{};
  ef.nParts = 1;
  ef.parts = parts.data();
  ef.nAllClass = 1;
  ef.allClass = bList.data();
  ef.nClassCols = 2;
  ef.nColumns = 6;
  ef.nCont = 1;
  ef.contList = zList.data();
  ef.columnMeans = means.data();
  LevContext d{};
  d.nEft = 1;
  d.efts = &eft;
  d.nEffects = 1;
  d.effects = &ef;
  LevRunContext run{};
  run.design = &d;
  const double values[] = {5, 3};
  EXPECT_EQ(zlevlsmEftAtVars(&run, values), &d);
  const std::vector<double> expected{30, 30, 6, 6, 6, 6};
  EXPECT_EQ(means, expected);
}

TEST(LSMeansRows, CovarianceAndCorrelationCells) {
  // V of three LS-means (packed): variances 4, 9, 1e-30; covariance 3 between the first two.
  const double V[] = {4, 3, 9, 0, 0, 1e-30};
  std::vector<double> cells(4);
  WriteCovCorr(4, cells.data(), V, 'v', 3, 1, 1e-4, 0);
  EXPECT_EQ(cells[0], 3);
  EXPECT_EQ(cells[1], 9);
  EXPECT_TRUE(isMissing(cells[3]));
  WriteCovCorr(4, cells.data(), V, 'r', 3, 0, 1e-4, 0);
  EXPECT_DOUBLE_EQ(cells[1], 0.5);
  EXPECT_EQ(cells[0], 1);
  // A product of variances not above the tolerance squared gives no correlation.
  EXPECT_TRUE(isMissing(cells[2]));
  WriteCovCorr(4, cells.data(), V, 'r', 3, 0, 1e-4, 1);
  EXPECT_TRUE(isMissing(cells[0]));
}

}  // namespace
}  // namespace qrv
