// "jzeavl" over the threaded AVL trees of the run-time library, and "jzeaa" over a hash map.
#include "host/extensions/tree_extensions.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/supervisor.h"
#include "platform/tree_extensions.h"

namespace qrv {

// Provides two keyed containers behind extension interfaces: AVL trees that link nodes supplied by
// the caller, and a hash table that keeps its own copies of keys and values. For trees, the key
// description given to createTree steers each insert and find: byte keys use the library's
// character routines, while doubles and integers go through compareNodes and compareKeys. The
// tables fix key and value lengths at creation and refuse other key lengths. The file also reports
// the memory size option in units of 256 bytes.
class JzAvlTree {
 public:
  explicit JzAvlTree(const AvlKeyDescription& k) : key(k) {}
  AvlKeyDescription key;
  AvlNode* root = nullptr;
};

class JzAssocTable {
 public:
  explicit JzAssocTable(const AssocArrayParams& p) : valueLength(p.valueLength), keyLength(p.keyLength) {}
  std::int32_t valueLength;
  std::int32_t keyLength;
  std::unordered_map<std::string, std::string> map;
};

namespace {

// Doubles ordered by bit pattern (a total order in which every distinct pattern, missing values
// included, is its own key).
std::int64_t orderedBits(const char* p) {
  std::int64_t bits;
  std::memcpy(&bits, p, 8);
  // Negative doubles sort backwards as integers, so their lower 63 bits are flipped. That puts
  // -2.0 below -1.0, and -0.0 becomes -1, just below +0.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

int compareKeys(const char* a, const char* b, const AvlKeyDescription& k) {
  switch (k.type) {
    case kAvlKeyDouble:
      for (int i = 0; i < k.count; ++i) {
        std::int64_t x = orderedBits(a + 8 * i), y = orderedBits(b + 8 * i);
        if (x != y) return x < y ? -1 : 1;
      }
      return 0;
    case kAvlKeyInt32:
      for (int i = 0; i < k.count; ++i) {
        std::int32_t x, y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        if (x != y) return x < y ? -1 : 1;
      }
      return 0;
    default:
      // For byte keys count is the length in bytes, while for the numeric types it is the number
      // of elements.
      return std::memcmp(a, b, static_cast<std::size_t>(k.count));
  }
}

// Both nodes hold their key at the same offset from the node's start; the context is the tree's
// own key description.
int compareNodes(const AvlNode* a, const AvlNode* b, void* context) {
  const auto& k = *static_cast<const AvlKeyDescription*>(context);
  return compareKeys(reinterpret_cast<const char*>(a) + k.offset, reinterpret_cast<const char*>(b) + k.offset, k);
}

class AvlExtension final : public JzAvlExtension {
 public:
  JzAvlTree* createTree(const AvlKeyDescription& key) override {
    // The key must start behind the AvlNode header, or it would overlap the links the library
    // keeps there.
    if (key.count < 1 || key.offset < static_cast<std::int32_t>(sizeof(AvlNode)) ||
        (key.type != kAvlKeyBytes && key.type != kAvlKeyDouble && key.type != kAvlKeyInt32))
      return nullptr;
    return new JzAvlTree(key);
  }

  AvlNode* insert(JzAvlTree* tree, AvlNode* node) override {
    if (tree->key.type == kAvlKeyBytes) return zavl_add_chra(&tree->root, node, tree->key.offset, tree->key.count);
    return zavl_add_cmp(&tree->root, node, compareNodes, &tree->key);
  }

  AvlNode* find(JzAvlTree* tree, const void* key) override {
    if (tree->key.type == kAvlKeyBytes) return zavl_find_chra(tree->root, key, tree->key.offset, tree->key.count);
    // A probe whose key position is the caller's key; only the key bytes are read.
    const auto* probe = reinterpret_cast<const AvlNode*>(static_cast<const char*>(key) - tree->key.offset);
    return zavl_find_cmp(tree->root, probe, compareNodes, &tree->key);
  }

  AvlNode* first(JzAvlTree* tree) override { return zavl_first_node(tree->root); }
  AvlNode* next(JzAvlTree*, AvlNode* node) override { return zavl_next_node(node); }
  // Frees only the tree object. The nodes came from the caller and are not released here.
  void destroyTree(JzAvlTree* tree) override { delete tree; }
};

class AssocArrayExtension final : public JzAssocArrayExtension {
 public:
  JzAssocTable* createTable(const AssocArrayParams& params) override {
    if (params.keyLength < 1 || params.valueLength < 1) return nullptr;
    return new JzAssocTable(params);
  }

  int insert(JzAssocTable* t, const void* value, const void* key, std::int32_t keyLength) override {
    if (keyLength != t->keyLength) return 1;
    // A key already present gets the new value. Explicit lengths keep zero bytes inside keys and
    // values.
    t->map[std::string(static_cast<const char*>(key), static_cast<std::size_t>(keyLength))] =
        std::string(static_cast<const char*>(value), static_cast<std::size_t>(t->valueLength));
    return 0;
  }

  // On success the result points into the table's own copy, so it must not be used after the table
  // is destroyed or the same key is inserted again.
  int find(JzAssocTable* t, const void* key, std::int32_t keyLength, void** result) override {
    *result = nullptr;
    if (keyLength != t->keyLength) return 1;
    auto it = t->map.find(std::string(static_cast<const char*>(key), static_cast<std::size_t>(keyLength)));
    if (it == t->map.end()) return 1;
    *result = it->second.data();
    return 0;
  }

  void destroyTable(JzAssocTable* t) override { delete t; }
};

}  // namespace

std::unique_ptr<JzExtension> makeAvlExtension() { return std::make_unique<AvlExtension>(); }
std::unique_ptr<JzExtension> makeAssocArrayExtension() { return std::make_unique<AssocArrayExtension>(); }

int wmrlmem(std::int64_t* size) {
  double bytes = 0.0;
  // The negated comparison also rejects NaN, and the upper bound keeps the conversion to 64 bits
  // in range. The fallback of 2 GiB is reported as 8388608.
  if (xyrngef("MEMSIZE", bytes) != 0 || !(bytes >= 256.0) || bytes > 9.0e18) bytes = 2147483648.0;
  *size = static_cast<std::int64_t>(bytes / 256.0);
  return 0;
}

}  // namespace qrv
