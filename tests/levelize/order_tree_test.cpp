/*
 * Checks a balanced search tree whose nodes are embedded in the caller's own records, and a few
 * operations on plain item lists. The tree finds a key through a byte offset and a length, with or
 * without a comparator. Insertion hands back the new node, or the node already holding that key. A
 * walk with ztreord passes the same root on each call until null comes back, while ztrelst turns
 * the tree into an ascending list linked through left.
 */
#include "levelize/order_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "host/log.h"
#include "host/step.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

// The tree header must stay the first member, since the tests cast a TreeNode pointer straight
// back to Node.
struct Node {
  TreeNode h;
  std::int32_t key;
};
constexpr int kOff = offsetof(Node, key);

// Both pointers are node starts, so the offset is added here. Copying with memcpy avoids any
// assumption about alignment. The unnamed argument is the key length, which an int key does not
// need.
int intCompare(const void* a, const void* b, int, int off) {
  std::int32_t x, y;
  std::memcpy(&x, static_cast<const char*>(a) + off, 4);
  std::memcpy(&y, static_cast<const char*>(b) + off, 4);
  return x < y ? -1 : x > y;
}

int height(const TreeNode* n) { return n ? 1 + std::max(height(n->left), height(n->right)) : 0; }

// Checks the AVL balance invariants and returns the height.
int checkBalanced(const TreeNode* n) {
  if (!n) return 0;
  int l = checkBalanced(n->left), r = checkBalanced(n->right);
  // The balance is right height minus left height, so +1 means that the right side is deeper.
  EXPECT_EQ(n->balance, r - l);
  EXPECT_LE(std::abs(r - l), 1);
  return 1 + std::max(l, r);
}

TEST(OrderedTree, AscendingKeysGiveAPerfectTree) {
  std::vector<Node> nodes(7);
  TreeNode* root = nullptr;
  // Without rotations ascending keys would form a chain of height 7. Rotations move the root from
  // 1 to 2 and then to 4, with 2 and 6 below it.
  for (int i = 0; i < 7; ++i) {
    nodes[i].key = i + 1;
    ASSERT_EQ(ztrebdf(&root, &nodes[i].h, 4, kOff, intCompare), &nodes[i].h);
  }
  EXPECT_EQ(reinterpret_cast<Node*>(root)->key, 4);
  EXPECT_EQ(height(root), 3);
  // A duplicate is not linked in: the node already holding key 5 comes back, and root and height
  // stay the same.
  Node dup{{}, 5};
  EXPECT_EQ(ztrebdf(&root, &dup.h, 4, kOff, intCompare), &nodes[4].h);
  EXPECT_EQ(reinterpret_cast<Node*>(root)->key, 4);
  EXPECT_EQ(height(root), 3);
  Node probe{{}, 6};
  EXPECT_EQ(ztrefdf(&root, &probe, 4, kOff, intCompare), &nodes[5].h);
  probe.key = 9;
  EXPECT_EQ(ztrefdf(&root, &probe, 4, kOff, intCompare), nullptr);
}

TEST(OrderedTree, RandomInsertionsStayBalancedAndWalkInOrder) {
  int code = runStep([] {
    // The fixed seed makes the same keys come up in each run.
    std::mt19937 rng(7);
    std::vector<Node> nodes(2000);
    TreeNode* root = nullptr;
    std::vector<int> keys;
    for (auto& n : nodes) {
      n.key = static_cast<int>(rng() % 5000);
      // A different pointer means the key was already there, so keys collects the distinct values
      // that a walk should deliver.
      if (ztrebdf(&root, &n.h, 4, kOff, intCompare) == &n.h) keys.push_back(n.key);
    }
    checkBalanced(root);
    std::sort(keys.begin(), keys.end());
    std::vector<int> walked;
    for (TreeNode* n = ztreord(root); n; n = ztreord(root)) walked.push_back(reinterpret_cast<Node*>(n)->key);
    EXPECT_EQ(walked, keys);
    checkBalanced(root);  // the walk restored the root
    // From here on the nodes are a list and no longer a search tree; root points at the smallest
    // key.
    ztrelst(&root);
    walked.clear();
    for (TreeNode* n = root; n; n = n->left) walked.push_back(reinterpret_cast<Node*>(n)->key);
    EXPECT_EQ(walked, keys);
  });
  EXPECT_EQ(code, 0);
}

TEST(OrderedTree, WalkOfOneNodeAndEarlyEnd) {
  int code = runStep([] {
    Node one{{}, 3};
    TreeNode* root = nullptr;
    ztrebdf(&root, &one.h, 4, kOff, nullptr);
    EXPECT_EQ(ztreord(root), &one.h);
    EXPECT_EQ(ztreord(root), nullptr);
    EXPECT_EQ(one.h.left, nullptr);
    EXPECT_EQ(one.h.balance, 0);

    std::vector<Node> nodes(5);
    root = nullptr;
    for (int i = 0; i < 5; ++i) {
      nodes[i].key = 10 - i;
      ztrebdf(&root, &nodes[i].h, 4, kOff, intCompare);
    }
    // Copied before the walk, which may change the root's links and balance while it is under way.
    // The tree is 9 over 7 and 10, with 6 and 8 below 7.
    TreeNode savedLeft = *root;
    EXPECT_EQ(reinterpret_cast<Node*>(ztreord(root))->key, 6);
    EXPECT_EQ(reinterpret_cast<Node*>(ztreord(root))->key, 7);
    // Ends the walk early and puts the root back, so the next ztreord starts again at 6 instead of
    // going on to 8.
    ztreofx(root);
    EXPECT_EQ(root->left, savedLeft.left);
    EXPECT_EQ(root->balance, savedLeft.balance);
    EXPECT_EQ(reinterpret_cast<Node*>(ztreord(root))->key, 6);
    ztreofx(root);
    ztreofx(root);  // no walk: nothing happens
    EXPECT_EQ(root->balance, savedLeft.balance);
  });
  EXPECT_EQ(code, 0);
}

TEST(OrderedTree, ByteAndDoubleKeysWithoutComparator) {
  struct DNode {
    TreeNode h;
    double v;
  };
  std::vector<DNode> d{{{}, 2.5}, {{}, -1.0}, {{}, 7.0}};
  TreeNode* root = nullptr;
  // The negative length selects comparison as doubles. Comparing the raw bytes would not put -1.0
  // first.
  for (auto& n : d) ztrebdf(&root, &n.h, -8, offsetof(DNode, v), nullptr);
  ztrelst(&root);
  EXPECT_EQ(reinterpret_cast<DNode*>(root)->v, -1.0);
  EXPECT_EQ(reinterpret_cast<DNode*>(root->left)->v, 2.5);

  struct TNode {
    TreeNode h;
    char t[4];
  };
  std::vector<TNode> t{{{}, {'b', 'b', ' ', ' '}}, {{}, {'a', 'z', ' ', ' '}}, {{}, {'b', 'b', ' ', ' '}}};
  root = nullptr;
  EXPECT_EQ(ztrebld(&root, &t[0].h, 4, offsetof(TNode, t)), &t[0].h);
  EXPECT_EQ(ztrebld(&root, &t[1].h, 4, offsetof(TNode, t)), &t[1].h);
  // The third text equals the first, so its node stays out and the list below has two entries.
  EXPECT_EQ(ztrebld(&root, &t[2].h, 4, offsetof(TNode, t)), &t[0].h);
  ztrelst(&root);
  EXPECT_EQ(root, &t[1].h);
  EXPECT_EQ(root->left, &t[0].h);
  EXPECT_EQ(root->left->left, nullptr);
}

TEST(OrderedTree, InconsistentComparatorIsReported) {
  LogCapture log;
  // Being static, the counter can be used by the lambda without a capture, which is what lets the
  // lambda convert to a plain function pointer.
  static int calls;
  calls = 0;
  // Says "greater" while walking down, then "equal" on the re-walk.
  auto flaky = [](const void*, const void*, int, int) { return ++calls <= 2 ? 1 : 0; };
  std::vector<Node> nodes(3);
  TreeNode* root = nullptr;
  ztrebdf(&root, &nodes[0].h, 4, kOff, intCompare);
  nodes[1].key = 1;
  ztrebdf(&root, &nodes[1].h, 4, kOff, intCompare);
  calls = 0;
  nodes[2].key = 2;
  // root has balance +1; walk: root (1st), node1 (2nd) -> linked; re-walk from root's child: 3rd -> 0
  EXPECT_EQ(ztrebdf(&root, &nodes[2].h, 4, kOff, flaky), nullptr);
}

TEST(ItemLists, SetComparisonsMembershipAndJoin) {
  struct Case {
    std::vector<int> a, b;
    int set, multi;
  };
  // A result of 0 means equal, -1 that a lies within b, 1 that a contains b, and 999 neither. The
  // last column also compares repeats: {1, 1, 2} and {1, 2} are equal as sets, but a differing
  // count of a shared item gives 999 there.
  std::vector<Case> cases{
      {{}, {1}, -1, -1},          {{}, {}, 0, 0},         {{1, 2}, {2, 1}, 0, 0},
      {{1}, {1, 2}, -1, -1},      {{1, 2}, {1}, 1, 1},    {{1, 3}, {1, 2}, 999, 999},
      {{1, 1, 2}, {1, 2}, 0, 999}, {{1, 1}, {1, 1}, 0, 0},  {{1, 1}, {1}, 0, 999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zlstcmp(c.a.data(), int(c.a.size()), c.b.data(), int(c.b.size()), 4), c.set);
    EXPECT_EQ(zlstcmpMul(c.a.data(), int(c.a.size()), c.b.data(), int(c.b.size()), 4), c.multi);
  }
  int l[] = {3, 5, 3};
  int x = 3, y = 4;
  EXPECT_EQ(zlstmem(l, 3, &x, 4), 0);
  // A missing item yields the list length, 3, which is one past the last valid position.
  EXPECT_EQ(zlstmem(l, 3, &y, 4), 3);
  EXPECT_EQ(zlstmul(l, 3, &x, 4), 2);
  int a[] = {1, 2, 2}, b[] = {2, 3, 2};
  std::int32_t ia[4], ib[4];
  // The result counts the matching pairs. The value 2 is at positions 1 and 2 of a and at 0 and 2
  // of b, giving the pairs (1,0), (1,2), (2,0) and (2,2).
  ASSERT_EQ(zlstjn(a, 3, ia, b, 3, ib, 4), 4);
  EXPECT_EQ(std::vector<int>(ia, ia + 4), (std::vector<int>{1, 1, 2, 2}));
  EXPECT_EQ(std::vector<int>(ib, ib + 4), (std::vector<int>{0, 2, 0, 2}));
  // Null index arrays are accepted when just the count is wanted.
  EXPECT_EQ(zlstjn(a, 3, nullptr, b, 3, nullptr, 4), 4);
}

}  // namespace
}  // namespace qrv
