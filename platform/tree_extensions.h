// The balanced-tree extension "jzeavl" and the associative-array extension "jzeaa" that the
// threaded levelization loads, and the supervisor's memory-size report.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "runtime/avl.h"

namespace qrv {

// ----- "jzeavl": trees over caller nodes -----
// A node starts with an AvlNode header; its key is `count` elements of `type` at byte `offset`.
inline constexpr std::int32_t kAvlKeyBytes = 1;   // unsigned bytes, memcmp order
inline constexpr std::int32_t kAvlKeyDouble = 8;  // doubles: equal bit patterns are equal keys
inline constexpr std::int32_t kAvlKeyInt32 = 9;   // signed 32-bit integers, lexicographic

struct AvlKeyDescription {
  std::int32_t count;
  std::int32_t offset;
  std::int32_t type;
  std::int32_t parts;  // 1
};

class JzAvlTree;

class JzAvlExtension : public JzExtension {
 public:
  // A new empty tree, or null for a description it cannot order.
  virtual JzAvlTree* createTree(const AvlKeyDescription& key) = 0;
  // Inserts the node, or returns the node already holding an equal key (the offered one is then
  // not linked).
  virtual AvlNode* insert(JzAvlTree* tree, AvlNode* node) = 0;
  // The node whose key equals the `count` elements at `key`, or null.
  virtual AvlNode* find(JzAvlTree* tree, const void* key) = 0;
  // In-order walk; null after the last node.
  virtual AvlNode* first(JzAvlTree* tree) = 0;
  virtual AvlNode* next(JzAvlTree* tree, AvlNode* node) = 0;
  // Frees the tree; the nodes stay the caller's.
  virtual void destroyTree(JzAvlTree* tree) = 0;
};

// ----- "jzeaa": fixed-width text to a fixed-size value -----
// Creation record (40 bytes): 12 zero bytes, then value length, key length and three tuning
// words (12, 2, 5), then the memory size.
struct AssocArrayParams {
  std::uint8_t reserved[12] = {};
  std::int32_t valueLength = 4;
  std::int32_t keyLength = 0;
  std::int32_t tuning[3] = {12, 2, 5};
  std::int64_t memorySize = 0;
};
static_assert(sizeof(AssocArrayParams) == 40);

class JzAssocTable;

class JzAssocArrayExtension : public JzExtension {
 public:
  virtual JzAssocTable* createTable(const AssocArrayParams& params) = 0;
  // Enters (or replaces) the value of a key. 0, or nonzero for a key of the wrong length.
  virtual int insert(JzAssocTable* table, const void* value, const void* key, std::int32_t keyLength) = 0;
  // 0 with *result at the stored value when found; nonzero with *result null otherwise.
  virtual int find(JzAssocTable* table, const void* key, std::int32_t keyLength, void** result) = 0;
  virtual void destroyTable(JzAssocTable* table) = 0;
};

// The memory the step may use, in units of 256 bytes (the system option MEMSIZE in bytes, else
// 2 GiB). 0 on success.
int wmrlmem(std::int64_t* size);

}  // namespace qrv
