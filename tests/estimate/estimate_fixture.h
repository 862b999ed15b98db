// Steps through the parser, the BY-group set-up and the data pass, with the equations of each
// group built on the pattern the estimation starts from (G^- positions as explicit zeros), so
// that starting values, EM-REML and the PARMS grid can run on them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "estimate/optim_status.h"
#include "estimate/theta.h"
#include "mme/data_pass.h"
#include "mme/equations.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv::esttest {

inline std::string readSourceFile(const std::string& relative) {
  std::ifstream in(std::string(QRV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The balanced one-way layout: REML sigma2_a = 13.75/3, sigma2_e = 1.
inline constexpr const char* kOneWay =
    "y,g\n"
    "1,1\n2,1\n3,1\n"
    "4,2\n5,2\n6,2\n"
    "2,3\n3,3\n4,3\n"
    "6,4\n7,4\n8,4\n";

class EstimationStep : public mmetest::ByGroupSetUp {
 protected:
  // Runs `program`; in every group builds the pattern equations, sets rank X and the bounds,
  // and hands the context to `body`.
  int fitGroups(const std::string& program, std::int64_t rankX, const std::function<void(QrvContext&, int)>& body) {
    return runGroups(program, [&](QrvContext& ctx, int group, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      ctx.rankX = rankX;
      ASSERT_EQ(QrvSetUpMMEq(&ctx, kMmePattern), 0);
      QrvThetaSetBound(&ctx);
      body(ctx, group);
    });
  }

  void useReferenceData(const std::string& name) {
    writeFile(name + ".csv", readSourceFile("tests/data/reference-fits/" + name + ".csv"));
  }

  bool logged(int number) const {
    for (const auto& m : messages())
      if (m.catalog == 856 && m.number == number) return true;
    return false;
  }
};

}  // namespace qrv::esttest
