// Line statistics of one or several coefficient rows. Reference values: Student t, F, normal and
// chi-square tails computed independently (regularized incomplete beta and gamma in mpmath).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/step.h"
#include "inference/line.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

// Checks the statistics computed for linear combinations of coefficients: estimate, standard
// error, t or F, chi-square, p-values and confidence limits. The first test runs a table of cases,
// each in its own step, with the covariance given as a packed array, and compares the filled
// record field by field with reference numbers. The second takes the covariance from a sparse
// matrix object times a scale, then reads a single solution element without a coefficient row. In
// both, the record is initialized from a fit, given its inputs and caller-owned buffers, and only
// then filled.
const double M = missingValue();
const double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  // L holds m rows one after another, and V the lower triangle by rows, so {1, 0, 1} is the 2 x 2
  // identity.
  std::vector<double> L, V, b;  // V packed
  std::int32_t m;
  std::int16_t tFlag, zFlag, chiSqFlag, clFlag;
  // In the cases below 0 gives two-sided results and 1 the upper tail, where the upper limit is
  // missing and the lower one uses the 0.95 quantile: -2 - 1.8125 = -3.8125.
  std::int32_t side;
  double ddf, alpha;
  // expected (M: missing; NaN: not checked)
  double estimate, stdErr, stat, p, lower, upper, numDf, ddfOut, chiSq, chiSqP, alphaOut;
};

const double X = std::numeric_limits<double>::quiet_NaN();

void expectValue(double expected, double actual, const std::string& what) {
  // The second condition keeps M from being skipped should the missing value itself test as NaN.
  if (std::isnan(expected) && !isMissing(expected)) return;
  if (isMissing(expected)) {
    EXPECT_TRUE(isMissing(actual)) << what << " = " << actual;
  } else if (std::isinf(expected)) {
    // Compared exactly, because the tolerance below would become infinite with the expected value.
    EXPECT_EQ(actual, expected) << what;
  } else {
    // A failure here leaves only this function, so the remaining fields of the case are still
    // compared.
    ASSERT_FALSE(isMissing(actual)) << what;
    // The tolerance is absolute up to magnitude 1 and relative above it: an expected 4.228 allows
    // about 4.2e-9.
    EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
  }
}

TEST(LineStatistics, CasesOfSingleAndSeveralRows) {
  // With V the identity, b = (r3, r3) gives chi-square 3 + 3 = 6 and F = 6 / 2 = 3. The tails then
  // have closed forms: 1.6^-5 = 0.09537 for F on (2, 10), and exp(-3) = 0.04979 for chi-square on
  // 2 DF.
  const double r3 = std::sqrt(3.0);
  const Case cases[] = {
      {"t on 10 DF with limits", {1}, {1}, {2}, 1, 1, 0, 0, 1, 0, 10, 0.05,
       2, 1, 2, 0.0733880347707404, -0.2281388519862747, 4.2281388519862747, X, 10, M, M, 0.05},
      {"upper-tailed row with t = -2", {1}, {1}, {-2}, 1, 1, 0, 0, 1, 1, 10, 0.05,
       -2, 1, -2, 0.9633059826146298, -3.8124611228116764, M, X, 10, X, X, X},
      {"alpha 0 falls back to 0.05", {1}, {1}, {2}, 1, 1, 0, 1, 1, 0, 10, 0.0,
       2, 1, 2, X, -0.2281388519862747, 4.2281388519862747, X, X, 4, 0.0455002638963584, 0.05},
      {"alpha 1.5 falls back to 0.05", {1}, {1}, {2}, 1, 1, 0, 0, 1, 0, 10, 1.5,
       X, X, X, X, -0.2281388519862747, X, X, X, X, X, 0.05},
      {"infinite DDF: normal", {1}, {1}, {2}, 1, 1, 0, 0, 1, 0, kInf, 0.05,
       2, 1, 2, 0.0455002638963584, 2 - 1.959963984540054, 2 + 1.959963984540054, X, kInf, X, X, X},
      {"z flag", {1}, {1}, {2}, 1, 0, 1, 0, 0, 0, M, 0.05, 2, 1, 2, 0.0455002638963584, M, M, X, X, M, M, X},
      {"zero variance, estimate 5, 12 DF", {1}, {0}, {5}, 1, 1, 0, 0, 1, 0, 12, 0.05,
       5, 0, M, M, M, M, X, 12, M, M, M},
      {"zero variance, negative estimate", {1}, {0}, {-5}, 1, 1, 0, 1, 0, 0, 12, 0.05,
       -5, 0, M, M, M, M, X, 12, M, M, M},
      // Rows 1 and 2 correlated to within 2^-50: L'VL = 2^-49 and L'b = -2^-50 are what rounding
      // leaves of sums of terms of size 4 and 2, below SINGRES times those sizes.
      {"estimate and variance zero within rounding", {1, -1}, {1, 1 - 0x1p-50, 1}, {1, 1 + 0x1p-50}, 1, 1, 0, 0,
       0, 0, 12, 0.05, X, M, M, M, M, M, X, M, M, M, M},
      // The first case in units 1e-12 of the response: variance 1e-24, far below SINGRES.
      {"t on 10 DF in small units", {1}, {1e-24}, {2e-12}, 1, 1, 0, 0, 1, 0, 10, 0.05,
       2e-12, 1e-12, 2, 0.0733880347707404, X, X, X, 10, M, M, 0.05},
      {"no rows", {}, {}, {}, 0, 0, 0, 0, 0, 0, 10, 0.05, 0, M, M, M, M, M, X, M, M, M, M},
      {"F on (2, 10)", {1, 0, 0, 1}, {1, 0, 1}, {r3, r3}, 2, 0, 0, 1, 0, 0, 10, 0.05,
       X, X, 3, 0.095367431640625, X, X, 2, 10, 6, 0.0497870683678639, X},
      {"several rows without DDF: chi-square", {1, 0, 0, 1}, {1, 0, 1}, {r3, r3}, 2, 0, 0, 0, 0, 0, M, 0.05,
       X, X, 3, 0.0497870683678639, X, X, 2, M, M, M, X},
      {"several rows, infinite DDF", {1, 0, 0, 1}, {1, 0, 1}, {r3, r3}, 2, 0, 0, 0, 0, 0, kInf, 0.05,
       X, X, 3, 0.0497870683678639, X, X, 2, kInf, M, M, X},
      // Rows 1 and 3 are equal: rank 2, chi-square = 6 over the two independent rows.
      {"rank 2 of 3", {1, 0, 0, 1, 1, 0}, {1, 0, 1}, {r3, r3}, 3, 0, 0, 1, 0, 0, 10, 0.05,
       X, X, 3, 0.095367431640625, X, X, 2, 10, 6, X, X},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t m = c.m;
    // The column count follows from L, 6 / 3 = 2 for the rank case; without rows it is 1, which
    // avoids dividing by zero.
    const std::int32_t p = m > 0 ? static_cast<std::int32_t>(c.L.size()) / m : 1;
    // Sized for at least one row even when m is 0. Three rows take 3 elements of lb, 6 of the
    // packed lcl, 6 of work and 4 flags.
    std::vector<double> lb(static_cast<std::size_t>(std::max(m, 1))), lcl(lb.size() * (lb.size() + 1) / 2),
        work(2 * lb.size());
    std::vector<char> flags(lb.size() + 1);
    int code = runStep([&] {
      LineRec line;
      GroupFit fit;
      fit.p = p;
      // Comes before the assignments, so that nothing it sets can replace the inputs of the case.
      QrvLineInit(fit, &line);
      line.nRows = m;
      line.L = c.L.data();
      line.V = c.V.data();
      line.b = c.b.data();
      line.tFlag = c.tFlag;
      line.zFlag = c.zFlag;
      line.chiSqFlag = c.chiSqFlag;
      line.clFlag = c.clFlag;
      line.side = c.side;
      line.ddf = c.ddf;
      line.alpha = c.alpha;
      // The cases with several rows expect 2 afterwards, the rank of the rows, so this starting
      // value must not survive there.
      line.numDf = 1;
      line.lb = lb.data();
      line.lcl = lcl.data();
      line.work = work.data();
      line.sweepFlags = flags.data();
      // With a missing scale V counts as it stands: variance 1 gives standard error 1.
      QrvLineFill(&line, M);
      expectValue(c.estimate, line.estimate, "estimate");
      expectValue(c.stdErr, line.stdErr, "stdErr");
      expectValue(c.stat, line.stat, "t or F");
      expectValue(c.p, line.p, "p");
      expectValue(c.lower, line.lower, "lower");
      expectValue(c.upper, line.upper, "upper");
      expectValue(c.numDf, line.numDf, "numDf");
      // ddf and alpha are inputs as well as results, so these checks see what the fill left in
      // them, such as 0.05 after an alpha of 1.5.
      expectValue(c.ddfOut, line.ddf, "ddf");
      expectValue(c.chiSq, line.chiSq, "chiSq");
      expectValue(c.chiSqP, line.chiSqP, "chiSqP");
      expectValue(c.alphaOut, line.alpha, "alpha");
    });
    EXPECT_EQ(code, 0);
  }
}

// The same row through the equations' matrix object and a scale, and one element of the solution.
using test::InferenceTest;

TEST_F(InferenceTest, LineThroughTheEquationsAndOneSolutionElement) {
  int code = runStep([&] {
    MatrixObject* c = nullptr;
    ASSERT_EQ(manager->createSparse(&c, 2), kMatrixOk);
    c->add(0, 0, 1, 4.0);  // C^- (0,0) = 1/4; with scale 4: L'CL = 1
    c->add(1, 1, 1, 1.0);
    c->finish(0.0);
    const double L[] = {1, 0}, b[] = {2, 7};
    double lb[1], lcl[1], work[2];
    char flags[2];
    LineRec line;
    GroupFit fit;
    fit.p = 2;
    fit.mme = c;
    // The cast only fits the pointer type; b is a const array, so nothing may write through it.
    fit.solution = const_cast<double*>(b);
    QrvLineInit(fit, &line);
    line.nRows = 1;
    line.L = L;
    line.tFlag = 1;
    line.ddf = 10;
    line.lb = lb;
    line.lcl = lcl;
    line.work = work;
    line.sweepFlags = flags;
    // V and b are not set on the record; they come from the fit. The estimate is 2 and the
    // variance 4 * 1/4 = 1, hence t = 2 on 10 DF and the p-value of the first table case.
    QrvLineFill(&line, 4.0);
    EXPECT_DOUBLE_EQ(line.stdErr, 1.0);
    EXPECT_NEAR(line.p, 0.0733880347707404, 1e-12);

    // Element 1 of the solution with its variance from a packed V.
    const double V[] = {1, 0, 4};
    LineRec est;
    QrvLineInit(fit, &est);
    // The fit still holds the matrix, whose inverse has 1 at (1,1); the standard error of 2
    // expected below shows that V is used instead.
    est.V = V;
    est.tFlag = 1;
    est.clFlag = 1;
    est.alpha = 0.05;
    est.ddf = 10;
    est.lb = lb;
    est.lcl = lcl;
    // The index counts from 0: b[1] = 7 and the packed diagonal V[2] = 4, so the standard error is
    // 2. No row, work array or flags are needed.
    QrvLineEstFill(&est, 1);
    EXPECT_DOUBLE_EQ(est.estimate, 7.0);
    EXPECT_DOUBLE_EQ(est.stdErr, 2.0);
    // 2.2281 is the 0.975 quantile of t on 10 DF, which puts the limits near 2.544 and 11.456.
    EXPECT_NEAR(est.lower, 7 - 2 * 2.2281388519862747, 1e-9);
    EXPECT_NEAR(est.upper, 7 + 2 * 2.2281388519862747, 1e-9);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qrv
