/*
 * Checks products, quadratic forms and updates on packed symmetric, packed triangular and full
 * row-major matrices against dense textbook products. The fixture draws its operands once and
 * keeps each in two forms: the stored one goes to the routine under test, the dense one to the
 * reference. Routines that overwrite an operand get a copy, so the fixture's pair stays in step.
 * Output arrays often start with a known nonzero value, which tells storing from accumulating.
 */
#include "numerics/packed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numerics/dense_reference.h"

namespace qrv {
namespace {

using namespace qrv::test;

constexpr double kTol = 1e-12;

// GoogleTest builds a new fixture for each test, so the generator starts from the same seed and
// every test sees the same operands whatever ran before it.
class PackedRoutines : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the generator must come before the
  // arrays drawn from it, and those before their dense forms. Reordering them would read members
  // that do not exist yet.
  std::mt19937_64 g{21};
  static constexpr int n = 6, m = 4;
  std::vector<double> a = randomVector(g, n * (n + 1) / 2), b = randomVector(g, n * (n + 1) / 2);
  std::vector<double> l = randomVector(g, n * (n + 1) / 2);
  std::vector<double> r = randomVector(g, m * n);  // m x n
  Dense A = unpackSym(a, n), B = unpackSym(b, n), L = unpackLower(l, n), R = fromRowMajor(r, m, n);

  // Compares the lower triangle only, since a packed result has no other elements; the order is
  // taken from the reference.
  static void expectPackedNear(const std::vector<double>& got, const Dense& want) {
    Dense full = unpackLower(got, static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i)
      for (size_t j = 0; j <= i; ++j) EXPECT_NEAR(full[i][j], want[i][j], kTol) << i << "," << j;
  }
  static void expectFullNear(const std::vector<double>& got, const Dense& want) {
    // The check on rows keeps want[0] from being read when the reference is empty.
    int rows = static_cast<int>(want.size()), cols = rows ? static_cast<int>(want[0].size()) : 0;
    EXPECT_LE(maxAbsDiff(fromRowMajor(got, rows, cols), want), kTol);
  }
};

TEST_F(PackedRoutines, TracesAndForms) {
  Dense AB = multiply(A, B);
  double tr = 0, trA = 0;
  for (int i = 0; i < n; ++i) tr += AB[i][i], trA += A[i][i];
  EXPECT_NEAR(zmxins(a.data(), b.data(), n), tr, kTol);
  EXPECT_NEAR(zmxtr(a.data(), n), trA, kTol);
  std::vector<double> ident(n * (n + 1) / 2, 0.0);
  // i(i+3)/2 is the diagonal position in packed storage: 0, 2, 5, 9, 14, 20 for order 6.
  for (int i = 0; i < n; ++i) ident[i * (i + 3) / 2] = 1.0;
  EXPECT_EQ(zmxins(ident.data(), ident.data(), n), n);
  EXPECT_NEAR(zmxins(a.data(), ident.data(), n), trA, kTol);

  // Strided x: every second element; the others are poison.
  auto x = randomVector(g, 2 * n), y = randomVector(g, n);
  // A NaN spreads through any sum that reads it, so a routine that ignores the stride cannot pass
  // by chance.
  std::vector<double> xs(2 * n, std::nan(""));
  double q = 0, q2 = 0, bi = 0;
  for (int i = 0; i < n; ++i) xs[2 * i] = x[i];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) q += x[i] * A[i][j] * x[j], bi += x[i] * A[i][j] * y[j];
  EXPECT_NEAR(zmxq1(xs.data(), a.data(), n, Stride{2}), q, kTol);
  EXPECT_NEAR(zmxbi(x.data(), y.data(), a.data(), n), bi, kTol);
  // This matrix is deliberately not symmetric: the routine reads the full square and may not rely
  // on mirrored elements.
  auto full = randomVector(g, n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) q2 += x[i] * full[i * n + j] * x[j];
  EXPECT_NEAR(zmxq2(xs.data(), full.data(), n, Stride{2}), q2, kTol);

  std::vector<double> yv(n);
  zmxvs(xs.data(), a.data(), yv.data(), Stride{2}, n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += A[i][j] * x[j];
    EXPECT_NEAR(yv[i], s, kTol);
  }
  // tr(X'SX) for X n x m.
  auto xm = randomVector(g, n * m);
  Dense X = fromRowMajor(xm, n, m), XSX = multiply(transpose(X), multiply(A, X));
  double trq = 0;
  // The trace is the sum of the quadratic forms of the m columns of X.
  for (int c = 0; c < m; ++c) trq += XSX[c][c];
  EXPECT_NEAR(zmxtq(xm.data(), a.data(), n, m), trq, kTol);

  double in1 = 0, in2 = 0;
  for (int i = 0; i < 3; ++i) in1 += x[2 * i] * y[2 * i], in2 += x[i * 3] * y[i * 2];
  EXPECT_NEAR(zmxin1(x.data(), y.data(), 3, Stride{2}), in1, kTol);
  EXPECT_NEAR(zmxin2(x.data(), y.data(), 3, Stride{3}, Stride{2}), in2, kTol);
}

TEST_F(PackedRoutines, RectangularProducts) {
  // zmxrr: W (m x n) = P (m x a) * Q (a x n)
  const int inner = 3;
  auto p = randomVector(g, m * inner), q = randomVector(g, inner * n);
  std::vector<double> w(m * n);
  zmxrr(p.data(), q.data(), w.data(), m, inner, n);
  expectFullNear(w, multiply(fromRowMajor(p, m, inner), fromRowMajor(q, inner, n)));

  // zmxrrt: Q += R R'
  std::vector<double> acc(m * (m + 1) / 2, 1.0);
  zmxrrt(r.data(), m, n, acc.data());
  Dense want = multiply(R, transpose(R));
  // The accumulator started at 1, so a routine that stored instead of adding would be off by one
  // everywhere.
  for (auto& row : want)
    for (double& v : row) v += 1.0;
  expectPackedNear(acc, want);

  // zmxrtr: Q += R' R
  std::vector<double> acc2(n * (n + 1) / 2, 0.0);
  zmxrtr(r.data(), m, n, acc2.data());
  expectPackedNear(acc2, multiply(transpose(R), R));

  // zmxrl: W = R L
  std::vector<double> rl(m * n);
  zmxrl(r.data(), l.data(), rl.data(), m, n);
  expectFullNear(rl, multiply(R, L));

  // zmxout: W += x y'
  auto x = randomVector(g, m), y = randomVector(g, n);
  // With a zero in x, row 1 of the result must keep its starting value of 2.
  x[1] = 0.0;
  std::vector<double> outer(m * n, 2.0);
  zmxout(x.data(), y.data(), outer.data(), m, n);
  Dense wo = zeros(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) wo[i][j] = 2.0 + x[i] * y[j];
  expectFullNear(outer, wo);
}

TEST_F(PackedRoutines, SandwichesStoreAddSubtract) {
  Dense RSR = multiply(R, multiply(A, transpose(R)));  // m x m, A of order n
  // 0 stores, 1 adds and -1 subtracts. Where the product is 2, the starting 0.5 turns into 2, 2.5
  // or -1.5.
  for (int k : {0, 1, -1}) {
    SCOPED_TRACE(k);
    std::vector<double> q(m * (m + 1) / 2, 0.5);
    zmxrsr(r.data(), a.data(), q.data(), m, n, Accum{k});
    Dense want = RSR;
    for (auto& row : want)
      for (double& v : row) v = k == 0 ? v : 0.5 + k * v;
    expectPackedNear(q, want);
  }
  // R' S R with R m x n and S of order m.
  std::vector<double> sm = randomVector(g, m * (m + 1) / 2), w(m);
  Dense Sm = unpackSym(sm, m), RtSR = multiply(transpose(R), multiply(Sm, R));
  for (int k : {0, 1, -1}) {
    SCOPED_TRACE(k);
    std::vector<double> q(n * (n + 1) / 2, 0.5);
    // The workspace needs just m elements here, one for each row of R.
    zmxrts(r.data(), sm.data(), q.data(), m, n, w.data(), Accum{k});
    Dense want = RtSR;
    for (auto& row : want)
      for (double& v : row) v = k == 0 ? v : 0.5 + k * v;
    expectPackedNear(q, want);
  }
}

TEST_F(PackedRoutines, SandwichEdgeCases) {
  // A zero row of R gives zeros even when S holds non-finite values.
  std::vector<double> s(n * (n + 1) / 2, std::numeric_limits<double>::infinity());
  std::vector<double> rz = r;
  for (int j = 0; j < n; ++j) rz[0 * n + j] = 0.0;
  std::vector<double> q(m * (m + 1) / 2, 3.0);
  zmxrsr(rz.data(), s.data(), q.data(), m, n, Accum::store());
  // Zero times infinity would give NaN, so the zero row has to be skipped rather than multiplied
  // out.
  EXPECT_EQ(q[0], 0.0);

  // m = 0: zeros when storing, untouched when adding; n = 0 does nothing.
  std::vector<double> w(1);
  std::vector<double> qs(n * (n + 1) / 2, 3.0);
  zmxrts(r.data(), a.data(), qs.data(), 0, n, w.data(), Accum::store());
  // A product over no rows is the zero matrix, so storing has to clear the old contents, while
  // adding below changes nothing.
  EXPECT_EQ(qs, std::vector<double>(qs.size(), 0.0));
  qs.assign(qs.size(), 3.0);
  zmxrts(r.data(), a.data(), qs.data(), 0, n, w.data(), Accum{1});
  EXPECT_EQ(qs, std::vector<double>(qs.size(), 3.0));
  zmxrts(r.data(), a.data(), qs.data(), m, 0, w.data(), Accum::store());
  EXPECT_EQ(qs, std::vector<double>(qs.size(), 3.0));
}

TEST_F(PackedRoutines, SymmetricProducts) {
  // A full square array, because the product of two symmetric matrices is in general not
  // symmetric; later calls reuse it as workspace.
  std::vector<double> w(n * n);
  zmxss(a.data(), b.data(), w.data(), n);
  expectFullNear(w, multiply(A, B));

  std::vector<double> q(n * (n + 1) / 2);
  zmxs2(a.data(), q.data(), n);
  expectPackedNear(q, multiply(A, A));

  zmxss1(a.data(), b.data(), q.data(), n);
  // BA is the transpose of AB, so their sum is symmetric and fits into packed form.
  Dense AB = multiply(A, B), BA = multiply(B, A);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) AB[i][j] += BA[i][j];
  expectPackedNear(q, AB);

  // The second operand is replaced by the product ABA, so the routine gets a copy of b.
  auto bb = b;
  zmxsss(a.data(), bb.data(), n, w.data());
  expectPackedNear(bb, multiply(A, multiply(B, A)));
  std::vector<double> ident(n * (n + 1) / 2, 0.0);
  for (int i = 0; i < n; ++i) ident[i * (i + 3) / 2] = 1.0;
  bb = b;
  zmxsss(ident.data(), bb.data(), n, w.data());
  expectPackedNear(bb, B);

  zmxsl(a.data(), l.data(), w.data(), n);
  expectFullNear(w, multiply(A, L));
}

TEST_F(PackedRoutines, TriangularInPlace) {
  std::vector<double> w(n * n);
  // The product replaces the symmetric operand, so every call starts again from a fresh copy.
  auto s = a;
  zmxlsu(l.data(), s.data(), n, w.data());
  expectPackedNear(s, multiply(L, multiply(A, transpose(L))));
  s = a;
  zmxusl(l.data(), s.data(), n, w.data());
  expectPackedNear(s, multiply(transpose(L), multiply(A, L)));

  auto t = l;
  // The triangular factor itself is overwritten by the symmetric product.
  zmxllt(t.data(), n);
  expectPackedNear(t, multiply(L, transpose(L)));
  t = l;
  zmxltl(t.data(), n);
  expectPackedNear(t, multiply(transpose(L), L));

  // Banded L: row i non-zero in columns i-b[i]+1 .. i only.
  auto banded = [&](const std::int32_t* band) {
    auto packed = l;
    Dense dense = L;
    // The band width counts the diagonal: row 3 with width 3 keeps columns 1 to 3 and loses column
    // 0. Both forms are cleared together so that they stay the same matrix.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i - band[i] + 1; ++j) packed[i * (i + 1) / 2 + j] = dense[i][j] = 0.0;
    return std::make_pair(packed, dense);
  };
  // Row 2 holds only its diagonal while row 5 reaches back to column 0, so the bands have gaps
  // within a column.
  const std::int32_t band[n] = {1, 2, 1, 3, 2, 6};
  auto [lb, LB] = banded(band);
  s = a;
  zmxls1(lb.data(), s.data(), n, w.data(), band);
  expectPackedNear(s, multiply(LB, multiply(A, transpose(LB))));
  // The walk down column i stops at the first row whose band does not reach it; in this
  // profile no later row reaches back past that row, so the dense product is the reference.
  const std::int32_t profile[n] = {1, 2, 3, 2, 3, 4};
  // The rows start at columns 0, 0, 0, 2, 2, 2. Column 0 ends at row 3 and no later row returns to
  // it; the band above would not do here, as its row 5 reaches back past row 2.
  auto [lp, LP] = banded(profile);
  s = a;
  zmxus1(lp.data(), s.data(), n, w.data(), profile);
  expectPackedNear(s, multiply(transpose(LP), multiply(A, LP)));
}

TEST_F(PackedRoutines, RankOneAndPositions) {
  auto x = randomVector(g, n);
  x[2] = 0.0;
  auto s = a;
  // A zero weight is reported with 0 and changes nothing, whereas a zero vector further down is a
  // valid update that returns 1.
  EXPECT_EQ(zmxscp(x.data(), n, s.data(), 0.0), 0);
  EXPECT_EQ(s, a);
  EXPECT_EQ(zmxscp(x.data(), n, s.data(), 1.5), 1);
  Dense want = A;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) want[i][j] += 1.5 * x[i] * x[j];
  expectPackedNear(s, want);
  std::vector<double> zero(n, 0.0);
  s = a;
  EXPECT_EQ(zmxsc1(zero.data(), n, s.data()), 1);
  EXPECT_EQ(zmxscp(zero.data(), n, s.data(), 2.0), 1);
  EXPECT_EQ(s, a);

  struct Pos {
    std::int64_t p;
    int row, col;
  };
  // The last two cases are neighbours: 2450034999 is the diagonal of row 69999 and the next
  // position opens row 70000. Both exceed 32 signed bits, and a slip of one in the row would show
  // here.
  for (Pos c : {Pos{0, 0, 0}, Pos{4, 2, 1}, Pos{5, 2, 2}, Pos{6, 3, 0}, Pos{69999LL * 70002 / 2, 69999, 69999}, Pos{69999LL * 70002 / 2 + 1, 70000, 0}}) {
    // Starting at -1, which no case expects, reveals an output that was never written.
    std::int32_t row = -1, col = -1;
    // The column comes before the row in this argument list.
    zmxun(c.p, &col, &row);
    EXPECT_EQ(row, c.row) << c.p;
    EXPECT_EQ(col, c.col) << c.p;
  }
}

TEST_F(PackedRoutines, QuadraticFormsOfSeveralVectors) {
  auto x = randomVector(g, 3 * n);
  // Three vectors give a 3 x 3 symmetric result with 6 packed elements. They start at 1 to show
  // that passing false overwrites them.
  std::vector<double> w(n), out(6, 1.0);
  zqform(a.data(), n, x.data(), 3, out.data(), w.data(), false);
  // The vectors lie one after another in x, so as rows they have to be transposed to become the
  // columns of X.
  Dense X = transpose(fromRowMajor(x, 3, n));  // n x 3
  expectPackedNear(out, multiply(transpose(X), multiply(A, X)));

  double one = 2.0;
  zqform(a.data(), n, x.data(), 1, &one, w.data(), true);
  double q = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) q += x[i] * A[i][j] * x[j];
  EXPECT_NEAR(one, 2.0 + q, kTol);
  double untouched = 4.0;
  // Without vectors the result has no elements, so nothing may be written even when storing.
  zqform(a.data(), n, x.data(), 0, &untouched, w.data(), false);
  EXPECT_EQ(untouched, 4.0);
}

}  // namespace
}  // namespace qrv
