#include "host/jzesm/ordering.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <amd.h>

#include "platform/messages.h"

namespace qrv::jzesm {

Adjacency adjacencyOf(const UpperCsr& a, std::int64_t first) {
  Adjacency g;
  const std::int64_t n = std::max<std::int64_t>(a.n - first, 0);
  g.start.assign(n + 1, 0);
  for (std::int64_t r = first; r < a.n; ++r)
    for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e)
      if (a.colIdx[e] != r) {
        g.start[r - first + 1] += 1;
        g.start[a.colIdx[e] - first + 1] += 1;
      }
  for (std::int64_t v = 0; v < n; ++v) g.start[v + 1] += g.start[v];
  g.to.resize(static_cast<std::size_t>(g.start[n]));
  // Rows in order: a column's list gets the rows above it (ascending), then its own row's columns.
  std::vector<std::int64_t> next(g.start.begin(), g.start.end() - 1);
  for (std::int64_t r = first; r < a.n; ++r)
    for (std::int64_t e = a.rowStarts[r]; e < a.rowStarts[r + 1]; ++e) {
      const std::int64_t c = a.colIdx[e];
      if (c == r) continue;
      g.to[next[r - first]++] = static_cast<std::uint32_t>(c - first);
      g.to[next[c - first]++] = static_cast<std::uint32_t>(r - first);
    }
  return g;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Whether u and v (u != v) have the same neighbours besides each other and are adjacent.
bool twins(const Adjacency& g, std::int64_t u, std::int64_t v) {
  if (g.degree(u) != g.degree(v)) return false;
  const std::uint32_t* a = &g.to[g.start[u]];
  const std::uint32_t* b = &g.to[g.start[v]];
  const std::uint32_t* aEnd = a + g.degree(u);
  const std::uint32_t* bEnd = b + g.degree(v);
  bool adjacent = false;
  while (a != aEnd || b != bEnd) {
    if (a != aEnd && *a == v) {
      adjacent = true, ++a;
      continue;
    }
    if (b != bEnd && *b == u) {
      ++b;
      continue;
    }
    if (a == aEnd || b == bEnd || *a != *b) return false;
    ++a, ++b;
  }
  return adjacent;
}

}  // namespace

std::vector<std::int64_t> twinLeaders(const Adjacency& g) {
  const std::int64_t n = g.size();
  std::vector<std::int64_t> leader(n);
  // A twin is a neighbour of the same degree: only columns with one are candidates. Twins have
  // equal hashes of their closed neighbourhoods; candidates are bucketed by that hash (a
  // counting sort, natural order within a bucket), and each is compared with the leaders found
  // so far in its bucket that have its hash.
  std::vector<std::uint64_t> hash(n);
  std::vector<std::int64_t> candidates;
  for (std::int64_t v = 0; v < n; ++v) {
    leader[v] = v;
    const std::int64_t d = g.degree(v);
    bool paired = false;
    for (std::int64_t e = g.start[v]; e < g.start[v + 1] && !paired; ++e) paired = g.degree(g.to[e]) == d;
    if (!paired) continue;
    std::uint64_t h = mix(static_cast<std::uint64_t>(v));
    for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e) h += mix(g.to[e]);
    hash[v] = h;
    candidates.push_back(v);
  }
  const std::int64_t nc = static_cast<std::int64_t>(candidates.size());
  if (nc == 0) return leader;
  const auto slot = [&](std::int64_t v) { return static_cast<std::int64_t>(hash[v] % static_cast<std::uint64_t>(nc)); };
  std::vector<std::int64_t> bucket(nc + 1, 0), byHash(nc), leaders;
  for (const std::int64_t v : candidates) bucket[slot(v) + 1] += 1;
  for (std::int64_t b = 0; b < nc; ++b) bucket[b + 1] += bucket[b];
  for (const std::int64_t v : candidates) byHash[bucket[slot(v)]++] = v;
  for (std::int64_t b = 0, k = 0; b < nc; ++b) {
    leaders.clear();
    for (; k < bucket[b]; ++k) {
      const std::int64_t v = byHash[k];
      for (const std::int64_t l : leaders)
        if (hash[l] == hash[v] && twins(g, l, v)) {
          leader[v] = l;
          break;
        }
      if (leader[v] == v) leaders.push_back(v);
    }
  }
  return leader;
}

std::vector<char> eliminatedFirst(const Adjacency& g, const std::vector<std::int64_t>& leader) {
  const std::int64_t n = g.size();
  std::vector<char> taken(n, 0), blocked(n, 0);
  // Leaders by ascending degree, ties in natural order (a counting sort).
  std::int64_t top = 0;
  for (std::int64_t v = 0; v < n; ++v) top = std::max(top, g.degree(v));
  std::vector<std::int64_t> bucket(top + 2, 0), byDegree;
  for (std::int64_t v = 0; v < n; ++v)
    if (leader[v] == v) bucket[g.degree(v) + 1] += 1;
  for (std::int64_t d = 0; d <= top; ++d) bucket[d + 1] += bucket[d];
  byDegree.resize(bucket[top + 1]);
  for (std::int64_t v = 0; v < n; ++v)
    if (leader[v] == v) byDegree[bucket[g.degree(v)]++] = v;
  for (const std::int64_t v : byDegree) {
    if (blocked[v]) continue;
    const std::int64_t d = g.degree(v);
    bool lowest = true;
    for (std::int64_t e = g.start[v]; e < g.start[v + 1] && lowest; ++e)
      lowest = leader[g.to[e]] == v || g.degree(g.to[e]) >= 2 * d;
    if (!lowest) continue;
    taken[v] = 1;
    for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e) {
      const std::int64_t u = g.to[e];
      if (leader[u] == v) {
        taken[u] = 1;
      } else {
        blocked[leader[u]] = 1;
      }
    }
  }
  return taken;
}

namespace {

constexpr int kHostCatalog = 900;
constexpr int kMsgNaturalOrder = 20;

// AMD over the whole graph (each edge given once: AMD forms the symmetric pattern itself). The
// graph is released before AMD makes its own copy.
std::vector<std::int64_t> amdOrder(Adjacency&& graph) {
  const std::int64_t n = graph.size();
  std::vector<SuiteSparse_long> ap(n + 1, 0), ai, order(n);
  {
    const Adjacency g = std::move(graph);
    ai.reserve(static_cast<std::size_t>(g.start[n] / 2) + 1);
    for (std::int64_t v = 0; v < n; ++v) {
      for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e)
        if (g.to[e] > v) ai.push_back(g.to[e]);
      ap[v + 1] = static_cast<SuiteSparse_long>(ai.size());
    }
  }
  if (ai.empty()) ai.push_back(0);  // AMD wants a non-null array
  const SuiteSparse_long st = amd_l_order(n, ap.data(), ai.data(), order.data(), nullptr, nullptr);
  const bool ordered = st == AMD_OK || st == AMD_OK_BUT_JUMBLED;
  if (!ordered) {
    // The natural order factors the same equations, at a cost in time and memory that the user
    // should be able to trace.
    xpmlog(kHostCatalog, kMsgNaturalOrder, std::int64_t{n},
           st == AMD_OUT_OF_MEMORY ? std::string_view("out of memory") : std::string_view("the pattern was refused"));
  }
  std::vector<std::int64_t> out(n);
  for (std::int64_t k = 0; k < n; ++k) out[k] = ordered ? order[k] : k;
  return out;
}

// Share of the pairs of the columns left that must be adjacent once the first columns are gone
// for their order to be left to their degrees: nearly every order then fills them in completely.
// Where the rest is sparser, its order matters, and AMD's order of the whole also keeps each
// first column beside the columns it is eliminated into (one supernode).
constexpr double kNearlyFull = 0.9;

// The first columns, then the rest by ascending degree where it is nearly full; an empty order
// where it is not.
std::vector<std::int64_t> firstThenRest(const Adjacency& g) {
  const std::int64_t n = g.size();
  const std::vector<std::int64_t> leader = twinLeaders(g);
  const std::vector<char> first = eliminatedFirst(g, leader);
  // The first columns by their leaders in natural order, twins together.
  std::vector<std::int64_t> order, rest, at(n, -1), members(n + 1, 0), byLeader(n);
  order.reserve(n);
  for (std::int64_t v = 0; v < n; ++v) members[leader[v] + 1] += 1;
  for (std::int64_t v = 0; v < n; ++v) members[v + 1] += members[v];
  for (std::int64_t v = 0; v < n; ++v) byLeader[members[leader[v]]++] = v;
  for (std::int64_t v = 0, k = 0; v < n; ++v) {
    if (leader[v] != v) continue;
    const std::int64_t end = members[v];
    for (; k < end; ++k) {
      const std::int64_t w = byLeader[k];
      if (first[w]) {
        order.push_back(w);
      } else {
        at[w] = static_cast<std::int64_t>(rest.size());
        rest.push_back(w);
      }
    }
  }
  const std::int64_t m = static_cast<std::int64_t>(rest.size());
  if (m == 0) return order;
  const double full = kNearlyFull * static_cast<double>(m) * static_cast<double>(m - 1);
  // Bound from the degrees alone (a nested factor leaves its parent levels unconnected): the
  // exact count below is not needed where even that cannot reach the share.
  double most = 0.0;
  for (const std::int64_t v : rest) {
    std::int64_t bound = 0;
    for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e)
      bound += first[g.to[e]] ? g.degree(g.to[e]) - 1 : 1;
    most += static_cast<double>(std::min(bound, m - 1));
  }
  if (most < full) return {};

  // Degree of rest[k] once the first columns are gone: its neighbours among the rest, and those
  // of each first column next to it (all among the rest but that column's twins; kept as
  // positions in the rest, read in sequence). The count stops where it reaches every other
  // column left.
  std::vector<std::int64_t> firstStart(n + 1, 0);
  std::vector<std::uint32_t> firstTo;
  for (std::int64_t v = 0; v < n; ++v) {
    if (first[v])
      for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e)
        if (at[g.to[e]] >= 0) firstTo.push_back(static_cast<std::uint32_t>(at[g.to[e]]));
    firstStart[v + 1] = static_cast<std::int64_t>(firstTo.size());
  }
  std::vector<std::int64_t> mark(m, -1), degree(m, 0);
  auto degreeLeft = [&](std::int64_t k) {
    mark[k] = k;
    std::int64_t count = 0;
    auto take = [&](std::int64_t w) {
      if (mark[w] == k) return false;
      mark[w] = k;
      return ++count == m - 1;
    };
    const std::int64_t v = rest[k];
    for (std::int64_t e = g.start[v]; e < g.start[v + 1]; ++e) {
      const std::int64_t u = g.to[e];
      if (!first[u]) {
        if (take(at[u])) break;
        continue;
      }
      bool all = false;
      for (std::int64_t f = firstStart[u]; f < firstStart[u + 1] && !all; ++f) all = take(firstTo[f]);
      if (all) break;
    }
    return count;
  };
  double pairs = 0.0;
  for (std::int64_t k = 0; k < m; ++k) pairs += static_cast<double>(degree[k] = degreeLeft(k));
  if (pairs < full) return {};
  std::vector<std::int64_t> byDegree(m);
  for (std::int64_t k = 0; k < m; ++k) byDegree[k] = k;
  std::stable_sort(byDegree.begin(), byDegree.end(), [&](std::int64_t x, std::int64_t y) { return degree[x] < degree[y]; });
  for (const std::int64_t k : byDegree) order.push_back(rest[k]);
  return order;
}

}  // namespace

std::vector<std::int64_t> fillReducingOrder(Adjacency g) {
  if (g.size() <= 1) return std::vector<std::int64_t>(g.size(), 0);
  std::vector<std::int64_t> order = firstThenRest(g);
  return order.empty() ? amdOrder(std::move(g)) : order;
}

}  // namespace qrv::jzesm
