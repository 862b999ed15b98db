/*
 * Checks the symmetric sweep operator on packed lower matrices: range sweeps that choose their own
 * pivots, sweeps of one given pivot, and level sweeps that record linear dependencies. The matrix
 * and a string of flags are updated in place, a '1' marking a row that is currently swept. Range
 * sweeps go through the Sweeper wrapper, which owns the buffers and supplies the reference
 * diagonal against which pivots are judged. Results are compared with LAPACK inverses, Schur
 * complements and the defining identities of a generalised inverse.
 */
#include "numerics/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "numerics/dense_reference.h"
#include "platform/sweep.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace qrv {
namespace {

using namespace qrv::test;

// Inverse and log-determinant of an SPD matrix by LAPACK's Cholesky factorisation.
Dense lapackInverse(const Dense& a, double* logdet) {
  int n = static_cast<int>(a.size()), info = 0;
  std::vector<double> col(static_cast<size_t>(n) * n);
  // LAPACK expects column-major storage, so element (i, j) goes to j * n + i.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) col[j * n + i] = a[i][j];
  dpotrf_("L", &n, col.data(), &n, &info);
  EXPECT_EQ(info, 0);
  *logdet = 0.0;
  // With A = LL', log det A is twice the sum of log L(i, i). It has to be taken here, because
  // dpotri overwrites the factor with the inverse.
  for (int i = 0; i < n; ++i) *logdet += 2.0 * std::log(col[i * n + i]);
  dpotri_("L", &n, col.data(), &n, &info);
  EXPECT_EQ(info, 0);
  Dense inv = zeros(n, n);
  // dpotri fills only the lower triangle when called with "L", so each element is mirrored.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) inv[i][j] = inv[j][i] = col[j * n + i];
  return inv;
}

// Owns the buffers for a range sweep. ref is initialised from d and must therefore be declared
// after it. A copied Sweeper would keep pointing at the source's d, so the tests construct each
// one in place.
struct Sweeper {
  int n;
  std::vector<double> a, d, work;
  std::string flags;
  double* ref;  // reference diagonal handed to the sweep: d by default, or none
  Sweeper(std::vector<double> packed, int order)
      : n(order), a(std::move(packed)), d(order), work(order), flags(order, '0'), ref(d.data()) {}
  // last = -2 selects the final row, n - 1. The return value is the number of pivots swept.
  int run(const char* opts, double tol, int first = 0, int last = -2, double* logdet = nullptr) {
    if (last == -2) last = n - 1;
    return zsweepr(a.data(), first, last, n, flags.data(), ref, tol, work.data(), logdet, opts, nullptr, 0);
  }
};

TEST(Sweep, IdentityIsSweptWhole) {
  Sweeper s({1, 0, 1, 0, 0, 1}, 3);
  EXPECT_EQ(s.run("zd0", 1e-12), 3);
  EXPECT_EQ(s.flags, "111");
  std::vector<double> ident = {1, 0, 1, 0, 0, 1};
  for (size_t i = 0; i < ident.size(); ++i) EXPECT_EQ(s.a[i], ident[i]);  // -0.0 == 0.0
}

TEST(Sweep, TieMarginPrefersTheEarliestRow) {
  // Sweeping either row makes the other dependent, so the flags show which was chosen first.
  struct Case {
    double second;
    const char* flags;
  };
  for (Case c : {Case{0.9 + 1e-9, "10"}, Case{0.9 + 1e-7, "01"}}) {
    SCOPED_TRACE(c.flags);
    // This off-diagonal makes the determinant 0, so whichever row is swept first leaves nothing
    // for the other.
    double off = std::sqrt(0.9 * c.second);
    Sweeper s({0.9, off, c.second}, 2);
    // Unit references make the ratios equal the diagonals. A lead of 1e-9 is treated as a tie and
    // row 0 wins; a lead of 1e-7 is enough for row 1.
    double ref[] = {1.0, 1.0};
    s.ref = ref;
    EXPECT_EQ(s.run("0", 1e-6), 1);
    EXPECT_EQ(s.flags, c.flags);
  }
}

TEST(Sweep, SingularMatrixKeepsDependentRowUnswept) {
  // Sweeping row 0 leaves 1 - 1·1 = 0 on the second diagonal, which fails the tolerance. Option z
  // then clears the coefficient 1 that remains in the unswept row.
  Sweeper s({1, 1, 1}, 2);
  EXPECT_EQ(s.run("zd0", 1e-12), 1);
  EXPECT_EQ(s.flags, "10");
  EXPECT_EQ(s.a[0], 1.0);
  EXPECT_EQ(s.a[1], 0.0);
  EXPECT_EQ(s.a[2], 0.0);
  Sweeper keep({1, 1, 1}, 2);
  EXPECT_EQ(keep.run("d0", 1e-12), 1);
  EXPECT_EQ(keep.a[1], 1.0);  // without "z" the swept coefficient stays
}

TEST(Sweep, EmptyRangeStillResetsAndFillsReference) {
  Sweeper s({4, 1, 9}, 2);
  s.flags = "11";
  // Rows 1 to 0 form an empty range, yet the flags are still cleared and the reference still
  // receives the diagonal 4, 9, while the matrix stays as it was.
  EXPECT_EQ(s.run("d0", 1e-12, 1, 0), 0);
  EXPECT_EQ(s.flags, "00");
  EXPECT_EQ(s.d[0], 4.0);
  EXPECT_EQ(s.d[1], 9.0);
  EXPECT_EQ(s.a, (std::vector<double>{4, 1, 9}));
}

TEST(Sweep, FlushOptionOnlyWithReferenceFill) {
  // A diagonal of 1e-17 can never be chosen after "df"; with "d" alone its ratio is 1.
  Sweeper flushed({1e-17, 0, 1}, 2);
  // The flush sets the reference for row 0 to 0, which rules that row out even with a tolerance of
  // 1e-30.
  EXPECT_EQ(flushed.run("df0", 1e-30), 1);
  EXPECT_EQ(flushed.d[0], 0.0);
  EXPECT_EQ(flushed.flags, "01");
  Sweeper kept({1e-17, 0, 1}, 2);
  EXPECT_EQ(kept.run("d0", 1e-30), 2);
  Sweeper noFill({1e-17, 0, 1}, 2);
  double ref[] = {1.0, 1.0};
  noFill.ref = ref;
  // Without d the supplied reference is not rewritten, so f has nothing to flush and the ratio
  // 1e-17 still passes 1e-30.
  EXPECT_EQ(noFill.run("f0", 1e-30), 2);
  EXPECT_EQ(ref[0], 1.0);
}

TEST(Sweep, EverySpdPivotGivesInverseAndLogDeterminant) {
  std::mt19937_64 g(31);
  for (int n : {1, 4, 9}) {
    SCOPED_TRACE(n);
    auto p = randomSpd(g, n);
    Dense a = unpackSym(p, n);
    double lapackLogdet = 0.0, logdet = 0.0;
    Dense inv = lapackInverse(a, &lapackLogdet);
    Sweeper s(p, n);
    EXPECT_EQ(s.run("zd0", 1e-12, 0, n - 1, &logdet), n);
    // Once all pivots are swept the matrix holds A⁻¹ itself, and the log-determinant has been
    // accumulated on the way.
    EXPECT_LE(maxAbsDiff(unpackSym(s.a, n), inv), 1e-14 * maxAbs(inv) * n);
    EXPECT_NEAR(logdet, lapackLogdet, 1e-12 * std::fabs(lapackLogdet) + 1e-14);
    EXPECT_EQ(s.flags, std::string(n, '1'));
  }
}

TEST(Sweep, PartialSweepGivesInverseSchurComplementAndCoefficients) {
  std::mt19937_64 g(32);
  const int n = 5;
  auto p = randomSpd(g, n);
  Dense a = unpackSym(p, n);
  // Sweep pivots 1 and 3 (P), leave 0, 2, 4 (Q).
  std::vector<int> P = {1, 3}, Q = {0, 2, 4};
  std::vector<double> s = p, work(n);
  std::string flags(n, '0');
  // Tolerance 0 on a positive definite matrix accepts both pivots. The sweep runs in place, so p
  // keeps the unswept values.
  zsweep(s.data(), 3, n, flags.data(), work.data(), 0.0);
  zsweep(s.data(), 1, n, flags.data(), work.data(), 0.0);
  EXPECT_EQ(flags, "01010");
  Dense App = {{a[1][1], a[1][3]}, {a[3][1], a[3][3]}};
  double unused;
  Dense appInv = lapackInverse(App, &unused);
  Dense got = unpackSym(s, n);
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y) EXPECT_NEAR(got[P[x]][P[y]], appInv[x][y], 1e-13);
  for (int q1 : Q)
    for (int q2 : Q) {
      // The unswept block becomes A(Q,Q) - A(Q,P) A(P,P)⁻¹ A(P,Q).
      double schur = a[q1][q2];
      for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y) schur -= a[q1][P[x]] * appInv[x][y] * a[P[y]][q2];
      EXPECT_NEAR(got[q1][q2], schur, 1e-12);
    }
  for (int x = 0; x < 2; ++x)
    for (int q : Q) {
      double b = 0;  // B = A(P,P)^-1 A(P,Q)
      for (int y = 0; y < 2; ++y) b += appInv[x][y] * a[P[y]][q];
      // Only one of each symmetric pair is stored, and its sign depends on the side of the pivot.
      // For pivot 1, column 2 holds +B while column 0 holds -B.
      EXPECT_NEAR(got[P[x]][q], q > P[x] ? b : -b, 1e-12) << P[x] << "," << q;
    }
}

TEST(Sweep, ResultDependsOnlyOnTheSetOfPivots) {
  std::mt19937_64 g(33);
  const int n = 4;
  auto p = randomSpd(g, n);
  std::vector<double> work(n);
  auto sweepPair = [&](int first, int second, int third) {
    std::vector<double> s = p;
    std::string flags(n, '0');
    // A pivot of -1 is skipped, so the same helper performs one, two or three sweeps.
    for (int k : {first, second, third})
      if (k >= 0) zsweep(s.data(), k, n, flags.data(), work.data(), 0.0);
    return std::make_pair(s, flags);
  };
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      auto [ij, fij] = sweepPair(i, j, -1);
      auto [ji, fji] = sweepPair(j, i, -1);
      EXPECT_EQ(fij, fji);
      for (size_t e = 0; e < ij.size(); ++e) EXPECT_NEAR(ij[e], ji[e], 1e-13);
      // Sweeping a pivot twice restores matrix and flag.
      auto [back, fback] = sweepPair(i, j, j);
      auto [only, fonly] = sweepPair(i, -1, -1);
      EXPECT_EQ(fback, fonly);
      for (size_t e = 0; e < back.size(); ++e) EXPECT_NEAR(back[e], only[e], 1e-13);
    }
}

TEST(Sweep, RankDeficientCrossProductsGiveRankAndGeneralisedInverse) {
  std::mt19937_64 g(34);
  const int rows = 8, n = 5;
  Dense x = fromRowMajor(randomVector(g, rows * n), rows, n);
  for (int r = 0; r < rows; ++r) x[r][4] = x[r][1] + 2.0 * x[r][2];  // one dependency
  Dense a = multiply(transpose(x), x);
  Sweeper s(packLower(a), n);
  EXPECT_EQ(s.run("zd0", 1e-10), 4);
  // Columns 1, 2 and 4 are tied together and any one of them may be left out, so the test counts
  // flags without naming the row.
  EXPECT_EQ(std::count(s.flags.begin(), s.flags.end(), '1'), 4);
  Dense gi = unpackSym(s.a, n);
  double scale = maxAbs(a);
  // Clearing the unswept row and column makes G satisfy both AGA = A and GAG = G.
  EXPECT_LE(maxAbsDiff(multiply(a, multiply(gi, a)), a), 1e-10 * scale);
  EXPECT_LE(maxAbsDiff(multiply(gi, multiply(a, gi)), gi), 1e-10 * scale);
}

TEST(Sweep, NegativeToleranceAdmitsNegativePivots) {
  Sweeper neg({-2, 0, 3}, 2);
  neg.ref = nullptr;
  // With a negative tolerance the size of the pivot counts and its sign does not: -2 becomes -0.5
  // and 3 becomes 1/3. The positive tolerance below refuses -2.
  EXPECT_EQ(neg.run("0", -1e-12), 2);
  EXPECT_EQ(neg.a[0], -0.5);
  EXPECT_DOUBLE_EQ(neg.a[2], 1.0 / 3.0);
  Sweeper pos({-2, 0, 3}, 2);
  pos.ref = nullptr;
  EXPECT_EQ(pos.run("0", 1e-12), 1);
  EXPECT_EQ(pos.flags, "01");
}

TEST(Sweep, PivotRefusedBySinglePivotSweepIsNotCounted) {
  // A tiny reference diagonal gives the subnormal pivot a large ratio, but the single-pivot sweep
  // refuses it: it is not a pivot swept, and it is not retried.
  Sweeper s({1e-310, 0, 1}, 2);
  // The ratio is 1e-310 / 1e-20 = 1e-290, well above the tolerance of 1e-300, so selection alone
  // would accept the row.
  double ref[] = {1e-20, 1.0};
  s.ref = ref;
  EXPECT_EQ(s.run("0", 1e-300), 1);
  EXPECT_EQ(s.flags, "01");
  EXPECT_EQ(s.a[0], 1e-310);
}

TEST(Sweep, LevelSweepRecordsDependencies) {
  // Row 2 = row 0 + row 1 in a 3x3 cross-product matrix: after pivots 0 and 1 the third pivot is
  // 0 and its row holds the coefficients of the dependency.
  Dense x = {{1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {2, 1, 3}};
  Dense a = multiply(transpose(x), x);
  // M starts at -7 to reveal which entries the sweeps write; it is row-major with 3 columns.
  std::vector<double> p = packLower(a), work(3), m(9, -7.0);
  std::string flags = "000";
  SweepDependency dep{3, m.data()};
  EXPECT_EQ(zlevswp(p.data(), 0, 3, flags.data(), work.data(), &dep, 1e-9), 1);
  EXPECT_EQ(zlevswp(p.data(), 1, 3, flags.data(), work.data(), &dep, 1e-9), 1);
  // A pivot that is swept puts a 1 on its own diagonal of M.
  EXPECT_EQ(m[0], 1.0);
  EXPECT_EQ(m[4], 1.0);
  EXPECT_EQ(zlevswp(p.data(), 2, 3, flags.data(), work.data(), &dep, 1e-9), 0);
  EXPECT_EQ(flags, "110");
  EXPECT_NEAR(m[0 * 3 + 2], 1.0, 1e-12);  // coefficients of column 2 on columns 0 and 1
  EXPECT_NEAR(m[1 * 3 + 2], 1.0, 1e-12);
  // The refused pivot gets no diagonal entry, so the -7 survives.
  EXPECT_EQ(m[2 * 3 + 2], -7.0);
  // The refused row and its column are also cleared in the matrix itself, offsets 3 to 5 being
  // packed row 2.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(p[3 + j], 0.0);
  EXPECT_EQ(p[zisub(2, 0)], 0.0);
  // Entries at or below the tolerance leave M alone.
  std::vector<double> q = {1e-20, 0, 1}, m2(4, -7.0);
  std::string f2 = "00";
  SweepDependency dep2{2, m2.data()};
  EXPECT_EQ(zlevswp(q.data(), 0, 2, f2.data(), work.data(), &dep2, 1e-9), 0);
  EXPECT_EQ(m2, std::vector<double>(4, -7.0));
  // The dependency record is optional; a null pointer still sweeps the pivot.
  EXPECT_EQ(zlevswp(q.data(), 1, 2, f2.data(), work.data(), nullptr, 1e-9), 1);
}

}  // namespace
}  // namespace qrv
