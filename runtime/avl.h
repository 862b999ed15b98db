// Intrusive threaded AVL trees. The caller owns the nodes: each starts with an AvlNode header
// and holds its key at a byte offset that every call repeats. A link with bit 0 set is a thread:
// in `left` to the in-order predecessor, in `right` to the successor (null for the first/last
// node). Callers may walk the threads themselves: from a node whose right link is a thread,
// avlLink(node->right) is the successor.
#pragma once

#include <cstdint>

namespace qrv {

struct AvlNode {
  AvlNode* left;
  AvlNode* right;
  std::int16_t balance;  // height of the right subtree minus that of the left: -1, 0, +1
};

inline bool avlIsThread(const AvlNode* link) { return (reinterpret_cast<std::uintptr_t>(link) & 1u) != 0; }
// The node a link points at, thread bit cleared.
inline AvlNode* avlLink(const AvlNode* link) {
  return reinterpret_cast<AvlNode*>(reinterpret_cast<std::uintptr_t>(link) & ~std::uintptr_t{1});
}
inline AvlNode* avlThread(const AvlNode* target) {
  return reinterpret_cast<AvlNode*>(reinterpret_cast<std::uintptr_t>(target) | 1u);
}

// Insert: returns the node, or the node already holding an equal key (the offered node is then
// not linked). Find: the node with the key, or null. Remove: the node removed (both links 0),
// or null. The trailing int of the int family is ignored.
AvlNode* zavl_add_int(AvlNode** root, AvlNode* node, int keyOffset, int ignored = 0);
AvlNode* zavl_find_int(AvlNode* root, const std::int32_t* key, int keyOffset, int ignored = 0);
AvlNode* zavl_rem_int(AvlNode** root, const std::int32_t* key, int keyOffset);

// Byte runs of keyLength bytes, ordered as memcmp orders them.
AvlNode* zavl_add_chra(AvlNode** root, AvlNode* node, int keyOffset, int keyLength);
AvlNode* zavl_find_chra(AvlNode* root, const void* key, int keyOffset, int keyLength);
AvlNode* zavl_rem_chra(AvlNode** root, const void* key, int keyOffset, int keyLength);

// Runs of 4-byte characters (length in bytes), ordered as the byte runs above.
AvlNode* zavl_add_tchra(AvlNode** root, AvlNode* node, int keyOffset, int keyLength);
AvlNode* zavl_find_tchra(AvlNode* root, const void* key, int keyOffset, int keyLength);
AvlNode* zavl_rem_tchra(AvlNode** root, const void* key, int keyOffset, int keyLength);

// Nodes ordered by a caller's comparison: cmp(a, b, context) is negative when a comes before b,
// 0 when they are equal. Insert and find as above.
using AvlCompare = int (*)(const AvlNode* a, const AvlNode* b, void* context);
AvlNode* zavl_add_cmp(AvlNode** root, AvlNode* node, AvlCompare cmp, void* context);
AvlNode* zavl_find_cmp(AvlNode* root, const AvlNode* probe, AvlCompare cmp, void* context);

// Navigation; each gives null for null.
AvlNode* zavl_first_node(AvlNode* node);  // from any node of the tree
AvlNode* zavl_last_node(AvlNode* node);
AvlNode* zavl_next_node(AvlNode* node);
AvlNode* zavl_prev_node(AvlNode* node);
// Turns the tree into an in-order doubly linked list of threads (no longer searchable; first,
// next and prev still walk it).
void zavl2list(AvlNode* root);

}  // namespace qrv
