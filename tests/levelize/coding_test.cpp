#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/step.h"
#include "levelize/coding.h"
#include "levelize/levelize.h"
#include "numerics/kernels.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "tests/levelize/lev_fixture.h"
#include "tests/levelize/model_fixture.h"

namespace qrv {
namespace {

using Rows = std::vector<std::vector<double>>;

std::vector<double> coded(const ClassVarRec& c, int l, int K, double s = 1.0) {
  std::vector<double> out(static_cast<std::size_t>(K) + 1, 99.0);
  zlevflr(&c, out.data(), l, K, s);
  out.pop_back();
  return out;
}

class Coding : public testing::ModelFixture {
 protected:
  // The design row of every observation of the group.
  static Rows rows(LevRunContext* run) {
    Rows out;
    std::vector<double> row(static_cast<std::size_t>(run->design->nColumns));
    run->access.getInit(run);
    while (run->access.getNext(run)) {
      zlevrgd(run, nullptr, nullptr, nullptr);
      zlevrgx(run, nullptr, nullptr, row.data());
      out.push_back(row);
    }
    return out;
  }
};

TEST(CodedRows, EveryParameterizationCode) {
  ClassVarRec c{};
  c.nLevels = 3;
  c.refIndex = 2;
  c.paramCode = 0;  // effect coding
  EXPECT_EQ(coded(c, 0, 2), (std::vector<double>{1, 0}));
  EXPECT_EQ(coded(c, 1, 2), (std::vector<double>{0, 1}));
  EXPECT_EQ(coded(c, 2, 2, 2.0), (std::vector<double>{-2, -2}));
  c.refIndex = 0;
  EXPECT_EQ(coded(c, 0, 2), (std::vector<double>{-1, -1}));
  EXPECT_EQ(coded(c, 2, 2), (std::vector<double>{0, 1}));
  c.refIndex = 2;
  c.paramCode = 2;  // reference coding
  EXPECT_EQ(coded(c, 1, 2), (std::vector<double>{0, 1}));
  EXPECT_EQ(coded(c, 2, 2), (std::vector<double>{0, 0}));
  c.paramCode = 7;  // incremental
  EXPECT_EQ(coded(c, 0, 2), (std::vector<double>{0, 0}));
  EXPECT_EQ(coded(c, 2, 2), (std::vector<double>{1, 1}));
  c.paramCode = 9;  // t = sqrt(1.5 d / (d^2 - 1)) with d = 3
  EXPECT_EQ(coded(c, 0, 2), (std::vector<double>{-0.75, -0.75}));
  EXPECT_EQ(coded(c, 1, 2), (std::vector<double>{0.75, -0.75}));
  EXPECT_EQ(coded(c, 2, 2), (std::vector<double>{0.75, 0.75}));
  c.paramCode = 4;  // powers of the raw value
  VarDescriptor numeric;
  RawLevel raw[3];
  raw[0].number = 2, raw[1].number = 5, raw[2].number = 0;
  c.var = &numeric;
  c.rawValues = raw;
  EXPECT_EQ(coded(c, 1, 2), (std::vector<double>{5, 25}));
  EXPECT_EQ(coded(c, 2, 2), (std::vector<double>{0, 0}));
  VarDescriptor text;
  text.type = kCharVar;
  c.var = &text;
  EXPECT_EQ(coded(c, 1, 2), (std::vector<double>{2, 4}));  // level number + 1
  // Codes with a coding matrix scale its row; a single level has no columns at all.
  double m[] = {0.5, 1.5, -1, 2, 0.5, -3.5};
  c.paramCode = 8;
  c.coding = m;
  EXPECT_EQ(coded(c, 1, 2, 2.0), (std::vector<double>{-2, 4}));
  EXPECT_EQ(coded(c, 1, 3, 1.0), (std::vector<double>{-1, 2, 0}));  // never past the row
  c.nLevels = 1;
  EXPECT_EQ(coded(c, 0, 0), (std::vector<double>{}));

  double block[6] = {1, 2};
  const double v3[] = {3, 4, 5};
  zlevCrossMultiply(block, 2, v3, 3);
  EXPECT_EQ(std::vector<double>(block, block + 6), (std::vector<double>{3, 4, 5, 6, 8, 10}));
  double eff[6] = {1, 2};
  zlevEffCrossMultiply(eff, 2, v3, 3);
  EXPECT_EQ(std::vector<double>(eff, eff + 6), (std::vector<double>{3, 6, 4, 8, 5, 10}));
}

TEST_F(Coding, MatrixCodesGiveCentredColumnsAndOneLevelGivesNone) {
  writeFile("c.csv", "c,s\na,k\nb,k\nc,k\nd,k\n");
  for (int code : {0, 1, 3, 5, 8, 10}) {
    testing::Model m{{"c", "s"}, {}, {"c", "s"}};
    m.fullRank = true;
    withRun(
        "c", m, [code](LevRunContext* run) { run->design->classVars[0].paramCode = run->design->classVars[1].paramCode = code; },
        [code](LevRunContext* run) {
          const ClassVarRec& c = run->design->classVars[0];
          for (int k = 0; k < 3; ++k) {
            double sum = 0, squares = 0;
            for (int l = 0; l < 4; ++l) {
              const double v = coded(c, l, 3)[static_cast<std::size_t>(k)];
              sum += v;
              squares += v * v;
            }
            EXPECT_NEAR(sum, 0.0, 1e-12) << code;
            if (code != 0) {
              EXPECT_NEAR(squares, 4.0, 1e-12) << code;
            }
          }
          // The single-level variable: no coding matrix, no columns, nothing written.
          const ClassVarRec& s = run->design->classVars[1];
          EXPECT_EQ(s.coding, nullptr);
          EXPECT_EQ(run->design->effects[2].nColumns, 0);
          double block[2] = {5, 5};
          EXPECT_EQ(zlevpar(run, 2, block), 0);
          EXPECT_EQ(block[0], 5.0);
        });
  }
}

// Reference coding by hand: level l of n with the last level as reference.
std::vector<double> ref(int l, int n) {
  std::vector<double> v(static_cast<std::size_t>(n - 1), 0.0);
  if (l < n - 1) v[static_cast<std::size_t>(l)] = 1.0;
  return v;
}
std::vector<double> effect(int l, int n) {
  std::vector<double> v = ref(l, n);
  if (l == n - 1) std::fill(v.begin(), v.end(), -1.0);
  return v;
}
std::vector<double> kron(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (double x : a)
    for (double y : b) out.push_back(x * y);
  return out;
}

TEST_F(Coding, FullRankDesignRows) {
  writeFile("f.csv", "A,B,N\na1,b1,n3\na2,b2,n1\na3,b1,n4\na1,b2,n2\na3,b2,n2\n");
  const std::vector<std::vector<int>> levels = {{0, 0, 2}, {1, 1, 0}, {2, 0, 3}, {0, 1, 1}, {2, 1, 1}};
  for (int code : {0, 2}) {
    testing::Model m{{"A", "B", "N"}, {}, {"A", "A*B", "A(N)"}};
    m.fullRank = true;
    withRun(
        "f", m, [code](LevRunContext* run) { run->design->classVars[0].paramCode = run->design->classVars[1].paramCode = code; },
        [&](LevRunContext* run) {
          LevContext* d = run->design;
          ASSERT_EQ(d->nColumns, 1 + 2 + 2 + 8);
          auto one = code == 0 ? effect : ref;
          const Rows got = rows(run);
          ASSERT_EQ(got.size(), levels.size());
          for (std::size_t k = 0; k < levels.size(); ++k) {
            const int a = levels[k][0], b = levels[k][1], n = levels[k][2];
            std::vector<double> want{1.0};
            for (double v : one(a, 3)) want.push_back(v);
            for (double v : kron(one(a, 3), one(b, 2))) want.push_back(v);
            std::vector<double> nested(8, 0.0);  // the block of N's level, A coded inside it
            for (int j = 0; j < 2; ++j) nested[static_cast<std::size_t>(n * 2 + j)] = one(a, 3)[static_cast<std::size_t>(j)];
            want.insert(want.end(), nested.begin(), nested.end());
            EXPECT_EQ(got[k], want) << "code " << code << " observation " << k;
            // Under reference coding the column of a cell is the one the level table names.
            if (code != 2) continue;
            const EffectRec& an = d->effects[3];
            for (int c = 0; c < an.nColumns; ++c)
              if (got[k][static_cast<std::size_t>(an.firstColumn + c)] != 0.0) {
                EXPECT_EQ((std::vector<int>{an.levelTable[2 * c], an.levelTable[2 * c + 1]}), (std::vector<int>{a, n}));
              }
          }
        });
  }
}

TEST_F(Coding, FullRankWithoutInterceptKeepsEveryLevelOfTheFirstEffect) {
  writeFile("f.csv", "A,B\na1,b1\na2,b2\na3,b1\n");
  testing::Model m{{"A", "B"}, {}, {"A", "B"}};
  m.fullRank = true;
  m.noint = true;
  withRun("f", m, {}, [](LevRunContext* run) {
    LevContext* d = run->design;
    ASSERT_EQ(d->nColumns, 4);
    EXPECT_EQ(rows(run), (Rows{{1, 0, 0, 1}, {0, 1, 0, -1}, {0, 0, 1, 1}}));
    std::vector<std::string> names(d->colNames, d->colNames + 4);
    EXPECT_EQ(names, (std::vector<std::string>{"Aa1", "Aa2", "Aa3", "Bb1"}));
  });
}

TEST_F(Coding, AveragingOverLevelCoefficients) {
  writeFile("v.csv", "A,x\na1,2\na2,3\na3,4\n");
  testing::Model m{{"A"}, {"x"}, {"A", "A*x"}};
  withRun("v", m, {}, [](LevRunContext* run) {
    double coef[] = {0.2, 0.3, 0.5};
    double* coefs[] = {coef};
    run->classCoefs = coefs;
    const Rows got = rows(run);
    EXPECT_EQ(got[1], (std::vector<double>{1, 0.2, 0.3, 0.5, 0.2 * 3, 0.3 * 3, 0.5 * 3}));
    coef[1] = missingValue();
    const Rows missing = rows(run);
    EXPECT_TRUE(isMissing(missing[0][2]));
    EXPECT_TRUE(isMissing(missing[0][5]));
    EXPECT_EQ(missing[0][3], 0.5);
    run->classCoefs = nullptr;
  });
}

// Adds every observation's w z z' both ways: through zlevscp and densely from the design row.
void crossProducts(LevRunContext* run, std::vector<double>& packed, std::vector<double>& dense) {
  LevContext* d = run->design;
  const int n = d->nColumns + 1;
  packed.assign(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  dense = packed;
  std::vector<double> row(static_cast<std::size_t>(n));
  double y = 0, w = 0;
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    if (zlevrgd(run, &y, &w, nullptr) != 0) continue;
    zlevrgx(run, nullptr, nullptr, row.data());
    row[static_cast<std::size_t>(d->nColumns)] = y;
    EXPECT_EQ(zlevscp(run, packed.data(), 1, &y, w), 1);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) dense[static_cast<std::size_t>(i * (i + 1) / 2 + j)] += w * row[static_cast<std::size_t>(i)] * row[static_cast<std::size_t>(j)];
  }
}

TEST_F(Coding, WeightedCrossProductsAgreeWithTheDenseSum) {
  writeFile("w.csv", "A,B,x,y,w\na1,b1,0.5,1,1\na1,b2,1,2,2\na2,b1,1.5,4,0.5\na3,b2,2,3,1\na2,b2,-1,5,3\na1,b1,,6,1\n");
  for (bool fullRank : {false, true}) {
    testing::Model m{{"A", "B"}, {"x"}, {"A", "B", "A*B", "x", "A*x"}};
    m.fullRank = fullRank;
    withRun("w", m, responseAndWeight, [](LevRunContext* run) {
      std::vector<double> packed, dense;
      crossProducts(run, packed, dense);
      ASSERT_EQ(packed.size(), dense.size());
      EXPECT_EQ(dense[0], 7.5);  // the weights of the five usable observations
      for (std::size_t k = 0; k < packed.size(); ++k) EXPECT_NEAR(packed[k], dense[k], 1e-12) << k;
      // A missing or zero weight adds nothing.
      std::vector<double> before = packed;
      double yv = 1;
      EXPECT_EQ(zlevscp(run, packed.data(), 1, &yv, missingValue()), 0);
      EXPECT_EQ(zlevscp(run, packed.data(), 1, &yv, 0.0), 0);
      EXPECT_EQ(packed, before);
    });
  }
}

TEST_F(Coding, CrossProductsOfTheInterceptAlone) {
  writeFile("i.csv", "y\n3\n");
  testing::Model m{{}, {}, {}};
  withRun("i", m, {}, [](LevRunContext* run) {
    run->access.getInit(run);
    ASSERT_TRUE(run->access.getNext(run));
    zlevrgd(run, nullptr, nullptr, nullptr);
    std::vector<double> packed(3, 0.0);
    const double y = 3;
    EXPECT_EQ(zlevscp(run, packed.data(), 1, &y, 2.0), 1);
    EXPECT_EQ(packed, (std::vector<double>{2, 6, 18}));
  });
}

}  // namespace
}  // namespace qrv
