// Threaded AVL trees: no recursion, no allocation, paths held in a fixed array.
#include "runtime/avl.h"

#include <cstring>

namespace qrv {
namespace {

// A tree of height 92 would need more nodes than memory can hold.
constexpr int kMaxPath = 92;

AvlNode*& link(AvlNode* n, int side) { return side ? n->right : n->left; }

// The real child on a side, or null when the link is a thread.
AvlNode* child(AvlNode* n, int side) {
  AvlNode* l = link(n, side);
  return avlIsThread(l) ? nullptr : l;
}

// `l` as the new link on a side whose old child may be missing: a missing child becomes a
// thread to `target`.
AvlNode* childOrThread(AvlNode* l, AvlNode* target) { return avlIsThread(l) ? avlThread(target) : l; }

int sign(int side) { return side ? 1 : -1; }

// Rotates `a`, heavy on side `hd`, and returns the new top of the subtree. A balanced child on
// the heavy side (only in removal) leaves the subtree's height unchanged.
AvlNode* rotate(AvlNode* a, int hd) {
  const int h = sign(hd);
  AvlNode* b = link(a, hd);
  if (b->balance == -h) {  // double rotation through b's inner child
    AvlNode* c = link(b, !hd);
    link(a, hd) = childOrThread(link(c, !hd), c);
    link(b, !hd) = childOrThread(link(c, hd), c);
    link(c, !hd) = a;
    link(c, hd) = b;
    a->balance = static_cast<std::int16_t>(c->balance == h ? -h : 0);
    b->balance = static_cast<std::int16_t>(c->balance == -h ? h : 0);
    c->balance = 0;
    return c;
  }
  link(a, hd) = childOrThread(link(b, !hd), b);
  link(b, !hd) = a;
  if (b->balance == 0) {  // removal only: height unchanged
    a->balance = static_cast<std::int16_t>(h);
    b->balance = static_cast<std::int16_t>(-h);
  } else {
    a->balance = 0;
    b->balance = 0;
  }
  return b;
}

template <class Cmp>
AvlNode* add(AvlNode** root, AvlNode* node, Cmp cmp) {
  if (!*root) {
    node->left = node->right = avlThread(nullptr);
    node->balance = 0;
    *root = node;
    return node;
  }
  AvlNode* path[kMaxPath];
  int dirs[kMaxPath];
  int k = 0;
  AvlNode* p = *root;
  for (;;) {
    int c = cmp(node, p);
    if (c == 0) return p;
    int d = c > 0;
    path[k] = p;
    dirs[k++] = d;
    if (avlIsThread(link(p, d))) break;
    p = link(p, d);
  }
  int d = dirs[k - 1];
  link(node, d) = link(p, d);
  link(node, !d) = avlThread(p);
  node->balance = 0;
  link(p, d) = node;
  for (int i = k - 1; i >= 0; --i) {
    AvlNode* a = path[i];
    int delta = sign(dirs[i]);
    if (a->balance == 0) {
      a->balance = static_cast<std::int16_t>(delta);
      continue;
    }
    if (a->balance == -delta) {
      a->balance = 0;
      break;
    }
    AvlNode* top = rotate(a, dirs[i]);
    if (i == 0) *root = top;
    else link(path[i - 1], dirs[i - 1]) = top;
    break;
  }
  return node;
}

template <class Cmp>
AvlNode* find(AvlNode* root, Cmp cmp) {
  AvlNode* p = root;
  while (p) {
    int c = cmp(p);
    if (c == 0) return p;
    AvlNode* l = link(p, c > 0);
    if (avlIsThread(l)) return nullptr;
    p = l;
  }
  return nullptr;
}

template <class Cmp>
AvlNode* remove(AvlNode** root, Cmp cmp) {
  AvlNode* path[kMaxPath];
  int dirs[kMaxPath];
  int k = 0;
  AvlNode* x = *root;
  while (x) {
    int c = cmp(x);
    if (c == 0) break;
    int d = c > 0;
    path[k] = x;
    dirs[k++] = d;
    if (avlIsThread(link(x, d))) return nullptr;
    x = link(x, d);
  }
  if (!x) return nullptr;

  auto replaceInParent = [&](int depth, AvlNode* with) {
    if (depth == 0) *root = with;
    else link(path[depth - 1], dirs[depth - 1]) = with;
  };

  AvlNode* lc = child(x, 0);
  AvlNode* rc = child(x, 1);
  if (lc && rc) {
    // Replace x by its predecessor (balance <= 0) or successor, from side s.
    const int s = x->balance <= 0 ? 0 : 1;
    const int xDepth = k;
    path[k] = x;  // becomes the replacement below
    dirs[k++] = s;
    AvlNode* r = link(x, s);
    while (!avlIsThread(link(r, !s))) {
      path[k] = r;
      dirs[k++] = !s;
      r = link(r, !s);
    }
    // The neighbour of x on the other side threads to x; it will thread to r.
    AvlNode* n = link(x, !s);
    while (!avlIsThread(link(n, s))) n = link(n, s);
    link(n, s) = avlThread(r);
    if (r != link(x, s)) {
      AvlNode* q = path[k - 1];
      link(q, !s) = childOrThread(link(r, s), r);
      link(r, s) = link(x, s);
    }
    link(r, !s) = link(x, !s);
    r->balance = x->balance;
    replaceInParent(xDepth, r);
    path[xDepth] = r;
  } else if (lc || rc) {
    const int c = lc ? 0 : 1;
    AvlNode* ch = link(x, c);
    link(ch, !c) = link(x, !c);
    replaceInParent(k, ch);
  } else if (k == 0) {
    *root = nullptr;
  } else {
    link(path[k - 1], dirs[k - 1]) = link(x, dirs[k - 1]);
  }

  for (int i = k - 1; i >= 0; --i) {
    AvlNode* a = path[i];
    int delta = sign(dirs[i]);
    if (a->balance == delta) {
      a->balance = 0;
      continue;
    }
    if (a->balance == 0) {
      a->balance = static_cast<std::int16_t>(-delta);
      break;
    }
    const bool keepsHeight = link(a, !dirs[i])->balance == 0;
    AvlNode* top = rotate(a, !dirs[i]);
    if (i == 0) *root = top;
    else link(path[i - 1], dirs[i - 1]) = top;
    if (keepsHeight) break;
  }
  x->left = nullptr;
  x->right = nullptr;
  return x;
}

const unsigned char* keyAt(const AvlNode* n, int offset) { return reinterpret_cast<const unsigned char*>(n) + offset; }

std::int32_t intKey(const AvlNode* n, int offset) {
  std::int32_t v;
  std::memcpy(&v, keyAt(n, offset), sizeof v);
  return v;
}

int compareInts(std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compareBytes(const void* a, const void* b, int length) {
  return length > 0 ? std::memcmp(a, b, static_cast<std::size_t>(length)) : 0;
}

}  // namespace

AvlNode* zavl_add_int(AvlNode** root, AvlNode* node, int keyOffset, int) {
  std::int32_t key = intKey(node, keyOffset);
  return add(root, node, [&](AvlNode*, AvlNode* p) { return compareInts(key, intKey(p, keyOffset)); });
}

AvlNode* zavl_find_int(AvlNode* root, const std::int32_t* key, int keyOffset, int) {
  return find(root, [&](AvlNode* p) { return compareInts(*key, intKey(p, keyOffset)); });
}

AvlNode* zavl_rem_int(AvlNode** root, const std::int32_t* key, int keyOffset) {
  return remove(root, [&](AvlNode* p) { return compareInts(*key, intKey(p, keyOffset)); });
}

AvlNode* zavl_add_cmp(AvlNode** root, AvlNode* node, AvlCompare cmp, void* context) {
  return add(root, node, [&](AvlNode* n, AvlNode* p) { return cmp(n, p, context); });
}

AvlNode* zavl_find_cmp(AvlNode* root, const AvlNode* probe, AvlCompare cmp, void* context) {
  return find(root, [&](AvlNode* p) { return cmp(probe, p, context); });
}

AvlNode* zavl_add_chra(AvlNode** root, AvlNode* node, int keyOffset, int keyLength) {
  const unsigned char* key = keyAt(node, keyOffset);
  return add(root, node, [&](AvlNode*, AvlNode* p) { return compareBytes(key, keyAt(p, keyOffset), keyLength); });
}

AvlNode* zavl_find_chra(AvlNode* root, const void* key, int keyOffset, int keyLength) {
  return find(root, [&](AvlNode* p) { return compareBytes(key, keyAt(p, keyOffset), keyLength); });
}

AvlNode* zavl_rem_chra(AvlNode** root, const void* key, int keyOffset, int keyLength) {
  return remove(root, [&](AvlNode* p) { return compareBytes(key, keyAt(p, keyOffset), keyLength); });
}

AvlNode* zavl_add_tchra(AvlNode** root, AvlNode* node, int keyOffset, int keyLength) {
  return zavl_add_chra(root, node, keyOffset, keyLength);
}
AvlNode* zavl_find_tchra(AvlNode* root, const void* key, int keyOffset, int keyLength) {
  return zavl_find_chra(root, key, keyOffset, keyLength);
}
AvlNode* zavl_rem_tchra(AvlNode** root, const void* key, int keyOffset, int keyLength) {
  return zavl_rem_chra(root, key, keyOffset, keyLength);
}

namespace {

// Follows the links of one side, threads included, to the first (side 0) or last node.
AvlNode* extreme(AvlNode* node, int side) {
  if (!node) return nullptr;
  while (avlLink(link(node, side))) node = avlLink(link(node, side));
  return node;
}

// The in-order neighbour on one side: the thread's target, or the nearest node of that subtree.
AvlNode* neighbour(AvlNode* node, int side) {
  if (!node) return nullptr;
  AvlNode* n = link(node, side);
  if (avlIsThread(n)) return avlLink(n);
  while (!avlIsThread(link(n, !side))) n = link(n, !side);
  return n;
}

}  // namespace

AvlNode* zavl_first_node(AvlNode* node) { return extreme(node, 0); }
AvlNode* zavl_last_node(AvlNode* node) { return extreme(node, 1); }
AvlNode* zavl_next_node(AvlNode* node) { return neighbour(node, 1); }
AvlNode* zavl_prev_node(AvlNode* node) { return neighbour(node, 0); }

void zavl2list(AvlNode* root) {
  AvlNode* prev = nullptr;
  AvlNode* n = root;
  if (n)
    while (!avlIsThread(n->left)) n = n->left;
  while (n) {
    AvlNode* next = zavl_next_node(n);
    n->left = avlThread(prev);
    n->right = avlThread(next);
    prev = n;
    n = next;
  }
}

}  // namespace qrv
