#include "levelize/model_effects.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "levelize/order_tree.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

constexpr std::int32_t kZeroed = 0x3006 | kPoolNoFail;

template <class T>
T* stepArray(std::int64_t n) {
  return poolArray<T>(stepPool(), static_cast<std::size_t>(n > 0 ? n : 1), kZeroed);
}

std::int32_t* copyList(const std::int32_t* from, int n) {
  std::int32_t* to = stepArray<std::int32_t>(n);
  if (n > 0) std::memcpy(to, from, sizeof(std::int32_t) * static_cast<std::size_t>(n));
  return to;
}

char* copyText(std::string_view text) {
  char* to = stepArray<char>(static_cast<std::int64_t>(text.size()) + 1);
  std::memcpy(to, text.data(), text.size());
  to[text.size()] = '\0';
  return to;
}

bool isIntercept(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.size() != 9) return false;
  for (std::size_t k = 0; k < 9; ++k)
    if (std::tolower(static_cast<unsigned char>(name[k])) != "intercept"[k]) return false;
  return true;
}

std::string_view parsedName(const ParsedEffect* p) {
  return p->name ? std::string_view(p->name, static_cast<std::size_t>(p->nameLen)) : std::string_view();
}

// Crossed and nested lists in one array of twice their total (the second half holds strides).
void fillLists(EffectRec* ef, const ParsedEffect* p) {
  ef->parsed = p;
  ef->nCont = p->nCont;
  ef->contList = copyList(p->contList, p->nCont);
  ef->nCrossed = p->nCrossed;
  ef->nNested = p->nNested;
  ef->nAllClass = p->nCrossed + p->nNested;
  ef->allClass = stepArray<std::int32_t>(2 * ef->nAllClass);
  if (p->nCrossed > 0) std::memcpy(ef->allClass, p->crossed, sizeof(std::int32_t) * static_cast<std::size_t>(p->nCrossed));
  if (p->nNested > 0)
    std::memcpy(ef->allClass + p->nCrossed, p->nested, sizeof(std::int32_t) * static_cast<std::size_t>(p->nNested));
  ef->crossed = ef->allClass;
  ef->nested = ef->allClass + ef->nCrossed;
  ef->strides = nullptr;
  std::string_view name = parsedName(p);
  ef->name = copyText(isIntercept(name) ? std::string_view("Intercept") : name);
}

bool usesConstructed(const ParsedEffect* p) {
  for (int m = 0; m < p->nCrossed; ++m)
    if (p->crossed[m] <= kEffectStatementCode) return true;
  for (int m = 0; m < p->nNested; ++m)
    if (p->nested[m] <= kEffectStatementCode) return true;
  return false;
}

VarDescriptor* descriptorOf(DataSet* ds, std::int32_t number) {
  VarDescriptor* d = nullptr;
  if (xvname(ds, number, &d) != 0 || !d) xexit(1012);
  return d;
}

const std::int32_t* intList(const StmtNode* node, int slot, int* count) {
  *count = 0;
  if (!node || slot < 0) return nullptr;
  const OptionSlot* s = node->slot(slot);
  if (!s || !s->present) return nullptr;
  *count = s->count();
  return static_cast<const std::int32_t*>(s->items);
}

}  // namespace

void zlevkvt(EffectRec* ef, const ParsedEffect* p) { fillLists(ef, p); }

void zlevMakeEffectName(const LevContext* d, EffectRec* ef) {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += '*';
    text += part;
  };
  for (int m = 0; m < ef->nCont; ++m) add(d->contVars[ef->contList[m]].var->nameView());
  for (int m = 0; m < ef->nParts; ++m) {
    const EftRec& x = d->efts[ef->parts[m]];
    add(std::string_view(x.name ? x.name : "", static_cast<std::size_t>(x.nameLen)));
  }
  for (int m = 0; m < ef->nCrossed; ++m) add(d->classVars[ef->crossed[m]].var->nameView());
  if (ef->nNested > 0) {
    std::string inner;
    for (int m = 0; m < ef->nNested; ++m) {
      if (m) inner += '*';
      inner += d->classVars[ef->nested[m]].var->nameView();
    }
    text += "(" + inner + ")";
  }
  if (d->nameLenLimit > 0 && static_cast<int>(text.size()) > d->nameLenLimit) text.resize(static_cast<std::size_t>(d->nameLenLimit));
  ef->name = copyText(text);
}

int zlevmod(LevContext* d, DataSet* ds, const StmtNode* listsNode, int contSlot, int classSlot, const StmtNode* modelNode,
            int effectSlot, int noIntercept, int fullRank) {
  if (d->nameLenLimit <= 0) d->nameLenLimit = 20;
  d->rc = 0;
  d->orderLetter = 'M';
  d->paramCode = 0;
  d->classOption = 0;
  d->refDefault = kRefLast;
  d->descending = 0;
  d->levelSeparator = ' ';

  int nCont = 0;
  const std::int32_t* contNumbers = intList(listsNode, contSlot, &nCont);
  d->nCont = nCont;
  d->contVars = stepArray<ContVarRec>(nCont);
  for (int j = 0; j < nCont; ++j) d->contVars[j].var = descriptorOf(ds, contNumbers[j]);

  int nClass = 0;
  const std::int32_t* classNumbers = intList(listsNode, classSlot, &nClass);
  if (nClass > 0) xffile(ds, 'F', classNumbers, nClass);
  d->nClass = nClass;
  d->classVars = stepArray<ClassVarRec>(nClass);
  d->sumWidth = d->maxWidth = 0;
  for (int i = 0; i < nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    c.orderLetter = 'U';
    c.paramCode = d->paramCode;
    c.classOption = d->classOption;
    c.refIndex = d->refDefault;
    c.descending = d->descending;
    c.namePrefixLen = c.labelPrefixLen = -1;
    c.var = descriptorOf(ds, classNumbers[i]);
    c.width = classWidth(c.var, d->levelWidth);
    c.offset = d->sumWidth;
    d->sumWidth += c.width;
    if (c.width > d->maxWidth) d->maxWidth = c.width;
  }
  return zlevmodef(d, ds, modelNode, effectSlot, nCont, noIntercept, fullRank);
}

int zlevmodef(LevContext* d, DataSet*, const StmtNode* node, int effectSlot, int, int noIntercept, int fullRank) {
  const OptionSlot* slot = (node && effectSlot >= 0) ? node->slot(effectSlot) : nullptr;
  d->flags.noIntercept = noIntercept != 0;
  d->flags.fullRank = fullRank != 0;
  if (!slot) {
    zlevPrepLevList(d);
    return 0;
  }
  const int nParsed = slot->count();
  auto* const* parsed = static_cast<ParsedEffect* const*>(slot->items);
  for (int k = 0; k < nParsed; ++k) {
    if (usesConstructed(parsed[k])) {
      // Constructed effects (EFFECT statements) cannot enter a design yet.
      xpmlog(174, 97, parsedName(parsed[k]));
      d->rc = 3000;
      return 1;
    }
  }
  d->nParsed = nParsed;
  d->expansion = stepArray<std::int32_t>(nParsed);
  for (int k = 0; k < nParsed; ++k) d->expansion[k] = 1;
  EffectRec* records = stepArray<EffectRec>(nParsed + 1);
  d->nEffects = nParsed;
  d->effects = records + 1;
  for (int k = 0; k < nParsed; ++k) {
    EffectRec& ef = d->effects[k];
    fillLists(&ef, parsed[k]);
    ef.design = d;
    ef.displayName = copyText(parsedName(parsed[k]));
  }
  if (!d->flags.noIntercept) {
    d->effects = records;
    records[0].name = copyText("Intercept");
    records[0].design = d;
    ++d->nEffects;
  }
  d->effectValues = stepArray<EffectCell>(d->nEffects);
  zlevPrepLevList(d);
  return 0;
}

void zlevPrepLevList(LevContext* d) {
  for (int e = 0; e < d->nEffects; ++e) {
    EffectRec& ef = d->effects[e];
    int partMembers = 0;
    for (int p = 0; p < ef.nParts; ++p) partMembers += d->efts[ef.parts[p]].nClass;
    if (partMembers == 0) {
      ef.levVars = ef.allClass;
      ef.nLevVars = ef.nAllClass;
      continue;
    }
    std::int32_t* list = stepArray<std::int32_t>(partMembers + ef.nAllClass);
    int n = 0;
    for (int p = 0; p < ef.nParts; ++p) {
      const EftRec& x = d->efts[ef.parts[p]];
      for (int m = 0; m < x.nClass; ++m) {
        std::int32_t pos = x.classPos[m];
        if (zlstmem(ef.allClass, ef.nAllClass, &pos, 4) == ef.nAllClass && zlstmem(list, n, &pos, 4) == n) list[n++] = pos;
      }
    }
    for (int m = 0; m < ef.nAllClass; ++m) list[n++] = ef.allClass[m];
    ef.levVars = list;
    ef.nLevVars = n;
  }
}

namespace {
bool sameList(const std::int32_t* a, int na, const std::int32_t* b, int nb) {
  return na == nb && (na == 0 || std::memcmp(a, b, sizeof(std::int32_t) * static_cast<std::size_t>(na)) == 0);
}
bool sameParsed(const ParsedEffect* a, const ParsedEffect* b) {
  return sameList(a->contList, a->nCont, b->contList, b->nCont) && sameList(a->crossed, a->nCrossed, b->crossed, b->nCrossed) &&
         sameList(a->nested, a->nNested, b->nested, b->nNested) &&
         sameList(a->valueNested, a->nValueNested, b->valueNested, b->nValueNested);
}
}  // namespace

int zlevEqualKvtEfs(const ParsedEffect* a, const ParsedEffect* b) { return b && sameParsed(a, b) ? 1 : 0; }

int zlevMatchKVTEfToEf(const ParsedEffect* p, const LevContext* d, const std::int32_t* marks, std::int32_t* position,
                       std::int32_t* count) {
  *position = -1;
  *count = 0;
  bool inRun = false;
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    bool match;
    if (ef.parsed) {
      match = sameParsed(ef.parsed, p);
    } else {
      const char* name = ef.displayName ? ef.displayName : ef.name;
      match = name && std::string_view(name) == parsedName(p);
    }
    if (!match) {
      if (inRun) break;
      continue;
    }
    inRun = true;
    bool selectable = ef.expanded == 0 || (marks && marks[e] > 0);
    if (selectable) {
      if (*position >= 0) break;
      *position = e;
    }
    ++*count;
  }
  return *position >= 0 ? 1 : 0;
}

int zlevEliminateListDups(std::int32_t* list, int n) {
  if (n > 1)
    for (int i = 0; i < n; ++i)
      if (list[i] != -1)
        for (int j = i + 1; j < n; ++j)
          if (list[j] == list[i]) list[j] = -1;
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (list[i] != -1) list[m++] = list[i];
  return m;
}

}  // namespace qrv
