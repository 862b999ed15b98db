/*
 * Keeps caller-owned nodes in a height-balanced binary tree, walks them in key order, flattens the
 * tree into a list, and separately compares and joins arrays of fixed-width items. Insertion and
 * lookup share one comparison routine, so a tree needs the same key length, offset and comparator
 * on each call. The walk keeps its state in the root node itself, so the tree must not be searched
 * or changed until the walk has ended. Flattening reuses the left links, after which the nodes no
 * longer form a tree.
 */
#include "levelize/order_tree.h"

#include <cstring>

#include "platform/messages.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

const char* keyOf(const void* node, int offset) { return static_cast<const char*>(node) + offset; }

// A supplied comparator takes precedence over the length. The double is copied out with memcpy
// because the key offset need not be aligned for it.
int compareNodes(const void* a, const void* b, int length, int offset, TreeCompare compare) {
  if (compare) return compare(a, b, length, offset);
  if (length >= 0) return std::memcmp(keyOf(a, offset), keyOf(b, offset), static_cast<std::size_t>(length));
  double x;
  double y;
  std::memcpy(&x, keyOf(a, offset), sizeof x);
  std::memcpy(&y, keyOf(b, offset), sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}

inline int sideOf(int c) { return c < 0 ? -1 : 1; }
inline TreeNode*& link(TreeNode* n, int side) { return side < 0 ? n->left : n->right; }

// Marks a root whose left link holds a running walk.
constexpr std::int16_t kWalking = 17;
constexpr int kStackSize = 961;  // entry 0 is a null sentinel

struct WalkBlock {
  TreeNode saved;  // the root's own links and balance; pushed in place of the root
  TreeNode* stack[kStackSize];
  int top;
};

}  // namespace

TreeNode* ztrebdf(TreeNode** root, TreeNode* node, int keyLength, int keyOffset, TreeCompare compare) {
  TreeNode* t = *root;
  if (!t) {
    node->left = node->right = nullptr;
    node->balance = 0;
    *root = node;
    return node;
  }
  TreeNode* s = t;  // deepest unbalanced node on the path
  TreeNode* sParent = nullptr;
  TreeNode* parent = nullptr;
  for (TreeNode* p = t;;) {
    int c = compareNodes(node, p, keyLength, keyOffset, compare);
    if (c == 0) return p;
    // Path nodes below s are level, so one added level can only call for a rotation at s. If no
    // path node is unbalanced, s stays the root.
    if (p->balance != 0) {
      s = p;
      sParent = parent;
    }
    TreeNode*& next = link(p, sideOf(c));
    if (!next) {
      node->left = node->right = nullptr;
      node->balance = 0;
      next = node;
      break;
    }
    parent = p;
    p = next;
  }
  int a = sideOf(compareNodes(node, s, keyLength, keyOffset, compare));
  TreeNode* r = link(s, a);
  for (TreeNode* p = r; p != node;) {
    int c = compareNodes(node, p, keyLength, keyOffset, compare);
    // The first descent met no equal key, so a 0 here means the comparator contradicted itself.
    // The node is already linked by now.
    if (c == 0) {
      xebug("ztrebld: invalid compare");
      return nullptr;
    }
    p->balance = static_cast<std::int16_t>(sideOf(c));
    p = link(p, sideOf(c));
  }
  // Only the root can be s with balance 0, so the whole tree has grown by one level.
  if (s->balance == 0) {
    s->balance = static_cast<std::int16_t>(a);
    return node;
  }
  // The shorter side grew, so the height of s is unchanged and nothing above it needs adjusting.
  if (s->balance == -a) {
    s->balance = 0;
    return node;
  }
  TreeNode* top;
  // Single rotation: inserting 1, 2, 3 gives s=1 and r=2, and 2 becomes the parent of 1 and 3.
  if (r->balance == a) {
    top = r;
    link(s, a) = link(r, -a);
    link(r, -a) = s;
    s->balance = r->balance = 0;
  } else {
    // Double rotation: inserting 1, 3, 2 gives s=1, r=3 and top=2, and 2 ends up above both.
    top = link(r, -a);
    link(r, -a) = link(top, a);
    link(top, a) = r;
    link(s, a) = link(top, -a);
    link(top, -a) = s;
    // The subtrees of top are split between s and r; whichever receives the shorter one leans away
    // from it. Balance 0 means top is the new node itself.
    if (top->balance == a) {
      s->balance = static_cast<std::int16_t>(-a);
      r->balance = 0;
    } else if (top->balance == 0) {
      s->balance = r->balance = 0;
    } else {
      s->balance = 0;
      r->balance = static_cast<std::int16_t>(a);
    }
    top->balance = 0;
  }
  if (!sParent) *root = top;
  else if (sParent->left == s) sParent->left = top;
  else sParent->right = top;
  return node;
}

TreeNode* ztrefdf(TreeNode** root, const void* probe, int keyLength, int keyOffset, TreeCompare compare) {
  for (TreeNode* p = *root; p;) {
    int c = compareNodes(probe, p, keyLength, keyOffset, compare);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

namespace {

void pushLeftChain(WalkBlock* w, TreeNode* n) {
  for (; n; n = n->left) {
    // Emptying the stack makes ztreord end the walk and restore the root, so an overflow looks
    // like the end of the tree.
    if (w->top + 1 >= kStackSize) {
      xebug("ZTREORD: overflow stack");
      w->top = 0;
      return;
    }
    w->stack[++w->top] = n;
  }
}

void endWalk(TreeNode* root, WalkBlock* w) {
  root->left = w->saved.left;
  root->balance = w->saved.balance;
  vmfree_handler(stepPool(), w, sizeof(WalkBlock), 0);
}

}  // namespace

TreeNode* ztreord(TreeNode* root) {
  if (!root) return nullptr;
  WalkBlock* w;
  if (root->balance != kWalking) {
    w = static_cast<WalkBlock*>(vmalcp_handler(stepPool(), sizeof(WalkBlock), 0));
    if (!w) return nullptr;
    // The copy is the block's first member, so the pointer put in root->left also leads back to
    // the whole block on later calls.
    w->saved = *root;
    root->balance = kWalking;
    root->left = &w->saved;
    w->stack[0] = nullptr;
    w->top = 0;
    w->stack[++w->top] = &w->saved;
    pushLeftChain(w, w->saved.left);
  } else {
    w = reinterpret_cast<WalkBlock*>(root->left);
    if (w->top > 0) {
      // A returned node stays on the stack until the next call, which reads its right link; the
      // caller must leave that link intact meanwhile. For root 2 with children 1 and 3, the calls
      // return 1, 2, 3, then null.
      TreeNode* last = w->stack[w->top--];
      pushLeftChain(w, last->right);  // the saved copy carries the root's right link
    }
  }
  if (w->top == 0) {
    endWalk(root, w);
    return nullptr;
  }
  TreeNode* n = w->stack[w->top];
  return n == &w->saved ? root : n;
}

void ztreofx(TreeNode* root) {
  if (root && root->balance == kWalking) endWalk(root, reinterpret_cast<WalkBlock*>(root->left));
}

int ztrecc(const void* a, const void* b, int length, int offset) {
  return std::memcmp(keyOf(a, offset), keyOf(b, offset), static_cast<std::size_t>(length));
}

TreeNode* ztrebld(TreeNode** root, TreeNode* node, int keyLength, int keyOffset) {
  return ztrebdf(root, node, keyLength, keyOffset, ztrecc);
}

namespace {
// Prepends the subtree's nodes in descending order, so the list ascends through the left links.
void prependDescending(TreeNode* n, TreeNode*& head) {
  // Recursion follows right links only and the loop takes the left ones, so the depth stays within
  // the tree's height. The left link is saved before it is overwritten.
  while (n) {
    prependDescending(n->right, head);
    TreeNode* smaller = n->left;
    n->left = head;
    n->right = nullptr;
    head = n;
    n = smaller;
  }
}
}  // namespace

void ztrelst(TreeNode** root) {
  TreeNode* head = nullptr;
  prependDescending(*root, head);
  *root = head;
}

namespace {
const char* item(const void* list, int i, int width) {
  return static_cast<const char*>(list) + static_cast<std::ptrdiff_t>(i) * width;
}
// c is the number of a's items that matched. With na=2, nb=3 and c=2 the result is -1; with
// na=nb=3 and c=2 it is 999.
int setResult(int c, int na, int nb) {
  if (c < na) return c < nb ? 999 : 1;
  return c < nb ? -1 : 0;
}
}  // namespace

int zlstmul(const void* list, int n, const void* x, int width) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += std::memcmp(item(list, i, width), x, static_cast<std::size_t>(width)) == 0;
  return count;
}

int zlstcmp(const void* a, int na, const void* b, int nb, int width) {
  int c = 0;
  for (int i = 0; i < na; ++i) c += zlstmem(b, nb, item(a, i, width), width) < nb;
  return setResult(c, na, nb);
}

int zlstcmpMul(const void* a, int na, const void* b, int nb, int width) {
  int c = 0;
  for (int i = 0; i < na; ++i) {
    const char* x = item(a, i, width);
    // An item matches only if it occurs equally often in both lists.
    c += zlstmul(a, na, x, width) == zlstmul(b, nb, x, width);
  }
  return setResult(c, na, nb);
}

int zlstjn(const void* a, int na, std::int32_t* outA, const void* b, int nb, std::int32_t* outB, int width) {
  int pairs = 0;
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j)
      if (std::memcmp(item(a, i, width), item(b, j, width), static_cast<std::size_t>(width)) == 0) {
        // Repeated items yield a pair for each combination, up to na*nb. Passing null for both
        // outputs just counts the pairs, which gives the size needed.
        if (outA) outA[pairs] = i;
        if (outB) outB[pairs] = j;
        ++pairs;
      }
  return pairs;
}

}  // namespace qrv
