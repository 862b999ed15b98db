// Bounds of the covariance parameters by TYPE, LOWERB=/UPPERB= and the parameters that equal
// bounds hold.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "tests/estimate/estimate_fixture.h"

namespace qrv::esttest {
namespace {

constexpr double kSingRes = 1.110223024625157e-12;
constexpr double kMax = DBL_MAX;
constexpr double kCorr = 0.999999;

struct Bound {
  double lower, upper;
};

// One RANDOM statement of one GROUP level (or REPEATED), its parameters, then the residual
// (none for REPEATED under NOPROFILE: the block holds the variance).
struct Layout {
  QrvContext ctx;
  RandomSpec random{};
  RepeatedSpec repeated{};
  OptimStatus status;
  std::vector<double> lower, upper;

  Layout(std::int32_t type, std::int64_t order, std::int64_t parms, std::int32_t band = 1, bool repeatedBlock = false,
         bool noProfile = false) {
    const std::int64_t k = repeatedBlock && noProfile ? parms : parms + 1;
    ctx.noProfile = noProfile;
    lower.assign(k, 0.0);
    upper.assign(k, 0.0);
    status.lower = lower.data();
    status.upper = upper.data();
    ctx.optimStatus = &status;
    ctx.nCovParms = k;
    if (repeatedBlock) {
      repeated.type = type;
      repeated.blockOrder = order;
      repeated.band = band;
      repeated.blockParmCount = repeated.parmCount = parms;
      repeated.groupCount = 1;
      ctx.repeated = &repeated;
      ctx.nRParms = k;
    } else {
      random.type = type;
      random.blockOrder = order;
      random.band = band;
      random.blockParmCount = random.parmCount = parms;
      random.groupCount = 1;
      random.nEffects = 1;
      ctx.randomSpecs = &random;
      ctx.nRandom = 1;
      ctx.nGParms = parms;
    }
  }
  std::vector<Bound> bounds() const {
    std::vector<Bound> b;
    for (std::size_t i = 0; i < lower.size(); ++i) b.push_back({lower[i], upper[i]});
    return b;
  }
};

TEST(ThetaBounds, PerType) {
  // A root diagonal's floor: a tenth of 0.0010536712127723511 in a block of two columns, that in
  // larger ones and in REPEATED blocks.
  const double floor = 0.0010536712127723511;
  const Bound var{kSingRes, kMax}, corr{-kCorr, kCorr}, free{-kMax, kMax}, diag{floor / 10, kMax},
      diag3{floor, kMax}, repVar{10000 * kSingRes, kMax};
  struct Case {
    const char* what;
    std::int32_t type;
    std::int64_t order, parms;
    std::int32_t band;
    bool repeated, noProfile, noBound;
    std::vector<Bound> want;  // the residual last
  } cases[] = {
      {"VC", kCovVC, 2, 2, 1, false, false, false, {var, var, var}},
      {"CS", kCovCS, 3, 2, 1, false, false, false, {{1.053671212772351e-08, kMax}, {-kMax, kMax}, var}},
      {"UN(2)", kCovUN, 2, 3, 2, false, false, false, {diag, {-kMax, kMax}, diag, var}},
      {"UN(3) banded 2", kCovUN, 3, 5, 2, false, false, false, {diag3, {-kMax, kMax}, diag3, {-kMax, kMax}, diag3, var}},
      {"AR(1)", kCovAR, 4, 2, 1, false, false, false, {var, corr, var}},
      {"TOEP full", kCovTOEP, 3, 3, kBandFull, false, false, false, {var, corr, corr, var}},
      {"CSH(3)", kCovCSH, 3, 4, 1, false, false, false, {var, var, var, {-0.5 + 1e-6, kCorr}, var}},
      {"UC(1)", kCovUC, 1, 2, 1, false, false, false, {var, corr, var}},
      {"UCH(4)", kCovUCH, 4, 5, 1, false, false, false, {var, var, var, var, {-1.0 / 3 + 1e-6, kCorr}, var}},
      {"NOBOUND RANDOM", kCovCS, 3, 2, 1, false, false, true, {free, free, var}},
      // VC variances keep their floor: the objective has no value at or below 0.
      {"NOBOUND VC", kCovVC, 2, 2, 1, false, false, true, {var, var, var}},
      {"NOBOUND REPEATED VC", kCovVC, 3, 1, 1, true, true, true, {repVar}},
      {"REPEATED AR(1) NOPROFILE", kCovAR, 3, 2, 1, true, true, false, {repVar, corr}},
      {"REPEATED AR(1)", kCovAR, 3, 1, 1, true, false, false, {corr, var}},
      {"REPEATED UN(2)", kCovUN, 2, 3, 2, true, true, false, {diag3, {-kMax, kMax}, diag3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l(c.type, c.order, c.parms, c.band, c.repeated, c.noProfile);
    l.ctx.singRes = kSingRes;
    l.ctx.noBound = c.noBound;
    QrvThetaSetBound(&l.ctx);
    const std::vector<Bound> got = l.bounds();
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].lower, c.want[i].lower) << "lower " << i;
      EXPECT_DOUBLE_EQ(got[i].upper, c.want[i].upper) << "upper " << i;
    }
  }
}

// The floors are written for data of unit spread and taken in the data's units: a RANDOM
// parameter by its effect's spread (a ratio to the residual while that is profiled), the
// residual and REPEATED parameters by the response's.
TEST(ThetaBounds, FloorsMoveWithTheUnitsOfTheData) {
  struct Case {
    const char* what;
    std::int32_t type;
    std::int64_t order, parms;
    bool repeated, noProfile;
    std::vector<double> lower;  // the residual last where there is one
  } cases[] = {
      // Response spread 10 (variance 100), the random effect's spread 1000.
      {"VC", kCovVC, 1, 1, false, false, {kSingRes / 1e6, kSingRes * 100}},
      {"VC NOPROFILE", kCovVC, 1, 1, false, true, {kSingRes * 100 / 1e6, kSingRes * 100}},
      {"UN(1)", kCovUN, 1, 1, false, false, {1.0536712127723511e-4 / 1000, kSingRes * 100}},
      {"UN(1) NOPROFILE", kCovUN, 1, 1, false, true, {1.0536712127723511e-4 * 10 / 1000, kSingRes * 100}},
      {"REPEATED VC", kCovVC, 3, 1, true, true, {10000 * kSingRes * 100}},
      {"REPEATED UN(1)", kCovUN, 1, 1, true, true, {0.0010536712127723511 * 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l(c.type, c.order, c.parms, c.type == kCovUN ? kBandFull : 1, c.repeated, c.noProfile);
    l.ctx.singRes = kSingRes;
    l.ctx.units.response = 10;
    double spread = 1000;
    l.random.effectSpread = &spread;
    QrvThetaSetBound(&l.ctx);
    ASSERT_EQ(l.lower.size(), c.lower.size());
    for (std::size_t i = 0; i < c.lower.size(); ++i) EXPECT_DOUBLE_EQ(l.lower[i], c.lower[i]) << i;
  }
}

// LOWERB= and UPPERB= replace the bounds where given (a missing value keeps the TYPE's), raised
// to the structural floors first; crossing bounds end the step with message 100.
TEST(ThetaBounds, GivenBounds) {
  const double m = missingValue();
  struct Case {
    const char* what;
    std::vector<double> lowerB, upperB;
    std::vector<Bound> want;
    int code;
  } cases[] = {
      // AR(1): variance, correlation, residual.
      {"missing keeps default", {m, -0.5}, {}, {{kSingRes, kMax}, {-0.5, kCorr}, {kSingRes, kMax}}, 0},
      {"floors", {-1, -2, 0.5}, {0, 3}, {{100 * kSingRes, 100 * kSingRes}, {-kCorr, kCorr}, {0.5, kMax}}, 0},
      {"beyond the count", {m}, {m, m, 2, 7}, {{kSingRes, kMax}, {-kCorr, kCorr}, {kSingRes, 2}}, 0},
      {"crossing", {2}, {1}, {}, 1012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Layout l(kCovAR, 3, 2);
    l.ctx.singRes = kSingRes;
    std::vector<double> lo = c.lowerB, up = c.upperB;
    l.ctx.lowerB = lo.empty() ? nullptr : lo.data();
    l.ctx.upperB = up.empty() ? nullptr : up.data();
    l.ctx.nLowerB = static_cast<std::int32_t>(lo.size());
    l.ctx.nUpperB = static_cast<std::int32_t>(up.size());
    EXPECT_EQ(runStep([&] { QrvThetaSetBound(&l.ctx); }), c.code);
    if (c.code != 0) {
      ASSERT_FALSE(log.messages().empty());
      EXPECT_EQ(log.messages().back().number, 100);
      continue;
    }
    const std::vector<Bound> got = l.bounds();
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].lower, c.want[i].lower) << "lower " << i;
      EXPECT_DOUBLE_EQ(got[i].upper, c.want[i].upper) << "upper " << i;
    }
  }
}

class HeldByBounds : public EstimationStep {};

// Equal LOWERB= and UPPERB= hold the parameter at that value; the bounds of the free ones are
// compacted to the front.
TEST_F(HeldByBounds, EqualBoundsHold) {
  writeFile("f.csv", kOneWay);
  std::vector<std::int16_t> held;
  std::int32_t heldCount = -1;
  double theta0 = 0, lower0 = 0, response = 0;
  EXPECT_EQ(fitGroups("quorvel data=f noprofile; class g; model y = ; random g; parms (3) (1) / lowerb=3 . upperb=3 .;",
                      1,
                      [&](QrvContext& ctx, int) {
                        ASSERT_EQ(QrvThetaInitialize(&ctx), 0);
                        held.assign(ctx.heldFlags, ctx.heldFlags + ctx.nCovParms);
                        heldCount = ctx.heldCount;
                        theta0 = ctx.theta[0];
                        lower0 = ctx.optimStatus->lower[0];
                        response = ctx.units.response;
                      }),
            0);
  EXPECT_EQ(held, (std::vector<std::int16_t>{1, 0}));
  EXPECT_EQ(heldCount, 1);
  EXPECT_DOUBLE_EQ(theta0, 3.0);
  EXPECT_DOUBLE_EQ(lower0, kSingRes * response * response);  // the residual's, moved to the front
}

}  // namespace
}  // namespace qrv::esttest
