// The PARMS grid and PARMSDATA= sets: the order of the points, the best point against the REML
// likelihood of the reference fits, invalid points, the 1e-13 nudge, BLUP, and the messages of
// bad PARMSDATA= data sets.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/output/output_service.h"
#include "runtime/missing_value.h"
#include "shell/table_output.h"
#include "tests/estimate/estimate_fixture.h"

namespace qrv::esttest {
namespace {

constexpr double kParmsSingRes = 1.110223024625157e-12;
const double kRatio = 13.75 / 3.0;
constexpr double kOneWayM2 = 41.775283628648296;

TEST(ThetaUpdate, OdometerOrder) {
  const double values[] = {1, 2, 3, 4, 5};
  const std::int64_t ends[] = {2, 3, 5};
  std::int64_t positions[] = {0, 2, 3};
  double theta[] = {1, 3, 4};
  std::vector<std::vector<double>> seen{{1, 3, 4}};
  while (QrvThetaUpdate(2, theta, positions, ends, values)) seen.push_back({theta[0], theta[1], theta[2]});
  EXPECT_EQ(seen, (std::vector<std::vector<double>>{{1, 3, 4}, {1, 3, 5}, {2, 3, 4}, {2, 3, 5}}));
}

class ParmsGrid : public EstimationStep {
 protected:
  struct Outcome {
    int code = -1;
    int result = -1;
    std::vector<double> theta;
    double sigma2 = 0, m2LogLike = 0;
  };
  Outcome search(const std::string& program, std::int64_t rankX) {
    Outcome o;
    o.code = fitGroups(program, rankX, [&](QrvContext& ctx, int) {
      o.result = QrvThetaParms(&ctx);
      o.theta.assign(ctx.theta, ctx.theta + ctx.nCovParms);
      o.sigma2 = ctx.sigma2;
      o.m2LogLike = ctx.m2LogLike;
    });
    return o;
  }
};

// The best point of the grid with its -2 l_R, on the ratio scale of the optimizer. Under
// profiling a point is evaluated at its ratio with the residual variance profiled out, so
// (13.75/3, 1) is the REML optimum of the one-way layout.
TEST_F(ParmsGrid, BestPointOfTheOneWayLayout) {
  writeFile("f.csv", kOneWay);
  struct Case {
    const char* parms;
    std::vector<double> theta;  // expected best, ratio scale
    double sigma2;
    double m2;                  // NaN: not checked
  } cases[] = {
      {"parms (1 4.583333333333333 10) (1 2);", {kRatio, 1.0}, 1.0, kOneWayM2},
      // A variance at or below 0 is evaluated at 100 SINGRES of its units: here a ratio to the
      // residual variance.
      {"parms (0 -1) (2);", {100 * kParmsSingRes, 2.0}, 2.0, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parms);
    const Outcome o = search(std::string("quorvel data=f; class g; model y = ; random g; ") + c.parms, 1);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.result, 0);
    ASSERT_EQ(o.theta.size(), c.theta.size());
    for (std::size_t i = 0; i < c.theta.size(); ++i) EXPECT_NEAR(o.theta[i], c.theta[i], 1e-12 * c.theta[i]) << i;
    EXPECT_DOUBLE_EQ(o.sigma2, c.sigma2);
    if (!std::isnan(c.m2)) { EXPECT_NEAR(o.m2LogLike, c.m2, 1e-9); }
  }
}

// One ParmSearch row per point in odometer order, the objective missing for an invalid point; the
// objective of (13.75/3, 1) is the REML optimum.
TEST_F(ParmsGrid, ParmSearchRows) {
  writeFile("f.csv", kOneWay);
  host::OutputService service;
  host::OutputService::Install install(service);
  std::ostringstream listing;
  service.setListing(&listing);
  service.setKeepTables(true);
  EXPECT_EQ(fitGroups("quorvel data=f; class g; model y = ; random g; parms (4.583333333333333 2) (. 1);", 1,
                      [&](QrvContext& ctx, int) {
                        ASSERT_EQ(QrvYDLInit(&ctx), 0);
                        EXPECT_EQ(QrvThetaParms(&ctx), 0);
                        QrvYDLCleanUp(&ctx);
                      }),
            0);
  const nlohmann::json tables = service.json()["tables"];
  ASSERT_EQ(tables.size(), 1u);
  const nlohmann::json rows = tables[0]["rows"];
  ASSERT_EQ(rows.size(), 4u);
  const double firsts[] = {13.75 / 3, 13.75 / 3, 2, 2};
  for (int r = 0; r < 4; ++r) {
    EXPECT_NEAR(rows[r][0].get<double>(), firsts[r], 1e-15) << r;
    EXPECT_EQ(rows[r][2].is_null(), r % 2 == 0) << r;  // the missing residual makes the point invalid
  }
  EXPECT_NEAR(rows[1][2].get<double>(), kOneWayM2, 1e-9);
  EXPECT_GT(rows[3][2].get<double>(), kOneWayM2);
}

// A UN block that stays the same while the residual varies: every point starts again from the
// values given (the block is factored once per point), so the reference fit's point has its
// reference likelihood and wins.
TEST_F(ParmsGrid, ConstantUnBlockIsRebuiltAtEveryPoint) {
  useReferenceData("sleepstudy");
  const Outcome o = search(
      "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject type=un; "
      "parms (612.0899372575384) (9.60433415982347) (35.07166044316824) (800 654.9410272028431 500);",
      2);
  EXPECT_EQ(o.code, 0);
  EXPECT_NEAR(o.m2LogLike, 1743.628271958491, 1e-7);
  EXPECT_DOUBLE_EQ(o.sigma2, 654.9410272028431);
  // The root of G / sigma2.
  const double s = 654.9410272028431, l11 = std::sqrt(612.0899372575384 / s), l21 = 9.60433415982347 / s / l11;
  ASSERT_EQ(o.theta.size(), 4u);
  EXPECT_NEAR(o.theta[0], l11, 1e-12);
  EXPECT_NEAR(o.theta[1], l21, 1e-12);
  EXPECT_NEAR(o.theta[2], std::sqrt(35.07166044316824 / s - l21 * l21), 1e-12);
}

// Points that cannot be evaluated are rejected one by one; when none is left the group is not
// fitted, after message 89 (code 4; a step that fits no group ends as a data problem). A singular UN block is semidefinite and
// taken: its zero pivot stands at the floor of the root's diagonal.
TEST_F(ParmsGrid, InvalidPoints) {
  useReferenceData("sleepstudy");
  writeFile("f.csv", kOneWay);
  const std::string un =
      "quorvel data=sleepstudy; class subject; model reaction = days; random intercept days / subject=subject type=un; ";
  const std::string oneWay = "quorvel data=f; class g; model y = ; random g; ";
  struct Case {
    std::string program;
    std::int64_t rankX;
    int code;
  } cases[] = {
      {un + "parms (1) (5) (1) (600);", 2, 4},           // indefinite UN
      {un + "parms (1) (1) (1) (600);", 2, 0},              // singular UN
      {un + "parms (1) (5 0.5) (1) (600);", 2, 0},          // the second point is valid
      {oneWay + "parms (2) (.);", 1, 4},                  // missing value
      {oneWay + "parms (2) (0);", 1, 4},                  // residual below SINGRES
      {oneWay + "parms (4.99999999999995) (1) / lowerb=5 .;", 1, 0},  // within 1e-13: nudged
      {oneWay + "parms (4.999999999999) (1) / lowerb=5 .;", 1, 4},
      {oneWay + "parms (3) (1.00000000000005) / upperb=. 1;", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome o = search(c.program, c.rankX);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(logged(89), c.code != 0);
    EXPECT_FALSE(logged(106));
  }
}

// With BLUP the first point is the answer, as given, and nothing is evaluated.
TEST_F(ParmsGrid, BlupTakesTheFirstPoint) {
  writeFile("f.csv", kOneWay);
  const Outcome o = search("quorvel data=f blup; class g; model y = ; random g; parms (2 3) (1.5 4);", 1);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.theta, (std::vector<double>{2, 1.5}));
  EXPECT_DOUBLE_EQ(o.sigma2, 1.5);
}

// PARMS must give every parameter (93), each at least one value (94).
TEST_F(ParmsGrid, CountMismatchAndEmptyGroup) {
  writeFile("f.csv", kOneWay);
  EXPECT_EQ(search("quorvel data=f; class g; model y = ; random g; parms (2) (1) (3);", 1).code, 1012);
  EXPECT_TRUE(logged(93));
  // The parser refuses "()", so the record is made by hand: two groups, the second empty.
  const double values[] = {2.0}, sizes[] = {1.0, 0.0};
  ParmsSpec empty{};
  empty.values = values;
  empty.groupSizes = sizes;
  empty.nValues = 1;
  empty.nGroups = empty.nParms = 2;
  EXPECT_EQ(fitGroups("quorvel data=f; class g; model y = ; random g;", 1,
                      [&](QrvContext& ctx, int) {
                        ctx.parms = &empty;
                        QrvThetaParms(&ctx);
                      }),
            1012);
  EXPECT_TRUE(logged(94));
}

class ParmsData : public ParmsGrid {};

// The long (Estimate or Est) and wide (CovP1, CovP2) forms give the same sets; the best set wins.
TEST_F(ParmsData, LongAndWideForms) {
  writeFile("f.csv", kOneWay);
  writeFile("long.csv", "Estimate\n10\n2\n4.583333333333333\n1\n");
  writeFile("est.csv", "Parm,Est\nA,10\nB,2\nA,4.583333333333333\nB,1\n");
  writeFile("wide.csv", "CovP2,CovP1\n2,10\n1,4.583333333333333\n");
  for (const char* ds : {"long", "est", "wide"}) {
    SCOPED_TRACE(ds);
    const Outcome o = search(std::string("quorvel data=f; class g; model y = ; random g; parms / parmsdata=") + ds + ";", 1);
    EXPECT_EQ(o.code, 0);
    EXPECT_NEAR(o.m2LogLike, kOneWayM2, 1e-9);
    ASSERT_EQ(o.theta.size(), 2u);
    EXPECT_NEAR(o.theta[0], kRatio, 1e-12);
  }
}

// A bad PARMSDATA= data set gets its message and is not used: one that cannot be read as sets
// ends the step, one whose sets are incomplete or missing leaves the group not fitted.
TEST_F(ParmsData, BadDataSets) {
  writeFile("f.csv", kOneWay);
  writeFile("two.csv", "y,g,h\n1,1,1\n2,1,2\n3,2,1\n4,2,2\n5,3,1\n6,3,2\n");
  const std::string oneWay = "quorvel data=f; class g; model y = ; random g; ";
  const std::string crossed = "quorvel data=two; class g h; model y = ; random g h; ";
  struct Case {
    const char* what;
    std::string program;
    const char* csv;
    int message, code;
  } cases[] = {
      {"character Estimate", oneWay, "Estimate\na\nb\n", 90, 1012},
      {"character CovP2", oneWay, "CovP1,CovP2\n1,x\n", 90, 1012},
      {"no CovP2", oneWay, "CovP1,CovP3\n1,1\n", 91, 1012},
      {"one row short", oneWay, "Estimate\n4\n1\n3\n", 95, 4},
      {"two rows short", crossed, "Estimate\n1\n1\n1\n1\n", 96, 4},
      {"only a partial set", crossed, "Estimate\n1\n", 101, 4},
      {"every set missing with BLUP", "quorvel data=f blup; class g; model y = ; random g; ", "CovP1,CovP2\n.,1\n2,.\n", 97, 4},
      {"every set missing", oneWay, "CovP1,CovP2\n.,1\n2,.\n", 89, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("p.csv", c.csv);
    EXPECT_EQ(search(c.program + "parms / parmsdata=p;", 1).code, c.code);
    EXPECT_TRUE(logged(c.message));
  }
}

}  // namespace
}  // namespace qrv::esttest
