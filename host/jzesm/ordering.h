// Fill-reducing order of the random block of mixed model equations.
//
// Columns that share no entry (an independent set of the block's graph) can be eliminated first
// in any order: eliminating one changes neither the column nor the degree of another (and so can
// sets of twins, columns with the same neighbours, each set eliminated together). The levels
// of a one-way random factor whose Z'Z block is diagonal are such columns, so in crossed designs
// most columns go first and only the rest is ordered. AMD over the whole block finds the same
// start itself, but at a cost that grows with the square of the levels of the first factor that
// each level of the second meets.
#pragma once

#include <cstdint>
#include <vector>

#include "host/jzesm/sparse_ldl.h"

namespace qrv::jzesm {

// Symmetric adjacency lists (each edge in both directions, no self loops, ascending).
struct Adjacency {
  std::vector<std::int64_t> start{0};
  std::vector<std::uint32_t> to;
  std::int64_t size() const { return static_cast<std::int64_t>(start.size()) - 1; }
  std::int64_t degree(std::int64_t v) const { return start[v + 1] - start[v]; }
};

// The graph of columns first..n-1 of an upper-triangle pattern, numbered from 0.
Adjacency adjacencyOf(const UpperCsr& a, std::int64_t first);

// Twins: adjacent columns with the same other neighbours (the intercept and slope of one subject,
// the columns of one level of a multi-column effect). AMD eliminates them together as one
// supervariable; leader[v] is the lowest column of v's twins (v itself when it has none).
std::vector<std::int64_t> twinLeaders(const Adjacency& g);

// Columns eliminated first (flag 1): leaders taken by ascending degree (then index), each with
// all its twins when no neighbour outside its twins has been taken and each has at least twice
// its degree (so that a minimum-degree order would also eliminate it before them). No two taken
// columns are adjacent unless they are twins; isolated columns are always taken.
std::vector<char> eliminatedFirst(const Adjacency& g, const std::vector<std::int64_t>& leader);

// Order (position -> column). Where the columns of eliminatedFirst leave the rest nearly full
// (at least 90% of its pairs adjacent once they are eliminated), as crossed factors do, no order
// of the rest can save much: the first columns go first (by their leaders in natural order, twins
// side by side), then the rest by ascending degree. Otherwise AMD orders the whole graph: its own
// start there is as cheap, and its order of a sparser rest better.
std::vector<std::int64_t> fillReducingOrder(Adjacency g);

}  // namespace qrv::jzesm
