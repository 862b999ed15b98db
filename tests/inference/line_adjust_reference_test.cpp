// Satterthwaite and Kenward-Roger DDF and F of Type 3 tests at the covariance parameters of
// reference REML fits (lmerTest and pbkrtest values in the reference files). The inputs of the
// adjusted statistics are formed densely here from the data: V = sum_k theta_k V_k,
// Phi = (X'V^-1 X)^-1, D_k = dPhi/dtheta_k = Phi X'V^-1 V_k V^-1 X Phi, W the inverse of the
// observed (Satterthwaite) or expected (Kenward-Roger) REML information, and the adjusted
// covariance Phi_A = Phi + 2 Phi [sum W_ij (Q_ij - P_i Phi P_j)] Phi. Sum-to-zero coding makes
// the Type 3 rows unit rows of the coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/step.h"
#include "inference/group_fit.h"
#include "inference/line_adjust.h"
#include "runtime/missing_value.h"
#include "tests/inference/reference_data.h"

namespace qrv {
namespace {

using Mat = std::vector<std::vector<double>>;

Mat zeros(std::size_t r, std::size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }
Mat mul(const Mat& a, const Mat& b) {
  Mat o = zeros(a.size(), b[0].size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k)
      if (a[i][k] != 0)
        for (std::size_t j = 0; j < b[0].size(); ++j) o[i][j] += a[i][k] * b[k][j];
  return o;
}
Mat tr(const Mat& a) {
  Mat o = zeros(a[0].size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) o[j][i] = a[i][j];
  return o;
}
Mat inv(Mat a) {
  const std::size_t n = a.size();
  Mat b = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    const double piv = a[c][c];
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= piv, b[c][j] /= piv;
    for (std::size_t r = 0; r < n; ++r)
      if (r != c && a[r][c] != 0) {
        const double f = a[r][c];
        for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
      }
  }
  return b;
}
double trace(const Mat& a, const Mat& b) {  // tr(A B)
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t k = 0; k < b.size(); ++k) s += a[i][k] * b[k][i];
  return s;
}
std::vector<double> packed(const Mat& a) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) out.push_back(a[i][j]);
  return out;
}

struct Model {
  Mat x;                // n x p, sum-to-zero coding
  std::vector<double> y;
  std::vector<Mat> vk;  // n x n covariance derivatives
  std::vector<double> theta;
};

// Everything the adjusted statistics take, for one model.
struct Inputs {
  std::vector<double> phi, phiA, b, wObserved, wExpected;
  std::vector<std::vector<double>> d;
};

Inputs inputsOf(const Model& m) {
  const std::size_t n = m.y.size(), K = m.vk.size();
  Mat v = zeros(n, n);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) v[i][j] += m.theta[k] * m.vk[k][i][j];
  const Mat vi = inv(v), xt = tr(m.x), xtvi = mul(xt, vi);
  const Mat phi = inv(mul(xtvi, m.x));
  Mat yc = zeros(n, 1);
  for (std::size_t i = 0; i < n; ++i) yc[i][0] = m.y[i];
  const Mat beta = mul(phi, mul(xtvi, yc));
  Mat proj = vi;
  const Mat hat = mul(mul(tr(xtvi), phi), xtvi);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) proj[i][j] -= hat[i][j];
  std::vector<Mat> pv(K), pk(K), vivkvi(K);
  for (std::size_t k = 0; k < K; ++k) {
    pv[k] = mul(proj, m.vk[k]);
    vivkvi[k] = mul(mul(vi, m.vk[k]), vi);
    pk[k] = mul(mul(xt, vivkvi[k]), m.x);
  }
  const Mat py = mul(proj, yc);
  Mat expected = zeros(K, K), observed = zeros(K, K);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t l = 0; l < K; ++l) {
      const double t = trace(pv[k], pv[l]);
      const double q = mul(tr(py), mul(m.vk[k], mul(pv[l], py)))[0][0];
      expected[k][l] = t / 2;
      observed[k][l] = -t / 2 + q;
    }
  const Mat wExp = inv(expected), wObs = inv(observed);
  Mat adj = zeros(phi.size(), phi.size());
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t l = 0; l < K; ++l) {
      const Mat q = mul(mul(xt, mul(vivkvi[k], mul(m.vk[l], vi))), m.x);
      const Mat pp = mul(mul(pk[k], phi), pk[l]);
      for (std::size_t i = 0; i < phi.size(); ++i)
        for (std::size_t j = 0; j < phi.size(); ++j) adj[i][j] += wExp[k][l] * (q[i][j] - pp[i][j]);
    }
  Mat phiA = mul(mul(phi, adj), phi);
  for (std::size_t i = 0; i < phi.size(); ++i)
    for (std::size_t j = 0; j < phi.size(); ++j) phiA[i][j] = phi[i][j] + 2 * phiA[i][j];
  Inputs in;
  in.phi = packed(phi);
  in.phiA = packed(phiA);
  for (std::size_t i = 0; i < phi.size(); ++i) in.b.push_back(beta[i][0]);
  in.wObserved = packed(wObs);
  in.wExpected = packed(wExp);
  for (std::size_t k = 0; k < K; ++k) in.d.push_back(packed(mul(mul(phi, pk[k]), phi)));
  return in;
}

std::vector<std::vector<std::string>> readCsv(const char* text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::istringstream s(line);
    for (std::string x; std::getline(s, x, ',');) f.push_back(x);
    rows.push_back(f);
  }
  return rows;
}

// Incidence blocks Z Z' of a grouping.
Mat sameGroup(const std::vector<std::string>& key) {
  Mat m = zeros(key.size(), key.size());
  for (std::size_t i = 0; i < key.size(); ++i)
    for (std::size_t j = 0; j < key.size(); ++j) m[i][j] = key[i] == key[j] ? 1 : 0;
  return m;
}

struct Expect {
  std::vector<std::size_t> columns;  // coefficients tested
  double satDdf, satF, krDdf, krF;
};

void check(const Model& m, const Expect& e, double residualDf, const char* what) {
  const Inputs in = inputsOf(m);
  const std::int32_t rows = static_cast<std::int32_t>(e.columns.size());
  const std::int32_t p = static_cast<std::int32_t>(m.x[0].size());
  std::vector<double> L(static_cast<std::size_t>(rows) * p, 0.0);
  for (std::int32_t r = 0; r < rows; ++r) L[r * p + e.columns[r]] = 1;
  std::vector<double*> d;
  for (const auto& x : in.d) d.push_back(const_cast<double*>(x.data()));
  for (std::int32_t method : {2, 1}) {
    EXPECT_EQ(runStep([&] {
                std::vector<double> lb(rows), lcl(rows * (rows + 1) / 2), work(2 * rows);
                std::vector<char> flags(rows + 1);
                LineRec l;
                GroupFit fit;
                fit.p = p;
                QrvLineInit(fit, &l);
                l.nRows = rows;
                l.L = L.data();
                // Kenward-Roger: the F of the adjusted covariance, the approximation from Phi.
                l.V = method == 1 ? in.phiA.data() : in.phi.data();
                l.adjustedCov = in.phi.data();
                l.b = in.b.data();
                l.W = method == 1 ? in.wExpected.data() : in.wObserved.data();
                l.nCovParms = static_cast<std::int32_t>(m.theta.size());
                l.derivatives = d.data();
                l.ddfMethod = method;
                l.ddfCap = residualDf;
                l.numDf = rows;
                l.tFlag = rows == 1;
                l.lb = lb.data();
                l.lcl = lcl.data();
                l.work = work.data();
                l.sweepFlags = flags.data();
                l.tolerance = 1e-12;
                QrvLineFill(&l, missingValue());
                const double f = rows == 1 ? l.stat * l.stat : l.stat;
                const double wantDdf = method == 1 ? e.krDdf : e.satDdf, wantF = method == 1 ? e.krF : e.satF;
                EXPECT_NEAR(l.ddf, wantDdf, 1e-5 * wantDdf) << what << " method " << method;
                EXPECT_NEAR(f, wantF, 1e-5 * wantF) << what << " method " << method;
              }),
              0);
  }
}

TEST(AdjustedReference, MachinesWorkerAndWorkerByMachine) {
  const auto rows = readCsv(test::kMachinesCsv);
  Model m;
  std::vector<std::string> worker, cell;
  for (const auto& r : rows) {
    const int k = r[1] == "A" ? 0 : r[1] == "B" ? 1 : 2;
    m.x.push_back({1, k == 0 ? 1.0 : k == 2 ? -1.0 : 0.0, k == 1 ? 1.0 : k == 2 ? -1.0 : 0.0});
    m.y.push_back(std::stod(r[2]));
    worker.push_back(r[0]);
    cell.push_back(r[0] + ":" + r[1]);
  }
  m.vk = {sameGroup(worker), sameGroup(cell), sameGroup(std::vector<std::string>(rows.size()))};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows.size(); ++j) m.vk[2][i][j] = i == j;
  m.theta = {22.858444447991907, 13.90945679407433, 0.9246296295362344};
  check(m, {{1, 2}, 10.000000063225533, 20.576082994071733, 9.999999999999869, 20.576082994071783}, 51, "Machine");
}

TEST(AdjustedReference, OrthodontSubjectIntercepts) {
  const auto rows = readCsv(test::kOrthodontCsv);
  Model m;
  std::vector<std::string> subject;
  for (const auto& r : rows) {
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
  check(m, {{2}, 103.98636105166933, 0.450671361315317, 103.98636104942562, 0.45067136131531793}, 104, "Sex");
  check(m, {{3}, 78.99999987156338, 6.3027089060232635, 78.99999999999993, 6.302708906023276}, 104, "age:Sex");
}

}  // namespace
}  // namespace qrv
