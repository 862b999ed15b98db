// Kenward-Roger, Satterthwaite, the multivariate adjustment and the ANOVA-type statistic through
// the line statistics. Reference values: the textbook formulas evaluated independently in Python
// (dense 3 x 3 algebra, closed-form 2 x 2 eigen decomposition).
#include "inference/line_adjust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "inference/group_fit.h"
#include "tests/inference/adjusted_line.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Passed to QrvLineFill as the scale, since kPhi is used as a complete covariance.
const double M = missingValue();

// Phi, D_0, D_1 packed 3 x 3; W packed 2 x 2.
const std::vector<double> kPhi{4, 1, 3, 0.5, 0.2, 2};
// Packed by rows of the lower triangle, (0,0), (1,0), (1,1), (2,0), (2,1), (2,2), so the diagonal
// here is 1, 0.5, 0.3.
const std::vector<double> kD0{1, 0.2, 0.5, 0, 0.1, 0.3};
const std::vector<double> kD1{0.3, 0, 0.8, 0.1, 0.2, 0.6};
const std::vector<double> kW{0.5, 0.1, 0.2};
// Two contrasts by rows, (1, -1, 0) and (0, 1, -1). With kB they give -1.5 and 3; a one-row line
// uses just the first three values.
const std::vector<double> kL{1, -1, 0, 0, 1, -1};
const std::vector<double> kB{1, 2.5, -0.5};

struct Bench {
  double* derivs[2] = {const_cast<double*>(kD0.data()), const_cast<double*>(kD1.data())};
  // Owns the lines behind the records that line() returns. A returned LineRec is a copy that
  // shares its pointers with the element here, so the Bench must outlive it.
  std::vector<test::AdjustedLine> made;

  LineRec line(std::int32_t rows, std::int32_t method) {
    // Keeps the first four lines in place: without the reserve, a later emplace_back could move
    // elements whose records are already in use.
    made.reserve(4);
    // kPhi serves both as the covariance of the statistic and as the unadjusted Phi. This is why
    // the one-row cases agree between the two methods.
    made.emplace_back(test::AdjustedInput{rows, 3, 2, method, kL.data(), kPhi.data(), kPhi.data(), kB.data(),
                                          kW.data(), derivs, 1000});
    return made.back().line;
  }
};

TEST(AdjustedLine, KenwardRogerAndSatterthwaiteDdfAndScaledF) {
  struct Case {
    const char* name;
    std::int32_t rows, method;
    // A multiplier of 0 means that F was not scaled.
    double ddf, stat, multiplier;
  };
  // F of the two rows with Phi: 0.9782608695652173; Kenward-Roger scales it by 0.9986054632385818.
  const std::vector<Case> cases{
      {"Kenward-Roger, two rows", 2, 1, 54.01032139158184, 0.9768966488203517, 0.9986054632385818},
      {"Kenward-Roger, one row", 1, 1, 45.913682277318635, -1.5 / std::sqrt(5.0), 0},
      {"Satterthwaite, two rows", 2, 2, 54.17010358557959, 0.9782608695652173, 0},
      {"Satterthwaite, one row", 1, 2, 45.913682277318635, -1.5 / std::sqrt(5.0), 0},
  };
  // For one row, L Phi L' = 4 + 3 - 2 = 5, so t = -1.5 / sqrt(5). Both derivatives give 1.1, the
  // variance term is 1.21 * 0.9 = 1.089, and DDF = 2 * 25 / 1.089 = 45.91.
  for (const auto& c : cases) {
    EXPECT_EQ(runStep([&] {
                Bench bench;
                LineRec l = bench.line(c.rows, c.method);
                QrvLineFill(&l, M);
                EXPECT_NEAR(l.ddf, c.ddf, 1e-9 * c.ddf) << c.name;
                EXPECT_NEAR(l.stat, c.stat, 1e-12) << c.name;
                EXPECT_EQ(l.multiplier == 0, c.multiplier == 0) << c.name;
                if (c.multiplier != 0) { EXPECT_NEAR(l.multiplier, c.multiplier, 1e-12) << c.name; }
              }),
              0);
  }
}

TEST(AdjustedLine, DdfIsBoundedByOneAndTheResidualDf) {
  EXPECT_EQ(runStep([] {
              Bench bench;
              LineRec l = bench.line(1, 2);
              l.lcl[0] = 0.4;
              // 2 * 0.4^2 / v with v = 1.1^2 * (0.5 + 2 * 0.1 + 0.2) is below 1.
              EXPECT_EQ(Satterthwaite(&l), 1.0);
              l.ddfCap = 10;
              // 2 * 100^2 / 1.089 is about 18365, far above the cap of 10.
              l.lcl[0] = 100;
              EXPECT_EQ(Satterthwaite(&l), 10.0);
              // Without the covariance-parameter input the DDF stays as it was.
              LineRec none = bench.line(2, 1);
              // A null W marks the absent input. The preset 7 shows that QrvLineDdf leaves the
              // field alone instead of resetting it.
              none.W = nullptr;
              none.ddf = 7;
              QrvLineDdf(&none);
              EXPECT_EQ(none.ddf, 7);
            }),
            0);
}

TEST(AdjustedLine, KenwardRogerWithoutSecondOrderTermsUsesTheLimitOfG) {
  // D_1 = 0 and W diagonal with W_00 = 0: A1 = A2 = 0, so g = -3/(m + 2), E = 1, B = 0, rho = 1/m
  // ... and m*rho - 1 = 0 gives DDF 0, returned as 1; lambda = 0 since DDF - 2 < 0.
  EXPECT_EQ(runStep([] {
              Bench bench;
              // With every element of W zero, all W-weighted sums vanish whatever the derivatives
              // hold.
              const std::vector<double> w{0, 0, 0};
              LineRec l = bench.line(2, 1);
              l.W = w.data();
              EXPECT_EQ(KenwardRoger(&l), 1.0);
              EXPECT_EQ(l.multiplier, 0);
            }),
            0);
}

TEST(AdjustedLine, MultivariateAdjustmentRescalesTAndF) {
  struct Case {
    std::int16_t variant, tFlag;
    // factor is what the starting statistic of 2 is multiplied by.
    std::int32_t k;
    double n, numDf, ddf, factor;
  };
  // t1 = 2, r = 1.5, h = 7: variant: u = 1.5, DDF = 12.5; otherwise v = 9 * 8.5 / (5 * 8) = 1.9125,
  // DDF = 5 / 0.9125 + 4, u = (DDF - 2) / 7.
  const double ddf2 = 5 / 0.9125 + 4, u2 = (ddf2 - 2) / 7;
  // With n = 10 and k = 3, the first case gives 12.5 / 10 / 1.5 = 0.8333, so F goes from 2 to
  // 1.6667. The t case takes the square root of the factor, because t squared is F. In the last
  // case n - k = 0, and both DDF and statistic become 0.
  const std::vector<Case> cases{
      {1, 0, 3, 10, 3, 12.5, 12.5 / 10 / 1.5},
      {1, 1, 3, 10, 3, 12.5, std::sqrt(12.5 / 10 / 1.5)},
      {0, 0, 3, 10, 3, ddf2, ddf2 / 10 / u2},
      {0, 0, 3, 3, 3, 0, 0},  // h = 0: no adjustment possible
  };
  for (const auto& c : cases) {
    LineRec l;
    l.multivariateMin = c.variant;
    l.tFlag = c.tFlag;
    l.multivariateK = c.k;
    l.multivariateN = c.n;
    l.numDf = c.numDf;
    l.stat = 2;
    Hotelling(&l);
    EXPECT_NEAR(l.ddf, c.ddf, 1e-12);
    EXPECT_NEAR(l.stat, 2 * c.factor, 1e-12);
  }
}

TEST(AdjustedLine, AnovaTypeStatistic) {
  EXPECT_EQ(runStep([] {
              Bench bench;
              LineRec l = bench.line(2, 0);
              l.ats = 1;
              l.chiSqFlag = 1;
              QrvLineFill(&l, M);
              // The rows span all contrasts of three means, so the projection T is centring. b'Tb
              // = 0 + 2.25 + 2.25 = 4.5, tr(T Phi) = 9 - 12.4 / 3 = 4.8667, and their ratio is
              // 0.92466.
              EXPECT_NEAR(l.atsStat, 0.9246575342465754, 1e-13);
              // tr(T Phi)^2 / tr(T Phi T Phi) = 23.684 / 11.878.
              EXPECT_NEAR(l.atsNumDf, 1.9940130963517306, 1e-13);
              // tr(T D_k) is 1 and 0.9333, which W weights to 0.86089; 2 * 23.684 / 0.86089 =
              // 55.02.
              EXPECT_NEAR(l.atsDenDf, 55.0232318017553, 1e-10);
              EXPECT_GT(l.atsP, 0.3);
              EXPECT_LT(l.atsP, 0.5);
              EXPECT_FALSE(isMissing(l.atsChiSqP));
              // No covariance parameters: denominator DF 1.
              l.nCovParms = 0;
              QrvLineAts(&l);
              EXPECT_EQ(l.atsDenDf, 1.0);
              // Zero rows: nothing to test.
              const std::vector<double> zero(6, 0.0);
              // T Phi then has trace 0 and the ratio is undefined. The record still holds the
              // earlier results, so the checks also show that they are overwritten.
              l.L = zero.data();
              QrvLineAts(&l);
              EXPECT_TRUE(isMissing(l.atsStat));
              EXPECT_TRUE(isMissing(l.atsNumDf));
              EXPECT_TRUE(isMissing(l.atsDenDf));
              EXPECT_TRUE(isMissing(l.atsP));
            }),
            0);
}

TEST(AdjustedLine, PrintWritesRowsAndStatisticsToTheLog) {
  LogCapture log;
  const double lb[2] = {1, 2}, lcl[3] = {4, 1, 5};
  LineRec l;
  l.nRows = 2;
  l.lb = const_cast<double*>(lb);
  l.lcl = const_cast<double*>(lcl);
  l.stat = 1.5;
  l.numDf = 2;
  l.ddf = 10;
  l.p = 0.25;
  QrvLinePrint(&l);
  const auto lines = log.lines();
  // Five lines: the estimates, a heading, two matrix rows and the statistics. ASSERT stops the
  // test before lines[4] could be read out of range.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "L'(b u) =   1.000000    2.000000 ");
  EXPECT_EQ(lines[1], "L'CL =");
  EXPECT_EQ(lines[4], " F =   1.500  ndf =   2.000  ddf =  10.000  p = 0.250000 ");
  for (const auto& r : log.records()) EXPECT_NE(r.kind, LogRecord::Kind::Print);
}

TEST(AdjustedLine, SinglePivotSweepRecordsDependenciesAboveTolerance) {
  // Column 2 = column 0 + column 1 of a 3 x 3 Gram matrix.
  std::vector<double> a{2, 1, 2, 3, 3, 6};
  std::vector<char> flags(4, '0');
  std::vector<double> work(3), m(9, 0.0);
  QrvSweepSave save{3, m.data()};
  // The order matters: the last diagonal goes 6, 1.5, 0 as pivots 0 and 1 are swept, so the
  // dependency only shows at the third call, which returns 0.
  EXPECT_EQ(Qrvzlevswp(a.data(), 0, 3, flags.data(), work.data(), &save, 1e-8), 1);
  EXPECT_EQ(Qrvzlevswp(a.data(), 1, 3, flags.data(), work.data(), &save, 1e-8), 1);
  EXPECT_EQ(Qrvzlevswp(a.data(), 2, 3, flags.data(), work.data(), &save, 1e-8), 0);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[4], 1);
  EXPECT_EQ(m[8], 0);
  // Elements 3 to 5 are the packed row of the dependent column, which is cleared completely.
  for (std::int64_t i = 3; i < 6; ++i) EXPECT_EQ(a[i], 0) << i;
}

}  // namespace
}  // namespace qrv
