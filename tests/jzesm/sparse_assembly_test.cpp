#include <cmath>
#include <random>
#include <vector>

#include "jzesm/service_fixture.h"
#include "runtime/missing_value.h"

namespace qrv::test {
namespace {

using AssemblyTest = ServiceTest;

TEST_F(AssemblyTest, AnyOrderGivesTheSameRowsWithTheDiagonalFirst) {
  Dense d(5);
  d(0, 0) = 4; d(0, 3) = 1.5; d(0, 4) = -2;
  d(1, 2) = 0.5;  // row 1 has no diagonal of its own
  d(2, 2) = 3; d(2, 4) = 1;
  // row 3 empty, row 4 diagonal only
  d(4, 4) = 7;
  MatrixObject* a = sparseFrom(d, -1, 1);
  MatrixObject* b = sparseFrom(d, -1, 99);
  const std::vector<std::int64_t> starts{0, 3, 5, 7, 8, 9};
  const std::vector<std::int64_t> cols{0, 3, 4, 1, 2, 2, 4, 3, 4};
  const std::vector<double> vals{4, 1.5, -2, 0, 0.5, 3, 1, 0, 7};
  for (MatrixObject* o : {a, b}) {
    ASSERT_EQ(o->nnz, 9);
    EXPECT_EQ(std::vector<std::int64_t>(o->rowStarts, o->rowStarts + 6), starts);
    EXPECT_EQ(std::vector<std::int64_t>(o->colIdx, o->colIdx + 9), cols);
    EXPECT_EQ(std::vector<double>(o->values, o->values + 9), vals);
    EXPECT_EQ(o->packedLength, 15.0);
  }
  double v = -1;
  EXPECT_EQ(a->get(4, 0, &v), kMatrixOk);  // either order of the indices
  EXPECT_EQ(v, -2);
  EXPECT_EQ(a->get(1, 3, &v), kMatrixOk);
  EXPECT_EQ(v, 0);
}

TEST_F(AssemblyTest, AddAfterFinishUpdatesInPlaceOrExtendsThePattern) {
  MatrixObject* a = nullptr;
  ASSERT_EQ(manager->createSparse(&a, 3), kMatrixOk);
  a->add(0, 1, 1, 2.0);
  a->finish(0.0);
  EXPECT_EQ(a->nnz, 4);
  a->add(0, 1, 1, 1.0);  // existing position
  EXPECT_EQ(a->nnz, 4);
  a->add(1, 2, 1, 5.0);  // new position, merged at the next finish
  double v = 0;
  a->get(1, 2, &v);
  EXPECT_EQ(v, 5.0);
  a->finish(0.0);
  EXPECT_EQ(a->nnz, 5);
  a->get(0, 1, &v);
  EXPECT_EQ(v, 3.0);
  EXPECT_EQ(a->add(2, 3, 1, 1.0), kMatrixBadArgument);
  EXPECT_EQ(a->add(-1, 0, 1, 1.0), kMatrixBadArgument);
}

// Many adds to few positions (rows long and short, either index order, explicit zeros), enough
// for the pending entries to be combined several times before finish, then new positions after
// finish: the rows hold every position once, summed, diagonal first, columns ascending.
TEST_F(AssemblyTest, ManyRepeatedAddsGiveTheSummedRows) {
  const std::int64_t n = 700;
  MatrixObject* a = nullptr;
  ASSERT_EQ(manager->createSparse(&a, n), kMatrixOk);
  std::vector<double> sum(n * n, 0.0);
  std::vector<char> stored(n * n, 0);
  for (std::int64_t i = 0; i < n; ++i) stored[i * n + i] = 1;
  std::mt19937_64 gen(11);
  auto put = [&](std::int64_t i, std::int64_t j, double v) {
    ASSERT_EQ(a->add(i, j, 1, v), kMatrixOk);
    const std::int64_t at = std::min(i, j) * n + std::max(i, j);
    sum[at] += v;
    stored[at] = 1;
  };
  for (int e = 0; e < 2200000; ++e) {
    const std::uint64_t r = gen();
    // Rows 0..3 dense and hot; the rest a band that widens late (new positions to merge into
    // combined rows); every value a small integer (exact sums).
    const std::uint64_t band = e < 1200000 ? 40 : 60;
    const std::int64_t i = e % 3 == 0 ? static_cast<std::int64_t>(r % 4) : static_cast<std::int64_t>(r % n);
    const std::int64_t j = e % 3 == 0 ? static_cast<std::int64_t>((r >> 20) % n)
                                      : std::min(n - 1, i + static_cast<std::int64_t>((r >> 20) % band));
    const double v = (r >> 40) % 7 == 0 ? 0.0 : static_cast<double>(static_cast<std::int64_t>((r >> 44) % 9) - 4);
    (e & 1) ? put(j, i, v) : put(i, j, v);
  }
  ASSERT_EQ(a->finish(0.0), kMatrixOk);
  // New positions after finish are merged in at the next finish; existing ones change in place.
  put(n - 1, n - 1, 2.0);
  put(5, n - 2, 3.0);
  put(0, 1, 1.0);
  ASSERT_EQ(a->finish(0.0), kMatrixOk);
  std::int64_t e = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(a->rowStarts[i], e) << i;
    for (std::int64_t j = i; j < n; ++j) {
      if (!stored[i * n + j]) continue;
      ASSERT_LT(e, a->rowStarts[i + 1]) << i;
      ASSERT_EQ(a->colIdx[e], j) << i;
      ASSERT_EQ(a->values[e], sum[i * n + j]) << i << "," << j;
      ++e;
    }
  }
  EXPECT_EQ(a->rowStarts[n], e);
  EXPECT_EQ(a->nnz, e);
}

// Values of every magnitude, whose sums depend on their order: each position is the sum of its
// terms in the order they were added, in short rows and long, whichever rows come between them,
// across the combines before finish.
TEST_F(AssemblyTest, EveryPositionIsSummedInTheOrderOfItsAdds) {
  const std::int64_t n = 300;
  MatrixObject* a = nullptr;
  ASSERT_EQ(manager->createSparse(&a, n), kMatrixOk);
  std::vector<double> sum(n * n, 0.0);
  std::mt19937_64 gen(5);
  for (int e = 0; e < 1500000; ++e) {
    const std::uint64_t r = gen();
    // Rows 0 and 1 long, the others a few columns each.
    const std::int64_t i = e % 4 == 0 ? static_cast<std::int64_t>(r & 1) : static_cast<std::int64_t>(r % n);
    const std::int64_t j = e % 4 == 0 ? static_cast<std::int64_t>((r >> 16) % n)
                                      : std::min(n - 1, i + static_cast<std::int64_t>((r >> 16) % 6));
    const double v = std::ldexp(static_cast<double>(static_cast<std::int64_t>((r >> 24) % 2001) - 1000),
                                static_cast<int>((r >> 40) % 60) - 30);
    ASSERT_EQ(a->add(j, i, 1, v), kMatrixOk);
    sum[std::min(i, j) * n + std::max(i, j)] += v;
  }
  ASSERT_EQ(a->finish(0.0), kMatrixOk);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t e = a->rowStarts[i]; e < a->rowStarts[i + 1]; ++e)
      ASSERT_EQ(a->values[e], sum[i * n + a->colIdx[e]]) << i << "," << a->colIdx[e];
}

TEST_F(AssemblyTest, ResetFillAndScale) {
  Dense d(3);
  d(0, 0) = 2; d(0, 2) = 1; d(1, 1) = 4; d(2, 2) = 6;
  MatrixObject* a = sparseFrom(d, -1);
  a->scale(0.5);
  double v = 0;
  a->get(0, 2, &v);
  EXPECT_EQ(v, 0.5);
  a->fill(0.0);
  for (std::int64_t e = 0; e < a->nnz; ++e) EXPECT_EQ(a->values[e], 0.0);
  EXPECT_EQ(a->nnz, 4);  // the pattern stays
  ASSERT_EQ(a->reset(2, 2), kMatrixOk);
  a->finish(0.0);
  EXPECT_EQ(a->order, 2);
  EXPECT_EQ(a->nnz, 2);
  ASSERT_EQ(a->resize(0), kMatrixOk);
  a->finish(0.0);
  EXPECT_EQ(a->nnz, 0);
  EXPECT_EQ(a->solve(nullptr, nullptr, 0), kMatrixOk);
}

// Z'Z: the block of the random columns of the equations.
Dense randomBlock(const Mme& mme) {
  Dense zz(mme.q);
  for (std::int64_t i = 0; i < mme.q; ++i)
    for (std::int64_t j = 0; j < mme.q; ++j) zz(i, j) = mme.m(mme.p + i, mme.p + j);
  return zz;
}

// The mixed model equations are refreshed in place: a G block changes through block update.
// The result must equal equations assembled afresh with the new block.
TEST_F(AssemblyTest, BlockUpdateAfterInPlaceChangesEqualsARebuild) {
  const Mme mme = makeMme(3, 60, 4, 0, 0.0);
  const std::int64_t p = mme.p, q = mme.q, m = p + q;
  // Z'Z alone, and C with explicit zeros on the whole G block as its pattern.
  const Dense zz = randomBlock(mme);
  MatrixObject* zzObj = sparseFrom(zz, -1);
  MatrixObject* c = sparseFrom(mme.m, p);
  for (std::int64_t i = 0; i < q; ++i)
    for (std::int64_t j = i; j < q; ++j) c->add(p + i, p + j, 1, 0.0);
  c->finish(0.0);

  MatrixObject* g = nullptr;
  ASSERT_EQ(manager->createDense(&g, q), kMatrixOk);
  const double gv[] = {2.0, 0.5, 3.0, 0.25, -0.5, 4.0, 0.0, 0.125, 1.0, 5.0};
  for (std::int64_t e = 0; e < q * (q + 1) / 2; ++e) g->packedData[e] = gv[e];
  // Something else changed C's block in place first (a previous refresh).
  c->values[c->rowStarts[p]] += 9.0;
  c->stateWord = kMatrixStateChangedInPlace;
  ASSERT_EQ(c->blockUpdate(g, zzObj, p, 0, 2.0), kMatrixOk);

  Dense rebuilt = mme.m;
  for (std::int64_t i = 0; i < q; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      rebuilt(p + i, p + j) += 2.0 * gv[i * (i + 1) / 2 + j];
      if (i != j) rebuilt(p + j, p + i) += 2.0 * gv[i * (i + 1) / 2 + j];
    }
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = i; j < m; ++j) {
      double v = 0;
      c->get(i, j, &v);
      EXPECT_DOUBLE_EQ(v, rebuilt(i, j)) << i << "," << j;
    }
  // The missing value as scale means "unscaled"; a diagonal source touches the diagonal only.
  MatrixObject* diag = nullptr;
  manager->createDiagonal(&diag, q);
  for (std::int64_t k = 0; k < q; ++k) diag->packedData[k] = 1.0 + k;
  ASSERT_EQ(c->blockUpdate(diag, zzObj, p, 0, missingValue()), kMatrixOk);
  for (std::int64_t i = 0; i < q; ++i)
    for (std::int64_t j = i; j < q; ++j) {
      double v = 0;
      c->get(p + i, p + j, &v);
      EXPECT_DOUBLE_EQ(v, zz(i, j) + (i == j ? 1.0 + i : 0.0));
    }
  // A source entry without a stored position is refused.
  MatrixObject* bare = sparseFrom(mme.m, p);
  EXPECT_EQ(bare->blockUpdate(g, zzObj, p, 0, 1.0), kMatrixBadArgument);
}

// A sparse source (a relationship inverse): its stored entries, scaled, land on the block; the
// block's other positions keep Z'Z alone, and a source entry without a position is refused.
TEST_F(AssemblyTest, BlockUpdateFromASparseSource) {
  const Mme mme = makeMme(2, 40, 4, 0, 0.0);
  const std::int64_t p = mme.p, q = mme.q, m = p + q;
  MatrixObject* zzObj = sparseFrom(randomBlock(mme), -1);
  Dense a(q);
  a(0, 0) = 2; a(0, 2) = -1; a(1, 1) = 1.5; a(2, 2) = 2.5; a(2, 3) = 0.5; a(3, 3) = 1;
  MatrixObject* aInv = sparseFrom(a, -1);
  MatrixObject* c = sparseFrom(mme.m, p);
  for (std::int64_t i = 0; i < q; ++i)
    for (std::int64_t j = i; j < q; ++j)
      if (a(i, j) != 0.0) c->add(p + i, p + j, 1, 0.0);
  c->finish(0.0);
  c->values[c->rowStarts[p + 1]] += 7.0;  // an earlier in-place value
  ASSERT_EQ(c->blockUpdate(aInv, zzObj, p, 0, 0.25), kMatrixOk);
  EXPECT_NE(c->stateWord, kMatrixStateFactored);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = i; j < m; ++j) {
      double v = 0;
      c->get(i, j, &v);
      const bool inBlock = i >= p;
      EXPECT_DOUBLE_EQ(v, mme.m(i, j) + (inBlock ? 0.25 * a(i - p, j - p) : 0.0)) << i << "," << j;
    }
  MatrixObject* bare = sparseFrom(mme.m, p);
  EXPECT_EQ(bare->blockUpdate(aInv, zzObj, p, 0, 1.0), kMatrixBadArgument);  // Z'Z has no (0, 2)
  EXPECT_EQ(c->blockUpdate(aInv, zzObj, m - 1, 0, 1.0), kMatrixBadArgument);
}

}  // namespace

}  // namespace qrv::test
