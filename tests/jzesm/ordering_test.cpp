// The random block's fill-reducing order: which columns go first, and the fill of the whole order
// against AMD over the whole block, counted by CHOLMOD's symbolic analysis.
#include <gtest/gtest.h>

#include <amd.h>
#include <cholmod.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/jzesm/ordering.h"
#include "host/jzesm/sparse_ldl.h"
#include "host/log.h"

namespace qrv::test {
namespace {

// The pattern of X'X + G^-1 for design rows given as their columns; the first `fixed` columns
// are fixed, every column has its diagonal.
struct OrderPattern {
  std::int64_t n = 0, fixed = 0;
  std::vector<std::int64_t> rowStarts{0}, colIdx;
  jzesm::UpperCsr csr() const { return {n, rowStarts.data(), colIdx.data(), nullptr}; }
};

OrderPattern patternOf(std::int64_t n, std::int64_t fixed, const std::vector<std::vector<std::int64_t>>& rows,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& extra = {}) {
  std::vector<std::pair<std::int64_t, std::int64_t>> entries = extra;
  for (auto& [i, j] : entries)
    if (i > j) std::swap(i, j);
  for (std::int64_t k = 0; k < n; ++k) entries.emplace_back(k, k);
  for (const auto& r : rows)
    for (std::size_t a = 0; a < r.size(); ++a)
      for (std::size_t b = 0; b < r.size(); ++b)
        if (r[a] < r[b]) entries.emplace_back(r[a], r[b]);
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  OrderPattern p;
  p.n = n;
  p.fixed = fixed;
  p.rowStarts.assign(n + 1, 0);
  for (const auto& [i, j] : entries) {
    p.colIdx.push_back(j);
    p.rowStarts[i + 1] += 1;
  }
  for (std::int64_t k = 0; k < n; ++k) p.rowStarts[k + 1] += p.rowStarts[k];
  return p;
}

std::vector<char> firstColumns(const jzesm::Adjacency& g) { return jzesm::eliminatedFirst(g, jzesm::twinLeaders(g)); }

// Columns taken first are never adjacent unless twins, each neighbour outside its twins has at
// least twice its degree, and isolated columns are always taken.
void expectIndependent(const jzesm::Adjacency& g, const std::vector<char>& first) {
  const std::vector<std::int64_t> leader = jzesm::twinLeaders(g);
  for (std::int64_t v = 0; v < g.size(); ++v) {
    if (g.degree(v) == 0) {
      EXPECT_TRUE(first[v]) << v;
    }
    if (!first[v]) continue;
    for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e) {
      const std::int64_t u = g.to[e];
      if (leader[u] == leader[v]) continue;
      EXPECT_FALSE(first[u]) << v << " and " << u;
      EXPECT_GE(g.degree(u), 2 * g.degree(v)) << v << " and " << u;
    }
  }
}

TEST(FillReducingOrder, NestedFactorGoesFirstBelowItsParent) {
  // Random A (4 levels) and B within A (3 levels each), two observations a cell.
  const std::int64_t levelsA = 4, perA = 3, n = levelsA + levelsA * perA;
  std::vector<std::vector<std::int64_t>> rows;
  for (std::int64_t a = 0; a < levelsA; ++a)
    for (std::int64_t b = 0; b < perA; ++b)
      for (int rep = 0; rep < 2; ++rep) rows.push_back({a, levelsA + a * perA + b});
  const jzesm::Adjacency g = jzesm::adjacencyOf(patternOf(n, 0, rows).csr(), 0);
  const std::vector<char> first = firstColumns(g);
  expectIndependent(g, first);
  for (std::int64_t k = 0; k < n; ++k) EXPECT_EQ(first[k], k >= levelsA) << k;
  // What the B levels leave (A's levels, unconnected) is not nearly full: AMD orders the whole.
  std::vector<std::int64_t> amd(n);
  std::vector<SuiteSparse_long> ap{0}, ai, order(n);
  for (std::int64_t v = 0; v < n; ++v) {
    for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e)
      if (g.to[e] > v) ai.push_back(g.to[e]);
    ap.push_back(static_cast<SuiteSparse_long>(ai.size()));
  }
  ASSERT_EQ(amd_l_order(n, ap.data(), ai.data(), order.data(), nullptr, nullptr), AMD_OK);
  EXPECT_EQ(jzesm::fillReducingOrder(g), std::vector<std::int64_t>(order.begin(), order.end()));
}

// Where AMD cannot order the block (its memory runs out), the natural order is used and the log
// says so.
TEST(FillReducingOrder, AnOrderThatCannotBeFoundIsNoted) {
  const std::int64_t levelsA = 4, perA = 3, n = levelsA + levelsA * perA;
  std::vector<std::vector<std::int64_t>> rows;
  for (std::int64_t a = 0; a < levelsA; ++a)
    for (std::int64_t b = 0; b < perA; ++b) rows.push_back({a, levelsA + a * perA + b});
  const jzesm::Adjacency g = jzesm::adjacencyOf(patternOf(n, 0, rows).csr(), 0);
  LogCapture log;
  void* (*const malloc)(std::size_t) = SuiteSparse_config.malloc_func;
  SuiteSparse_config.malloc_func = [](std::size_t) -> void* { return nullptr; };
  const std::vector<std::int64_t> order = jzesm::fillReducingOrder(g);
  SuiteSparse_config.malloc_func = malloc;
  std::vector<std::int64_t> natural(n);
  for (std::int64_t k = 0; k < n; ++k) natural[k] = k;
  EXPECT_EQ(order, natural);
  ASSERT_TRUE(log.has(900, 20));
  EXPECT_EQ(log.find(900, 20).inserts, (std::vector<std::string>{std::to_string(n), "out of memory"}));
}

TEST(FillReducingOrder, InterceptAndSlopeOfASubjectGoFirstTogether) {
  // Per subject an intercept and a slope column (adjacent, with the same other neighbours),
  // crossed with random D (4 levels); subject 2's slope is all zero where it meets level 3, so
  // that subject has no twins.
  const std::int64_t subjects = 8, levelsD = 4, d0 = 2 * subjects, n = d0 + levelsD;
  std::vector<std::vector<std::int64_t>> rows;
  for (std::int64_t s = 0; s < subjects; ++s)
    for (std::int64_t d = 0; d < levelsD; ++d) {
      if (s == 2 && d == 3) {
        rows.push_back({2 * s, d0 + d});
        continue;
      }
      rows.push_back({2 * s, 2 * s + 1, d0 + d});
    }
  const jzesm::Adjacency g = jzesm::adjacencyOf(patternOf(n, 0, rows).csr(), 0);
  const std::vector<std::int64_t> leader = jzesm::twinLeaders(g);
  for (std::int64_t s = 0; s < subjects; ++s) {
    EXPECT_EQ(leader[2 * s], 2 * s) << s;
    EXPECT_EQ(leader[2 * s + 1], s == 2 ? 2 * s + 1 : 2 * s) << s;
  }
  for (std::int64_t d = 0; d < levelsD; ++d) EXPECT_EQ(leader[d0 + d], d0 + d);
  const std::vector<char> first = firstColumns(g);
  expectIndependent(g, first);
  // Subject 2's intercept stays beside its slope of lower degree (4 against its 5).
  for (std::int64_t k = 0; k < n; ++k) EXPECT_EQ(first[k], k < d0 && k != 4 && k != 5) << k;
  // What is left (D's levels and subject 2) is full but for the slope and level 3: the first
  // columns go first, twins side by side, then the rest by ascending degree (the slope and
  // level 3 have 4 neighbours left, the others 5).
  const std::vector<std::int64_t> expected{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 5, 19, 4, 16, 17, 18};
  EXPECT_EQ(jzesm::fillReducingOrder(g), expected);
}

TEST(FillReducingOrder, InteractionCellsGoFirst) {
  // Random A (3 levels), B (4 levels) and A*B (12 cells), one observation a cell.
  const std::int64_t levelsA = 3, levelsB = 4, b0 = levelsA, ab0 = levelsA + levelsB, n = ab0 + levelsA * levelsB;
  std::vector<std::vector<std::int64_t>> rows;
  for (std::int64_t a = 0; a < levelsA; ++a)
    for (std::int64_t b = 0; b < levelsB; ++b) rows.push_back({a, b0 + b, ab0 + a * levelsB + b});
  const jzesm::Adjacency g = jzesm::adjacencyOf(patternOf(n, 0, rows).csr(), 0);
  const std::vector<char> first = firstColumns(g);
  expectIndependent(g, first);
  for (std::int64_t k = 0; k < n; ++k) EXPECT_EQ(first[k], k >= ab0) << k;
}

TEST(FillReducingOrder, ColumnsWithoutTwiceTheDegreeAroundThemStayInTheRest) {
  // A path 0-1-2-3 and a star of 4 around column 4 whose leaves each touch one more column: the
  // leaves of the star (degree 2 beside 4's degree 4) go first, and so do the path's ends, only
  // where their neighbour has twice their degree.
  const std::vector<std::pair<std::int64_t, std::int64_t>> edges{{0, 1}, {1, 2}, {2, 3}, {4, 5}, {4, 6}, {4, 7},
                                                                 {4, 8}, {5, 9}, {6, 10}, {7, 11}, {8, 12}};
  const jzesm::Adjacency g = jzesm::adjacencyOf(patternOf(14, 0, {}, edges).csr(), 0);
  const std::vector<char> first = firstColumns(g);
  expectIndependent(g, first);
  // 0 and 3 (degree 1 beside 2); 9 to 12 (degree 1 beside 2); 13 isolated. The star's leaves are
  // blocked by 9 to 12, and 4 by nothing but its degree 4 against their 2.
  const std::set<std::int64_t> expected{0, 3, 9, 10, 11, 12, 13};
  for (std::int64_t k = 0; k < 14; ++k) EXPECT_EQ(first[k] != 0, expected.count(k) == 1) << k;
}

// The benchmark's shapes, small: fixed columns first, then the random ones.
struct OrderShape {
  const char* name;
  std::int64_t fixed, order;
  std::vector<std::vector<std::int64_t>> rows;
  std::vector<std::pair<std::int64_t, std::int64_t>> gInverse;  // off-diagonal entries of G^-1
};

// Intercept, 9 dummies and 2 covariates, then random A and B crossed.
OrderShape crossedShape(const char* name, std::int64_t rows, std::int64_t levelsA, std::int64_t levelsB) {
  OrderShape s{name, 12, 12 + levelsA + levelsB, {}, {}};
  std::mt19937_64 gen(2026);
  for (std::int64_t r = 0; r < rows; ++r)
    s.rows.push_back({0, 1 + static_cast<std::int64_t>(gen() % 9), 10, 11, 12 + static_cast<std::int64_t>(gen() % levelsA),
                      12 + levelsA + static_cast<std::int64_t>(gen() % levelsB)});
  return s;
}

std::vector<OrderShape> benchmarkShapes() {
  std::vector<OrderShape> shapes;
  shapes.push_back(crossedShape("crossed", 10000, 500, 30));
  shapes.push_back(crossedShape("crossedFill", 20000, 2000, 500));
  std::mt19937_64 gen(2027);
  {
    OrderShape s{"nested", 3, 3 + 300 + 3000, {}, {}};
    for (int r = 0; r < 20000; ++r) {
      const auto a = static_cast<std::int64_t>(gen() % 300), b = static_cast<std::int64_t>(gen() % 10);
      s.rows.push_back({0, 1, 2, 3 + a, 303 + a * 10 + b});
    }
    shapes.push_back(s);
  }
  {
    OrderShape s{"denseFixed", 11, 11 + 1000, {}, {}};
    for (int r = 0; r < 3000; ++r) {
      std::vector<std::int64_t> row;
      for (std::int64_t c = 0; c < 11; ++c) row.push_back(c);
      row.push_back(11 + static_cast<std::int64_t>(gen() % 1000));
      s.rows.push_back(row);
    }
    shapes.push_back(s);
  }
  {
    // Generations of 500 animals, parents from the previous one (10 sires): A^-1's pattern.
    const std::int64_t animals = 5000, generation = 500, sires = 10, fixed = 11;
    OrderShape s{"animal", fixed, fixed + animals, {}, {}};
    for (std::int64_t a = 0; a < animals; ++a) {
      std::vector<std::int64_t> row;
      for (std::int64_t c = 0; c < fixed; ++c) row.push_back(c);
      row.push_back(fixed + a);
      s.rows.push_back(row);
      if (a < generation) continue;
      const std::int64_t from = (a / generation - 1) * generation;
      const auto sire = from + static_cast<std::int64_t>(gen() % sires);
      const auto dam = from + sires + static_cast<std::int64_t>(gen() % (generation - sires));
      s.gInverse.insert(s.gInverse.end(), {{fixed + a, fixed + sire}, {fixed + a, fixed + dam}, {fixed + sire, fixed + dam}});
    }
    shapes.push_back(s);
  }
  {
    OrderShape s{"instEval", 29, 29 + 300 + 110, {}, {}};
    for (int r = 0; r < 7000; ++r)
      s.rows.push_back({0, 1 + static_cast<std::int64_t>(gen() % 28), 29 + static_cast<std::int64_t>(gen() % 300),
                        329 + static_cast<std::int64_t>(gen() % 110)});
    shapes.push_back(s);
  }
  return shapes;
}

// Entries of L (diagonal included) for the order perm (position -> column), by CHOLMOD.
double factorEntries(const OrderPattern& p, const std::vector<std::int64_t>& perm) {
  cholmod_common common;
  cholmod_l_start(&common);
  common.nmethods = 1;
  common.method[0].ordering = CHOLMOD_GIVEN;
  common.postorder = 0;
  common.supernodal = CHOLMOD_SIMPLICIAL;
  cholmod_sparse a{};
  a.nrow = a.ncol = static_cast<size_t>(p.n);
  a.nzmax = p.colIdx.size();
  a.p = const_cast<std::int64_t*>(p.rowStarts.data());
  a.i = const_cast<std::int64_t*>(p.colIdx.data());
  a.stype = -1;  // upper rows are the lower triangle by columns
  a.itype = CHOLMOD_LONG;
  a.xtype = CHOLMOD_PATTERN;
  a.dtype = CHOLMOD_DOUBLE;
  a.sorted = 1;
  a.packed = 1;
  std::vector<SuiteSparse_long> order(perm.begin(), perm.end());
  cholmod_factor* l = cholmod_l_analyze_p(&a, order.data(), nullptr, 0, &common);
  const double entries = l ? common.lnz : -1.0;
  cholmod_l_free_factor(&l, &common);
  cholmod_l_finish(&common);
  return entries;
}

// On each shape the analysis' order fills no more than AMD over the whole random block (fixed
// columns last in both); on the crossed shape the first factor's levels lead in natural order.
TEST(FillReducingOrder, FillsNoMoreThanAmdOverTheWholeBlock) {
  for (const OrderShape& shape : benchmarkShapes()) {
    SCOPED_TRACE(shape.name);
    const OrderPattern p = patternOf(shape.order, shape.fixed, shape.rows, shape.gInverse);
    jzesm::SparseLdl ldl;
    ldl.analyze(p.csr(), p.fixed);
    const std::vector<std::int64_t>& ours = ldl.permutation();

    const std::int64_t q = p.n - p.fixed;
    std::vector<SuiteSparse_long> bp{0}, bi, order(q);
    for (std::int64_t r = p.fixed; r < p.n; ++r) {
      for (std::int64_t e = p.rowStarts[r]; e < p.rowStarts[r + 1]; ++e)
        if (p.colIdx[e] != r) bi.push_back(p.colIdx[e] - p.fixed);
      bp.push_back(static_cast<SuiteSparse_long>(bi.size()));
    }
    if (bi.empty()) bi.push_back(0);
    ASSERT_GE(amd_l_order(q, bp.data(), bi.data(), order.data(), nullptr, nullptr), AMD_OK);
    std::vector<std::int64_t> amd;
    for (std::int64_t k = 0; k < q; ++k) amd.push_back(p.fixed + order[k]);
    for (std::int64_t f = 0; f < p.fixed; ++f) amd.push_back(f);

    for (std::int64_t f = 0; f < p.fixed; ++f) EXPECT_EQ(ours[q + f], f);
    const double fill = factorEntries(p, ours), amdFill = factorEntries(p, amd);
    ASSERT_GT(amdFill, 0.0);
    EXPECT_LE(fill, amdFill);
    if (std::string(shape.name) == "crossed") {
      for (std::int64_t k = 0; k < 500; ++k) ASSERT_EQ(ours[k], p.fixed + k);
    }
  }
}

}  // namespace
}  // namespace qrv::test
