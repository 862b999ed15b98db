// Small readers of option slots shared by the statement routines.
#pragma once

#include <cstdint>

#include "platform/parser.h"
#include "runtime/missing_value.h"

namespace qrv::stmt {

inline bool given(const StmtNode* node, int k) {
  const OptionSlot* s = node->slot(k);
  return s && s->present;
}
// A single-number option, or `otherwise` when it was not given.
inline double number(const StmtNode* node, int k, double otherwise) {
  return given(node, k) ? node->slot(k)->value.number : otherwise;
}
// A whole-number option as an integer of [lo, hi]: a value beyond either end is clamped to it, a
// missing value (or an option not given) gives `otherwise`. No value reaches an undefined
// float-to-integer conversion.
inline std::int64_t integer(const StmtNode* node, int k, std::int64_t otherwise, std::int64_t lo, std::int64_t hi) {
  if (!given(node, k)) return otherwise;
  const double v = node->slot(k)->value.number;
  if (isMissing(v)) return otherwise;
  if (!(v > static_cast<double>(lo))) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}
// Items and count of a list slot (null and 0 when absent).
template <class T>
inline T* list(const StmtNode* node, int k, std::int32_t* count) {
  const OptionSlot* s = node->slot(k);
  *count = s ? s->count() : 0;
  return *count > 0 ? static_cast<T*>(s->items) : nullptr;
}

// After a message that refuses the value of option slot k: where that value stands (856/1500),
// or the statement's line where the parse kept no place (856/1501).
void notePlace(const StmtNode* node, int k);

}  // namespace qrv::stmt
