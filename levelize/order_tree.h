// Height-balanced ordered trees over caller-owned nodes, lists of fixed-width items, and the
// supervisor's byte-keyed tree services built on the same node header.
#pragma once

#include <cstdint>

#include "platform/sort.h"

namespace qrv {

struct OptionSlot;

// Header at the start of every tree node; the key lies at a caller-given offset behind it.
struct TreeNode {
  TreeNode* left = nullptr;   // after ztrelst: the next node in ascending key order
  TreeNode* right = nullptr;
  std::int16_t balance = 0;   // -1 left higher, 0 equal, +1 right higher
};

// (new or probe node, tree node, key length, key offset) -> <0, 0, >0.
using TreeCompare = int (*)(const void* a, const void* b, int length, int offset);

// Inserts `node`, or returns the node already holding an equal key (then `node` is not linked).
// Without a comparator a positive length compares bytes, a negative one a double.
// Null after an inconsistent comparator.
TreeNode* ztrebdf(TreeNode** root, TreeNode* node, int keyLength, int keyOffset, TreeCompare compare);
// The node with a key equal to the probe's, or null.
TreeNode* ztrefdf(TreeNode** root, const void* probe, int keyLength, int keyOffset, TreeCompare compare);
// Stateful in-order walk keyed on the root node: the next node, or null at the end.
TreeNode* ztreord(TreeNode* root);
// Ends a running walk early and restores the root node.
void ztreofx(TreeNode* root);
// memcmp order of the keys.
int ztrecc(const void* a, const void* b, int length, int offset);

// Supervisor tree services: insert-or-find by `keyLength` bytes at `keyOffset`, and turning a tree
// into an ascending list linked through the left links (the root slot becomes its head).
TreeNode* ztrebld(TreeNode** root, TreeNode* node, int keyLength, int keyOffset);
void ztrelst(TreeNode** root);

// Lists of fixed-width items compared as bytes. Set comparison results: 0 same, -1 a inside b,
// 1 a contains b, 999 unrelated.
int zlstcmp(const void* a, int na, const void* b, int nb, int width);
int zlstcmpMul(const void* a, int na, const void* b, int nb, int width);
int zlstmul(const void* list, int n, const void* item, int width);
// Index of the first equal item, or n (defined with the effect-list parser, which uses it first).
int zlstmem(const void* list, int n, const void* item, int width);
// Every equal pair (a's index into outA, b's into outB when given), a's items outermost.
int zlstjn(const void* a, int na, std::int32_t* outA, const void* b, int nb, std::int32_t* outB, int width);

// Index of the first name of a parsed name list equal in length and bytes, or n.
int zlstmel(const OptionSlot* names, int n, const char* name, int length);

// Runs the supervisor's sort on the block after making its exits callable: the initialization
// exit runs through init_wrapper, which makes the further exits callable once it has returned.
// The callable slots are cleared afterwards. Returns the sort's result (negative on failure).
std::int64_t zsort(SortBlock* block);
int init_wrapper(SortRequest* request, void* record, int status);
void wrapper_cleanup(SortRequest* request);

}  // namespace qrv
