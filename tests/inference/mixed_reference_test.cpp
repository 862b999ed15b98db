// Type 3 F statistics of two mixed models at the covariance parameters of reference REML fits:
// the equations C = [X'X X'Z; Z'X Z'Z + (s2/s2_g) I] are built here from the data, with unit
// residual variance, and the F of the Hermite-form rows must equal the reference F (sum-to-zero
// Type 3) to 1e-6 relative.
//
// Denominator DF: DDFM=RESIDUAL gives N - rank(X) (51 for Machines, 104 for Orthodont). No value
// of the reference file follows that rule (its DFs come from a between/within rule, 10 and
// 79/25, and from Satterthwaite and Kenward-Roger), so only the rule itself is checked.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/inference/inference_fixture.h"
#include "tests/inference/reference_data.h"

namespace qrv {
namespace {

using test::InferenceTest;

std::vector<std::vector<std::string>> readCsv(const char* text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string x; std::getline(f, x, ',');) fields.push_back(x);
    rows.push_back(fields);
  }
  return rows;
}

// Level index of each distinct text in sorted order.
std::map<std::string, int> levels(const std::vector<std::vector<std::string>>& rows, std::size_t column) {
  std::map<std::string, int> out;
  for (const auto& r : rows) out[r[column]] = 0;
  int i = 0;
  for (auto& [text, index] : out) index = i++;
  return out;
}

struct MixedModel {
  test::Data fixed;                    // y and X
  std::vector<std::vector<double>> z;  // rows of Z
  std::vector<double> ridge;           // s2 / s2_g per random column
};

class MixedReference : public InferenceTest {
 protected:
  // Fits at the given parameters and returns the Type 3 F of each effect but the intercept.
  std::vector<test::FTest> type3Of(test::Design& m, const MixedModel& mm, double s2) {
    std::vector<test::FTest> out;
    int code = runStep([&] {
      QrvContext ctx;
      GroupFit fit = fixedFit(m, mm.fixed);
      const std::int64_t p = fit.p, q = static_cast<std::int64_t>(mm.ridge.size()), n = p + q;
      MatrixObject* c = nullptr;
      ASSERT_EQ(manager->createSparse(&c, n), kMatrixOk);
      c->fixedColumns = p;
      rhs.assign(static_cast<std::size_t>(n), 0.0);
      for (std::size_t r = 0; r < mm.fixed.y.size(); ++r) {
        std::vector<double> w = mm.fixed.x[r];
        w.insert(w.end(), mm.z[r].begin(), mm.z[r].end());
        for (std::int64_t i = 0; i < n; ++i) {
          rhs[i] += w[i] * mm.fixed.y[r];
          for (std::int64_t j = i; j < n; ++j)
            if (w[i] * w[j] != 0) c->add(i, j, 1, w[i] * w[j]);
        }
      }
      for (std::int64_t k = 0; k < q; ++k) c->add(p + k, p + k, 1, mm.ridge[k]);
      for (std::int64_t i = 0; i < p; ++i) c->add(i, i, 1, 0.0);
      ASSERT_EQ(c->finish(0.0), kMatrixOk);
      mixedSolution.assign(static_cast<std::size_t>(n), 0.0);
      ASSERT_EQ(c->solve(rhs.data(), mixedSolution.data(), 1), kMatrixOk);
      fit.q = q;
      fit.mme = c;
      fit.solution = mixedSolution.data();
      fit.sigma2 = s2;
      test::prepare(fit, ctx);
      for (std::int32_t e = 1; e < m.design.nEffects; ++e) out.push_back(test::type3(fit, e));
    });
    EXPECT_EQ(code, 0);
    return out;
  }
  std::vector<double> rhs, mixedSolution;
};

TEST_F(MixedReference, MachinesWithWorkerAndWorkerByMachine) {
  const auto rows = readCsv(test::kMachinesCsv);
  auto worker = levels(rows, 0), machine = levels(rows, 1);
  const double s2 = 0.9246296295362344, sWorker = 22.858444447991907, sCell = 13.90945679407433;
  MixedModel mm;
  for (const auto& r : rows) {
    const int w = worker[r[0]], k = machine[r[1]];
    std::vector<double> x(4, 0.0), z(24, 0.0);
    x[0] = 1;
    x[1 + k] = 1;
    z[w] = 1;
    z[6 + 3 * w + k] = 1;
    mm.fixed.x.push_back(x);
    mm.fixed.y.push_back(std::stod(r[2]));
    mm.z.push_back(z);
  }
  for (int k = 0; k < 24; ++k) mm.ridge.push_back(s2 / (k < 6 ? sWorker : sCell));
  test::Design m({{"Intercept", {}, {}, 1}, {"Machine", {1}, {}, 3}}, false);
  const auto f = type3Of(m, mm, s2);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].numDf, 2);
  EXPECT_EQ(f[0].denDf, 51);  // N - rank(X) = 54 - 3
  EXPECT_NEAR(f[0].F, 20.57608296407446, 1e-6 * 20.57608296407446);
}

TEST_F(MixedReference, OrthodontWithSubjectIntercepts) {
  const auto rows = readCsv(test::kOrthodontCsv);
  auto subject = levels(rows, 2), sex = levels(rows, 3);
  const double s2 = 1.9220548044956474, sSubject = 3.2986340253858026;
  MixedModel mm;
  for (const auto& r : rows) {
    const double age = std::stod(r[1]);
    const int s = sex[r[3]];
    std::vector<double> x(6, 0.0), z(27, 0.0);
    x[0] = 1;
    x[1] = age;
    x[2 + s] = 1;
    x[4 + s] = age;
    z[subject[r[2]]] = 1;
    mm.fixed.x.push_back(x);
    mm.fixed.y.push_back(std::stod(r[0]));
    mm.z.push_back(z);
  }
  mm.ridge.assign(27, s2 / sSubject);
  // age*Sex contains age (same continuous variable, more CLASS variables); it does not contain Sex.
  test::Design m({{"Intercept", {}, {}, 1}, {"age", {}, {0}, 1}, {"Sex", {0}, {}, 2}, {"age*Sex", {0}, {0}, 2}},
                 false);
  const auto f = type3Of(m, mm, s2);
  ASSERT_EQ(f.size(), 3u);
  const double expected[] = {108.35591332466444, 0.4506713613133808, 6.302708907397534};
  for (int e = 0; e < 3; ++e) {
    EXPECT_EQ(f[e].numDf, 1) << e;
    EXPECT_EQ(f[e].denDf, 104) << e;  // N - rank(X) = 108 - 4
    EXPECT_NEAR(f[e].F, expected[e], 1e-6 * expected[e]) << e;
  }
}

}  // namespace
}  // namespace qrv
