/*
 * Checks the values of single covariance blocks against matrices worked out by hand, then the test
 * that tells indefinite blocks from singular ones. Each case creates a fresh matrix object, has
 * qrvFillGBlock or qrvFillRBlock write it from a parameter vector theta, and reads it back element
 * by element. For UN and CHOL the two fills differ: the G block keeps theta as the entries of a
 * root, while the R block holds the product of that root with its transpose. The last test chains
 * them, because only the product can be judged for definiteness.
 */
#include "mme/cov_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "jzesm/service_fixture.h"
#include "shell/requests.h"

namespace qrv {
namespace {

class BlockTest : public test::ServiceTest {
 protected:
  MatrixObject* block(bool diagonal, std::int64_t n) {
    MatrixObject* b = nullptr;
    EXPECT_EQ(diagonal ? manager->createDiagonal(&b, n) : manager->createDense(&b, n), kMatrixOk);
    return b;
  }
  // The whole block, row by row.
  static std::vector<double> full(MatrixObject& b) {
    // Reading every (i, j) through get covers both triangles, and the zeros outside a diagonal or
    // band, whatever the storage.
    std::vector<double> out;
    for (std::int64_t i = 0; i < b.order; ++i)
      for (std::int64_t j = 0; j < b.order; ++j) {
        double v = 0;
        EXPECT_EQ(b.get(i, j, &v), kMatrixOk);
        out.push_back(v);
      }
    return out;
  }
};

// effectColumns matters for VC: {2, 1} with theta {3, 5} gives the first two columns variance 3
// and the third 5.
struct GCase {
  std::string name;
  std::int32_t type, band;
  std::int64_t n;
  std::vector<std::int32_t> effectColumns;
  std::vector<double> theta;
  std::vector<double> expected;  // n x n, by rows
};

TEST_F(BlockTest, GBlockValuesByType) {
  const double s = std::sqrt(2.0);
  // In the heterogeneous types the correlation comes last in theta: CSH {1, 4, 9, 0.5} has 0.5 *
  // sqrt(4 * 9) = 3 at (3,2). UN(2) takes its five values row by row within the band, so (3,1) has
  // no parameter and reads 0.
  const std::vector<GCase> cases{
      {"VC repeats each effect's variance over its columns", kCovVC, 1, 3, {2, 1}, {3, 5},
       {3, 0, 0, 0, 3, 0, 0, 0, 5}},
      {"CS", kCovCS, 1, 3, {3}, {2, 0.5}, {2.5, .5, .5, .5, 2.5, .5, .5, .5, 2.5}},
      {"CS with a negative covariance is built unchecked", kCovCS, 1, 2, {2}, {2, -0.5}, {1.5, -.5, -.5, 1.5}},
      {"UN holds its root", kCovUN, kBandFull, 2, {2}, {1, 2, 3}, {1, 2, 2, 3}},
      {"CHOL holds its root", kCovCHOL, kBandFull, 2, {2}, {4, -1, 2}, {4, -1, -1, 2}},
      {"UN(2) of order 3 holds the entries within its band", kCovUN, 2, 3, {3}, {1, 2, 3, 4, 5},
       {1, 2, 0, 2, 3, 4, 0, 4, 5}},
      {"AR(1)", kCovAR, 1, 3, {3}, {4, 0.5}, {4, 2, 1, 2, 4, 2, 1, 2, 4}},
      {"TOEP(1)", kCovTOEP, 1, 2, {2}, {7}, {7, 0, 0, 7}},
      {"TOEP full band", kCovTOEP, kBandFull, 3, {3}, {3, 1, 0.5}, {3, 1, .5, 1, 3, 1, .5, 1, 3}},
      {"CSH", kCovCSH, 1, 3, {3}, {1, 4, 9, 0.5}, {1, 1, 1.5, 1, 4, 3, 1.5, 3, 9}},
      {"UCH", kCovUCH, 1, 2, {2}, {2, 4, 0.25}, {2, 0.25 * 2 * s, 0.25 * 2 * s, 4}},
      {"CSH with one column has no correlation", kCovCSH, 1, 1, {1}, {2}, {2}},
      {"UC", kCovUC, 1, 3, {3}, {2, 0.25}, {2, .5, .5, .5, 2, .5, .5, .5, 2}},
  };
  for (const GCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool diagonal = c.type == kCovVC || (c.type == kCovTOEP && c.band == 1);
    MatrixObject* b = block(diagonal, c.n);
    // Start from a different state, so that the check after the fill proves that the fill itself
    // set the word.
    b->stateWord = kMatrixStateChangedInPlace;
    qrvFillGBlock(c.type, c.band, c.n, c.effectColumns.data(), static_cast<std::int32_t>(c.effectColumns.size()),
                  c.theta.data(), *b);
    EXPECT_EQ(b->stateWord, kMatrixStateRefilled);
    const std::vector<double> got = full(*b);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t e = 0; e < got.size(); ++e) EXPECT_NEAR(got[e], c.expected[e], 1e-14) << e;
  }
}

// With noProfile the variance leads theta; with unitResidual the block is scaled to variance 1.
// With neither, VC takes sigma2, but AR(1) takes the theta entry after its correlation: {0.5, 6}
// gives 6 and 0.5 * 6 = 3, not 9.
struct RCase {
  std::string name;
  std::int32_t type;
  std::int64_t n;
  std::vector<double> theta;
  bool noProfile, unitResidual;
  double sigma2;
  std::vector<double> expected;
};

TEST_F(BlockTest, RBlockValuesByTypeAndForm) {
  // The root {1, 2, 3} has rows (1, 0) and (2, 3), so the last element of the product is 2 * 2 + 3
  // * 3 = 13.
  const std::vector<RCase> cases{
      {"VC NOPROFILE", kCovVC, 2, {3}, true, false, 9, {3, 0, 0, 3}},
      {"VC unit residual", kCovVC, 2, {}, false, true, 9, {1, 0, 0, 1}},
      {"VC absolute", kCovVC, 2, {}, false, false, 9, {9, 0, 0, 9}},
      {"AR(1) NOPROFILE", kCovAR, 3, {2, 0.5}, true, false, 9, {2, 1, .5, 1, 2, 1, .5, 1, 2}},
      {"AR(1) unit residual", kCovAR, 2, {0.5, 7}, false, true, 9, {1, .5, .5, 1}},
      {"AR(1) absolute takes the variance after the correlation", kCovAR, 2, {0.5, 6}, false, false, 9,
       {6, 3, 3, 6}},
      {"AR(1) with correlation 0 is diagonal", kCovAR, 3, {2, 0.0}, true, false, 9, {2, 0, 0, 0, 2, 0, 0, 0, 2}},
      {"UN from its root", kCovUN, 2, {1, 2, 3}, true, false, 9, {1, 2, 2, 13}},
      {"CHOL from its root, either form", kCovCHOL, 2, {1, 2, 3}, false, true, 9, {1, 2, 2, 13}},
  };
  for (const RCase& c : cases) {
    SCOPED_TRACE(c.name);
    MatrixObject* b = block(false, c.n);
    qrvFillRBlock(c.type, c.n, c.theta.data(), c.noProfile, c.unitResidual, c.sigma2, *b);
    const std::vector<double> got = full(*b);
    for (std::size_t e = 0; e < got.size(); ++e) EXPECT_NEAR(got[e], c.expected[e], 1e-14) << e;
  }
}

TEST_F(BlockTest, IndefiniteBlocksAreRecognisedAndSingularOnesPass) {
  struct Case {
    std::string name;
    std::int32_t type, band;
    std::int64_t n;
    std::vector<double> theta;
    bool indefinite;
  };
  // The limits follow from the eigenvalues: CS of order 3 has 1 + 3 * -0.6 = -0.8, but 0 at -1/3,
  // and UC has 1 + 2 * -0.6 = -0.2.
  const std::vector<Case> cases{
      {"negative VC variance", kCovVC, 1, 2, {-1e-9, 1}, true},
      {"zero VC variance", kCovVC, 1, 2, {0.0, 1}, false},
      {"CS below -theta0/n", kCovCS, 1, 3, {1, -0.6}, true},
      {"CS at -theta0/n is singular", kCovCS, 1, 3, {1, -1.0 / 3}, false},
      {"AR(1) correlation above 1", kCovAR, 1, 3, {2, 1.001}, true},
      {"AR(1) correlation 1 is singular", kCovAR, 1, 3, {2, 1.0}, false},
      {"CSH negative variance", kCovCSH, 1, 2, {-1, 1, 0.5}, true},
      {"UC correlation below -1/(n-1)", kCovUC, 1, 3, {1, -0.6}, true},
      {"TOEP zero variance, non-zero covariance", kCovTOEP, kBandFull, 2, {0, 1}, true},
      {"UN root is always semidefinite", kCovUN, kBandFull, 2, {-1, 5, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool diagonal = c.type == kCovVC;
    MatrixObject* b = block(diagonal, c.n);
    // One column per effect, so each VC column has its own variance.
    const std::vector<std::int32_t> cols(c.n, 1);
    qrvFillGBlock(c.type, c.band, c.n, cols.data(), static_cast<std::int32_t>(c.n), c.theta.data(), *b);
    if (c.type == kCovUN) {  // the G of a root
      // The root is copied out first because the R fill writes into the same block.
      std::vector<double> root(b->packedData, b->packedData + 3);
      qrvFillRBlock(kCovUN, 2, root.data(), true, false, 0, *b);
    }
    EXPECT_EQ(qrvBlockIndefinite(*b, 1.110223024625157e-12), c.indefinite);
  }
}

}  // namespace
}  // namespace qrv
