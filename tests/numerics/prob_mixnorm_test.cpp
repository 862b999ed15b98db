// Normal mixture distribution.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/prob_mixnorm.h"
#include "numerics/prob_reference.inc"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// The record only borrows the three arrays, so they must outlive it. zmxnorm also writes through
// these pointers, which is why callers pass plain mutable arrays.
MixNormal twoComponents(double* w, double* mu, double* sd) {
  MixNormal m{};
  m.n = 2;
  m.weights = w;
  m.means = mu;
  m.stdDevs = sd;
  return m;
}

TEST(ProbMixture, ProbabilitiesAndDensityAgainstReference) {
  for (const auto& r : probref::kMixtureRef) {
    SCOPED_TRACE(r[0]);
    // Declared inside the loop because the call rescales the weights and reorders the components
    // in place; sharing the arrays would hand later rows altered input.
    double w[] = {0.7, 0.3}, mu[] = {2.0, -1.0}, sd[] = {1.5, 0.5};
    MixNormal m = twoComponents(w, mu, sd);
    m.x = r[0];
    ASSERT_EQ(zmxnorm(&m), 0);
    // The bound is absolute for small values and relative beyond 1: a log probability of -50 may
    // be off by 5e-12.
    EXPECT_NEAR(m.logCdf, r[1], 1e-13 * std::fmax(1.0, std::fabs(r[1])));
    EXPECT_NEAR(m.logSdf, r[2], 1e-13 * std::fmax(1.0, std::fabs(r[2])));
    EXPECT_NEAR(m.logDensity, r[3], 1e-13 * std::fmax(1.0, std::fabs(r[3])));
  }
}

TEST(ProbMixture, QuantilesInvertTheCdf) {
  for (const auto& r : probref::kMixtureQuantileRef) {
    SCOPED_TRACE(r[0]);
    double w[] = {0.7, 0.3}, mu[] = {2.0, -1.0}, sd[] = {1.5, 0.5};
    MixNormal m = twoComponents(w, mu, sd);
    // Request 2 solves for x from the lower tail p, while request 4 below solves from the upper
    // tail q = 1 - p, so both must reach the same quantile.
    m.request = 2;
    m.p = r[0];
    ASSERT_EQ(zmxnorm(&m), 0);
    EXPECT_EQ(mu[0], -1.0);  // sorted by mean in place
    EXPECT_NEAR(m.x, r[1], 1e-5);
    double w2[] = {0.7, 0.3}, mu2[] = {2.0, -1.0}, sd2[] = {1.5, 0.5};
    MixNormal u = twoComponents(w2, mu2, sd2);
    u.request = 4;
    u.q = 1.0 - r[0];
    ASSERT_EQ(zmxnorm(&u), 0);
    EXPECT_NEAR(u.x, r[1], 1e-5);
  }
}

TEST(ProbMixture, NormalisationDegenerateComponentsAndCodes) {
  // One component of weight 3 is N(μ, σ²).
  double w[] = {3.0}, mu[] = {1.0}, sd[] = {2.0};
  MixNormal m{};
  m.n = 1;
  m.weights = w;
  m.means = mu;
  m.stdDevs = sd;
  m.x = 2.0;
  ASSERT_EQ(zmxnorm(&m), 0);
  EXPECT_EQ(w[0], 1.0);
  // z = (2 - 1) / 2 = 0.5, and Φ(z) = 0.5 erfc(-z / √2).
  EXPECT_NEAR(m.logCdf, std::log(0.5 * std::erfc(-0.5 / std::sqrt(2.0))), 1e-15);
  // Two equal components give the single-component value.
  double w2[] = {1.0, 1.0}, mu2[] = {1.0, 1.0}, sd2[] = {2.0, 2.0};
  MixNormal e = twoComponents(w2, mu2, sd2);
  e.x = 2.0;
  ASSERT_EQ(zmxnorm(&e), 0);
  EXPECT_NEAR(e.logCdf, m.logCdf, 1e-15);
  EXPECT_NEAR(e.logDensity, m.logDensity, 1e-15);
  // A standard deviation of 0 is evaluated with 1.053671212772351e-08.
  double w3[] = {1.0}, mu3[] = {0.0}, sd3[] = {0.0};
  MixNormal d{};
  d.n = 1;
  d.weights = w3;
  d.means = mu3;
  d.stdDevs = sd3;
  // x equals the substituted deviation, so z is exactly 1 and the expected value is log Φ(1).
  d.x = 1.053671212772351e-08;
  ASSERT_EQ(zmxnorm(&d), 0);
  EXPECT_NEAR(d.logCdf, std::log(0.5 * std::erfc(-1.0 / std::sqrt(2.0))), 1e-14);
  // Component-check codes.
  double z[] = {0.0, 0.0};
  // Weights summing to 0 cannot be normalised; with n = 2 the code is 20.
  MixNormal a = twoComponents(z, mu2, sd2);
  EXPECT_EQ(zmxnorm(&a), 20);
  double neg[] = {1.0, -1.0};
  MixNormal b = twoComponents(neg, mu2, sd2);
  // The offending index counts from 0: i = 1 gives 2 + 1 = 3 here and 1 + 4 = 5 for the deviation
  // below.
  EXPECT_EQ(zmxnorm(&b), 3);  // n + i
  double w4[] = {1.0, 1.0}, sdn[] = {1.0, -1.0};
  MixNormal c = twoComponents(w4, mu2, sdn);
  EXPECT_EQ(zmxnorm(&c), 5);  // i + 2n
  MixNormal none{};
  EXPECT_EQ(zmxnorm(&none), 0 * 10);
  // 0.7 + 0.6 = 1.3 exceeds a probability, so with first argument 1 the result is held at log 1 =
  // 0; with 0 the sum is left uncapped.
  EXPECT_DOUBLE_EQ(mixf::LogSumOfExpProb(1, std::log(0.7), std::log(0.6)), 0.0);
  EXPECT_NEAR(mixf::LogSumOfExpProb(0, 1.0, 2.0), std::log(std::exp(1.0) + std::exp(2.0)), 1e-15);
}

}  // namespace
}  // namespace qrv
