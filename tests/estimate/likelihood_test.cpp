// The -2 restricted log likelihood from a fit state set by hand: which residual-variance form
// applies, the floor and missing outcomes, the log weights, and the LOGNOTE trace.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimate/likelihood.h"
#include "estimate/optim_status.h"
#include "host/log.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

const double kLog2Pi = std::log(6.283185307179586);

// N = 10, rank X = 2, rank C = 6, rank G = 4, log|C| = 1.5, log|G| = -0.5, y'Py = 7, three
// weights' logs summing to 0.25.
QrvContext state(double sigma2) {
  QrvContext ctx;
  ctx.nUsed = 10;
  ctx.rankX = 2;
  ctx.rankC = 6;
  ctx.rankG = 4;
  ctx.rankR = 10;
  ctx.logDetC = 1.5;
  ctx.logDetG = -0.5;
  ctx.logDetR = 2.0;
  ctx.yPy = 7.0;
  ctx.sumLogWeights = 0.25;
  ctx.sigma2 = sigma2;
  ctx.covKind = 2;
  ctx.unitResidual = 1;
  return ctx;
}

TEST(RestrictedLikelihood, ResidualVarianceForms) {
  const double s = 2.0, ls = std::log(2.0);
  RepeatedSpec withParms{}, withoutParms{};
  withParms.blockParmCount = 1;
  struct Case {
    const char* form;
    RepeatedSpec* repeated;
    std::int32_t covKind;
    std::int16_t noProfile, unitResidual;
    double sigma2;
    double want;
  } cases[] = {
      // Profiled: y'Py / s - rank C log s, and (rank R + rank G) log s put back.
      {"profiled", nullptr, 2, 0, 1, s, 8 * kLog2Pi + 1.0 + (-0.25 + 7 / s - 6 * ls) + 14 * ls},
      {"NOPROFILE", nullptr, 2, 1, 1, s, 8 * kLog2Pi + 1.0 + (10 * ls - 0.25 + 7 / s - 6 * ls)},
      {"R side profiled", &withParms, 3, 0, 1, s, 8 * kLog2Pi + 1.0 + (1.75 + 7 / s - 6 * ls) + 14 * ls},
      // The R side holds the variance: sigma2 is not looked at.
      {"R side NOPROFILE", &withParms, 4, 1, 0, missingValue(), 8 * kLog2Pi + 1.0 + (1.75 + 7)},
      // REPEATED without parameters of its own, or with no structure fitted: log|R| from sigma2.
      {"REPEATED without parameters", &withoutParms, 3, 1, 0, s, 8 * kLog2Pi + 1.0 + (10 * ls - 0.25 + 7)},
      {"no structure", &withParms, 0, 1, 1, s, 8 * kLog2Pi + 1.0 + (10 * ls - 0.25 + 7 / s - 6 * ls)},
      {"missing sigma2", nullptr, 2, 0, 1, missingValue(), missingValue()},
      {"sigma2 at SINGRES", nullptr, 2, 0, 1, 1.110223024625157e-12, kM2LogLikeFloor},
      {"R side, missing sigma2 profiled", &withParms, 3, 0, 1, missingValue(), missingValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    QrvContext ctx = state(c.sigma2);
    ctx.repeated = c.repeated;
    ctx.covKind = c.covKind;
    ctx.noProfile = c.noProfile;
    ctx.unitResidual = c.unitResidual;
    EXPECT_EQ(QrvM2LogLike(&ctx), 0);
    if (isMissing(c.want))
      EXPECT_TRUE(isMissing(ctx.m2LogLike));
    else
      EXPECT_NEAR(ctx.m2LogLike, c.want, 1e-12);
    // The state is only read: a second evaluation of the same equations gives the same value.
    const double first = ctx.m2LogLike;
    EXPECT_EQ(QrvM2LogLike(&ctx), 0);
    EXPECT_TRUE(first == ctx.m2LogLike || (isMissing(first) && isMissing(ctx.m2LogLike)));
  }
}

// A failed factorization gives a missing objective and no trace; otherwise LOGNOTE names the
// iteration (one above the one shown) while the optimizer runs.
TEST(RestrictedLikelihood, TraceAndFailedFactorization) {
  OptimStatus running;
  running.running = 1;
  running.iteration = 4;
  OptimStatus idle;
  struct Case {
    double logDetC;
    OptimStatus* status;
    int message;
    std::string insert;
  } cases[] = {{missingValue(), &running, 0, ""}, {1.5, &running, 806, "5"}, {1.5, &idle, 803, ""}, {1.5, nullptr, 803, ""}};
  for (const Case& c : cases) {
    LogCapture log;
    QrvContext ctx = state(2.0);
    ctx.logNote = 1;
    ctx.logDetC = c.logDetC;
    ctx.optimStatus = c.status;
    QrvM2LogLike(&ctx);
    const std::vector<LogRecord> messages = log.messages();
    if (c.message == 0) {
      EXPECT_TRUE(isMissing(ctx.m2LogLike));
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, c.message);
    if (!c.insert.empty()) { EXPECT_EQ(messages[0].inserts, std::vector<std::string>{c.insert}); }
  }
}

}  // namespace
}  // namespace qrv
