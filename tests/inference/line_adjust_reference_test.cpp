// Satterthwaite and Kenward-Roger DDF and F of Type 3 tests at the covariance parameters of
// reference REML fits (lmerTest and pbkrtest values in the reference files). The inputs of the
// adjusted statistics are formed densely here from the data: V = sum_k theta_k V_k,
// Phi = (X'V^-1 X)^-1, D_k = dPhi/dtheta_k = Phi X'V^-1 V_k V^-1 X Phi, W the inverse of the
// observed (Satterthwaite) or expected (Kenward-Roger) REML information, and the adjusted
// covariance Phi_A = Phi + 2 Phi [sum W_ij (Q_ij - P_i Phi P_j)] Phi. Sum-to-zero coding makes
// the Type 3 rows unit rows of the coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/step.h"
#include "inference/group_fit.h"
#include "inference/line_adjust.h"
#include "runtime/missing_value.h"
#include "tests/inference/adjusted_line.h"
#include "tests/inference/reference_data.h"
#include "tests/numerics/dense_reference.h"

namespace qrv {
namespace {

using Mat = test::Dense;
using test::inverse;
using test::multiply;
using test::transpose;

Mat zeros(std::size_t r, std::size_t c) { return test::zeros(static_cast<int>(r), static_cast<int>(c)); }
// Adds a[i][k] * b[k][i] over i and k, which is the trace of the product A B, without forming the
// product itself. b needs as many rows as a has columns.
double trace(const Mat& a, const Mat& b) {  // transpose(A B)
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k) s += a[i][k] * b[k][i];
  return s;
}
struct Model {
  Mat x;                // n x p, sum-to-zero coding
  std::vector<double> y;
  // Constant matrices, since V is linear in theta. Its second derivatives vanish, so the adjusted
  // covariance formed below needs no term for them.
  std::vector<Mat> vk;  // n x n covariance derivatives
  // Same order as vk: theta[k] multiplies vk[k] in V.
  std::vector<double> theta;
};

// Everything the adjusted statistics take, for one model.
struct Inputs {
  // The symmetric matrices are packed lower triangles; b is the plain coefficient vector. phiA is
  // built with wExpected alone, so the two belong together (Kenward-Roger), while phi goes with
  // wObserved (Satterthwaite).
  std::vector<double> phi, phiA, b, wObserved, wExpected;
  std::vector<std::vector<double>> d;
};

Inputs inputsOf(const Model& m) {
  const std::size_t n = m.y.size(), K = m.vk.size();
  Mat v = zeros(n, n);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) v[i][j] += m.theta[k] * m.vk[k][i][j];
  const Mat vi = inverse(v), xt = transpose(m.x), xtvi = multiply(xt, vi);
  const Mat phi = inverse(multiply(xtvi, m.x));
  Mat yc = zeros(n, 1);
  for (std::size_t i = 0; i < n; ++i) yc[i][0] = m.y[i];
  const Mat beta = multiply(phi, multiply(xtvi, yc));
  // proj becomes P = V^-1 - V^-1 X Phi X'V^-1. Since P X = 0, P y is free of the fixed effects and
  // the information below needs no beta.
  Mat proj = vi;
  const Mat hat = multiply(multiply(transpose(xtvi), phi), xtvi);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) proj[i][j] -= hat[i][j];
  std::vector<Mat> pv(K), pk(K), vivkvi(K);
  for (std::size_t k = 0; k < K; ++k) {
    pv[k] = multiply(proj, m.vk[k]);
    vivkvi[k] = multiply(multiply(vi, m.vk[k]), vi);
    pk[k] = multiply(multiply(xt, vivkvi[k]), m.x);
  }
  const Mat py = multiply(proj, yc);
  Mat expected = zeros(K, K), observed = zeros(K, K);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t l = 0; l < K; ++l) {
      // t is tr(P V_k P V_l) and q is y'P V_k P V_l P y. At the true theta the expectation of q is
      // t, so the observed information -t/2 + q averages to the expected t/2.
      const double t = trace(pv[k], pv[l]);
      const double q = multiply(transpose(py), multiply(m.vk[k], multiply(pv[l], py)))[0][0];
      expected[k][l] = t / 2;
      observed[k][l] = -t / 2 + q;
    }
  const Mat wExp = inverse(expected), wObs = inverse(observed);
  Mat adj = zeros(phi.size(), phi.size());
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t l = 0; l < K; ++l) {
      // A single Q_kl with k != l need not be symmetric, but the loops visit (k, l) and (l, k)
      // with equal weights. The sum is therefore symmetric, and packing one triangle of phiA loses
      // nothing.
      const Mat q = multiply(multiply(xt, multiply(vivkvi[k], multiply(m.vk[l], vi))), m.x);
      const Mat pp = multiply(multiply(pk[k], phi), pk[l]);
      for (std::size_t i = 0; i < phi.size(); ++i)
        for (std::size_t j = 0; j < phi.size(); ++j) adj[i][j] += wExp[k][l] * (q[i][j] - pp[i][j]);
    }
  Mat phiA = multiply(multiply(phi, adj), phi);
  // Works in place: phiA holds Phi adj Phi on entry, and each element is read once, just before it
  // is overwritten.
  for (std::size_t i = 0; i < phi.size(); ++i)
    for (std::size_t j = 0; j < phi.size(); ++j) phiA[i][j] = phi[i][j] + 2 * phiA[i][j];
  Inputs in;
  in.phi = test::packLower(phi);
  in.phiA = test::packLower(phiA);
  for (std::size_t i = 0; i < phi.size(); ++i) in.b.push_back(beta[i][0]);
  in.wObserved = test::packLower(wObs);
  in.wExpected = test::packLower(wExp);
  for (std::size_t k = 0; k < K; ++k) in.d.push_back(test::packLower(multiply(multiply(phi, pk[k]), phi)));
  return in;
}

// Incidence blocks Z Z' of a grouping.
Mat sameGroup(const std::vector<std::string>& key) {
  // Element (i, j) is 1 when observations i and j share a key. Keys a, a, b give the rows 1 1 0, 1
  // 1 0 and 0 0 1.
  Mat m = zeros(key.size(), key.size());
  for (std::size_t i = 0; i < key.size(); ++i)
    for (std::size_t j = 0; j < key.size(); ++j) m[i][j] = key[i] == key[j] ? 1 : 0;
  return m;
}

struct Expect {
  std::vector<std::size_t> columns;  // coefficients tested
  double satDdf, satF, krDdf, krF;
};

// Runs one hypothesis through both DDF methods and compares the DDF and F with the reference fit.
// Each method gets its own step and its own line, so no state carries over from one to the other.
void check(const Model& m, const Expect& e, double residualDf, const char* what) {
  const Inputs in = inputsOf(m);
  const std::int32_t rows = static_cast<std::int32_t>(e.columns.size());
  const std::int32_t p = static_cast<std::int32_t>(m.x[0].size());
  std::vector<double> L(static_cast<std::size_t>(rows) * p, 0.0);
  // One unit row per tested coefficient: columns {1, 2} with p = 3 give L = (0 1 0; 0 0 1).
  for (std::int32_t r = 0; r < rows; ++r) L[r * p + e.columns[r]] = 1;
  std::vector<double*> d;
  // The casts only satisfy the pointer type of the input. The pointers refer to in.d, which
  // outlives every line made below.
  for (const auto& x : in.d) d.push_back(const_cast<double*>(x.data()));
  // Method 2 is Satterthwaite, method 1 Kenward-Roger.
  for (std::int32_t method : {2, 1}) {
    EXPECT_EQ(runStep([&] {
                // Kenward-Roger: the F of the adjusted covariance, the approximation from Phi.
                test::AdjustedLine line(test::AdjustedInput{
                    rows, p, static_cast<std::int32_t>(m.theta.size()), method, L.data(),
                    method == 1 ? in.phiA.data() : in.phi.data(), in.phi.data(), in.b.data(),
                    method == 1 ? in.wExpected.data() : in.wObserved.data(), d.data(), residualDf});
                LineRec& l = line.line;
                // Phi comes from V at theta and so already carries the variances; a missing value
                // goes where a fit's residual scale would otherwise be passed.
                QrvLineFill(&l, missingValue());
                // A single row yields a signed t statistic, whose square is the F of the
                // reference; several rows yield F directly.
                const double f = rows == 1 ? l.stat * l.stat : l.stat;
                const double wantDdf = method == 1 ? e.krDdf : e.satDdf, wantF = method == 1 ? e.krF : e.satF;
                EXPECT_NEAR(l.ddf, wantDdf, 1e-5 * wantDdf) << what << " method " << method;
                EXPECT_NEAR(f, wantF, 1e-5 * wantF) << what << " method " << method;
              }),
              0);
  }
}

TEST(AdjustedReference, MachinesWorkerAndWorkerByMachine) {
  const auto rows = test::readCsv(test::kMachinesCsv);
  Model m;
  std::vector<std::string> worker, cell;
  for (const auto& r : rows) {
    // Machine A is coded (1, 0), B (0, 1) and the last level (-1, -1), so the two columns together
    // carry the Machine effect.
    const int k = r[1] == "A" ? 0 : r[1] == "B" ? 1 : 2;
    m.x.push_back({1, k == 0 ? 1.0 : k == 2 ? -1.0 : 0.0, k == 1 ? 1.0 : k == 2 ? -1.0 : 0.0});
    m.y.push_back(std::stod(r[2]));
    worker.push_back(r[0]);
    cell.push_back(r[0] + ":" + r[1]);
  }
  // The third matrix only gets its size here; the loop below overwrites every element to make it
  // the identity, the residual part of V.
  m.vk = {sameGroup(worker), sameGroup(cell), sameGroup(std::vector<std::string>(rows.size()))};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows.size(); ++j) m.vk[2][i][j] = i == j;
  // Variances of worker, worker by machine and residual, in the order of vk.
  m.theta = {22.858444447991907, 13.90945679407433, 0.9246296295362344};
  check(m, {{1, 2}, 10.000000063225533, 20.576082994071733, 9.999999999999869, 20.576082994071783}, 51, "Machine");
}

TEST(AdjustedReference, OrthodontSubjectIntercepts) {
  const auto rows = test::readCsv(test::kOrthodontCsv);
  Model m;
  std::vector<std::string> subject;
  for (const auto& r : rows) {
    // With sex coded 1 and -1, the age coefficient is the unweighted mean of the two slopes.
    const double age = std::stod(r[1]), sex = r[3] == "Female" ? 1.0 : -1.0;
    m.x.push_back({1, age, sex, age * sex});
    m.y.push_back(std::stod(r[0]));
    subject.push_back(r[2]);
  }
  Mat identity = zeros(rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) identity[i][i] = 1;
  m.vk = {sameGroup(subject), identity};
  m.theta = {3.2986340253858026, 1.9220548044956474};
  check(m, {{1}, 78.99999987361103, 108.3559133010452, 78.99999999999993, 108.35591330104543}, 104, "age");
  // Age is not centred, so with the interaction in the model this row compares the sexes at age 0.
  check(m, {{2}, 103.98636105166933, 0.450671361315317, 103.98636104942562, 0.45067136131531793}, 104, "Sex");
  check(m, {{3}, 78.99999987156338, 6.3027089060232635, 78.99999999999993, 6.302708906023276}, 104, "age:Sex");
}

}  // namespace
}  // namespace qrv
