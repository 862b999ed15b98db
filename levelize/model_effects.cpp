/*
 * Turns the effects parsed from a model statement into the effect records of a design. zlevmod
 * loads the continuous and CLASS variables, processes the EFFECT statements if that is still to be
 * done, and passes control to zlevmodef. There the statement references are checked, zlevNef
 * counts the records needed, and each parsed effect is copied, resolved and expanded.
 * zlevPrepLevList comes last because it reads the finished lists. The steps share one LevContext,
 * and list entries can serve as array indexes only once their codes are resolved.
 */
#include "levelize/model_effects.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "levelize/effect_statements.h"
#include "levelize/order_tree.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

constexpr std::int32_t kZeroed = 0x3006 | kPoolNoFail;

// Asks for at least one element even for an empty list. Callers lean on the zero fill:
// resolveParts returns without writing nParts when there are no references.
template <class T>
T* poolList(MemPool* pool, std::int64_t n) {
  return poolArray<T>(pool, static_cast<std::size_t>(n > 0 ? n : 1), kZeroed);
}
template <class T>
T* stepArray(std::int64_t n) {
  return poolList<T>(stepPool(), n);
}

std::int32_t* copyList(const std::int32_t* from, int n, MemPool* pool) {
  std::int32_t* to = poolList<std::int32_t>(pool, n);
  if (n > 0) std::memcpy(to, from, sizeof(std::int32_t) * static_cast<std::size_t>(n));
  return to;
}

char* copyText(std::string_view text, MemPool* pool = stepPool()) {
  char* to = poolList<char>(pool, static_cast<std::int64_t>(text.size()) + 1);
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
void fillLists(EffectRec* ef, const ParsedEffect* p, MemPool* pool = stepPool()) {
  ef->parsed = p;
  ef->nCont = p->nCont;
  // The lists are copied because remapExtraCodes and resolveParts rewrite them in place, while
  // sameParsed still needs the parsed effect as it was.
  ef->contList = copyList(p->contList, p->nCont, pool);
  ef->nCrossed = p->nCrossed;
  ef->nNested = p->nNested;
  ef->nAllClass = p->nCrossed + p->nNested;
  // With two crossed and one nested variable, six elements are allocated: `crossed` starts at 0,
  // `nested` at 2, and 3 to 5 are for strides. Both pointers look into this one block.
  ef->allClass = poolList<std::int32_t>(pool, 2 * ef->nAllClass);
  if (p->nCrossed > 0) std::memcpy(ef->allClass, p->crossed, sizeof(std::int32_t) * static_cast<std::size_t>(p->nCrossed));
  if (p->nNested > 0)
    std::memcpy(ef->allClass + p->nCrossed, p->nested, sizeof(std::int32_t) * static_cast<std::size_t>(p->nNested));
  ef->crossed = ef->allClass;
  ef->nested = ef->allClass + ef->nCrossed;
  ef->strides = nullptr;
  std::string_view name = parsedName(p);
  ef->name = copyText(isIntercept(name) ? std::string_view("Intercept") : name, pool);
}

// The first EFFECT statement an effect refers to that has no constructed-effect records, or -1.
int unresolvedStatement(const LevContext* d, const ParsedEffect* p) {
  for (int m = 0; m < p->nCrossed + p->nNested; ++m) {
    const std::int32_t code = m < p->nCrossed ? p->crossed[m] : p->nested[m - p->nCrossed];
    // A code equal to kEffectStatementCode names statement 0, one below it statement 1, and so on;
    // higher codes are no statement references.
    if (code > kEffectStatementCode) continue;
    const std::int32_t s = kEffectStatementCode - code;
    // expansionOf and resolveParts index eftStmts without checks, so they count on this test
    // having passed.
    if (!d->eftDone || s >= d->nEftStmts || d->eftStmts[s].count <= 0) return s;
  }
  return -1;
}

// Product of the record counts of the EFFECT statements the effect refers to.
std::int32_t expansionOf(const LevContext* d, const ParsedEffect* p) {
  std::int32_t n = 1;
  for (int m = 0; m < p->nCrossed; ++m)
    if (p->crossed[m] <= kEffectStatementCode) n *= d->eftStmts[kEffectStatementCode - p->crossed[m]].count;
  return n;
}

// Codes of names that are no data-set variables denote the caller's extra continuous variables.
void remapExtraCodes(EffectRec* ef, int nListed) {
  auto remap = [nListed](std::int32_t* list, int n) {
    // Listed continuous variables come first in contVars and the extra ones follow, so a code of
    // -3 with four listed variables becomes 4 + (3 - 2) = 5.
    for (int m = 0; m < n; ++m)
      if (list[m] <= kFirstNonVariableCode && list[m] >= kLastNonVariableCode) list[m] = nListed + (-list[m] - 2);
  };
  remap(ef->contList, ef->nCont);
  remap(ef->allClass, ef->nAllClass);
}

// Moves the EFFECT statement references out of the CLASS lists into `parts`, as record indexes.
void resolveParts(LevContext* d, EffectRec* ef, MemPool* pool) {
  int nParts = 0;
  for (int m = 0; m < ef->nAllClass; ++m) nParts += ef->allClass[m] <= kEffectStatementCode;
  if (nParts == 0) return;
  ef->parts = poolList<std::int32_t>(pool, nParts);
  ef->nParts = 0;
  int kept = 0;
  // Compacts in place and keeps the order; `kept` never runs ahead of m, so no unread code is
  // lost. Codes {5, reference, 7} leave allClass {5, 7} and one part, the first record of that
  // statement.
  for (int m = 0; m < ef->nAllClass; ++m) {
    const std::int32_t code = ef->allClass[m];
    if (code <= kEffectStatementCode) ef->parts[ef->nParts++] = d->eftStmts[kEffectStatementCode - code].first;
    else ef->allClass[kept++] = code;
  }
  ef->nCrossed -= nParts;
  ef->nAllClass = kept;
  // When references were all the effect had, the block is released, and `crossed` and `nested`
  // must become null with it.
  if (kept == 0) {
    vmfree_handler(pool, ef->allClass, -1, 4);
    ef->allClass = nullptr;
  }
  ef->crossed = ef->allClass;
  ef->nested = ef->allClass ? ef->allClass + ef->nCrossed : nullptr;
  ef->eftArea = &d->nEft;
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

void zlevkvtAddLater(LevContext* d, EffectRec* ef, const ParsedEffect* p, MemPool* pool) {
  fillLists(ef, p, pool);
  ef->design = d;
  // zlevmod counted the extra variables into nCont, so subtracting them gives the number of listed
  // ones, the base for the remapped codes.
  if (d->extraVars && d->extraVars->nExtraCont > 0) remapExtraCodes(ef, d->nCont - d->extraVars->nExtraCont);
  resolveParts(d, ef, pool);
}

void zlevNef(LevContext* d, const StmtNode* node, int slot) {
  const OptionSlot* s = (node && slot >= 0) ? node->slot(slot) : nullptr;
  const int nParsed = s ? s->count() : 0;
  auto* const* parsed = s ? static_cast<ParsedEffect* const*>(s->items) : nullptr;
  d->nParsed = nParsed;
  d->expansion = stepArray<std::int32_t>(nParsed);
  d->nEffects = 0;
  for (int k = 0; k < nParsed; ++k) {
    // An unresolved reference counts as one effect, so this also works before the EFFECT
    // statements are processed. Expansions 1, 6 and 1 give nEffects = 8; zlevmodef adds the
    // intercept later.
    d->expansion[k] = unresolvedStatement(d, parsed[k]) < 0 ? expansionOf(d, parsed[k]) : 1;
    d->nEffects += d->expansion[k];
  }
}

// Reads the copy number j as a number with one digit per part. Each record must own its `parts`
// array, since a shared one would end up with the last combination everywhere.
void zlevSeparate(LevContext* d, EffectRec* first, int copies) {
  const int m = first->nParts;
  std::vector<std::int32_t> counts(static_cast<std::size_t>(m)), strides(static_cast<std::size_t>(m));
  std::vector<std::int32_t> base(first->parts, first->parts + m);
  for (int k = 0; k < m; ++k) {
    // The statement whose first record the part names.
    std::int32_t c = 1;
    for (int s = 0; s < d->nEftStmts; ++s)
      if (d->eftStmts[s].first == base[static_cast<std::size_t>(k)]) c = d->eftStmts[s].count;
    counts[static_cast<std::size_t>(k)] = c > 0 ? c : 1;
  }
  // With counts {3, 2} the strides are {2, 1}; copy j = 3 then gets the offsets 3 / 2 % 3 = 1 and
  // 3 / 1 % 2 = 1, the fourth of six combinations.
  for (int k = m - 1; k >= 0; --k)
    strides[static_cast<std::size_t>(k)] = k == m - 1 ? 1 : strides[static_cast<std::size_t>(k + 1)] * counts[static_cast<std::size_t>(k + 1)];
  for (int j = 0; j < copies; ++j) {
    EffectRec& ef = first[j];
    for (int k = 0; k < m; ++k) {
      const std::size_t u = static_cast<std::size_t>(k);
      ef.parts[k] = base[u] + (j / strides[u]) % counts[u];
    }
    zlevMakeEffectName(d, &ef);
  }
}

void zlevEffectNames(LevContext* d) {
  for (int e = 0; e < d->nEffects; ++e)
    if (!d->effects[e].name) zlevMakeEffectName(d, &d->effects[e]);
}

// Joins continuous variables, constructed records and crossed CLASS variables with '*', then adds
// the nested ones in parentheses, as in x*c*a(b*d). The lists index the design's arrays directly,
// so codes must be remapped and resolved first.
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
  // The cut ignores the structure: a limit of 8 turns age*dose*trt into age*dose. A limit of 0
  // means no cut.
  if (d->nameLenLimit > 0 && static_cast<int>(text.size()) > d->nameLenLimit) text.resize(static_cast<std::size_t>(d->nameLenLimit));
  ef->name = copyText(text);
}

int zlevmod(LevContext* d, DataSet* ds, const StmtNode* listsNode, int contSlot, int classSlot, const StmtNode* modelNode,
            int effectSlot, int noIntercept, int fullRank) {
  // Constructed-effect names are cut at the effect parser's NAMELEN=, like the parsed names.
  const ParseArea* area = currentParseArea();
  if (area && area->effectParser && area->effectParser->nameLenLimit > 0) d->nameLenLimit = area->effectParser->nameLenLimit;
  else if (d->nameLenLimit <= 0) d->nameLenLimit = 20;
  d->rc = 0;
  d->orderLetter = 'M';
  d->paramCode = 0;
  d->classOption = 0;
  d->refDefault = kRefLast;
  d->descending = 0;
  d->levelSeparator = ' ';

  LevExtraVars* extra = d->extraVars;
  int nCont = 0;
  const std::int32_t* contNumbers = intList(listsNode, contSlot, &nCont);
  d->nCont = nCont + (extra ? extra->nExtraCont : 0);
  d->contVars = stepArray<ContVarRec>(d->nCont);
  for (int j = 0; j < nCont; ++j) d->contVars[j].var = descriptorOf(ds, contNumbers[j]);
  std::int32_t state = 0;
  for (int j = nCont; j < d->nCont; ++j) extra->fill(extra->contData, ds, &d->contVars[j], &state);

  int nListedClass = 0;
  const std::int32_t* classNumbers = intList(listsNode, classSlot, &nListedClass);
  if (nListedClass > 0) xffile(ds, 'F', classNumbers, nListedClass);
  const int nClass = nListedClass + (extra ? extra->nExtraClass : 0);
  d->nClass = nClass;
  d->classVars = stepArray<ClassVarRec>(nClass);
  d->sumWidth = d->maxWidth = 0;
  state = 0;
  for (int i = 0; i < nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    c.orderLetter = 'U';
    c.paramCode = d->paramCode;
    c.classOption = d->classOption;
    c.refIndex = d->refDefault;
    c.descending = d->descending;
    c.namePrefixLen = c.labelPrefixLen = -1;
    if (i < nListedClass) c.var = descriptorOf(ds, classNumbers[i]);
    else extra->fill(extra->classData, ds, &c, &state);
    c.width = classWidth(c.var, d->levelWidth);
    c.truncChars = classChars(d->levelWidth);
    // The offset is the sum of the widths before it: widths 8, 16 and 4 give offsets 0, 8 and 24,
    // sumWidth 28 and maxWidth 16.
    c.offset = d->sumWidth;
    d->sumWidth += c.width;
    if (c.width > d->maxWidth) d->maxWidth = c.width;
  }
  // Constructed-effect records come from the EFFECT statements, before the effects that name them.
  if (!d->eftDone) {
    const int rc = zlevProcessEffectStatements(d, ds, &d->eftStmts);
    if (rc != 0) return rc;
  }
  // Passes the count of listed variables without the extra ones, as this is the base
  // remapExtraCodes adds to.
  return zlevmodef(d, ds, modelNode, effectSlot, nCont, noIntercept, fullRank);
}

int zlevmodef(LevContext* d, DataSet*, const StmtNode* node, int effectSlot, int nListedCont, int noIntercept,
              int fullRank) {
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
    if (unresolvedStatement(d, parsed[k]) >= 0) {
      xpmlog(174, 97, parsedName(parsed[k]));
      d->rc = 3000;
      return 1;
    }
  }
  zlevNef(d, node, effectSlot);
  // The additional record in front is room for the intercept, which can then join without moving
  // the others.
  EffectRec* records = stepArray<EffectRec>(d->nEffects + 1);
  d->effects = records + 1;
  const bool extra = d->extraVars && d->extraVars->nExtraCont > 0;
  int next = 0;
  for (int k = 0; k < nParsed; ++k) {
    EffectRec& ef = d->effects[next];
    fillLists(&ef, parsed[k]);
    ef.design = d;
    if (extra) remapExtraCodes(&ef, nListedCont);
    resolveParts(d, &ef, stepPool());
    ef.displayName = copyText(parsedName(parsed[k]));
    const int copies = d->expansion[k];
    for (int j = 1; j < copies; ++j) {
      EffectRec& copy = d->effects[next + j];
      // The assignment copies pointers, so the copies share their variable lists; `parts` alone is
      // duplicated, because zlevSeparate gives it different values in each copy.
      copy = ef;
      copy.parts = copyList(ef.parts, ef.nParts, stepPool());
      // Marks every record but the first, which is how zlevMatchKVTEfToEf tells where an effect
      // begins.
      copy.expanded = 1;
    }
    if (copies > 1) zlevSeparate(d, &ef, copies);
    else if (ef.nParts > 0) zlevMakeEffectName(d, &ef);
    next += copies;
  }
  if (!d->flags.noIntercept) {
    // Stepping back one record puts the intercept at index 0. Its `parsed` stays null, so
    // zlevMatchKVTEfToEf compares it by name.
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
        // A result equal to the list length is read as not found. Parts with members {2, 0} and
        // {0, 3} in an effect with allClass {3} give {2, 0}; the effect's own 3 is added last.
        if (zlstmem(ef.allClass, ef.nAllClass, &pos, 4) == ef.nAllClass && zlstmem(list, n, &pos, 4) == n) list[n++] = pos;
      }
    }
    for (int m = 0; m < ef.nAllClass; ++m) list[n++] = ef.allClass[m];
    ef.levVars = list;
    ef.nLevVars = n;
  }
}

namespace {
// Order counts: {1, 2} and {2, 1} differ. The zero test keeps memcmp away from null lists.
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

// Finds the first run of consecutive matching records and the selectable record in it. For an
// effect expanded to records 1 to 3 without marks, position is 1 and count 3; with marks[2] > 0
// the walk stops there and count is 1.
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

// Uses -1 to mark a duplicate, so entries that arrive as -1 are dropped as well. First occurrences
// and their order are kept: {4, 7, 4, -1, 9} becomes {4, 7, 9} and returns 3.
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
