/*
 * Checks the questions that can be asked of a finished design: which levels a column stands for,
 * which column a level text means, which columns and means an effect has, and which effects
 * contain others. Most designs are levelized from small data files through withRun; parts that a
 * model statement cannot give are filled in by hand. Where rows are needed, getInit comes first,
 * then getNext and zlevrgd for each observation, and after that zlevrgx or the effect queries use
 * the current one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/step.h"
#include "levelize/effect_queries.h"
#include "levelize/levelize.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "tests/levelize/lev_fixture.h"
#include "tests/levelize/model_fixture.h"

namespace qrv {
namespace {

std::vector<int> ints(const std::int32_t* p, int n) { return std::vector<int>(p, p + n); }

template <class T>
T* stepCopy(std::vector<T> v) {
  // The extra element keeps the request above zero for an empty vector. The pool owns the copy, so
  // nobody frees it.
  T* p = poolArray<T>(stepPool(), v.size() + 1);
  std::copy(v.begin(), v.end(), p);
  return p;
}

class Queries : public testing::ModelFixture {};

// Multimember A/B over the union a, b, c; a collection of x and CLASS members C1 (2 levels)
// and C2 (3 levels); the CLASS levels come from levelizing the data.
TEST_F(Queries, InverseMapsLevelPositionsAndLevelTexts) {
  writeFile("m.csv", "A,B,C1,C2,x\na,b,p,r,1\nb,c,q,s,2\na,c,p,t,3\n");
  testing::Model m{{"A", "B", "C1", "C2"}, {"x"}, {"A", "B", "C1", "C2", "x"}};
  withRun("m", m, {}, [](LevRunContext* run) {
    LevContext* d = run->design;
    d->nEft = 5;
    d->efts = poolArray<EftRec>(stepPool(), 5);
    EftRec& empty = d->efts[0];  // a multimember without members comes first
    empty.kind = 1;
    EftRec& mm = d->efts[1];
    mm.kind = 1;
    mm.nClass = 2;
    mm.classPos = stepCopy<std::int32_t>({0, 1});
    mm.nColumns = 3;
    // A has the levels a and b, which are 0 and 1 in the union; B has b and c, which are 1 and 2.
    mm.levelMaps = stepCopy<std::int32_t*>({stepCopy<std::int32_t>({0, 1}), stepCopy<std::int32_t>({1, 2})});
    EftRec& coll = d->efts[2];
    coll.kind = 2;
    coll.nCont = 1;
    coll.contPos = stepCopy<std::int32_t>({0});
    coll.nClass = 2;
    coll.classPos = stepCopy<std::int32_t>({2, 3});
    // One column for x, two for C1 and three for C2.
    coll.nColumns = 6;
    EftRec& lag = d->efts[3];
    lag.kind = 5;
    lag.lag = poolRecord<EftLagRec>(stepPool());
    d->efts[4].kind = 3;

    // The empty record is reported, and the records after it still get their maps.
    EXPECT_EQ(zlevMapEftLevInverse(nullptr, d), 1);
    EXPECT_EQ(empty.memberInverse, nullptr);
    // Three union levels for A, then three for B. A does not have c, and B does not have a, so
    // those entries are -1.
    EXPECT_EQ(ints(mm.memberInverse, 6), (std::vector<int>{0, 1, -1, -1, 0, 1}));
    // Five CLASS columns per member, without the column of x: C1 owns the first two and C2 the
    // last three.
    EXPECT_EQ(ints(coll.classInverse, 10), (std::vector<int>{0, 1, -1, -1, -1, -1, -1, 0, 1, 2}));

    // An effect made of the multimember and the collection parts.
    EffectRec ef{};
    ef.design = d;
    ef.nParts = 2;
    ef.parts = stepCopy<std::int32_t>({1, 2});
    ef.nColumns = 18;
    ef.rowLen = 2;
    std::vector<std::int32_t> table;
    // The multimember position varies slowest, so an effect column is a * 6 + b, and each row of
    // the table holds the pair (a, b).
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 6; ++b) table.insert(table.end(), {a, b});
    ef.levelTable = table.data();
    std::int32_t out[8];
    ASSERT_EQ(zlevGetEfClassLevels(&ef, 2 * 6 + 4, out), 4);  // union column c, collection column 4
    // The output has one entry per CLASS member, A, B, C1 and C2. Level c is B's level 1 and
    // unknown to A; collection column 4 is C2's level 1.
    EXPECT_EQ(ints(out, 4), (std::vector<int>{-1, 1, -1, 1}));
    ASSERT_EQ(zlevGetEfClassLevels(&ef, 0, out), 4);  // column 0 is the continuous member
    EXPECT_EQ(ints(out, 4), (std::vector<int>{0, -1, -1, -1}));

    // A multimember takes one value because its members share the union levels, while a collection
    // takes one for each CLASS member. The effect needs the sum, 1 + 2.
    EXPECT_EQ(zlevEftClValN(&ef, 0), 1);
    EXPECT_EQ(zlevEftClValN(&ef, 1), 2);
    EXPECT_EQ(zlevEfClValN(&ef), 3);
    // The blank text leaves C1 unnamed, and the blanks around s are ignored. The result skips x
    // and the two columns of C1, then adds level 1 of C2: column 4.
    const char* level1OfC2[] = {"", " s "};
    EXPECT_EQ(zlevEftClValParm(&ef, 1, level1OfC2, 2), 1 + 2 + 1);
    const char* two[] = {"p", "s"};
    EXPECT_EQ(zlevEftClValParm(&ef, 1, two, 2), -1);  // exactly one member may be named
    const char* unknown[] = {"", "zz"};
    EXPECT_EQ(zlevEftClValParm(&ef, 1, unknown, 2), -1);
    static char la[] = "a", lb[] = "b", lc[] = "c";
    char* names[] = {la, lb, lc};
    std::int32_t lens[] = {1, 1, 1};
    // The text lookup in a multimember goes through the names of the union levels, so they have to
    // be set before the call.
    mm.levelNames = names;
    mm.levelNameLens = lens;
    const char* c[] = {"c"};
    EXPECT_EQ(zlevEftClValParm(&ef, 0, c, 1), 2);

    // Positions the current observation takes: C1 level 1 and C2 level 0; A and B both at b.
    std::int32_t pos[6];
    char seen[6];
    run->levelIndex[2] = 1;
    run->levelIndex[3] = 0;
    ASSERT_EQ(zlevLSMBylevel(run, &coll, pos, seen), 2);
    // C1 at level 1 is column 1 + 1 = 2, and C2 at level 0 is column 1 + 2 + 0 = 3.
    EXPECT_EQ(ints(pos, 2), (std::vector<int>{2, 3}));
    run->levelIndex[0] = 1;
    run->levelIndex[1] = 0;
    // A's level 1 and B's level 0 are both union level 1, so the position is reported once and the
    // count is 1, not 2.
    ASSERT_EQ(zlevLSMBylevel(run, &mm, pos, seen), 1);
    EXPECT_EQ(pos[0], 1);
    lag.lag->lagLevel = 2;
    ASSERT_EQ(zlevLSMBylevel(run, &lag, pos, seen), 1);
    EXPECT_EQ(pos[0], 2);
    // A negative lag level has no column, so the query answers -1, as it does for the spline part
    // after it.
    lag.lag->lagLevel = -2;
    EXPECT_EQ(zlevLSMBylevel(run, &lag, pos, seen), -1);
    EXPECT_EQ(zlevLSMBylevel(run, &d->efts[4], pos, seen), -1);
  });
}

TEST_F(Queries, EffectColumnsAgreeWithTheDesignRow) {
  writeFile("r.csv", "A,B,x\n1,a,0.5\n1,b,1\n2,a,1.5\n3,b,2\n3,a,-1\n");
  testing::Model m{{"A", "B"}, {"x"}, {"A", "B", "A*B", "x", "A*x", "B(A)"}};
  withRun("r", m, {}, [](LevRunContext* run) {
    LevContext* d = run->design;
    std::vector<double> row(static_cast<std::size_t>(d->nColumns)), cols(row.size());
    int observations = 0;
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      // Reads the observation into the run. It has to come before zlevrgx and the effect queries,
      // which work on what it left there.
      ASSERT_EQ(zlevrgd(run, nullptr, nullptr, nullptr), 0u);
      zlevrgx(run, nullptr, nullptr, row.data());
      for (int e = 0; e < d->nEffects; ++e) {
        const EffectRec& ef = d->effects[e];
        // No design value in this data is 7, so a 7 that survives shows a column that was not
        // written.
        std::fill(cols.begin(), cols.end(), 7.0);
        zlevGetEfCols(run, e, cols.data());
        for (int c = 0; c < d->nColumns; ++c) {
          const bool own = c >= ef.firstColumn && c < ef.firstColumn + ef.nColumns;
          EXPECT_EQ(cols[static_cast<std::size_t>(c)], own ? row[static_cast<std::size_t>(c)] : 7.0) << "effect " << e << " column " << c;
        }
        std::fill(cols.begin(), cols.end(), 7.0);
        EXPECT_EQ(zlevGetEfNosepCols(run, e, 1, cols.data()), ef.nColumns);
        // The separate query must give the same values in the effect's own range as the full
        // design row.
        EXPECT_TRUE(std::equal(cols.begin() + ef.firstColumn, cols.begin() + ef.firstColumn + ef.nColumns, row.begin() + ef.firstColumn));
      }
      ++observations;
    }
    EXPECT_EQ(observations, 5);
  });
}

TEST_F(Queries, EffectMeansOfTheGroup) {
  writeFile("r.csv", "A,x\n1,0.5\n1,1\n2,1.5\n2,3\n");
  testing::Model m{{"A"}, {"x"}, {"A", "x", "A*x"}};
  withRun("r", m, {}, [](LevRunContext* run) {
    LevContext* d = run->design;
    std::vector<double> sums(static_cast<std::size_t>(d->nColumns)), row(sums.size());
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      zlevrgd(run, nullptr, nullptr, nullptr);
      zlevrgx(run, nullptr, nullptr, row.data());
      // The column sums end up as 4 for the intercept, 2 and 2 for A, 6 for x, and 1.5 and 4.5 for
      // A*x.
      for (std::size_t c = 0; c < row.size(); ++c) sums[c] += row[c];
    }
    std::vector<double> means(static_cast<std::size_t>(d->nEffects));
    zlevEfMeans(run, sums.data(), means.data(), nullptr, 1.0 / 4);
    // An effect's mean is the sum over its columns times the scale: A gives (2 + 2) / 4 = 1 and
    // A*x gives (1.5 + 4.5) / 4 = 1.5.
    EXPECT_EQ(means, (std::vector<double>{1.0, 1.0, 1.5, 1.5}));
    // Each mean is divided by its own divisor, but a missing or zero divisor leaves it alone, as
    // for A and x here.
    const std::vector<double> divisors{2.0, missingValue(), 0.0, 3.0};
    zlevEfMeans(run, sums.data(), means.data(), divisors.data(), 1.0 / 4);
    EXPECT_EQ(means, (std::vector<double>{0.5, 1.0, 1.5, 0.5}));
    zlevEfMeans(run, nullptr, means.data(), nullptr, 1.0);  // nothing to do
    // No effect of this model has a polynomial, spline or collection part, and none gets averages
    // per column.
    for (int e = 0; e < d->nEffects; ++e) EXPECT_EQ(d->effects[e].columnMeans, nullptr);
  });
}

// Column averages of effects with polynomial, spline and collection parts, on a design made by
// hand (constructed parts cannot come from statements here).
TEST_F(Queries, ColumnMeansOfConstructedParts) {
  int code = runStep([] {
    auto* d = poolRecord<LevContext>(stepPool());
    d->nClass = 2;
    d->classVars = poolArray<ClassVarRec>(stepPool(), 2);
    d->classVars[0].nLevels = 2;
    d->classVars[1].nLevels = 2;
    d->nEft = 4;
    d->efts = poolArray<EftRec>(stepPool(), 4);
    // Returns a reference, so that the caller can add the fields that belong to one kind of part.
    auto part = [d](int k, int kind, int nColumns) -> EftRec& {
      d->efts[k].kind = kind;
      d->efts[k].nColumns = nColumns;
      return d->efts[k];
    };
    part(0, 4, 2);                 // polynomial, whole
    part(1, 4, 1).separated = 1;   // separated polynomial term
    part(2, 3, 3).spline = poolRecord<EftSplineRec>(stepPool());  // spline, not split
    EftRec& coll = part(3, 2, 3);  // collection of a continuous and a CLASS member
    coll.nCont = 1;
    coll.nClass = 1;
    coll.classPos = stepCopy<std::int32_t>({1});
    auto effect = [d](int first, int nColumns, std::vector<std::int32_t> parts, bool withA) {
      EffectRec ef{};
      ef.design = d;
      ef.firstColumn = first;
      ef.nColumns = nColumns;
      ef.nParts = static_cast<int>(parts.size());
      ef.parts = stepCopy(parts);
      ef.nAllClass = withA ? 1 : 0;
      // Both entries exist even without A; the counts nAllClass and nCrossed decide whether they
      // are read.
      ef.allClass = stepCopy<std::int32_t>({0, 0});
      ef.crossed = ef.allClass;
      ef.nCrossed = ef.nAllClass;
      ef.nClassCols = withA ? 2 : 1;
      ef.nCombos = ef.nClassCols;
      ef.combos = withA ? stepCopy<std::int32_t>({0, 1}) : nullptr;
      return ef;
    };
    d->nEffects = 4;
    d->effects = poolArray<EffectRec>(stepPool(), 4);
    // The four effects take the columns 0-1, 2-3, 4-9 and 10-12 without gaps, which makes the 13
    // sums below.
    d->effects[0] = effect(0, 2, {0}, false);   // covariate-only polynomial
    d->effects[1] = effect(2, 2, {1}, true);    // A by a separated term
    d->effects[2] = effect(4, 6, {2}, true);    // A by a spline
    d->effects[3] = effect(10, 3, {3}, false);  // a collection alone
    LevRunContext* run = makeRun(nullptr, d);
    zlevLevelsAll(run, 0, nullptr);
    const std::vector<double> sums{2, 4, 1, 3, 1, 2, 3, 4, 5, 6, 8, 4, 6};
    std::vector<double> means(4);
    zlevEfMeans(run, sums.data(), means.data(), nullptr, 0.5);
    // Sums over each effect's columns, halved: 6, 4, 21 and 18 become 3, 2, 10.5 and 9.
    EXPECT_EQ(means, (std::vector<double>{3, 2, 10.5, 9}));
    auto cm = [d](int e) { return std::vector<double>(d->effects[e].columnMeans, d->effects[e].columnMeans + d->effects[e].nColumns); };
    EXPECT_EQ(cm(0), (std::vector<double>{1, 2}));  // each column its own average
    EXPECT_EQ(cm(1), (std::vector<double>{2, 2}));  // every column the effect's mean
    // Spline columns pair up across the levels of A: (1+2)/2, (3+4)/2, (5+6)/2, times the scale.
    EXPECT_EQ(cm(2), (std::vector<double>{0.75, 0.75, 1.75, 1.75, 2.75, 2.75}));
    // The continuous member's own average times the member count; the CLASS columns the count.
    EXPECT_EQ(cm(3), (std::vector<double>{8, 2, 2}));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Queries, ContainmentOfEffects) {
  const std::int32_t l112[] = {1, 1, 2}, l12[] = {1, 2}, l21[] = {2, 1}, l13[] = {1, 3};
  // Repeats do not spoil containment in this comparison: {1, 1, 2} contains {1, 2}. The order of
  // the items does not matter either.
  EXPECT_EQ(cont_lstcmp(l112, 3, l12, 2), 1);
  EXPECT_EQ(cont_lstcmp(l12, 2, l21, 2), 0);
  EXPECT_EQ(cont_lstcmp(l13, 2, l12, 2), 999);
  EXPECT_EQ(cont_lstcmp(l12, 2, l112, 3), -1);
  EXPECT_EQ(cont_lstcmp(l12, 0, l12, 0), 0);
  // x against x*x: related by all variables, unrelated by CLASS variables.
  const std::int32_t x[] = {0}, xx[] = {0, 0};
  const EffectSummary s[] = {{0, 1, 0, nullptr, x, nullptr}, {0, 2, 0, nullptr, xx, nullptr}};
  EXPECT_EQ(levefc_all(0, 1, s), -1);
  // Neither effect has CLASS variables, and two different effects without them count as unrelated.
  // An effect compared with itself still gives 0.
  EXPECT_EQ(levefc_class(0, 1, s), 999);
  EXPECT_EQ(levefc_class(1, 1, s), 0);

  writeFile("h.csv", "A,B,x,z\n1,a,1,2\n2,b,3,4\n");
  testing::Model m{{"A", "B"}, {"x", "z"}, {"x", "x*A", "A", "B", "A*B", "z"}};
  withRun("h", m, {}, [](LevRunContext* run) {
    const int nE = run->design->nEffects;
    // Both modes must give the same relations for this model.
    for (int mode : {1, 2}) {
      std::vector<std::int32_t> nContainers(static_cast<std::size_t>(nE)), nContained(static_cast<std::size_t>(nE));
      std::vector<std::int32_t*> contained(static_cast<std::size_t>(nE)), containers(static_cast<std::size_t>(nE));
      EffectHierarchy q{run, stepPool(), nullptr, nullptr, 1, mode, 0, nContainers.data(), nContained.data(), contained.data(), containers.data()};
      ASSERT_EQ(zlevhier(&q), 0);
      // 0 Intercept, 1 x, 2 x*A, 3 A, 4 B, 5 A*B, 6 z; the intercept is never related.
      EXPECT_EQ(nContained, (std::vector<std::int32_t>{0, 0, 2, 0, 0, 2, 0}));
      // The reverse view: A lies in x*A and in A*B, while x and B each lie in one effect.
      EXPECT_EQ(nContainers, (std::vector<std::int32_t>{0, 1, 0, 2, 1, 0, 0}));
      // The lists hold effect numbers in ascending order. They are read just for effects whose
      // count is not zero.
      EXPECT_EQ(ints(contained[2], 2), (std::vector<int>{1, 3}));
      EXPECT_EQ(ints(contained[5], 2), (std::vector<int>{3, 4}));
      EXPECT_EQ(ints(containers[3], 2), (std::vector<int>{2, 5}));
    }
    // Mode 0 leaves the output arrays unused, so null pointers do no harm here.
    EffectHierarchy none{run, stepPool(), nullptr, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(zlevhier(&none), 0);  // no comparator chosen: nothing computed
  });
}

TEST_F(Queries, LevelsByTextAndVariablesByName) {
  writeFile("t.csv", "A,B,x,z\n1,a,1,2\n2,b,3,4\n2,a,5,6\n");
  testing::Model m{{"A", "B"}, {"x", "z"}, {"A*B", "x"}};
  withRun("t", m, {}, [](LevRunContext* run) {
    const LevContext* d = run->design;
    // Effect 0 is the intercept, so A*B is number 1.
    const EffectRec& ab = d->effects[1];
    const char* exact[] = {"2", "b"};
    const char* more[] = {" 2 ", "a", "ignored"};
    const char* fewer[] = {"2"};
    EXPECT_EQ(zlevEftClValParm(&ab, 0, exact, 2), 2);  // combinations (1,a), (2,a), (2,b)
    // Blanks around a text are ignored, and so is the surplus third text. (2,a) is the second
    // combination, position 1.
    EXPECT_EQ(zlevEftClValParm(&ab, 0, more, 3), 1);
    // Two CLASS variables need two texts; with one there is no way to pick a combination.
    EXPECT_EQ(zlevEftClValParm(&ab, 0, fewer, 1), -1);
    EXPECT_EQ(zlevEftClValN(&ab, 0), 2);

    std::int32_t pos = -5;
    // Upper case and trailing blanks do not prevent a match. The result is the variable's number,
    // and pos receives its place among the continuous variables.
    EXPECT_EQ(zlevFindContVarInModel(d, "X  ", &pos), d->contVars[0].var->number);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(zlevFindContVarInModel(d, "z", &pos), -1);  // not used by an effect
    // An empty name gives 0, which sets it apart from a name that is not found.
    EXPECT_EQ(zlevFindContVarInModel(d, "", &pos), 0);
    EXPECT_EQ(strjscmp("  ab ", 5, "ab", 2), 0);
    EXPECT_NE(strjscmp(" ab", 3, "ac ", 3), 0);
    // A response that is also a CLASS variable finds that variable's level slot.
    ClassVarRec responses[2]{};
    responses[0].var = d->classVars[1].var;
    responses[1].var = d->contVars[0].var;
    std::int32_t* map[2] = {};
    run->nResponse = 2;
    run->responses = responses;
    run->respClassMap = map;
    FindYonClass(run);
    // The map points at the slot itself and not at a copy of the level, so it follows the run from
    // one observation to the next.
    EXPECT_EQ(map[0], &run->levelIndex[1]);
    EXPECT_EQ(map[1], nullptr);
    // The arrays above are local to this block, so the count goes back to 0 before they disappear.
    run->nResponse = 0;
  });
  testing::Model noCont{{"A"}, {"x"}, {"A"}};
  withRun("t", noCont, {}, [](LevRunContext* run) {
    std::int32_t pos = -5;
    // When no effect uses a continuous variable the answer is 0 instead of -1, and pos keeps its
    // old value.
    EXPECT_EQ(zlevFindContVarInModel(run->design, "x", &pos), 0);
    EXPECT_EQ(pos, -5);
  });
}

}  // namespace
}  // namespace qrv
