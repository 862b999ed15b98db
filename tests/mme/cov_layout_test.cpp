// The covariance-parameter layout of every RANDOM and REPEATED TYPE: counts, order, names, block
// objects, held and profiled parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "estimate/optim_status.h"
#include "runtime/missing_value.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::mmetest {
namespace {

// 12 observations: subjects s = 1..4 measured at t = 1..3; a = t (3 levels), b two levels,
// g = s (4 levels).
constexpr const char* kCovLayoutData =
    "y,s,t,a,b,g\n"
    "1,1,1,1,1,1\n2,1,2,2,1,1\n4,1,3,3,1,1\n"
    "3,2,1,1,2,2\n1,2,2,2,2,2\n5,2,3,3,2,2\n"
    "6,3,1,1,1,3\n2,3,2,2,1,3\n3,3,3,3,1,3\n"
    "2,4,1,1,2,4\n7,4,2,2,2,4\n1,4,3,3,2,4\n";

struct Block {
  MatrixKind kind;
  std::int64_t order;
  bool operator==(const Block&) const = default;
};

struct Layout {
  std::int64_t k = 0, nGParms = 0, nRParms = 0, q = 0, nOptimized = 0;
  std::int32_t residualIndex = 0, covKind = 0, nameWidth = 0;
  std::int16_t unitResidual = 0;
  std::int64_t blockParmCount = 0, parmCount = 0, firstParm = 0;
  std::vector<std::string> names;
  std::vector<Block> blocks;
};

class CovLayout : public ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("d.csv", kCovLayoutData);
  }

  // The layout of the step's first group; the structure described is the first RANDOM
  // statement, or the REPEATED statement when there is no RANDOM statement.
  Layout layout(const std::string& procOptions, const std::string& statements) {
    Layout out;
    const std::string program =
        "quorvel data=d " + procOptions + "; class s t a b g; model y = b; " + statements;
    const int code = runGroups(program, [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      out.k = ctx.nCovParms;
      out.nGParms = ctx.nGParms;
      out.nRParms = ctx.nRParms;
      out.q = ctx.nRandomColumns;
      out.nOptimized = ctx.nOptimized;
      out.residualIndex = ctx.residualParmIndex;
      out.covKind = ctx.covKind;
      out.nameWidth = ctx.covParmNameWidth;
      out.unitResidual = ctx.unitResidual;
      auto describe = [&](const auto& spec, std::int64_t nNames) {
        out.blockParmCount = spec.blockParmCount;
        out.parmCount = spec.parmCount;
        out.firstParm = spec.firstParm;
        out.names = names(spec.parmNames, nNames);
        for (std::int64_t g = 0; g < spec.groupCount; ++g)
          if (MatrixObject* b = spec.blockObjects[g]) out.blocks.push_back({b->kind(), b->order});
        EXPECT_EQ(spec.parmValues, ctx.theta + spec.firstParm);
      };
      if (ctx.nRandom > 0) describe(ctx.randomSpecs[0], ctx.randomSpecs[0].blockParmCount);
      else describe(*ctx.repeated, std::max<std::int64_t>(ctx.repeated->blockParmCount, 1));
      EXPECT_TRUE(isMissing(ctx.sigma2));
    });
    EXPECT_EQ(code, 0) << program;
    return out;
  }
};

using Names = std::vector<std::string>;
using Blocks = std::vector<Block>;
constexpr MatrixKind kDense = MatrixKind::dense;
constexpr MatrixKind kDiagonal = MatrixKind::diagonal;

TEST_F(CovLayout, RandomTypes) {
  struct Case {
    const char* statement;
    std::int64_t k, q;
    Names names;
    Blocks blocks;
    std::int32_t nameWidth;
  };
  const Case cases[] = {
      {"random a b a*b;", 4, 11, {"a", "b", "a*b"}, {{kDiagonal, 11}}, 8},
      {"random a / type=un;", 7, 3, {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)"}, {{kDense, 3}}, 8},
      {"random a / type=chol;", 7, 3,
       {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)", "CHOL(3,1)", "CHOL(3,2)", "CHOL(3,3)"}, {{kDense, 3}}, 9},
      {"random a / type=cs;", 3, 3, {"Variance", "CS"}, {{kDense, 3}}, 8},
      {"random a / type=csh;", 5, 3, {"Var(1)", "Var(2)", "Var(3)", "CSH"}, {{kDense, 3}}, 8},
      {"random a / type=uc;", 3, 3, {"Variance", "UC"}, {{kDense, 3}}, 8},
      {"random a / type=uch;", 5, 3, {"Var(1)", "Var(2)", "Var(3)", "UC"}, {{kDense, 3}}, 8},
      {"random a / type=ar(1);", 3, 3, {"Variance", "AR(1)"}, {{kDense, 3}}, 8},
      {"random a / type=toep(1);", 2, 3, {"Variance"}, {{kDiagonal, 3}}, 8},
      // One block per GROUP level, the names shared; every level of a subject has its columns.
      {"random a / type=cs subject=s group=b;", 5, 4 * 2 * 3, {"Variance", "CS"}, {{kDense, 3}, {kDense, 3}}, 8},
      {"random a / type=cs group=g;", 9, 12, {"Variance", "CS"}, {{kDense, 3}, {kDense, 3}, {kDense, 3}, {kDense, 3}}, 8},
      // One column per block: every GROUP level has the same count, the blocks lie side by side.
      {"random intercept / type=csh subject=s group=b;", 5, 4 * 2, {"Var(1)", "CSH"}, {{kDense, 1}, {kDense, 1}}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Layout l = layout("", c.statement);
    EXPECT_EQ(l.k, c.k);
    EXPECT_EQ(l.nGParms, c.k - 1);
    EXPECT_EQ(l.nRParms, 1);
    EXPECT_EQ(l.q, c.q);
    EXPECT_EQ(l.names, c.names);
    EXPECT_EQ(l.blockParmCount, static_cast<std::int64_t>(c.names.size()));
    EXPECT_EQ(l.parmCount, c.k - 1);
    EXPECT_EQ(l.blocks, c.blocks);
    EXPECT_EQ(l.nameWidth, c.nameWidth);
    // The residual variance is last and profiled.
    EXPECT_EQ(l.residualIndex, c.k - 1);
    EXPECT_EQ(l.nOptimized, c.k - 1);
    EXPECT_EQ(l.unitResidual, 1);
  }
}

TEST_F(CovLayout, RepeatedTypesWithAndWithoutNoprofile) {
  struct Case {
    const char* options;
    const char* statement;
    std::int64_t k, blockParmCount, nOptimized;
    std::int32_t residualIndex, covKind;
    std::int16_t unitResidual;
    Names names;
  };
  const Case cases[] = {
      // VC alone is a model without covariance structures; its residual is named for the TYPE.
      {"", "repeated t / subject=s type=vc;", 1, 0, 0, 0, 0, 1, {"Residual (VC)"}},
      {"noprofile", "repeated t / subject=s type=vc;", 1, 1, 0, 0, 0, 1, {"t"}},
      {"", "repeated t / subject=s type=ar(1);", 2, 1, 1, 1, 3, 1, {"AR(1)"}},
      {"noprofile", "repeated t / subject=s type=ar(1);", 2, 2, 2, 0, 3, 0, {"Variance", "AR(1)"}},
      // UN and CHOL make the residual explicit: their diagonal is the residual.
      {"", "repeated t / subject=s type=un;", 6, 6, 6, 5, 3, 0,
       {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)"}},
      {"noprofile", "repeated t / subject=s type=chol;", 6, 6, 6, 5, 3, 0,
       {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)", "CHOL(3,1)", "CHOL(3,2)", "CHOL(3,3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.statement);
    const Layout l = layout(c.options, c.statement);
    EXPECT_EQ(l.k, c.k);
    EXPECT_EQ(l.nGParms, 0);
    EXPECT_EQ(l.blockParmCount, c.blockParmCount);
    EXPECT_EQ(l.nOptimized, c.nOptimized);
    EXPECT_EQ(l.residualIndex, c.residualIndex);
    EXPECT_EQ(l.covKind, c.covKind);
    EXPECT_EQ(l.unitResidual, c.unitResidual);
    EXPECT_EQ(l.names, c.names);
    EXPECT_EQ(l.blocks, (Blocks{{kDense, 3}}));
  }
}

// Parameters are numbered statement by statement; HOLD= marks parameters by number (a repeated
// or out-of-range number is ignored), and holding every parameter makes the residual explicit.
TEST_F(CovLayout, PositionsAndHeldParameters) {
  struct Case {
    const char* statements;
    std::vector<std::int16_t> held;
    std::int32_t heldCount;
    std::int64_t nOptimized;
  };
  const Case cases[] = {
      {"random a b a*b s; parms 1 2 3 4 5 / hold=1 1 7;", {1, 0, 0, 0, 0}, 1, 4},
      {"random a b a*b s; parms 1 2 3 4 5 / hold=all;", {1, 1, 1, 1, 1}, 5, 5},
      {"random a b a*b s; parms 1 2 3 4 5 / hold=5 4 3 2 1;", {1, 1, 1, 1, 1}, 5, 5},
      {"random a b a*b s;", {0, 0, 0, 0, 0}, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    std::vector<std::int16_t> held;
    std::int32_t heldCount = -1;
    std::int64_t nOptimized = -1;
    std::int16_t noProfile = -1;
    EXPECT_EQ(runGroups(std::string("quorvel data=d; class s t a b g; model y = ; ") + c.statements,
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          held.assign(ctx.heldFlags, ctx.heldFlags + ctx.nCovParms);
                          heldCount = ctx.heldCount;
                          nOptimized = ctx.nOptimized;
                          noProfile = ctx.noProfile;
                        },
                        // The layout's own rule: every parameter held means NOPROFILE.
                        [](QrvContext& ctx, int) { ctx.noProfile = 0; }),
              0);
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(heldCount, c.heldCount);
    EXPECT_EQ(noProfile, c.heldCount == 5 ? 1 : 0);
    EXPECT_EQ(nOptimized, c.nOptimized);
  }

  // Two statements and a REPEATED structure: theta holds them in that order, the residual last.
  std::vector<std::int64_t> first;
  std::int64_t q1 = 0;
  EXPECT_EQ(runGroups("quorvel data=d; class s t a b g; model y = ; random a / type=cs subject=s; random b / subject=s; "
                      "repeated t / subject=s type=ar(1);",
                      [&](QrvContext& ctx, int, int) {
                        first = {ctx.randomSpecs[0].firstParm, ctx.randomSpecs[1].firstParm, ctx.repeated->firstParm,
                                 ctx.nCovParms, ctx.residualParmIndex};
                        q1 = ctx.randomSpecs[1].firstRandomColumn;
                        EXPECT_EQ(ctx.nColumnsPerSubject, 3 + 2);
                        EXPECT_EQ(ctx.nRandomColumns, 4 * (3 + 2));
                        EXPECT_EQ(ctx.mmeOrder, 1 + 20);
                        EXPECT_EQ(ctx.mmeOrder2, ctx.mmeOrder);
                        EXPECT_EQ(ctx.repeated->subjectCount, 4);
                      }),
            0);
  EXPECT_EQ(first, (std::vector<std::int64_t>{0, 2, 3, 5, 4}));
  EXPECT_EQ(q1, 4 * 3);
}

// An order beyond the block's dimension ends the step (the grammar's orders never are; a
// library order is).
TEST_F(CovLayout, OrderBeyondTheDimension) {
  bool returned = false;
  EXPECT_EQ(runGroups("quorvel data=d; class s t a b g; model y = ; random a / type=cs;",
                      [&](QrvContext&, int, int) { returned = true; },
                      [](QrvContext& ctx, int) { ctx.randomSpecs[0].band = 5; }),
            3000);
  EXPECT_FALSE(returned);
  EXPECT_EQ(log_.find(856, 21).inserts, (std::vector<std::string>{"5", "3"}));
}

// UN and CHOL take the block order of each BY group: a group with more levels after one with
// fewer is not banded by the earlier group, and one with fewer is not refused.
TEST_F(CovLayout, UnstructuredBlocksFollowEachGroup) {
  writeFile("by.csv",
            "g,y,a\n"
            "1,1,1\n1,2,2\n1,3,1\n"
            "2,1,1\n2,2,2\n2,3,3\n"
            "3,4,1\n3,2,2\n3,3,2\n");
  std::vector<std::int64_t> counts;
  std::vector<std::string> last;
  EXPECT_EQ(runGroups("quorvel data=by; by g; class a; model y = ; random a / type=un;",
                      [&](QrvContext& ctx, int, int result) {
                        ASSERT_EQ(result, 0);
                        const RandomSpec& r = ctx.randomSpecs[0];
                        counts.push_back(r.blockParmCount);
                        last.push_back(r.parmNames[r.blockParmCount - 1]);
                      }),
            0);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{3, 6, 3}));
  EXPECT_EQ(last, (std::vector<std::string>{"UN(2,2)", "UN(3,3)", "UN(2,2)"}));
}

// REPEATED TYPE=VC with GROUP=: a group with one GROUP level has no covariance structure, one
// with two has two residual variances, whatever the group before it had.
TEST_F(CovLayout, CovarianceKindOfEachGroup) {
  writeFile("by.csv",
            "g,y,t,s,x\n"
            "1,1,1,1,1\n1,2,2,1,1\n1,3,1,2,1\n"
            "2,1,1,1,1\n2,2,2,1,1\n2,3,1,2,2\n2,5,2,2,2\n"
            "3,4,1,1,1\n3,2,2,2,1\n");
  std::vector<std::int32_t> kinds;
  std::vector<std::int64_t> k, optimized;
  EXPECT_EQ(runGroups("quorvel data=by; by g; class t s x; model y = ; repeated t / subject=s group=x;",
                      [&](QrvContext& ctx, int, int result) {
                        ASSERT_EQ(result, 0);
                        kinds.push_back(ctx.covKind);
                        k.push_back(ctx.nCovParms);
                        optimized.push_back(ctx.nOptimized);
                      }),
            0);
  EXPECT_EQ(kinds, (std::vector<std::int32_t>{0, 3, 0}));
  EXPECT_EQ(k, (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_EQ(optimized, (std::vector<std::int64_t>{0, 2, 0}));
}

}  // namespace
}  // namespace qrv::mmetest
