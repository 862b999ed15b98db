/*
 * Checks a threaded AVL tree whose nodes belong to the caller: the tree links headers embedded in
 * the test's own structs and finds each key by its byte offset. A recursive checker verifies the
 * shape and threads, and a wrapper compares the keys with a std::set and with the forward and
 * backward walks. The random test runs that wrapper after every operation, while the smaller tests
 * pin down exact shapes, refused duplicates, conversion to a list, node reuse and byte-string
 * keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "runtime/avl.h"

namespace qrv {
namespace {

// The header must stay the first member, because header pointers are cast straight back to
// IntNode. The extra field keeps the key from directly following the header, so the tree has to
// honour the offset.
struct IntNode {
  AvlNode header;
  std::int32_t other;
  std::int32_t key;
};
constexpr int kKeyOffset = static_cast<int>(offsetof(IntNode, key));

std::int32_t keyOf(const AvlNode* n) { return reinterpret_cast<const IntNode*>(n)->key; }

// Checks order, balance factors, heights and every thread; returns the height.
int checkSubtree(AvlNode* n, AvlNode* pred, AvlNode* succ, std::vector<std::int32_t>& keys) {
  // Null is accepted only for an empty tree; below the root, a link is either a thread or a real
  // child.
  if (!n) return 0;
  int hl = 0, hr = 0;
  if (avlIsThread(n->left)) {
    // A thread stands in for a missing child and leads to the in-order neighbour, which is null at
    // the leftmost node.
    EXPECT_EQ(avlLink(n->left), pred) << "left thread of " << keyOf(n);
  } else {
    EXPECT_NE(n->left, nullptr);
    // Going left, n becomes the successor bound; going right, the predecessor bound. With root 4
    // and left child 2, node 3 is reached with bounds 2 and 4, which its two threads must match.
    hl = checkSubtree(n->left, pred, n, keys);
  }
  keys.push_back(keyOf(n));
  if (avlIsThread(n->right)) {
    EXPECT_EQ(avlLink(n->right), succ) << "right thread of " << keyOf(n);
  } else {
    EXPECT_NE(n->right, nullptr);
    hr = checkSubtree(n->right, n, succ, keys);
  }
  // Balance is right height minus left height, so a node with only a right leaf has 1.
  EXPECT_EQ(n->balance, hr - hl) << "balance of " << keyOf(n);
  EXPECT_LE(std::abs(hr - hl), 1);
  return 1 + std::max(hl, hr);
}

void checkTree(AvlNode* root, const std::set<std::int32_t>& expected) {
  std::vector<std::int32_t> keys;
  checkSubtree(root, nullptr, nullptr, keys);
  // The set iterates in ascending order without repeats, so equality proves the search order as
  // well as the contents.
  ASSERT_TRUE(std::equal(keys.begin(), keys.end(), expected.begin(), expected.end()));
  // The threaded walks agree both ways.
  std::vector<std::int32_t> walked;
  for (AvlNode* n = zavl_first_node(root); n; n = zavl_next_node(n)) walked.push_back(keyOf(n));
  ASSERT_EQ(walked, keys);
  std::vector<std::int32_t> back;
  for (AvlNode* n = zavl_last_node(root); n; n = zavl_prev_node(n)) back.push_back(keyOf(n));
  std::reverse(back.begin(), back.end());
  ASSERT_EQ(back, keys);
}

TEST(AvlTree, RandomInsertsAndRemovalsMatchStdSet) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(20261214);
  std::vector<std::unique_ptr<IntNode>> pool(512);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    pool[i] = std::make_unique<IntNode>();
    // Keys run from -256 to 255, so negative numbers are ordered too.
    pool[i]->key = static_cast<std::int32_t>(i) - 256;
  }
  std::vector<bool> inTree(pool.size(), false);
  AvlNode* root = nullptr;
  std::set<std::int32_t> expected;
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  for (int op = 0; op < 6000; ++op) {
    std::size_t i = pick(rng);
    IntNode* node = pool[i].get();
    // Bias toward growth first, then toward shrinking, to reach deep trees and empty ones.
    bool insert = (op < 3000) ? (rng() % 4 != 0) : (rng() % 4 == 0);
    if (insert) {
      if (inTree[i]) {
        // An equal key is there: the node in the tree comes back, the offered one stays out.
        IntNode spare{};
        // The spare dies at the end of this block, so linking it would leave a dangling pointer in
        // the tree.
        spare.key = node->key;
        ASSERT_EQ(zavl_add_int(&root, &spare.header, kKeyOffset), &node->header);
      } else {
        ASSERT_EQ(zavl_add_int(&root, &node->header, kKeyOffset), &node->header);
        inTree[i] = true;
      }
      // Inserting a present key leaves the set unchanged, so this serves both branches; the erase
      // below works likewise.
      expected.insert(node->key);
    } else {
      std::int32_t key = node->key;
      // Removal unlinks the node and hands it back; the pool still owns it and may offer it again
      // later.
      AvlNode* got = zavl_rem_int(&root, &key, kKeyOffset);
      if (inTree[i]) {
        ASSERT_EQ(got, &node->header);
        EXPECT_EQ(got->left, nullptr);
        EXPECT_EQ(got->right, nullptr);
        inTree[i] = false;
      } else {
        ASSERT_EQ(got, nullptr);
      }
      expected.erase(key);
    }
    checkTree(root, expected);
    // A failed ASSERT inside checkTree returns only from that function, so the test stops itself
    // here rather than continue on a broken tree.
    if (HasFatalFailure() || HasFailure()) {
      ADD_FAILURE() << "after operation " << op;
      return;
    }
    std::int32_t probe = static_cast<std::int32_t>(pick(rng)) - 256;
    AvlNode* found = zavl_find_int(root, &probe, kKeyOffset);
    ASSERT_EQ(found != nullptr, expected.count(probe) == 1);
    if (found) {
      EXPECT_EQ(keyOf(found), probe);
    }
  }
}

TEST(AvlTree, AscendingKeysGiveAPerfectTreeAndDuplicatesAreRefused) {
  IntNode nodes[7];
  AvlNode* root = nullptr;
  for (int i = 0; i < 7; ++i) {
    nodes[i].key = i + 1;
    ASSERT_EQ(zavl_add_int(&root, &nodes[i].header, kKeyOffset), &nodes[i].header);
  }
  // Ascending keys keep leaning right and force rotations: 1, 2, 3 put 2 on top, 6 moves 4 to the
  // root, and 7 fills the third level.
  EXPECT_EQ(keyOf(root), 4);
  std::vector<std::int32_t> keys;
  EXPECT_EQ(checkSubtree(root, nullptr, nullptr, keys), 3);
  EXPECT_EQ(keys, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));

  IntNode dup{};
  dup.key = 5;
  EXPECT_EQ(zavl_add_int(&root, &dup.header, kKeyOffset), &nodes[4].header);
  EXPECT_EQ(zavl_next_node(&nodes[6].header), nullptr);
  EXPECT_EQ(zavl_prev_node(&nodes[0].header), nullptr);
  EXPECT_EQ(zavl_next_node(nullptr), nullptr);
  EXPECT_EQ(zavl_prev_node(nullptr), nullptr);
  EXPECT_EQ(zavl_first_node(nullptr), nullptr);
  EXPECT_EQ(zavl_first_node(&nodes[5].header), &nodes[0].header);  // from any node
  EXPECT_EQ(zavl_last_node(&nodes[1].header), &nodes[6].header);

  std::int32_t absent = 99;
  EXPECT_EQ(zavl_rem_int(&root, &absent, kKeyOffset), nullptr);

  // Saved so that the checks below do not depend on what root holds after the conversion.
  AvlNode* oldRoot = root;
  zavl2list(root);
  EXPECT_EQ(zavl_first_node(oldRoot), &nodes[0].header);
  std::vector<std::int32_t> walked;
  for (AvlNode* n = zavl_first_node(oldRoot); n; n = zavl_next_node(n)) walked.push_back(keyOf(n));
  EXPECT_EQ(walked, keys);
  // Pops one key per step back from 7, so an empty vector means the backward walk visited all
  // seven nodes.
  for (AvlNode* n = &nodes[6].header; n; n = zavl_prev_node(n)) walked.pop_back();
  EXPECT_TRUE(walked.empty());
  EXPECT_EQ(zavl_first_node(&nodes[0].header), &nodes[0].header);
}

TEST(AvlTree, RemovingTheOnlyNodeEmptiesTheTreeAndANodeCanReturn) {
  IntNode n{};
  n.key = 3;
  AvlNode* root = nullptr;
  zavl_add_int(&root, &n.header, kKeyOffset);
  std::int32_t k = 3;
  EXPECT_EQ(zavl_rem_int(&root, &k, kKeyOffset), &n.header);
  EXPECT_EQ(root, nullptr);
  // The removed node goes back in without any preparation by the caller.
  EXPECT_EQ(zavl_add_int(&root, &n.header, kKeyOffset), &n.header);
  EXPECT_EQ(root, &n.header);
}

// The key has no terminator; its length of 2 is passed with each call.
struct TextNode {
  AvlNode header;
  char key[2];
};

TEST(AvlTree, ByteRunsOrderAsUnsignedBytes) {
  // As a signed char, \xC3 would be negative and sort before 'A'; as an unsigned byte it comes
  // after 'z'.
  TextNode nodes[4] = {{{}, {'A', 'B'}}, {{}, {'A', 'A'}}, {{}, {'A', '\xC3'}}, {{}, {'A', 'z'}}};
  const int off = static_cast<int>(offsetof(TextNode, key));
  // The second pass adds the same nodes to a new root, with links from the first tree still in
  // their headers.
  for (bool wide : {false, true}) {
    AvlNode* root = nullptr;
    for (auto& n : nodes) {
      AvlNode* got = wide ? zavl_add_tchra(&root, &n.header, off, 2) : zavl_add_chra(&root, &n.header, off, 2);
      ASSERT_EQ(got, &n.header);
    }
    std::string order;
    for (AvlNode* n = zavl_first_node(root); n; n = zavl_next_node(n)) order += reinterpret_cast<TextNode*>(n)->key[1];
    EXPECT_EQ(order, std::string("ABz\xC3"));
    EXPECT_EQ(zavl_find_chra(root, "AB", off, 2), &nodes[0].header);
    // "AC" falls between "AB" and "Az", so this miss ends inside the key range.
    EXPECT_EQ(zavl_find_tchra(root, "AC", off, 2), nullptr);
    EXPECT_EQ(wide ? zavl_rem_tchra(&root, "AA", off, 2) : zavl_rem_chra(&root, "AA", off, 2), &nodes[1].header);
    EXPECT_EQ(zavl_first_node(root), &nodes[0].header);
  }
}

}  // namespace
}  // namespace qrv
