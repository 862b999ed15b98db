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
constexpr const char* kData =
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
    writeFile("d.csv", kData);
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

}  // namespace
}  // namespace qrv::mmetest
