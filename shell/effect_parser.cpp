// Effect-list parser: the control set-up and the parse actions, with the expansion of bars,
// ranges, prefixes and special lists, and the filing of finished effects.
#include <cstring>
#include <string>
#include <vector>

#include "platform/formats.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "runtime/strings.h"
#include "shell/effect_internal.h"

namespace qrv {
using namespace effparse;

namespace {

// Resets only the fields named here. Hooks, unlisted names, built effect names, tree pools and
// roots, and opCount keep their values. opCount is cleared by zeroItem instead, when the first
// effect or operator of a group arrives.
void resetControl(EffectParseControl* c, std::int32_t limit, std::int32_t defaultList) {
  c->nameLenLimit = limit;
  c->defaultList = defaultList;
  c->groupHead = nullptr;
  // An empty list has its tail pointing at its own head field, so the first append fills the head
  // without a special case. The tail is therefore an address inside the control, and a control
  // copied byte for byte would append through the old one.
  c->groupTail = &c->groupHead;
  c->chainHead = nullptr;
  c->chainTail = &c->chainHead;
  c->current = nullptr;
  c->chainMode = 0;
  c->needEffectStmt = 0;
  c->maxOrder = 0;
  c->factorSlot = 0;
  c->itemStartCount = 0;
  c->action = 0;
}

void installCallback(ParseArea* area) {
  // A callback that is already set stays, so a different one installed earlier keeps receiving the
  // actions.
  if (area && !area->effectCallback) area->effectCallback = &zeffect;
}

// The token after `token`; a statement terminator is re-read in place and tested again.
const Token* peek(ParserRecord* parser, const Token* token) {
  Lexer* lexer = parser ? parser->lexer : nullptr;
  const Token* next = yttkpk(lexer, token, parser);
  if (next && tokenCode(next) == 1) next = ytokrla(lexer, next);
  return next;
}
bool isToken(const Token* t, std::string_view text) { return t && tokenText(t) == text; }

void freeCurrent(EffectParseControl* c) {
  zeffre(nullptr, c->current);
  c->current = nullptr;
}

// With `free` false the effects are only unlinked, which is required once they have moved to a
// chain that still uses them.
void emptyGroup(EffectParseControl* c, bool free) {
  if (free)
    for (ParsedEffect* e = c->groupHead; e;) {
      // The link is read before the effect that holds it is released.
      ParsedEffect* next = e->next;
      zeffre(nullptr, e);
      e = next;
    }
  c->groupHead = nullptr;
  c->groupTail = &c->groupHead;
}

void appendToGroup(EffectParseControl* c, ParsedEffect* e) {
  // The effect may carry a link from an earlier list, so it is cut before the effect becomes the
  // tail.
  e->next = nullptr;
  *c->groupTail = e;
  c->groupTail = &e->next;
}

// Runs at the first effect or operator of a group and at the successful end of an item. An item
// that ends in an error returns before that, and its leftover counts are cleared when the next
// group starts.
void zeroItem(EffectParseControl* c) {
  std::memset(c->opCount, 0, sizeof c->opCount);
  c->maxOrder = 0;
}

MemPool* newTreePool() { return xmpoolc(0, 1024, 0x1006); }
void dropPool(MemPool*& pool) {
  if (pool) xmpoold(pool);
  pool = nullptr;
}

// The prefix text of a ":" item, name-literal quotes removed.
std::string prefixText(const Token* token) { return std::string(literalText(tokenText(token))); }

// Expands a variable list through the supervisor; the numbers land in `codes`.
void expandList(EffectParseControl*, std::vector<std::int32_t>& codes, const std::string& n1,
                const std::string& n2, int mode) {
  VariableSource* vs = source();
  if (!vs) {
    xpmlog(kCatalog, 94);
    setStatus(kStatusFatal);
    return;
  }
  OptionSlot list{};
  int rc = zaddvar(vs, &list, 3, 0, n1.data(), static_cast<int>(n1.size()), n2.empty() ? nullptr : n2.data(),
                   static_cast<int>(n2.size()), mode);
  // The error is reported, but whatever numbers the list holds are still copied below, so callers
  // judge the outcome by failed() or by an empty `codes`.
  if (rc != 0) zadverr(area(), vs, 0, n1.data(), static_cast<int>(n1.size()), n2.data(), static_cast<int>(n2.size()),
                       &list, 0, mode, rc);
  for (std::int32_t i = 0; i < list.value.list.count; ++i) codes.push_back(static_cast<const std::int32_t*>(list.items)[i]);
}

// Adds one name of a crossing such as A*B to the current effect. Any failure other than a negative
// repeated factor frees that effect and leaves `current` null, which makes the later name, nesting
// and end actions do nothing until a new effect is started.
void actionCrossedName(EffectParseControl* c, ParserRecord* parser, const Token* token) {
  ParsedEffect* e = c->current;
  if (!e) return;
  if (e->type == kEffectRepeated) {
    std::int32_t index = RepeatedFactor(token);
    if (index >= 0) InsertElemInList(index, e, 2, nullptr);
    return;
  }
  std::int32_t code = 0, isEffectName = 0;
  if (isToken(peek(parser, token), ":")) {
    c->prefixToken = token;
    // A prefix must stand alone: it is refused after a bar or range operator (slots 0 to 4) and as
    // a later factor of a crossing. In A*x: the token x was remembered in afterStarToken when A
    // was handled, so the pointers match here.
    if (c->opCount[0] || c->opCount[1] || c->opCount[2] || c->opCount[3] || c->opCount[4] ||
        (c->afterStarToken && c->afterStarToken == token)) {
      xpmlog(kCatalog, 93);
      setStatus(kStatusError);
      freeCurrent(c);
      return;
    }
    std::vector<std::int32_t> numbers;
    // Mode 6 equals the k + 1 that actionEndItem passes for operator slot 5, so both expansions of
    // the prefix follow the same rule.
    expandList(c, numbers, prefixText(token), std::string(), 6);
    if (numbers.empty()) {
      setStatus(kStatusError);
      freeCurrent(c);
      return;
    }
    code = numbers[0];
  } else {
    code = FindVarNum(token, nullptr, 0, &isEffectName);
  }
  if (failed()) {
    freeCurrent(c);
    return;
  }
  std::int32_t position = 0;
  // The random part looks names up without joining them to the step lists. Chain mode 2 forces the
  // CLASS list, whatever the default list is.
  std::int32_t kind = c->chainMode == kChainRandomPart
                          ? FindRandomPartElem(code, &position, isEffectName)
                          : FindListElem(code, c->chainMode == 2 ? 2 : c->defaultList, &position, isEffectName);
  if (failed()) {
    freeCurrent(c);
    return;
  }
  const Token* next = peek(parser, token);
  // Remembers the factor that follows a star, so that the next call can tell whether its own token
  // is a continuation of a crossing. Without a star the field is cleared.
  c->afterStarToken = isToken(next, "*") ? peek(parser, next) : nullptr;
  InsertElemInList(position, e, kind, nullptr);
}

// Adds one name inside parentheses to the nested list (kind 3). Its position is also kept in
// `mark`, because a value that follows the name is attached to it by actionValueNesting.
void actionNestedName(EffectParseControl* c, const Token* token) {
  ParsedEffect* e = c->current;
  if (!e) return;
  std::int32_t position = 0;
  if (e->type == kEffectRepeated) {
    position = RepeatedFactor(token);
    if (position < 0) return;
    e->mark = position;
  } else {
    std::int32_t isEffectName = 0;
    std::int32_t code = FindVarNum(token, nullptr, 0, &isEffectName);
    // Codes below -1 stand for names outside the variable lists, and such a name cannot nest an
    // effect.
    if (code < -1) {
      char buffer[33];
      int n = xtoknam(token, buffer, 33, 102);
      xpmlog(kCatalog, 31, std::string_view(buffer, static_cast<std::size_t>(n < 0 ? 32 : n)));
      setStatus(kStatusError);
    }
    if (failed()) return;
    std::int32_t kind = c->chainMode == kChainRandomPart ? FindRandomPartElem(code, &position, isEffectName)
                                                         : FindListElem(code, c->defaultList, &position, isEffectName);
    if (failed()) return;
    e->mark = position;
    // A nesting variable must come from the CLASS list, which is kind 2; any other kind is an
    // error.
    if (kind != 2) {
      xpmlog(kCatalog, 1, variableName(code));
      setStatus(kStatusError);
      return;
    }
  }
  InsertElemInList(position, e, 3, nullptr);
}

// Turns the nested entry just added into a value-nested one, as in A(B=3): the position in `mark`
// joins the value list with its text and leaves the plain nested list. The value is 16 characters
// wide and starts as blanks, so an absent value stays blank.
void actionValueNesting(EffectParseControl* c) {
  ParsedEffect* e = c->current;
  ParseArea* a = area();
  if (!e || !a || !a->currentStmt) return;
  char value[kNestValueWidth];
  std::memset(value, ' ', sizeof value);
  const OptionSlot* s = a->currentStmt->slot(9);
  if (s && s->present && s->itemType == kItemNumber) {
    char text[kNestValueWidth];
    formatNumber(s->value.number, FormatSpec{FormatKind::kBest, kNestValueWidth, 0}, kNestValueWidth, text);
    // Numbers are formatted to the full width and then shifted left. If 3 is formatted with 15
    // leading blanks, lead is 15, one character is copied and the rest of `value` stays blank.
    int lead = 0;
    while (lead < kNestValueWidth && text[lead] == ' ') ++lead;
    std::memcpy(value, text + lead, static_cast<std::size_t>(kNestValueWidth - lead));
  } else if (s && s->present) {
    const char* text = nullptr;
    int length = 0;
    if (s->itemType == kItemText) {
      text = static_cast<const char*>(s->items);
      length = text ? static_cast<int>(std::strlen(text)) : 0;
    } else {
      text = zparm(s, 0, &length);
    }
    wzstmov(text, length, value, kNestValueWidth);
  }
  InsertElemInList(e->mark, e, 4, value);
  // Only the first match is removed, closing the gap. With nNested 3 and a match at index 0, two
  // entries move down and the count becomes 2.
  for (std::int32_t i = 0; i < e->nNested; ++i)
    if (e->nested[i] == e->mark) {
      std::memmove(e->nested + i, e->nested + i + 1, sizeof(std::int32_t) * static_cast<std::size_t>(e->nNested - i - 1));
      --e->nNested;
      break;
    }
}

// Ends an effect that is added straight to the chain, without a group. AddEffToChain answers 1 for
// a new effect, 0 for one not kept and a negative number for an error.
void actionEndSingle(EffectParseControl* c) {
  ParseArea* a = area();
  if (!c->current || !a) return;
  if (c->defaultList == 2 && stmtIs(a->currentStmt, "MODEL") && a->effectSlot == 4) c->current->mark = kModelClassMark;
  ParsedEffect* found = nullptr;
  int r = AddEffToChain(&c->current, &c->chainHead, &c->chainTail, &found, &c->chainTree, &c->chainCount, c->chainMode);
  if (r < 0) {
    c->current = nullptr;
    return;
  }
  if (r == 0) {
    // The effect was not kept, so it is freed here and `current` moves on to the equal one already
    // in the chain, or to null.
    zeffre(nullptr, c->current);
  } else {
    FillEffName(found);
  }
  c->current = found;
  // An effect dropped above the order limit has nothing to file.
  if (found) fileEffect(a->currentStmt, a->effectSlot, found, r == 1);
}

void actionEndGroupEffect(EffectParseControl* c) {
  ParsedEffect* e = c->current;
  if (!e) return;
  if (!c->groupHead) zeroItem(c);
  appendToGroup(c, e);
  if (area()->traceSemantics) PrintEffect(e);
  c->current = nullptr;
  // In tree mode, effects of order 1 are also indexed by position, which is the key of the tree.
  if (c->treeMode && c->singleVarPool && e->order() == 1) {
    std::int32_t position;
    std::int32_t varNum;
    if (c->factorSlot) {
      position = e->crossed[0];
      varNum = position;
    } else {
      position = e->nCont ? e->contList[0] : e->crossed[0];
      int list = e->nCont ? 1 : 2;
      // A position at or below the base denotes an EFFECT statement, which has no variable number
      // to record.
      if (position <= kEffectStmtCodeBase) return;
      // A negative position is itself the code of an unlisted name; any other is an index that
      // must be translated through its list.
      varNum = position < 0 ? position : listVariable(list, position);
    }
    zavl_add_int(&c->singleVarTree, &newVarNode(c->singleVarPool, varNum, position)->avl,
                 offsetof(EffectVarNode, position));
  }
}

// The end of an item: the bars of a group, or one range, prefix or special list.
void actionEndItem(EffectParseControl* c) {
  int total = 0;
  for (int n : c->opCount) total += n;
  // True for bars alone and also for no operator at all, so a plain effect takes the bar path as a
  // group of one. Two bars give total 2 and opCount[0] 2; one bar plus one range give 2 and 1,
  // which falls to the error below.
  if (total == c->opCount[0]) {
    if (AddBarEffects() < 0) return;
  } else if (total != 1) {
    xpmlog(kCatalog, 4);
    setStatus(kStatusError);
    return;
  } else {
    // Here total is 1 and slot 0 is empty, so exactly one later slot is set and the search must
    // end. Slots 1 to 4 need two end points, slot 5 a prefix, and higher slots no name.
    int k = 1;
    while (c->opCount[k] == 0) ++k;
    std::string name1, name2;
    std::vector<std::int32_t> codes;
    if (k == 5) {
      if (!c->prefixToken) {
        xpmlog(kCatalog, 93);
        setStatus(kStatusError);
        return;
      }
      name1 = prefixText(c->prefixToken);
      c->prefixToken = nullptr;
    } else if (k <= 4) {
      ParsedEffect* e1 = c->groupHead;
      ParsedEffect* e2 = e1 ? e1->next : nullptr;
      if (!e1 || !e2) {
        xpmlog(kCatalog, 7);
        setStatus(kStatusError);
        return;
      }
      const char* n[2];
      int len[2];
      std::int32_t code[2], pos[2];
      std::int32_t kind[2];
      for (int i = 0; i < 2; ++i)
        if ((kind[i] = GetSimpleEff(i == 0 ? e1 : e2, &n[i], &len[i], &code[i], &pos[i])) == 0) return;
      for (int i = 0; i < 2; ++i)
        if (kind[i] == c->defaultList) TruncDfltList(i == 0 ? e1 : e2, &pos[i], &code[i]);
      // The names are copied while both end effects still exist, because the group is freed next.
      name1.assign(n[0], static_cast<std::size_t>(len[0]));
      name2.assign(n[1], static_cast<std::size_t>(len[1]));
    }
    emptyGroup(c, true);
    if (!c->factorSlot && (!c->acceptUnlisted || k != 1)) {
      // The usual path: the supervisor expands the list, with the operator slot plus 1 as the
      // mode. The other branches serve factor names, and numbered ranges when unlisted names are
      // accepted.
      expandList(c, codes, name1, name2, k + 1);
    } else if (k == 1) {
      OptionSlot names{};
      // Without a variable source the range is expanded as text, and each resulting name is then
      // looked up on its own.
      int rc = zaddvar(nullptr, &names, 7, 0, name1.data(), static_cast<int>(name1.size()), name2.data(),
                       static_cast<int>(name2.size()), 2);
      if (rc != 0) zadverr(area(), nullptr, 0, name1.data(), static_cast<int>(name1.size()), name2.data(),
                           static_cast<int>(name2.size()), &names, 0, 2, rc);
      for (std::int32_t i = 0; !failed() && i < names.value.list.count; ++i) {
        const TextItem& t = static_cast<const TextItem*>(names.items)[i];
        std::int32_t isEffect = 0;
        codes.push_back(FindVarNum(nullptr, t.text, t.length, &isEffect));
      }
      if (failed()) return;
    } else if (k == 2) {
      // Reached only for factors. The range runs over consecutive codes: ends 3 and 5 give 3, 4,
      // 5, equal ends give one code, and reversed ends are an error.
      std::int32_t isEffect = 0;
      std::int32_t i1 = FindVarNum(nullptr, name1.data(), static_cast<int>(name1.size()), &isEffect);
      std::int32_t i2 = FindVarNum(nullptr, name2.data(), static_cast<int>(name2.size()), &isEffect);
      if (failed()) return;
      if (i2 < i1) {
        xpmlog(kCatalog, 17);
        setStatus(kStatusError);
        return;
      }
      for (std::int32_t i = i1; i <= i2; ++i) codes.push_back(i);
    }
    for (std::int32_t code : codes) {
      if (failed()) break;
      ParsedEffect* e = newEffect(k == 5);
      std::int32_t position = 0;
      std::int32_t kind = FindListElem(code, c->defaultList, &position, 0);
      InsertElemInList(position, e, kind, nullptr);
      if (k == 5) {
        // Each prefix match goes through AddBarEffects as a group of one. The group is unlinked
        // without freeing, since earlier matches have been handed to the chain.
        emptyGroup(c, false);
        appendToGroup(c, e);
        if (AddBarEffects() < 0) return;
      } else {
        int r = AddEffect(e, code, 0);
        // Zero means that the chain did not take the effect, so it still belongs to this loop. On
        // a negative result it is not freed here.
        if (r == 0) zeffre(nullptr, e);
        if (r < 0) break;
      }
    }
    emptyGroup(c, false);
    if (failed()) return;
  }
  if (c->defaultList == 1) {
    OptionSlot* s = firstSlot(1);
    if (s && s->present) {
      // Only variables appended since action 7 stored itemStartCount are checked, and they must be
      // numeric. If the list grew from 4 to 6 and entry 5 is a character variable, the count
      // returns to 4, which drops entry 4 as well.
      for (std::int32_t i = c->itemStartCount; i < s->value.list.count; ++i) {
        std::string name;
        bool numeric = true;
        const std::int32_t number = static_cast<const std::int32_t*>(s->items)[i];
        if (variableInfo(number, name, numeric) && !numeric) {
          xpmlog(kCatalog, 8, name);
          if (const VariableSource* vs = source()) vs->noteCharacter(number);
          s->value.list.count = c->itemStartCount;
          setStatus(kStatusError);
          return;
        }
      }
    }
  }
  zeroItem(c);
}

}  // namespace

// Allocates a control from the step pool and makes it the area's active one. When allocation fails
// the area's pointer is cleared, so zeffect ignores the actions that follow.
EffectParseControl* zefprsi(std::int32_t nameLenLimit, std::int32_t defaultList) {
  auto* c = static_cast<EffectParseControl*>(vmalcp_handler(stepPool(), sizeof(EffectParseControl), 0x2006));
  ParseArea* a = area();
  if (!c) {
    if (a) a->effectParser = nullptr;
    return nullptr;
  }
  resetControl(c, nameLenLimit, defaultList);
  if (a) {
    a->effectParser = c;
    installCallback(a);
  }
  return c;
}

// Prepares an existing control for another list. Unlike zefprsi it does not make that control the
// area's active one.
void zefprss(std::int32_t nameLenLimit, std::int32_t defaultList, EffectParseControl* c) {
  if (!c) return;
  resetControl(c, nameLenLimit, defaultList);
  installCallback(area());
}

int zefprsf(ParseArea* a) {
  installCallback(a);
  return 0;
}

int SupportColon() { return 1; }

// Carries out one parse action. It does nothing once the parse status is nonzero, and the first
// action builds the effect names if they are not yet there.
void zeffect(ParserRecord* parser, const Token* token, const ActionRecord* record) {
  ParseArea* a = area();
  if (!a || a->parseStatus != 0 || !a->effectParser || !record) return;
  EffectParseControl* c = a->effectParser;
  if (!c->effectNamesBuilt) {
    BuildEftVarList();
    if (failed()) return;
  }
  int code = record->code();
  int argument = record->argument();
  c->action = code;
  switch (code) {
    case 0:
      c->current = newEffect(true);
      if (c->treeMode) {
        // The nodes of the single-variable tree live in this pool, so the root must be cleared
        // whenever the pool is replaced.
        dropPool(c->singleVarPool);
        c->singleVarPool = newTreePool();
        c->singleVarTree = nullptr;
      }
      break;
    case 1:
      actionCrossedName(c, parser, token);
      break;
    case 2:
      actionNestedName(c, token);
      break;
    case 3:
      actionValueNesting(c);
      break;
    case 4:
      actionEndSingle(c);
      break;
    case 5:
      actionEndGroupEffect(c);
      break;
    case 6:
      actionEndItem(c);
      break;
    case 7: {
      c->chainMode = argument;
      // Stores how long the list is before the item adds to it; actionEndItem uses this count to
      // check the new entries and to take them back.
      const OptionSlot* s = firstSlot(c->defaultList == 2 ? 2 : 1);
      c->itemStartCount = s && s->present ? s->value.list.count : 0;
      break;
    }
    case 8:
      c->needEffectStmt = argument;
      break;
    case 9:
      if (c->current) c->current->type = argument;
      break;
    case 10:
      // With no effect collected yet, the counts still belong to the previous item and are cleared
      // first.
      if (!c->groupHead) zeroItem(c);
      if (argument >= 0 && argument < 8) ++c->opCount[argument];
      break;
    case 11:
    case 14:
      // These keywords must come before any effect, so a chain that already has one is an error.
      if (c->chainHead) {
        std::string_view word = code == 14 ? "EFFECT" : c->factorSlot ? "FACTORS" : c->defaultList == 1 ? "CLASS" : "DIRECT";
        xpmlog(kCatalog, 5, word);
        setStatus(kStatusError);
      }
      break;
    case 12: {
      double value = 0;
      xtoknum(token, &value);
      // Clamped before the cast, because converting a double outside the integer range is
      // undefined. 3.7 becomes 3, -1 becomes 0 and 5e9 becomes 2147483647.
      c->maxOrder = value >= 2147483647.0 ? 2147483647 : value <= 0 ? 0 : static_cast<std::int32_t>(value);
      int total = 0;
      for (int n : c->opCount) total += n;
      // An order limit without any operator is reported and set back to 0. The status is left
      // alone, so parsing continues.
      if (total == 0) {
        xpmlog(kCatalog, 16);
        c->maxOrder = 0;
      }
      break;
    }
    case 13:
      c->factorSlot = argument;
      break;
    case 16:
      c->treeMode = 1;
      dropPool(c->treePool);
      dropPool(c->singleVarPool);
      c->treePool = newTreePool();
      c->singleVarPool = newTreePool();
      // All five roots are cleared together with the pools, so that no root keeps pointing at
      // nodes that were released.
      c->slotTree = c->chainTree = c->modelVarTree = c->classVarTree = c->singleVarTree = nullptr;
      break;
    case 17:
      dropPool(c->treePool);
      dropPool(c->singleVarPool);
      c->slotTree = c->chainTree = c->modelVarTree = c->classVarTree = c->singleVarTree = nullptr;
      c->treeMode = 0;
      break;
    default:
      break;
  }
}

// Expands the group into a local chain and then moves the result to the control's chain. For A|B|C
// the chain grows as A, then B and A*B, then C, A*C, B*C and A*B*C. Returns 0, or -1 on an error.
int AddBarEffects() {
  EffectParseControl* c = control();
  if (!c || !c->groupHead) {
    xebug("AddBarEffects: barhead is null");
    return -1;
  }
  ParsedEffect* head = nullptr;
  ParsedEffect** tail = &head;
  AvlNode* root = nullptr;
  double count = 0;
  std::int32_t kept = 0;
  ParsedEffect* found = nullptr;
  // Adds to the result chain; false on an error, or when the expansion grows past its limit.
  auto add = [&](ParsedEffect** e, int* r) {
    *r = AddEffToChain(e, &head, &tail, &found, &root, &count, 0);
    if (*r < 0) return false;
    // Only effects that were kept count towards the limit. Sixteen distinct variables give 2^16 -
    // 1 = 65535 effects, which just fits.
    if (*r == 1 && ++kept > kMaxBarEffects) {
      xpmlog(kCatalog, 120, std::int64_t{kMaxBarEffects});
      setStatus(kStatusError);
      c->groupHead = nullptr;
      c->groupTail = &c->groupHead;
      return false;
    }
    return true;
  };
  ParsedEffect* x = c->groupHead;
  // The group moves on before x is added, because the result chain uses the same `next` link.
  c->groupHead = x->next;
  int r = 0;
  if (!add(&x, &r)) return -1;
  if (r == 0) zeffre(nullptr, x);
  ParsedEffect* last = head;  // the tail effect of the result chain
  while (c->groupHead) {
    x = c->groupHead;
    c->groupHead = x->next;
    // Marks where crossing with x must stop. x and its products are appended behind this effect,
    // and without the bound the loop would go on to cross them with x too.
    ParsedEffect* before = last;  // the last effect in the result chain before X
    if (!add(&x, &r)) return -1;
    for (ParsedEffect* e = before ? head : nullptr; e; e = e->next) {
      ParsedEffect* cross = CrossEffects(e, x);
      if (cross) {
        int rc = 0;
        if (!add(&cross, &rc)) return -1;
        if (rc == 0) zeffre(nullptr, cross);
      }
      // Tested after the crossing, so that `before` itself is still crossed with x.
      if (e == before) break;
    }
    // Even when x was not kept it was needed as an operand above, so it is freed only after the
    // crossings.
    if (r == 0) zeffre(nullptr, x);
    // Walks forward from the old tail over the newly added effects. If nothing had been kept
    // before, the walk starts at the head.
    for (last = before ? before : head; last && last->next;) last = last->next;
  }
  c->groupHead = nullptr;
  c->groupTail = &c->groupHead;
  for (ParsedEffect* e = head; e;) {
    // AddEffect can put e into another chain and so change its link, or e is freed below; the next
    // effect is therefore read first.
    ParsedEffect* next = e->next;
    int rc = AddEffect(e, -1, 0);
    if (rc < 0) return -1;
    if (rc == 0) zeffre(nullptr, e);
    e = next;
  }
  return 0;
}

// Adds a finished effect to the control's chain and files it. Returns 1 when the chain took it, 0
// when it did not and the caller must free it, and -1 on an error, after which callers leave it
// alone. Code -1 asks for a name built from the effect's parts; another code names a single
// variable, factor or EFFECT statement.
int AddEffect(ParsedEffect* effect, std::int32_t code, std::int32_t) {
  EffectParseControl* c = control();
  ParseArea* a = area();
  if (!c || !a) return -1;
  ParsedEffect* found = nullptr;
  int r = AddEffToChain(&effect, &c->chainHead, &c->chainTail, &found, &c->chainTree, &c->chainCount, c->chainMode);
  c->current = found;
  if (r < 0) return -1;
  // Nothing to file for an effect dropped above the order limit.
  if (!found) return 0;
  if (r == 0 && found->type == kEffectRepeated) FillEffName(found);
  if (r == 1) {
    if (code == -1) {
      FillEffName(found);
    } else {
      std::string name;
      if (code <= kEffectStmtCodeBase || code < -1) {
        name = codeName(code);
      } else if (c->factorSlot) {
        std::string_view f;
        factorName(firstSlot(c->factorSlot), code, f);
        name = f;
      } else {
        name = variableName(code);
      }
      // One byte more than the text is reserved for the terminator. A three-character name has
      // nameLen 3 and nameCap 4.
      found->name = poolArray<char>(stepPool(), name.size() + 1, 0x3006);
      std::memcpy(found->name, name.data(), name.size());
      found->nameLen = static_cast<std::int32_t>(name.size());
      found->nameCap = static_cast<std::int32_t>(name.size() + 1);
    }
  }
  // An effect equal to an earlier one is filed too, through the chain's own copy, with the last
  // argument telling whether it is new.
  fileEffect(a->currentStmt, a->effectSlot, found, r == 1);
  // By now a new effect is in the chain, so the result is -1 and not 0, which would make the
  // caller free it.
  if (failed()) return -1;
  if (a->traceSemantics) {
    xps("%n%-50s", std::string_view(found->name ? found->name : "", static_cast<std::size_t>(found->nameLen)));
    xpsn();
  }
  return r;
}

}  // namespace qrv
