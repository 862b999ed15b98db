// Threaded AVL trees against std::set for the level unions of constructed effects.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <set>
#include <vector>

#include "runtime/avl.h"

namespace {

// Times filling an ordered set with random 32-bit keys and summing it in order, once with the
// intrusive AVL tree and once with std::set. Both draw their keys from the same fixed seed, so a
// given size means the same input.
struct Node {
  // Must stay the first member: the walk casts an AvlNode pointer straight back to Node.
  qrv::AvlNode header;
  std::int32_t key;
};

std::vector<std::int32_t> randomKeys(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::int32_t> keys(n);
  for (auto& k : keys) k = static_cast<std::int32_t>(rng());
  return keys;
}

void AvlInsertWalk(benchmark::State& state) {
  auto keys = randomKeys(static_cast<std::size_t>(state.range(0)));
  // Allocated before the timed loop, so tree inserts reuse this storage while std::set allocates
  // its nodes inside the loop.
  std::vector<Node> nodes(keys.size());
  for (auto _ : state) {
    qrv::AvlNode* root = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Set before the insert, which finds the key through the offset passed to it.
      nodes[i].key = keys[i];
      qrv::zavl_add_int(&root, &nodes[i].header, static_cast<int>(offsetof(Node, key)));
    }
    std::int64_t sum = 0;
    for (qrv::AvlNode* n = qrv::zavl_first_node(root); n; n = qrv::zavl_next_node(n))
      sum += reinterpret_cast<Node*>(n)->key;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AvlInsertWalk)->Range(1 << 10, 1 << 16);

void StdSetInsertWalk(benchmark::State& state) {
  auto keys = randomKeys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::set<std::int32_t> s(keys.begin(), keys.end());
    std::int64_t sum = 0;
    for (auto k : s) sum += k;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdSetInsertWalk)->Range(1 << 10, 1 << 16);

}  // namespace
