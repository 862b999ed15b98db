// Small readers of option slots shared by the statement routines.
#pragma once

#include <cstdint>

#include "platform/parser.h"

namespace qrv::stmt {

inline bool given(const StmtNode* node, int k) {
  const OptionSlot* s = node->slot(k);
  return s && s->present;
}
// A single-number option, or `otherwise` when it was not given.
inline double number(const StmtNode* node, int k, double otherwise) {
  return given(node, k) ? node->slot(k)->value.number : otherwise;
}
// Items and count of a list slot (null and 0 when absent).
template <class T>
inline T* list(const StmtNode* node, int k, std::int32_t* count) {
  const OptionSlot* s = node->slot(k);
  *count = s ? s->count() : 0;
  return *count > 0 ? static_cast<T*>(s->items) : nullptr;
}

}  // namespace qrv::stmt
