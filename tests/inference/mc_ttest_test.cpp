// t tests of LS-means comparisons on the one-way fixture (means 2, 6, 10 of 2, 3 and 1
// observations; sigma^2 = 10/3 on 3 df; V = diag(1/2, 1/3, 1) in units of the scale), on the
// LS-mean scale and in coefficient form. Expected values by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/step.h"
#include "inference/mc_request.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

const double kSigma = std::sqrt(10.0 / 3.0);

struct OneWay {
  std::vector<double> est{2, 6, 10};
  std::vector<double> V{0.5, 0, 1.0 / 3, 0, 0, 1};
  McTestResult result{};
  McRequest r{};
  OneWay() {
    r.K = 3;
    r.estimates = est.data();
    r.V = V.data();
    r.sigma = kSigma;
    r.side = ' ';
    r.result = &result;
  }
};

TEST(McTTest, OneMeanDifferencesAndAverageOnTheMeanScale) {
  ASSERT_EQ(runStep([] {
    OneWay f;
    EXPECT_DOUBLE_EQ(zlsmt(&f.r, 0), 2 / (std::sqrt(0.5) * kSigma));
    EXPECT_DOUBLE_EQ(f.result.estimate, 2);
    EXPECT_DOUBLE_EQ(f.result.stdErr, std::sqrt(0.5) * kSigma);
    EXPECT_EQ(f.result.valid, 1);
    EXPECT_TRUE(isMissing(f.result.reset));

    EXPECT_DOUBLE_EQ(zlsmtd(&f.r, 0, 2), -8 / (std::sqrt(1.5) * kSigma));
    EXPECT_DOUBLE_EQ(f.result.stdErr, std::sqrt(1.5) * kSigma);

    // Inverse-variance weights 2, 3, 1: c = (2/3, -1/2, -1/6).
    const double q = 4.0 / 9 * 0.5 + 0.25 / 3 + 1.0 / 36;
    EXPECT_DOUBLE_EQ(zlsmtda(&f.r, 0), (4.0 / 3 - 3 - 10.0 / 6) / (std::sqrt(q) * kSigma));
    f.r.equalWeights = 1;
    EXPECT_NEAR(f.result.estimate, -10.0 / 3, 1e-15);
    EXPECT_DOUBLE_EQ(zlsmtda(&f.r, 0), -4 / (std::sqrt(4.0 / 9 * 0.5 + 1.0 / 27 + 1.0 / 9) * kSigma));
  }), 0);
}

TEST(McTTest, EdgeCases) {
  ASSERT_EQ(runStep([] {
    OneWay f;
    // A mean against itself: the estimate 0 is stored, t and the standard error are missing.
    EXPECT_TRUE(isMissing(zlsmtd(&f.r, 1, 1)));
    EXPECT_EQ(f.result.estimate, 0);
    EXPECT_TRUE(isMissing(f.result.stdErr));
    EXPECT_EQ(f.result.valid, 0);

    // A tiny estimate is stored as 0, and t keeps it.
    f.est[0] = 1e-14;
    EXPECT_DOUBLE_EQ(zlsmt(&f.r, 0), 1e-14 / (std::sqrt(0.5) * kSigma));
    EXPECT_EQ(f.result.estimate, 0);

    // Sides: "B" is symmetric; "U" of i - j is the unturned t of j - i.
    f.est[0] = 2;
    f.r.side = 'B';
    const double b01 = zlsmtd(&f.r, 0, 1), b10 = zlsmtd(&f.r, 1, 0);
    EXPECT_DOUBLE_EQ(b01, b10);
    EXPECT_GT(b01, 0);
    f.r.side = 'U';
    const double u01 = zlsmtd(&f.r, 0, 1);
    f.r.side = 'x';
    EXPECT_DOUBLE_EQ(u01, zlsmtd(&f.r, 1, 0));

    // Analysis of means with a zero variance falls back to the equal weights 1/K.
    f.V[5] = 0;
    f.r.side = ' ';
    const double q = 4.0 / 9 * 0.5 + 1.0 / 27;
    EXPECT_DOUBLE_EQ(zlsmtda(&f.r, 0), -4 / (std::sqrt(q) * kSigma));

    // No scale: t is missing, the estimate is kept.
    f.r.sigma = missingValue();
    EXPECT_TRUE(isMissing(zlsmt(&f.r, 1)));
    EXPECT_EQ(f.result.estimate, 6);
    EXPECT_TRUE(isMissing(f.result.stdErr));

    // An estimability marker without a passed check: the estimate is stored but gives no t.
    f.r.sigma = kSigma;
    f.r.estimabilityMarker = &f;
    f.result.valid = 0;
    EXPECT_TRUE(isMissing(zlsmtd(&f.r, 0, 1)));
    EXPECT_EQ(f.result.estimate, -4);
  }), 0);
}

// Coefficient form over (intercept, a1, a2, a3) with the solution (0, 2, 6, 10).
struct Coefs : OneWay {
  std::vector<double> L{1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1};
  std::vector<double> bFull{0, 2, 6, 10}, bKept{2, 6, 10};
  std::vector<double> covLower{0, 0, 0.5, 0, 0, 1.0 / 3, 0, 0, 0, 1};
  std::vector<double> covUpperKept{0.5, 0, 0, 1.0 / 3, 0, 1};
  std::vector<std::int32_t> kept{0, 1, 1, 1};
  std::vector<double> work = std::vector<double>(4);
  McCoefSet cs{};
  Coefs() {
    cs.n = 4;
    cs.L = L.data();
    cs.work = work.data();
    r.coefs = &cs;
  }
  void lowerLayout() {
    cs.layout = 0;
    cs.b = bFull.data();
    cs.covB = covLower.data();
  }
  void keptUpperLayout() {
    cs.layout = 1;
    cs.nKept = 3;
    cs.keptFlags = kept.data();
    cs.b = bKept.data();
    cs.covB = covUpperKept.data();
  }
};

TEST(McTTest, CoefficientFormAgreesWithTheMeanScaleInBothLayouts) {
  ASSERT_EQ(runStep([] {
    for (int layout = 0; layout < 2; ++layout) {
      Coefs f;
      if (layout == 0) f.lowerLayout();
      else f.keptUpperLayout();
      f.result.valid = 1;  // no H: the caller's flag stands
      EXPECT_DOUBLE_EQ(zlsmtd(&f.r, 0, 1), -4 / (std::sqrt(0.5 + 1.0 / 3) * kSigma)) << layout;
      EXPECT_DOUBLE_EQ(zlsmt(&f.r, 2), 10 / kSigma) << layout;
      f.r.equalWeights = 1;
      for (int i = 0; i < 3; ++i) {
        const double t = zlsmtda(&f.r, i);
        EXPECT_EQ(f.cs.averageRow == nullptr, i == 2) << i;  // made for i = 0, released after K - 1
        if (i == 0) { EXPECT_DOUBLE_EQ(t, -4 / (std::sqrt(4.0 / 9 * 0.5 + 1.0 / 27 + 1.0 / 9) * kSigma)) << layout; }
      }
    }
  }), 0);
}

TEST(McTTest, EstimabilityTestInBothHermiteLayouts) {
  ASSERT_EQ(runStep([] {
    // Hermite form of the one-way design: column a3 = intercept - a1 - a2, a zero last row.
    std::vector<double> H{1, 0, 0, 1, 0, 1, 0, -1, 0, 0, 1, -1, 0, 0, 0, 0};
    std::vector<const double*> rows{H.data(), H.data() + 4, H.data() + 8, nullptr};
    for (int layout = 0; layout < 2; ++layout) {
      Coefs f;
      if (layout == 0) f.lowerLayout();
      else f.keptUpperLayout();
      f.cs.H = layout == 0 ? static_cast<const void*>(H.data()) : static_cast<const void*>(rows.data());
      EXPECT_DOUBLE_EQ(zlsmtd(&f.r, 0, 1), -4 / (std::sqrt(0.5 + 1.0 / 3) * kSigma)) << layout;
      EXPECT_EQ(f.result.valid, 1);
      EXPECT_EQ(f.cs.tolerance, 1e-4);  // 0 became the default, stored back

      // The intercept alone is not estimable: missing, valid flag clear, estimate missing.
      std::vector<double> L0{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
      f.cs.L = L0.data();
      EXPECT_TRUE(isMissing(zlsmt(&f.r, 0))) << layout;
      EXPECT_EQ(f.result.valid, 0);
      EXPECT_TRUE(isMissing(f.result.estimate));
    }
    // A deviation equal to m * tol passes (the test is strict); twice that does not.
    Coefs f;
    f.cs.H = H.data();
    f.cs.tolerance = 0x1p-10;
    f.work = {1, 0.5, 0, 0.5 + 0x1p-10};
    f.cs.work = f.work.data();
    EXPECT_EQ(CheckEstimability(&f.r).notEstimable, 0);
    f.work[3] = 0.5 + 0x1p-9;
    const McEstimability e = CheckEstimability(&f.r);
    EXPECT_EQ(e.notEstimable, 1);
    EXPECT_EQ(e.deviation, 0x1p-9);
    f.cs.H = nullptr;
    EXPECT_EQ(CheckEstimability(&f.r).notEstimable, 1);
  }), 0);
}

}  // namespace
}  // namespace qrv
