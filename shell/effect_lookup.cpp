// Effect-list parser: name lookup and the step variable lists.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "runtime/strings.h"
#include "shell/effect_internal.h"
#include "shell/parse_driver.h"

namespace qrv {
namespace effparse {

// Resolves names used in effect lists to integer codes and turns codes into positions in the step
// variable lists. FindVarNum maps a name to a variable number, an EFFECT name code or an unlisted
// code, and FindListElem or FindRandomPartElem then turns that code into a list kind and position.
// GetSimpleEff goes the other way, from a stored position back to a name. State lives in the parse
// area and its control, and errors are reported through the parse status, so callers test failed()
// after a lookup. BuildEftVarList must fill the EFFECT name table before such names can be found.
ParseArea* area() { return currentParseArea(); }
EffectParseControl* control() {
  ParseArea* a = area();
  return a ? a->effectParser : nullptr;
}
void setStatus(int status) {
  if (ParseArea* a = area()) a->parseStatus = static_cast<std::int16_t>(status);
}
// The status is not cleared here, so a caller also sees an error left by an earlier step, not just
// by its last call.
bool failed() {
  ParseArea* a = area();
  return a && a->parseStatus != 0;
}

std::string_view stmtName(const StmtNode* node) {
  if (!node) return {};
  // The name is a fixed-width field that need not end in a NUL, so the view is bounded by the
  // width first and then cut at a NUL if there is one. It points into the node and must not
  // outlive it.
  std::string_view s(node->stmtName, kStmtNameWidth);
  std::size_t end = s.find('\0');
  if (end != std::string_view::npos) s = s.substr(0, end);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
bool stmtBegins(const StmtNode* node, std::string_view prefix) {
  std::string_view s = stmtName(node);
  // The length test comes first so that the comparison never reads past the end of a short
  // statement name.
  return s.size() >= prefix.size() && wzbcup(s.data(), prefix.data(), static_cast<int>(prefix.size())) == 0;
}
bool stmtIs(const StmtNode* node, std::string_view name) {
  return stmtName(node).size() == name.size() && stmtBegins(node, name);
}

OptionSlot* firstSlot(int k) {
  ParseArea* a = area();
  if (!a || !a->firstStmt || k < 0 || k >= a->firstStmt->nOptions) return nullptr;
  return &a->firstStmt->options[k];
}
OptionSlot* currentSlot(int k) {
  ParseArea* a = area();
  if (!a || !a->currentStmt || k < 0 || k >= a->currentStmt->nOptions) return nullptr;
  return &a->currentStmt->options[k];
}
// Zero can stand for "no variable" because valid variable numbers start at 1.
std::int32_t listVariable(int list, std::int32_t position) {
  const OptionSlot* s = firstSlot(list);
  if (!s || !s->present || position < 0 || position >= s->value.list.count || !s->items) return 0;
  return static_cast<const std::int32_t*>(s->items)[position];
}

VariableSource* source() {
  ParseArea* a = area();
  return a ? static_cast<VariableSource*>(a->varSource) : nullptr;
}
std::int32_t findVariable(const char* name, int length) {
  EffectParseControl* c = control();
  // Preset to 0 so that a hook that leaves the number alone reads as "not found". When the hook
  // exists, the variable source is not consulted.
  std::int32_t number = 0;
  if (c && c->findVarHook) {
    c->findVarHook(name, length, &number);
    return number;
  }
  VariableSource* vs = source();
  return vs ? vs->find(std::string_view(name, static_cast<std::size_t>(length))) : 0;
}
// On failure both outputs keep their old values; variableName relies on this to return an empty
// string for an unknown number.
bool variableInfo(std::int32_t number, std::string& name, bool& numeric) {
  EffectParseControl* c = control();
  if (c && c->varInfoHook) {
    EffectVarInfo info{};
    if (c->varInfoHook(number, &info) != 0 || !info.name) return false;
    name.assign(info.name, static_cast<std::size_t>(std::max<int>(info.nameLength, 0)));
    numeric = info.type != 2;
    return true;
  }
  VariableSource* vs = source();
  if (!vs || number < 1 || number > vs->count()) return false;
  name = vs->name(number);
  numeric = vs->isNumeric(number);
  return true;
}
std::string variableName(std::int32_t number) {
  std::string name;
  bool numeric = true;
  variableInfo(number, name, numeric);
  return name;
}

std::string_view codeName(std::int32_t code) {
  EffectParseControl* c = control();
  if (!c) return {};
  if (code <= kEffectStmtCodeBase) {
    std::int32_t i = kEffectStmtCodeBase - code;
    return i < c->nEffectNames ? std::string_view(c->effectNames[i]) : std::string_view();
  }
  // Reverses the numbering of unlistedCode: -2 gives index 0 and -5 gives index 3. A code of -1 or
  // above makes the index negative and yields an empty name.
  std::int32_t i = -2 - code;
  return i >= 0 && i < c->nUnlisted ? std::string_view(c->unlistedNames[i]) : std::string_view();
}

bool factorName(const OptionSlot* list, std::int32_t index, std::string_view& name) {
  const char* text = nullptr;
  int length = 0;
  // A failed fetch is also how callers find the end of the list: they raise the index from 0 until
  // this returns false.
  if (!list || !list->present || list->itemType != kItemNameList || zgetnmr(list, index, &text, &length) != 0)
    return false;
  name = std::string_view(text, static_cast<std::size_t>(length));
  return true;
}

bool namesMatch(std::string_view a, std::string_view b) {
  // Names of equal length are compared as they stand. Only differing lengths need the blanks
  // stripped, so "AB  " matches "AB".
  if (a.size() == b.size())
    return wzstcmn(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())) == 0;
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  return a.size() == b.size() &&
         (a.empty() || wzstcmn(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())) == 0);
}

std::string_view literalText(std::string_view t) {
  // For 'x y'n the size is 6: the closing quote is at index 4, and the result takes 3 characters
  // from index 1. A quoted string without the trailing n is returned with its quotes.
  if (t.size() > 2 && (t[0] == '\'' || t[0] == '"') && t[t.size() - 2] == t[0] &&
      (t.back() == 'N' || t.back() == 'n'))
    return t.substr(1, t.size() - 3);
  return t;
}

int nameBufferSize() {
  EffectParseControl* c = control();
  int limit = c ? c->nameLenLimit : 0;
  // With no control or a small limit the buffer still holds 25 characters. A limit of 32 gives 33
  // characters, each sized for the widest character of the session.
  return std::max(limit + 1, 25) * MaxCharWidth();
}

ParsedEffect* newEffect(bool withName) {
  auto* e = poolRecord<ParsedEffect>(stepPool(), 0x3006);
  if (withName) {
    e->nameCap = nameBufferSize();
    e->name = poolArray<char>(stepPool(), static_cast<std::size_t>(e->nameCap), 0x3006);
  }
  return e;
}

EffectVarNode* newVarNode(MemPool* pool, std::int32_t varNum, std::int32_t position) {
  auto* n = poolRecord<EffectVarNode>(pool, 0x3006);
  n->varNum = varNum;
  n->position = position;
  return n;
}

namespace {

// A statement name for messages.
std::string_view currentStmtName() {
  ParseArea* a = area();
  return a ? stmtName(a->currentStmt) : std::string_view();
}

// Appends `value` to an int list slot that the parser owns: present 3, item type 11.
std::int32_t appendToList(OptionSlot* slot, std::int32_t value) {
  slot->present = 3;
  slot->itemType = kItemIntList;
  int index = zaddlst(slot, 4);
  // This relies on xexit not returning, because the next line would otherwise write at a negative
  // index.
  if (index < 0) xexit(index == -1 ? kStatusError : 1016);
  static_cast<std::int32_t*>(slot->items)[index] = value;
  return index;
}

// Tree mode: the lookup tree of a step list, built from the list on first use.
AvlNode** listTree(EffectParseControl* c, int list) {
  AvlNode** root = list == 1 ? &c->modelVarTree : &c->classVarTree;
  if (!*root) {
    const OptionSlot* s = firstSlot(list);
    if (s && s->present && s->items)
      for (std::int32_t i = 0; i < s->value.list.count; ++i)
        zavl_add_int(root, &newVarNode(c->treePool, static_cast<const std::int32_t*>(s->items)[i], i)->avl,
                     offsetof(EffectVarNode, varNum));
  }
  return root;
}

// Position of a variable in step list 1 or 2, or -1.
std::int32_t findInList(EffectParseControl* c, int list, std::int32_t varNum) {
  const OptionSlot* s = firstSlot(list);
  std::int32_t n = s && s->present ? s->value.list.count : 0;
  if (c->treeMode && c->treePool) {
    AvlNode* hit = zavl_find_int(*listTree(c, list), &varNum, offsetof(EffectVarNode, varNum));
    if (!hit) return -1;
    // The cast from the tree link to the node is valid only while avl is the first member of
    // EffectVarNode.
    std::int32_t pos = reinterpret_cast<EffectVarNode*>(hit)->position;
    // The variable is checked as well as the range. If list 5, 9, 12 is cut to one entry and 7 is
    // then appended, a leftover node for 9 still says position 1, which is in range but now holds
    // 7.
    return pos < n && listVariable(list, pos) == varNum ? pos : -1;  // beyond a cut-back list: absent
  }
  for (std::int32_t i = 0; i < n; ++i)
    if (static_cast<const std::int32_t*>(s->items)[i] == varNum) return i;
  return -1;
}

}  // namespace
}  // namespace effparse

using namespace effparse;

namespace {

// The unlisted code of a name, registered on first use; 0 with the parse status set when the
// table is full.
std::int32_t unlistedCode(EffectParseControl* c, std::string_view nm) {
  for (std::int32_t i = 0; i < c->nUnlisted; ++i) {
    std::string_view u(c->unlistedNames[i]);
    // Unlike namesMatch, this needs equal lengths, so trailing blanks make a different name.
    if (u.size() == nm.size() && wzbcup(u.data(), nm.data(), static_cast<int>(nm.size())) == 0) return -2 - i;
  }
  std::int32_t code = -1 - (c->nUnlisted + 1);
  // Codes at or below the base belong to EFFECT names, so the unlisted codes must stop before
  // reaching it or codeName would look in the wrong table.
  if (code <= kEffectStmtCodeBase) {
    xpmlog(kCatalog, 33, std::int64_t{9999998});
    setStatus(kStatusError);
    return 0;
  }
  // The pointer table is reallocated one entry larger on each new name, while the name texts stay
  // where they are, so views from codeName remain valid.
  auto** names = poolArray<char*>(stepPool(), static_cast<std::size_t>(c->nUnlisted) + 1, 0x3006);
  if (c->nUnlisted) std::memcpy(names, c->unlistedNames, sizeof(char*) * static_cast<std::size_t>(c->nUnlisted));
  // Only the characters are copied; the extra byte must come zeroed from the pool, since the names
  // are later read as NUL-terminated strings.
  char* copy = poolArray<char>(stepPool(), nm.size() + 1, 0x3006);
  std::memcpy(copy, nm.data(), nm.size());
  names[c->nUnlisted++] = copy;
  c->unlistedNames = names;
  return code;
}

}  // namespace

// Tries the sources in a fixed order: factor names alone in factor mode, otherwise variables,
// EFFECT names and unlisted names. The sign and range of the result tell the source: positive for
// a variable, at or below kEffectStmtCodeBase for an EFFECT name, and from -2 down to above that
// base for an unlisted name. When a token is given, name and length are replaced by its text.
std::int32_t FindVarNum(const Token* token, const char* name, int length, std::int32_t* isEffectName) {
  EffectParseControl* c = control();
  char buffer[33];
  if (token) {
    length = xtoknam(token, buffer, 33, 102);
    name = buffer;
    if (length < 0) {
      // Cut to 32 characters the name could match another variable: it is no name of this step.
      xpmlog(kCatalog, 6, std::string_view(tokenText(token)));
      setStatus(kStatusError);
      return 0;
    }
  }
  std::string_view nm(name ? name : "", name ? static_cast<std::size_t>(std::max(length, 0)) : 0);
  if (isEffectName) *isEffectName = 0;
  if (!c) return 0;
  // Factor mode never falls through to the variables. Its result is a factor index, where 0 is
  // valid, so failure is -1 here and 0 elsewhere.
  if (c->factorSlot) {
    const OptionSlot* list = firstSlot(c->factorSlot);
    std::string_view f;
    for (std::int32_t i = 0; factorName(list, i, f); ++i)
      if (namesMatch(nm, f)) return i;
    xpmlog(kCatalog, 18, nm);
    setStatus(kStatusError);
    return -1;
  }
  std::int32_t number = findVariable(nm.data(), static_cast<int>(nm.size()));
  if (number != 0) return number;
  for (std::int32_t i = 0; i < c->nEffectNames; ++i)
    if (namesMatch(nm, c->effectNames[i])) {
      if (isEffectName) *isEffectName = 1;
      // The first EFFECT name gets the base itself, the second the base minus 1; codeName undoes
      // this.
      return kEffectStmtCodeBase - i;
    }
  if (!c->acceptUnlisted) {
    if (c->current && c->current->type == kEffectRepeated) xpmlog(kCatalog, 13, nm, currentStmtName());
    else xpmlog(kCatalog, 6, nm);
    setStatus(kStatusError);
    return 0;
  }
  return unlistedCode(c, nm);
}

// Returns 1 or 2 for a position in that step list, 5 for an unlisted code and 6 for an EFFECT
// name. Unlike FindListElem it never extends the step lists: a variable in neither list is
// registered under its name as unlisted.
std::int32_t FindRandomPartElem(std::int32_t code, std::int32_t* position, std::int32_t isEffectName) {
  EffectParseControl* c = control();
  if (isEffectName == 1) {
    *position = code;
    return 6;
  }
  if (code >= 0 && c) {
    if ((*position = findInList(c, 1, code)) >= 0) return 1;
    if ((*position = findInList(c, 2, code)) >= 0) return 2;
    // If the unlisted table is full this becomes 0 with the parse status set, and the result is
    // still 5, so the status has to be tested.
    code = unlistedCode(c, variableName(code));
  }
  *position = code;
  return 5;
}

// Uses the same result kinds as FindRandomPartElem, but adds an unknown variable to a step list.
// The kind argument matters only for that addition: with kind 2, a variable already in the model
// list still gives 1.
std::int32_t FindListElem(std::int32_t code, std::int32_t kind, std::int32_t* position, std::int32_t isEffectName) {
  EffectParseControl* c = control();
  std::int32_t result;
  if (c && c->factorSlot) {
    *position = code;
    return 2;
  }
  if (isEffectName == 1) {
    *position = code;
    return 6;
  }
  if (code < 0) {
    *position = code;
    return 5;
  }
  std::int32_t pos = c ? findInList(c, 1, code) : -1;
  if (pos >= 0) {
    result = 1;
  } else if ((pos = c ? findInList(c, 2, code) : -1) >= 0) {
    result = 2;
  } else {
    OptionSlot* slot = firstSlot(kind == 2 ? 2 : 1);
    // Without a slot nothing can be stored, so the position is -1 while the requested kind is
    // returned.
    if (!slot) {
      *position = -1;
      return kind;
    }
    pos = appendToList(slot, code);
    if (c && c->treeMode && c->treePool) {
      EffectVarNode* node = newVarNode(c->treePool, code, pos);
      // The tree may already hold this variable, either from before a cut or because listTree has
      // just built the tree from the extended list. The held node is then the one to update, not
      // the new one.
      AvlNode* held = zavl_add_int(listTree(c, kind == 2 ? 2 : 1), &node->avl, offsetof(EffectVarNode, varNum));
      reinterpret_cast<EffectVarNode*>(held)->position = pos;  // a stale node from a cut-back list
    }
    result = kind == 2 ? 2 : 1;
  }
  *position = pos;
  if (c && c->current && c->current->type == kEffectRepeated) {
    // Slot 4 of the current statement gathers the list positions used by a repeated effect, not
    // variable numbers, and takes each position once.
    if (OptionSlot* s = currentSlot(4)) {
      bool present = false;
      if (s->present && s->itemType == kItemIntList)
        for (std::int32_t i = 0; i < s->value.list.count; ++i)
          present = present || static_cast<const std::int32_t*>(s->items)[i] == pos;
      if (!present) appendToList(s, pos);
    }
  }
  return result;
}

// Looks first among the names in slot 1 of the current statement and returns the index there. Only
// when that slot has no names is the text resolved as a variable, and the result is then a
// position in the CLASS list. Failure gives -1 with the status set.
std::int32_t RepeatedFactor(const Token* token) {
  char buffer[33];
  int length = xtoknam(token, buffer, 33, 100);
  if (length < 0) length = 32;
  std::string_view nm(buffer, static_cast<std::size_t>(length));
  const OptionSlot* names = currentSlot(1);
  std::string_view f;
  std::int32_t i = 0;
  for (; factorName(names, i, f); ++i)
    if (namesMatch(nm, f)) return i;
  // Here i equals the number of names tried, so a positive value means the statement does name
  // factors and this is not one of them.
  if (i > 0) {
    xpmlog(kCatalog, 12, nm, stmtName(area() ? area()->currentStmt : nullptr));
    setStatus(kStatusError);
    return -1;
  }
  std::int32_t isEffect = 0;
  std::int32_t code = FindVarNum(nullptr, nm.data(), static_cast<int>(nm.size()), &isEffect);
  if (failed()) return -1;
  EffectParseControl* c = control();
  std::int32_t position = -1;
  std::int32_t kind = FindListElem(code, c ? c->defaultList : 1, &position, isEffect);
  if (failed()) return -1;
  // A variable found in the model list gives kind 1, and EFFECT or unlisted names give 6 or 5; all
  // are refused, as the position must refer to the CLASS list.
  if (kind != 2) {
    xpmlog(kCatalog, 11, nm);
    setStatus(kStatusError);
    return -1;
  }
  return position;
}

// Accepts an effect of a single element and returns its kind, or 0 with the status set. The name
// comes back as pointer and length, so callers should use the length rather than look for a NUL.
std::int32_t GetSimpleEff(const ParsedEffect* effect, const char** name, int* length, std::int32_t* code,
                          std::int32_t* position) {
  EffectParseControl* c = control();
  if (effect->order() >= 2) {
    xpmlog(kCatalog, 7);
    setStatus(kStatusError);
    return 0;
  }
  if (c && c->factorSlot) {
    *position = *code = effect->nCrossed ? effect->crossed[0] : 0;
    std::string_view f;
    factorName(firstSlot(c->factorSlot), *code, f);
    *name = f.data();
    *length = static_cast<int>(f.size());
    return 2;
  }
  std::int32_t kind = 1;
  // A continuous element indexes list 1 and a crossed one list 2, so the array that holds the
  // element decides the kind.
  if (effect->nCont) {
    *position = effect->contList[0];
  } else if (effect->nCrossed) {
    *position = effect->crossed[0];
    kind = 2;
  } else {
    xpmlog(kCatalog, 7);
    setStatus(kStatusError);
    return 0;
  }
  if (*position <= kEffectStmtCodeBase) {
    xpmlog(kCatalog, 4);
    xexit(kStatusError);
  }
  // Negative positions are unlisted codes stored in place of a list position, so position and code
  // are the same value.
  if (*position < 0) {
    *code = *position;
    std::string_view u = codeName(*position);
    *name = u.data();
    *length = static_cast<int>(u.size());
    return 5;
  }
  *code = listVariable(kind, *position);
  // The name lives in the step pool: the range expansion reads it after this call.
  std::string nm = variableName(*code);
  char* copy = poolArray<char>(stepPool(), nm.size() + 1, 0x3006);
  std::memcpy(copy, nm.data(), nm.size());
  *name = copy;
  *length = static_cast<int>(nm.size());
  return kind;
}

// Takes back a list entry that only the given effect uses. It leaves the list alone in random mode
// or when another effect in the chain refers to the position.
void TruncDfltList(const ParsedEffect* effect, std::int32_t* position, std::int32_t* varNum) {
  EffectParseControl* c = control();
  if (!c || c->randomMode) return;
  for (const ParsedEffect* e = c->chainHead; e; e = e->next) {
    if (e == effect) continue;
    std::int32_t n = c->defaultList == 1 ? e->nCont : e->nCrossed;
    const std::int32_t* list = c->defaultList == 1 ? e->contList : e->crossed;
    for (std::int32_t i = 0; i < n; ++i)
      if (list[i] == *position) return;
  }
  OptionSlot* s = firstSlot(c->defaultList == 1 ? 1 : 2);
  if (!s || !s->present) return;
  for (std::int32_t i = 0; i < s->value.list.count; ++i)
    if (static_cast<const std::int32_t*>(s->items)[i] == *varNum) {
      // Only the count shrinks, and everything after the variable goes too: with 3, 8, 5 and
      // variable 8 the count becomes 1, dropping 8 and 5. The old values stay in memory beyond the
      // count.
      s->value.list.count = i;
      break;
    }
  if (c->treeMode && c->singleVarTree) {
    AvlNode** root = c->defaultList == 1 ? &c->modelVarTree : &c->classVarTree;
    for (AvlNode* n = zavl_first_node(c->singleVarTree); n; n = zavl_next_node(n)) {
      auto* node = reinterpret_cast<EffectVarNode*>(n);
      // Nodes at or after the cut are removed from the default list's tree by variable number,
      // keeping its lookups in step with the shortened list.
      if (node->position >= *position) zavl_rem_int(root, &node->varNum, offsetof(EffectVarNode, varNum));
    }
  }
}

// Collects the names of the EFFECT statements that come before MODEL, counting them first so that
// the table can be allocated at its full size. Names keep statement order, which fixes the codes
// FindVarNum gives them.
std::int32_t BuildEftVarList() {
  EffectParseControl* c = control();
  ParseArea* a = area();
  if (!c || !a) return 0;
  c->effectNamesBuilt = 1;
  std::int32_t count = 0;
  for (const StmtNode* s = a->firstStmt; s && !stmtIs(s, "MODEL"); s = s->next) {
    if (!stmtIs(s, "EFFECT")) continue;
    const OptionSlot* names = s->slot(1);
    if (!names || !names->present) {
      // Clears the flag set above, so an EFFECT statement that has no name yet does not leave the
      // table marked as built.
      c->effectNamesBuilt = 0;
      return 0;
    }
    ++count;
  }
  if (count == 0) {
    c->nEffectNames = 0;
    c->effectNames = nullptr;
    return 0;
  }
  auto** names = poolArray<char*>(stepPool(), static_cast<std::size_t>(count), 0x3006);
  std::int32_t n = 0;
  for (const StmtNode* s = a->firstStmt; s && !stmtIs(s, "MODEL"); s = s->next) {
    if (!stmtIs(s, "EFFECT")) continue;
    std::string_view nm;
    factorName(s->slot(1), 0, nm);
    // FindVarNum tries variables first, so an EFFECT name equal to a variable name could never be
    // reached and is rejected.
    if (findVariable(nm.data(), static_cast<int>(nm.size())) != 0) {
      xpmlog(kCatalog, 30, nm);
      setStatus(kStatusError);
      return 0;
    }
    // A repeated name is rejected because a lookup stops at the first match.
    for (std::int32_t i = 0; i < n; ++i)
      if (namesMatch(nm, names[i])) {
        xpmlog(kCatalog, 22, nm);
        setStatus(kStatusError);
        return 0;
      }
    char* copy = poolArray<char>(stepPool(), nm.size() + 1, 0x3006);
    std::memcpy(copy, nm.data(), nm.size());
    names[n++] = copy;
  }
  // The table is published only after every name has passed, so an error above leaves the
  // control's previous table and count in place.
  c->effectNames = names;
  c->nEffectNames = n;
  return n;
}

}  // namespace qrv
