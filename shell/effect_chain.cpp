// Effect-list parser: sorted code lists, the effect chain with its duplicate and order rules,
// crossing, display names, option-slot lists, the trace and the effect comparison.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "runtime/strings.h"
#include "shell/effect_internal.h"

namespace qrv {
using namespace effparse;

namespace {

// Codes below -1 first, nearest to zero first; then -1, 0, 1, ... ascending.
bool comesBefore(std::int32_t a, std::int32_t b) {
  bool sa = a < -1, sb = b < -1;
  if (sa != sb) return sa;
  return sa ? a > b : a < b;
}

template <class T>
void grow(T*& array, std::int32_t& cap, std::int32_t needed, std::int32_t first, std::size_t itemBytes = sizeof(T)) {
  if (needed <= cap) return;
  std::int32_t n = cap ? cap : first;
  while (n < needed) n *= 2;
  array = static_cast<T*>(xmrealc(stepPool(), array, itemBytes * static_cast<std::size_t>(cap),
                                  itemBytes * static_cast<std::size_t>(n), 0x3006));
  cap = n;
}

struct ListRef {
  std::int32_t* count;
  std::int32_t* cap;
  std::int32_t** items;
};
ListRef listOfKind(ParsedEffect* e, std::int32_t kind) {
  switch (kind) {
    case 2:
    case 6:
      return {&e->nCrossed, &e->crossedCap, &e->crossed};
    case 3:
      return {&e->nNested, &e->nestedCap, &e->nested};
    case 4:
      return {&e->nValueNested, &e->valueNestedCap, &e->valueNested};
    default:
      return {&e->nCont, &e->contCap, &e->contList};
  }
}

std::int32_t* copyArray(const std::int32_t* a, std::int32_t n, std::int32_t cap) {
  if (n == 0) return nullptr;
  auto* c = poolArray<std::int32_t>(stepPool(), static_cast<std::size_t>(cap), 0x3006);
  std::memcpy(c, a, sizeof(std::int32_t) * static_cast<std::size_t>(n));
  return c;
}

void freeBlock(void* p) {
  if (p) vmfree_handler(stepPool(), p, -1, 4);
}

bool traceOn() {
  ParseArea* a = area();
  return a && a->traceSemantics;
}

// Characters of the current encoding: UTF-8 when the session's encoding is multi-byte.
bool multiByte() {
  const EncodingRecord* enc = globalControlBlock().encoding;
  return enc && enc->multiByte;
}
std::int64_t countChars(const char* text, std::int64_t bytes) {
  if (!multiByte()) return bytes;
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < bytes; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  return n;
}
std::int64_t bytesOfChars(const char* text, std::int64_t bytes, std::int64_t chars) {
  if (!multiByte()) return std::min(bytes, chars);
  std::int64_t i = 0, n = 0;
  while (i < bytes) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == chars) break;
      ++n;
    }
    ++i;
  }
  return i;
}

void setFixedName(ParsedEffect* e, std::string_view text) {
  auto* buffer = poolArray<char>(stepPool(), text.size() + 1, 0x3006);
  std::memcpy(buffer, text.data(), text.size());
  e->name = buffer;
  e->nameLen = static_cast<std::int32_t>(text.size());
  e->nameCap = static_cast<std::int32_t>(text.size() + 1);
}

int compareLists(std::int32_t nA, const std::int32_t* a, std::int32_t nB, const std::int32_t* b) {
  if (nA != nB) return nA < nB ? -1 : 1;
  for (std::int32_t i = 0; i < nA; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

bool hasEffectStatement() {
  ParseArea* a = area();
  for (const StmtNode* s = a ? a->firstStmt : nullptr; s; s = s->next)
    if (stmtIs(s, "EFFECT")) return true;
  return false;
}

int compareNodes(const AvlNode* a, const AvlNode* b, void* context) {
  return CompareEffects(reinterpret_cast<const EffectPtrNode*>(a)->effect,
                        reinterpret_cast<const EffectPtrNode*>(b)->effect, *static_cast<int*>(context));
}
int comparePointers(const AvlNode* a, const AvlNode* b, void*) {
  auto pa = reinterpret_cast<std::uintptr_t>(reinterpret_cast<const EffectPtrNode*>(a)->effect);
  auto pb = reinterpret_cast<std::uintptr_t>(reinterpret_cast<const EffectPtrNode*>(b)->effect);
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

}  // namespace

std::int32_t MaxCharWidth() { return multiByte() ? 4 : 1; }

void InsertElemInList(std::int32_t code, ParsedEffect* e, std::int32_t kind, const char* value) {
  ListRef l = listOfKind(e, kind);
  std::int32_t n = *l.count;
  grow(*l.items, *l.cap, n + 1, 10);
  if (kind == 4) grow(e->nestValues, e->nestValuesCap, n + 1, 5, kNestValueWidth);
  std::int32_t* items = *l.items;
  if ((kind == 2 || kind == 3 || kind == 4) && code >= kLowestUnlistedCode) {
    for (std::int32_t i = 0; i < n; ++i) {
      if (items[i] != code) continue;
      if (kind == 4 && value && std::memcmp(e->nestValue(i), value, kNestValueWidth) != 0) {
        EffectParseControl* c = control();
        if (c && c->action == 3) {
          xpmlog(kCatalog, 9);
          setStatus(kStatusError);
        } else {
          e->mark = -1;
        }
      }
      return;
    }
  }
  std::int32_t at = n;
  for (std::int32_t i = 0; i < n; ++i)
    if (comesBefore(code, items[i])) {
      at = i;
      break;
    }
  std::memmove(items + at + 1, items + at, sizeof(std::int32_t) * static_cast<std::size_t>(n - at));
  items[at] = code;
  ++*l.count;
  if (kind == 4) {
    char* v = e->nestValues;
    std::memmove(v + (at + 1) * kNestValueWidth, v + at * kNestValueWidth,
                 static_cast<std::size_t>(n - at) * kNestValueWidth);
    if (value) std::memcpy(v + at * kNestValueWidth, value, kNestValueWidth);
    else std::memset(v + at * kNestValueWidth, ' ', kNestValueWidth);
    ++e->nNestValues;
  }
}

int EqualEffLists(std::int32_t nA, const std::int32_t* a, std::int32_t nB, const std::int32_t* b, int* result) {
  int r = compareLists(nA, a, nB, b);
  if (result) *result = r;
  return r;
}

int EqualEffects(const ParsedEffect* a, const ParsedEffect* b, int contrastFlag, int* result) {
  int r = EqualEffLists(a->nCont, a->contList, b->nCont, b->contList, nullptr);
  if (r == 0) r = EqualEffLists(a->nCrossed, a->crossed, b->nCrossed, b->crossed, nullptr);
  if (r == 0) r = EqualEffLists(a->nNested, a->nested, b->nNested, b->nested, nullptr);
  if (r == 0) r = EqualEffLists(a->nValueNested, a->valueNested, b->nValueNested, b->valueNested, nullptr);
  if (r == 0 && a->nNestValues != b->nNestValues) r = a->nNestValues < b->nNestValues ? -1 : 1;
  for (std::int32_t i = 0; r == 0 && i < a->nNestValues; ++i) {
    int c = wzstcom(a->nestValue(i), kNestValueWidth, b->nestValue(i), kNestValueWidth);
    if (c) r = c < 0 ? -1 : 1;
  }
  if (r == 0 && a->type != b->type && (contrastFlag == 0 || b->type != kEffectRepeated))
    r = a->type < b->type ? -1 : 1;
  if (r == 0 && contrastFlag == 1 && b->mark == kModelClassMark) r = a->mark >= kModelClassMark ? 1 : -1;
  if (result) *result = r;
  return r;
}

int CompareEffects(const ParsedEffect* a, const ParsedEffect* b, int contrastFlag) {
  return EqualEffects(a, b, contrastFlag, nullptr);
}

EffectPtrNode* zeff_add_ef(AvlNode** root, EffectPtrNode* node, int, int contrastFlag) {
  return reinterpret_cast<EffectPtrNode*>(zavl_add_cmp(root, &node->avl, &compareNodes, &contrastFlag));
}

EffectPtrNode* zeff_find_ef(AvlNode* root, const EffectPtrNode* probe, int, int contrastFlag) {
  return reinterpret_cast<EffectPtrNode*>(zavl_find_cmp(root, &probe->avl, &compareNodes, &contrastFlag));
}

namespace {

// Names the continuous variables of a refused effect, and for REPEATED what to do instead.
void explainContinuousEntries(const ParsedEffect* e, std::string_view stmt) {
  std::string names;
  for (std::int32_t i = 0; i < e->nCont; ++i) {
    const std::int32_t code = e->contList[i];
    if (!names.empty()) names += ", ";
    names += code < -1 ? std::string(codeName(code)) : variableName(listVariable(1, code));
  }
  constexpr int kProcedureCatalog = 856;
  if (stmt == "REPEATED") xpmlog(kProcedureCatalog, 1411, std::string_view(names));
  else xpmlog(kProcedureCatalog, 1410, std::string_view(names), stmt);
}

}  // namespace

int AddEffToChain(ParsedEffect** effRef, ParsedEffect** head, ParsedEffect*** tail, ParsedEffect** found,
                  AvlNode** treeRoot, double* count, std::int32_t mode) {
  EffectParseControl* c = control();
  ParseArea* a = area();
  ParsedEffect* e = *effRef;
  *found = nullptr;
  if (!c || !a || !e) return -1;
  if (mode == kChainRandomPart) {
    // An effect of a RANDOM statement: never joins this chain, is not refused here.
    *found = e;
    return 1;
  }
  int f = stmtBegins(a->currentStmt, "CONTRAST") ? 1 : 0;
  bool trace = a->traceSemantics != 0;
  if (trace) {
    xpsnout("%nADDEFF: Current effect ptr = *efa    = %12p", static_cast<const void*>(e));
    xpsn();
    xpsnout("ADDEFF: Head ptr           = *efhead = %12p", static_cast<const void*>(*head));
    xpsn();
    xpsnout("ADDEFF: Tail ptr           = *eftail = %12p", static_cast<const void*>(*tail));
    xpsn();
    xpsnout("ADDEFF: Search the effect chain:");
    xpsn();
  }
  ParsedEffect* hit = nullptr;
  EffectPtrNode* node = nullptr;
  const bool treeMode = c->treeMode && c->treePool;
  // Without tree mode the chain is searched through its ordered index, unless the trace asks to
  // see the chain walked; the index finds the same effect, as the chain holds no two equal ones.
  const bool indexed = treeMode || !trace;
  if (indexed) {
    if (!treeMode && !c->indexPool) c->indexPool = xmpoolc(0, 1024, 0x1006);
    node = poolRecord<EffectPtrNode>(treeMode ? c->treePool : c->indexPool, 0x3006);
    node->effect = e;
    if (EffectPtrNode* n = zeff_find_ef(*treeRoot, node, 0, f)) hit = n->effect;
  } else {
    *count = 1.0;
    for (ParsedEffect* p = *head; p; p = p->next) {
      if (trace) PrintEffect(p);
      if (CompareEffects(e, p, f) == 0) {
        hit = p;
        break;
      }
      *count += 1.0;
    }
  }
  if (!hit) {
    if (*count >= kMaxCount) {
      xpmlog(kCatalog, 21, std::int64_t{kMaxCount});
      xexit(kStatusFatal);
    }
    if (trace) {
      xpsnout("    New effect -- add it to the effect chain");
      xpsn();
      PrintEffect(e);
    }
    if (mode == 1 && e->order() > 0) {
      xpmlog(kCatalog, c->defaultList == 1 ? 2 : 19, stmtName(a->currentStmt));
      if (OptionSlot* s = firstSlot(c->defaultList == 1 ? 1 : 2); s && s->present)
        s->value.list.count = std::min(s->value.list.count, c->itemStartCount);
      zeffre(nullptr, e);
      *effRef = nullptr;
      setStatus(kStatusError);
      return -1;
    }
  }
  if (c->needEffectStmt && e->nCont > 0 && e->type == kEffectOrdinary && !hasEffectStatement()) {
    xpmlog(kCatalog, 3);
    explainContinuousEntries(e, stmtName(a->currentStmt));
    zeffre(nullptr, e);
    *effRef = nullptr;
    setStatus(kStatusError);
    c->groupHead = nullptr;
    c->groupTail = &c->groupHead;
    return -1;
  }
  if (hit) {
    if (trace) {
      xpsnout("Duplicate");
      xpsn();
      PrintEffect(hit);
    }
    *found = hit;
    return 0;
  }
  if (c->maxOrder && e->order() > c->maxOrder) return 0;
  if (mode == 2) {
    *found = e;
    return 1;
  }
  if (node && zeff_add_ef(treeRoot, node, 0, f) == node && treeMode) *count += 1.0;
  e->next = nullptr;
  **tail = e;
  *tail = &e->next;
  *count += 1.0;
  *found = e;
  return 1;
}

ParsedEffect* CopyEffect(const ParsedEffect* a) {
  ParsedEffect* c = newEffect(true);
  for (std::int32_t kind : {1, 2, 3, 4}) {
    ListRef from = listOfKind(const_cast<ParsedEffect*>(a), kind);
    ListRef to = listOfKind(c, kind);
    *to.count = *from.count;
    *to.cap = *from.count ? *from.cap : 0;
    *to.items = copyArray(*from.items, *from.count, *from.cap);
  }
  if (a->nNestValues) {
    c->nNestValues = a->nNestValues;
    c->nestValuesCap = a->nestValuesCap;
    c->nestValues = poolArray<char>(stepPool(), static_cast<std::size_t>(a->nestValuesCap) * kNestValueWidth, 0x3006);
    std::memcpy(c->nestValues, a->nestValues, static_cast<std::size_t>(a->nNestValues) * kNestValueWidth);
  }
  c->type = a->type;
  return c;
}

ParsedEffect* CrossEffects(const ParsedEffect* a, const ParsedEffect* b) {
  ParsedEffect* c = CopyEffect(a);
  for (std::int32_t i = 0; i < b->nCont; ++i) InsertElemInList(b->contList[i], c, 1, nullptr);
  for (std::int32_t i = 0; i < b->nCrossed; ++i) InsertElemInList(b->crossed[i], c, 2, nullptr);
  for (std::int32_t i = 0; i < b->nNested; ++i) InsertElemInList(b->nested[i], c, 3, nullptr);
  for (std::int32_t i = 0; i < b->nValueNested; ++i) InsertElemInList(b->valueNested[i], c, 4, b->nestValue(i));
  bool discard = c->mark < 0;
  if (!discard) {
    if (b->type == kEffectResponse || b->type == kEffectRepeated) c->type = b->type;
    std::int32_t i = 0, j = 0;
    while (!discard && i < c->nCrossed && j < c->nNested) {
      if (c->crossed[i] == c->nested[j]) discard = true;
      else if (comesBefore(c->crossed[i], c->nested[j])) ++i;
      else ++j;
    }
  }
  if (!discard) return c;
  if (traceOn()) {
    xpsnout("CrossEffects: discarded effect");
    xpsn();
    PrintEffect(c);
  }
  zeffre(nullptr, c);
  return nullptr;
}

void FillEffName(ParsedEffect* e) {
  EffectParseControl* c = control();
  ParseArea* a = area();
  if (!c || !e) return;
  std::int32_t limit = c->nameLenLimit;
  if (e->nCont + e->nCrossed + e->nNested + 2 * e->nValueNested > 16) {
    xpmlog(kCatalog, 10);
    setFixedName(e, "LONGNAME EFFECT");
    return;
  }
  if (e->type == kEffectAllParms) {
    setFixedName(e, "ALL_PARM");
    return;
  }
  struct Part {
    std::string text;
    std::int64_t chars = 0;
    bool value = false;
  };
  std::vector<Part> cont, cross, nest, valueNest;  // valueNest: variable then value, in pairs
  auto add = [](std::vector<Part>& v, std::string text, bool value = false) {
    Part p{std::move(text), 0, value};
    p.chars = countChars(p.text.data(), static_cast<std::int64_t>(p.text.size()));
    v.push_back(std::move(p));
  };
  const OptionSlot* stmtFactors = nullptr;
  if (e->type == kEffectRepeated && a && a->currentStmt) {
    const OptionSlot* s = a->currentStmt->slot(1);
    if (s && s->present && s->itemType == kItemNameList) stmtFactors = s;
  }
  auto classPart = [&](std::int32_t code) -> std::string {
    std::string_view f;
    if (code < -1) return std::string(codeName(code));
    if (stmtFactors && factorName(stmtFactors, code, f)) return std::string(f);
    if (c->factorSlot && factorName(firstSlot(c->factorSlot), code, f)) return std::string(f);
    return variableName(listVariable(2, code));
  };
  for (std::int32_t i = 0; i < e->nCont; ++i) {
    std::int32_t code = e->contList[i];
    add(cont, code < -1 ? std::string(codeName(code)) : variableName(listVariable(1, code)));
  }
  for (std::int32_t i = 0; i < e->nCrossed; ++i) add(cross, classPart(e->crossed[i]));
  if (e->type == kEffectResponse) add(cross, "_RESPONSE_");
  for (std::int32_t i = 0; i < e->nNested; ++i) add(nest, classPart(e->nested[i]));
  for (std::int32_t i = 0; i < e->nValueNested; ++i) {
    add(valueNest, classPart(e->valueNested[i]));
    std::string v(e->nestValue(i), kNestValueWidth);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    add(valueNest, v, true);
  }
  std::vector<Part*> parts;
  for (auto* v : {&cont, &cross, &nest, &valueNest})
    for (Part& p : *v) parts.push_back(&p);
  std::int64_t total = 0, longest = 0;
  for (const Part* p : parts) {
    total += p->chars + 1;
    longest = std::max(longest, p->chars);
  }
  bool nested = !nest.empty() || !valueNest.empty();
  // The "*" after the last part before "(" is dropped when nothing is nested.
  if (!nested && !parts.empty()) total -= 1;
  while (total > limit && longest >= 2) {
    --longest;
    for (Part* p : parts) {
      if (total <= limit) break;
      if (!p->value && p->chars > longest) {
        p->chars = longest;
        --total;
      }
    }
  }
  if (total > limit) {
    xpmlog(kCatalog, 10);
    setFixedName(e, "LONGNAME EFFECT");
    return;
  }
  for (Part* p : parts)
    p->text.resize(static_cast<std::size_t>(
        bytesOfChars(p->text.data(), static_cast<std::int64_t>(p->text.size()), p->chars)));
  std::string name;
  if (parts.empty()) {
    name = "Intercept";
  } else {
    for (auto* v : {&cont, &cross})
      for (const Part& p : *v) name += p.text + "*";
    if (nested) {
      if (!name.empty()) name.back() = '(';
      else name = "(";
      for (const Part& p : nest) name += p.text + "*";
      for (std::size_t i = 0; i + 1 < valueNest.size(); i += 2) {
        if (name.back() == '*') name.back() = ' ';
        name += valueNest[i].text + "=" + valueNest[i + 1].text + " ";
      }
      name.back() = ')';
    } else {
      name.pop_back();
    }
  }
  if (!e->name || e->nameCap < static_cast<std::int32_t>(name.size()) + 1) {
    e->nameCap = std::max<std::int32_t>(nameBufferSize(), static_cast<std::int32_t>(name.size()) + 1);
    e->name = poolArray<char>(stepPool(), static_cast<std::size_t>(e->nameCap), 0x3006);
  }
  std::memcpy(e->name, name.c_str(), name.size() + 1);
  e->nameLen = static_cast<std::int32_t>(name.size());
}

void PrintEffect(const ParsedEffect* e) {
  if (!e) return;
  xpsnout("Effect %s: ", std::string_view(e->name ? e->name : "", e->name ? static_cast<std::size_t>(e->nameLen) : 0));
  if (e->type == kEffectAllParms) xpfmtc("ALL_PARMS");
  else if (e->type > kEffectAllParms) xpfmtc("_RESPONSE_");
  xpsn();
  auto list = [](const char* label, std::int32_t n, const std::int32_t* codes) {
    if (n == 0) return;
    xpfmtc(label);
    for (std::int32_t i = 0; i < n; ++i) xps("%5d", std::int64_t{codes[i]});
    xpsn();
  };
  list(" Cont  vars:", e->nCont, e->contList);
  list(" Cross vars:", e->nCrossed, e->crossed);
  list(" Nest  vars:", e->nNested, e->nested);
  list(" Nestv vars:", e->nValueNested, e->valueNested);
  if (e->nNestValues) {
    xpfmtc(" Nestv values:");
    for (std::int32_t i = 0; i < e->nNestValues; ++i) xps(" %s", std::string_view(e->nestValue(i), kNestValueWidth));
    xpsn();
  }
  xpoflsh();
}

void AddEffToList(StmtNode* stmt, int slotNumber, ParsedEffect* e) { fileEffect(stmt, slotNumber, e, false); }

namespace effparse {

void fileEffect(StmtNode* stmt, int slotNumber, ParsedEffect* e, bool fresh) {
  EffectParseControl* c = control();
  if (!c || !stmt || !e || slotNumber < 0 || slotNumber >= stmt->nOptions) return;
  OptionSlot& s = stmt->options[slotNumber];
  if (c->defaultList == 2 && stmtIs(stmt, "MODEL") && slotNumber == 4) {
    const OptionSlot* cls = firstSlot(2);
    if (e->nCrossed != (cls && cls->present ? cls->value.list.count : 0)) e->mark = kModelPartialMark;
  }
  bool present = s.present && s.itemType == kItemEffectList;
  auto** items = present ? static_cast<ParsedEffect**>(s.items) : nullptr;
  std::int32_t n = present ? s.value.list.count : 0;
  EffectPtrNode* node = nullptr;
  if (c->treeMode && c->treePool) {
    node = poolRecord<EffectPtrNode>(c->treePool, 0x3006);
    node->effect = e;
    if (zavl_add_cmp(&c->slotTree, &node->avl, &comparePointers, nullptr) != &node->avl) return;
  } else if (!fresh && !(stmtBegins(stmt, "CONTRAST") || stmtBegins(stmt, "ESTIMATE") || stmtBegins(stmt, "SLICE") ||
                          stmtBegins(stmt, "RESTRICT") || stmtBegins(stmt, "TEST"))) {
    for (std::int32_t i = 0; i < n; ++i)
      if (items[i] == e) return;
  }
  if (n >= kMaxCount) {
    xpmlog(kCatalog, 21, std::int64_t{kMaxCount});
    xexit(kStatusFatal);
  }
  std::int32_t cap = present ? s.value.list.capacity : 0;
  if (n == cap) {
    std::int32_t grown = cap ? (cap > kMaxCount / 2 ? kMaxCount : cap * 2) : 10;
    items = static_cast<ParsedEffect**>(xmrealc(stepPool(), items, sizeof(ParsedEffect*) * static_cast<std::size_t>(cap),
                                                sizeof(ParsedEffect*) * static_cast<std::size_t>(grown), 0x3006));
    cap = grown;
  }
  items[n] = e;
  s.present = 3;
  s.itemType = kItemEffectList;
  s.items = items;
  s.value.list.count = n + 1;
  s.value.list.capacity = cap;
}

}  // namespace effparse

int zeffre(ParsedEffect** head, ParsedEffect* e) {
  if (!e) return 0;
  if (head) {
    for (ParsedEffect** link = head; *link; link = &(*link)->next)
      if (*link == e) {
        *link = e->next;
        break;
      }
  }
  freeBlock(e->contList);
  freeBlock(e->crossed);
  freeBlock(e->nested);
  freeBlock(e->valueNested);
  freeBlock(e->nestValues);
  vmfree_handler(stepPool(), e, sizeof(ParsedEffect), 0);
  return 0;
}

int zlstmev(const OptionSlot* nameList, int count, const char* name, int length) {
  std::string_view nm(name ? name : "", name ? static_cast<std::size_t>(std::max(length, 0)) : 0);
  std::string_view f;
  for (int i = 0; i < count; ++i)
    if (factorName(nameList, i, f) && namesMatch(nm, f)) return i;
  return count;
}

int zlstmem(const void* array, int count, const void* key, int itemLength) {
  const auto* p = static_cast<const char*>(array);
  for (int i = 0; i < count; ++i)
    if (std::memcmp(p + static_cast<std::ptrdiff_t>(i) * itemLength, key, static_cast<std::size_t>(itemLength)) == 0)
      return i;
  return count;
}

}  // namespace qrv
