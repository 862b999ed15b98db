// The Hermite form, estimability against it, and the Type 3 rows with their F tests on small
// fixtures whose F statistics were computed by hand (and, for the 2x2 layout, equal a Type III
// analysis with sum-to-zero coding).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "inference/hyp_rows.h"
#include "inference/line.h"
#include "platform/kernel.h"
#include "shell/context.h"
#include "tests/inference/inference_fixture.h"

namespace qrv {
namespace {

using test::Data;
using test::Design;
using test::InferenceTest;
using test::prepare;
using test::type3;
using test::FTest;

Data oneWay() {
  Data d;
  const int levels[] = {0, 0, 1, 1, 1, 2};
  d.y = {1, 3, 4, 6, 8, 10};
  for (int l : levels) d.x.push_back(test::oneWayRow(l, 3));
  return d;
}

Design oneWayHypDesign() { return Design({{"Intercept", {}, {}, 1}, {"A", {0}, {}, 3}}, false); }

TEST_F(InferenceTest, HermiteFormOfInterceptAndThreeLevels) {
  Design m = oneWayHypDesign();
  Data d = oneWay();
  int code = runStep([&] {
    QrvContext ctx;
    GroupFit fit = fixedFit(m, d);
    prepare(fit, ctx);
    const HermiteRec* h = fit.hermite;
    EXPECT_EQ(fit.xpx->rank, 3);
    EXPECT_EQ(std::vector<std::int32_t>(h->colFlags, h->colFlags + 4), (std::vector<std::int32_t>{1, 1, 1, 0}));
    // a3 = intercept - a1 - a2.
    const double expectedH[16] = {1, 0, 0, 1,  //
                                  0, 1, 0, -1,  //
                                  0, 0, 1, -1,  //
                                  0, 0, 0, 0};
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(h->H[k], expectedH[k], 1e-12) << k;
    EXPECT_EQ(std::string(fit.ddf->sweepFlags, 4), "1110");

    const double M = missingValue();
    const double rows[] = {
        0, 0, 0, 1,       // the dependent column alone: not estimable
        0, 0, 0, 0,       // all zero: estimable
        1, 1, 0, 0,       // an LS-mean
        0, 1, -1, 0,      // a difference
        0, 1, 0, 0,       // a level effect alone: not estimable
        1, M, 0, 0,       // a missing coefficient
        1, 0.5, 0.5, 1e-10,  // off by less than the tolerance times max |l|
    };
    std::int32_t flags[7];
    EXPECT_EQ(zlevcke(rows, 7, 4, h, flags, 1e-4), 3);
    EXPECT_EQ(std::vector<std::int32_t>(flags, flags + 7), (std::vector<std::int32_t>{1, 0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(zlevcke(rows, 7, 4, nullptr, flags, 1e-4), 7);

    const FTest a = type3(fit, 1);
    EXPECT_EQ(a.numDf, 2);
    EXPECT_EQ(a.denDf, 3);
    EXPECT_NEAR(a.F, 6.8, 1e-10);
    EXPECT_NEAR(a.p, 0.076828, 5e-7);
  });
  EXPECT_EQ(code, 0);
}

// (a1,b1) {1, 2}, (a1,b2) {4}, (a2,b1) {5, 7, 6}, (a2,b2) {9, 11}.
TEST_F(InferenceTest, Type3OfAnUnbalancedTwoByTwoLayout) {
  Design m({{"Intercept", {}, {}, 1}, {"A", {0}, {}, 2}, {"B", {1}, {}, 2}, {"A*B", {0, 1}, {}, 4}}, false);
  Data d;
  const int cells[][3] = {{0, 0, 1}, {0, 0, 2}, {0, 1, 4}, {1, 0, 5}, {1, 0, 7}, {1, 0, 6}, {1, 1, 9}, {1, 1, 11}};
  for (const auto& c : cells) {
    d.x.push_back(test::twoWayRow(c[0], c[1]));
    d.y.push_back(c[2]);
  }
  int code = runStep([&] {
    QrvContext ctx;
    GroupFit fit = fixedFit(m, d);
    prepare(fit, ctx);
    EXPECT_NEAR(fit.sigma2, 1.125, 1e-12);
    const struct {
      std::int32_t effect;
      double F, p;
    } expected[] = {{1, 42, 0.0029220}, {2, 16.095238095238095, 0.015972}, {3, 0.8571428571428571, 0.406940}};
    for (const auto& e : expected) {
      const FTest t = type3(fit, e.effect);
      EXPECT_EQ(t.numDf, 1) << e.effect;
      EXPECT_EQ(t.denDf, 4);
      EXPECT_NEAR(t.F, e.F, 1e-9 * e.F) << e.effect;
      EXPECT_NEAR(t.p, e.p, 5e-7) << e.effect;
    }
    // The Hermite form is untouched by the calls: the same rows come out again.
    LsmCoef first, second;
    QrvTest(fit, 3, 1, &first);
    QrvTest(fit, 3, 1, &second);
    ASSERT_EQ(first.nRows, second.nRows);
    EXPECT_EQ(std::memcmp(first.rows, second.rows, sizeof(double) * 9 * first.nRows), 0);
    // The rows of A vanish on B's columns, which are eliminated, and the intercept takes no part.
    EXPECT_EQ(first.rows[3], 0.0);
    EXPECT_EQ(first.rows[4], 0.0);
  });
  EXPECT_EQ(code, 0);
}

// Under NOINT the level rows all take part: the test of A is that every level mean is 0,
// SS = 2*2^2 + 3*6^2 + 1*10^2 = 216 on 3 DF against s2 = 10/3: F = 21.6. With fewer than 300
// columns no puddle is made, even when threads are on and the puddle cannot be made.
TEST_F(InferenceTest, NoInterceptTestsEveryLevelAndSmallDesignsMakeNoPuddle) {
  Design m({{"A", {0}, {}, 3}}, true);
  Data d = oneWay();
  for (auto& row : d.x) row.erase(row.begin());
  setSystemOption("THREADS", "1");
  setCpuCount(4);
  registerExtension("jzepdl", [] { return std::unique_ptr<JzExtension>(); });
  LogCapture log;
  int code = runStep([&] {
    QrvContext ctx;
    GroupFit fit = fixedFit(m, d);
    prepare(fit, ctx);
    const FTest a = type3(fit, 0);
    EXPECT_EQ(a.numDf, 3);
    EXPECT_NEAR(a.F, 21.6, 1e-9);
  });
  unregisterExtension("jzepdl");
  resetHostSettings();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(log.has(172, 600));
}

// 1 + B(2) + A(150) + A*B(300): 453 columns, and more than 300 rows take part when A is tested.
class ThreadedRows : public InferenceTest {
 protected:
  void SetUp() override {
    InferenceTest::SetUp();
    model = std::make_unique<Design>(std::vector<test::EffectSpec>{{"Intercept", {}, {}, 1}, {"B", {1}, {}, 2},
                                                                   {"A", {0}, {}, 150}, {"A*B", {0, 1}, {}, 300}},
                                     false);
    std::uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>(seed >> 8) / 16777216.0;
    };
    for (int a = 0; a < 150; ++a)
      for (int b = 0; b < 2; ++b)
        for (int rep = 0; rep < ((a + b) % 3 == 0 ? 2 : 1); ++rep) {
          std::vector<double> x(453, 0.0);
          x[0] = 1;
          x[1 + b] = 1;
          x[3 + a] = 1;
          x[153 + 2 * a + b] = 1;
          data.x.push_back(x);
          data.y.push_back(10 + a % 7 + 3 * b + next());
        }
  }
  void TearDown() override {
    resetHostSettings();
    InferenceTest::TearDown();
  }

  std::vector<double> rowsOfA(LogCapture* log = nullptr) {
    std::vector<double> out;
    int code = runStep([&] {
      QrvContext ctx;
      GroupFit fit = fixedFit(*model, data);
      prepare(fit, ctx);
      LsmCoef rows;
      QrvTest(fit, 3, 2, &rows);
      EXPECT_EQ(rows.nRows, 149);
      out.assign(rows.rows, rows.rows + static_cast<std::size_t>(rows.nRows) * 453);
    });
    EXPECT_EQ(code, 0);
    return out;
  }

  std::unique_ptr<Design> model;
  Data data;
};

TEST_F(ThreadedRows, ThreadedSerialAndFailedPuddleGiveTheSameRows) {
  setSystemOption("THREADS", "0");
  const std::vector<double> serial = rowsOfA();
  setSystemOption("THREADS", "1");
  setCpuCount(4);
  const std::vector<double> threaded = rowsOfA();
  ASSERT_EQ(serial.size(), threaded.size());
  EXPECT_EQ(std::memcmp(serial.data(), threaded.data(), sizeof(double) * serial.size()), 0);

  // A puddle that cannot be made: message 172/600, and the work runs serially.
  registerExtension("jzepdl", [] { return std::unique_ptr<JzExtension>(); });
  LogCapture log;
  const std::vector<double> fallback = rowsOfA();
  unregisterExtension("jzepdl");
  EXPECT_TRUE(log.has(172, 600));
  ASSERT_EQ(serial.size(), fallback.size());
  EXPECT_EQ(std::memcmp(serial.data(), fallback.data(), sizeof(double) * serial.size()), 0);
}

}  // namespace
}  // namespace qrv
