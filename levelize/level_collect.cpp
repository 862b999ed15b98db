/*
 * Collects the distinct levels of the CLASS variables from the observations and later finds the
 * level of a given text. zlevini comes first and builds the state, with trees, buffers and tables
 * in a pool of its own. zlevadd then makes a threaded or serial pass; the serial one calls zlevad1
 * per observation, which puts new texts into a tree per variable and remembers the raw values that
 * led to them. Counts of repeated raw values are held beside those tables and moved to the level
 * nodes when the pass ends. Collection and look-up share the helpers that cut and justify a text.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "levelize/raw_value_map.h"
#include "levelize/run_context.h"
#include "levelize/threaded_set.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

void justifyLeft(char* text, int width) {
  int lead = 0;
  while (lead < width && text[lead] == ' ') ++lead;
  // An all-blank text needs no move. In width 4, two blanks and "ab" become "ab" and two blanks;
  // the ranges can overlap, hence memmove.
  if (lead == 0 || lead == width) return;
  std::memmove(text, text + lead, static_cast<std::size_t>(width - lead));
  std::memset(text + width - lead, ' ', static_cast<std::size_t>(lead));
}

// Cuts a text to a number of UTF-8 characters by blanking the rest, so its width in bytes stays
// the same. A count of 0 or less means no limit. In a 4-byte text of "a", a two-byte character and
// "b", a limit of 2 stops at byte 3 and blanks the "b", without splitting the character before it.
void keepChars(char* text, int width, int chars) {
  if (chars <= 0 || chars >= width) return;
  int at = 0;
  for (int n = 0; at < width; ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a UTF-8 character
    if (n++ == chars) break;
  }
  std::memset(text + at, ' ', static_cast<std::size_t>(width - at));
}

int trimmedLength(const char* text, int width) {
  while (width > 0 && text[width - 1] == ' ') --width;
  return width;
}

bool levelAbsent(const ClassVarRec& c, double number, const char* bytes, int length) {
  // With a nonzero classOption a missing or blank value is a level like the others.
  if (c.classOption != 0) return false;
  return c.var->type == kNumericVar ? isMissing(number) : trimmedLength(bytes, length) == 0;
}

std::string refLevelText(const ClassVarRec& c) {
  std::string ref(c.refText ? c.refText : "");
  if (!c.keepBlanks) justifyLeft(ref.data(), static_cast<int>(ref.size()));
  keepChars(ref.data(), static_cast<int>(ref.size()), c.truncChars);
  return ref;
}

namespace {

// Start value of contMin, which zlevllm recognizes as no value seen, so both places must use the
// same constant.
constexpr double kHuge = 1.7976931348623157e308;
constexpr std::int32_t kZeroed = 0x3006 | kPoolNoFail;
constexpr std::int32_t kPlain = 0x3004 | kPoolNoFail;

template <class T>
T* arrayOrNull(MemPool* pool, std::int32_t n, std::int32_t flags = kZeroed) {
  return n > 0 ? poolArray<T>(pool, static_cast<std::size_t>(n), flags) : nullptr;
}

bool allBlank(const char* bytes, int length) { return trimmedLength(bytes, length) == 0; }

// Reads the current observation of `ds` into the request (the default value reader).
void readObservation(DataSet* ds, LevContext* d, const ValueRequest& r) {
  if (r.cont)
    for (int j = 0; j < d->nCont; ++j) xvget1f(ds, d->contVars[j].var->number, &r.cont[j]);
  // Positions run separately for numeric and character variables. For the order numeric,
  // character, numeric, the raw values go to numRaw[0], charRaw[0] and numRaw[1]; zlevini numbers
  // them the same way.
  int nNum = 0, nChar = 0;
  for (int i = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    if (r.classText) {
      warnClassTruncation(c);
      xvget1v(ds, c.var->number, c.width, r.classText[i]);
    }
    if (c.var->type == kNumericVar) {
      if (r.numRaw) xvget1f(ds, c.var->number, &r.numRaw[nNum]);
      ++nNum;
    } else {
      if (r.charRaw) xvget1c(ds, c.var->number, r.charRaw[nChar].length, r.charRaw[nChar].buffer);
      ++nChar;
    }
  }
}

int stateGetInit(LevState* s, LevContext* d) {
  auto* ds = static_cast<DataSet*>(s->source);
  for (int i = 0; i < d->nClass; ++i)
    if (d->classVars[i].var->number > 0) xffile(ds, 'F', &d->classVars[i].var->number, 1);
  return xbyrwnd(ds, 'B') != 0;
}

int stateGetNext(LevState* s, LevContext*) { return xybyget(static_cast<DataSet*>(s->source)); }

int stateGetVals(LevState* s, LevContext* d) {
  ValueRequest r;
  r.cont = s->obsCont;
  r.classText = s->obsText;
  r.numRaw = s->obsNumRaw;
  r.charRaw = s->obsCharRaw;
  auto* ds = static_cast<DataSet*>(s->source);
  readObservation(ds, d, r);
  if (d->freqVar) xvget1f(ds, d->freqVar->var->number, &d->freqValue);
  return 1;
}

bool isKeepMissing(const LevContext* d) { return d->flags.keepMissingClass; }

// The level node and tally of a character raw value met before; false when it was not.
bool findText(RawTextTally& table, const char* raw, LevelNode** node, std::int64_t** tally) {
  auto* hit = table.slot(raw);
  if (!hit) return false;
  *node = static_cast<LevelNode*>(const_cast<void*>(hit->value));
  *tally = &hit->tally;
  return true;
}

}  // namespace

// The truncation message, once per variable and step.
void warnClassTruncation(ClassVarRec& c) {
  const std::int32_t kept = c.truncChars > 0 ? std::min(c.truncChars, c.width) : c.width;
  if (c.truncWarned || kept >= c.var->formattedWidth()) return;
  if (c.truncMessage[0] != 0 && c.truncMessage[1] != 0)
    xpmlog(c.truncMessage[0], c.truncMessage[1], c.var->nameView(), std::int64_t{kept});
  else
    xpmlog(172, 14, c.var->nameView(), std::int64_t{kept});
  c.truncWarned = 1;
}

LevState* zlevini(DataSet* ds, LevContext* d) {
  MemPool* pool = xmpoolc(0, 1024, 0x1006);
  if (!pool) xexit(1016);
  auto* s = poolRecord<LevState>(pool, kZeroed);
  s->pool = pool;
  s->keyOffset = static_cast<std::int32_t>(offsetof(LevelNode, text));
  s->levelTree = arrayOrNull<TreeNode*>(pool, d->nClass);
  s->levelCount = arrayOrNull<std::int32_t>(pool, d->nClass);
  s->obsCont = arrayOrNull<double>(pool, d->nCont);
  s->obsText = arrayOrNull<char*>(pool, d->nClass);
  s->contMin = arrayOrNull<double>(pool, d->nCont);
  s->contMax = arrayOrNull<double>(pool, d->nCont);
  for (int j = 0; j < d->nCont; ++j) {
    s->contMin[j] = kHuge;
    s->contMax[j] = -kHuge;
  }
  for (int i = 0; i < d->nClass; ++i) (d->classVars[i].var->type == kNumericVar ? s->nNumClass : s->nCharClass)++;
  s->obsNumRaw = arrayOrNull<double>(pool, s->nNumClass);
  s->obsCharRaw = arrayOrNull<CharRaw>(pool, s->nCharClass);
  s->numClassPos = arrayOrNull<std::int32_t>(pool, s->nNumClass);
  s->charClassPos = arrayOrNull<std::int32_t>(pool, s->nCharClass);
  s->collect = arrayOrNull<std::int32_t>(pool, d->nClass);
  s->rawLevels = arrayOrNull<LevelNumbers>(pool, d->nClass);
  s->textLevels = arrayOrNull<RawTextTally>(pool, d->nClass);
  s->rawHits = arrayOrNull<LevelNode*>(pool, d->nClass);
  s->rawTallies = arrayOrNull<std::int64_t*>(pool, d->nClass);
  for (int i = 0; i < d->nClass; ++i) {
    new (&s->rawLevels[i]) LevelNumbers();
    const VarDescriptor* v = d->classVars[i].var;
    new (&s->textLevels[i]) RawTextTally(v->type == kNumericVar ? 0 : v->length);
  }
  d->sumWidth = 0;
  d->maxWidth = 0;
  int nNum = 0, nChar = 0;
  for (int i = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    // Width 0 means 16, and -1 means the variable's formatted width. Offsets are running sums:
    // widths 8, 16 and 4 give offsets 0, 8 and 24, a sumWidth of 28 and a maxWidth of 16.
    if (c.width == 0) c.width = 16;
    if (c.width == -1) c.width = c.var->formattedWidth();
    c.offset = d->sumWidth;
    d->sumWidth += c.width;
    if (c.width > d->maxWidth) d->maxWidth = c.width;
    s->obsText[i] = poolArray<char>(pool, static_cast<std::size_t>(c.width), kPlain);
    if (c.var->type == kNumericVar) {
      s->numClassPos[nNum++] = i;
    } else {
      s->charClassPos[nChar] = i;
      s->obsCharRaw[nChar].length = c.var->length;
      s->obsCharRaw[nChar].buffer = poolArray<char>(pool, static_cast<std::size_t>(c.var->length), kPlain);
      ++nChar;
    }
    s->collect[i] = 1;
    if (c.refIndex == 0) c.refIndex = kRefLast;
  }
  // The text is the tail of the node and is sized for the widest variable, because a spare node
  // left over from one variable may be used for the next.
  s->levelNodeSize = static_cast<std::int32_t>(offsetof(LevelNode, text)) + (d->maxWidth > 8 ? d->maxWidth : 8);
  s->readInit = stateGetInit;
  s->readNext = stateGetNext;
  s->readValues = stateGetVals;
  s->source = ds;
  return s;
}

void zlevadd(DataSet* ds, LevState* s, LevContext* d) {
  // When the workers fail, the serial pass reads the whole group again.
  if (s->threads && s->threads->nThreads > 0 && threadedLevelPass(s, d)) return;
  LevelNode* spare = nullptr;
  LevelNode* added = nullptr;
  s->serial = 1;
  s->readInit(s, d);
  // While tallying, a repeated raw value adds to the count beside its table entry and its node is
  // not touched, so frequencies are complete only after the settling below.
  s->tallying = s->rawLevels && s->textLevels;
  while (s->readNext(s, d)) zlevad1(ds, s, d, &added, &spare);
  if (!s->tallying) return;
  s->tallying = 0;
  auto settle = [](const void* node, std::int64_t& tally) {
    static_cast<LevelNode*>(const_cast<void*>(node))->freq += tally;
    // Reset because the tables outlive the pass: a later pass would otherwise add the old counts
    // again.
    tally = 0;
  };
  for (int i = 0; i < d->nClass; ++i) {
    s->rawLevels[i].forEach(settle);
    s->textLevels[i].forEach([&](auto& slot) { settle(slot.value, slot.tally); });
  }
}

int zlevad1(void*, LevState* s, LevContext* d, LevelNode** added, LevelNode** spare) {
  // Hits of the previous observation are void. A levelIndexCheck that calls rawLevelsKnown sets
  // them again, which saves the loop below a second look-up.
  s->rawHitsValid = 0;
  if (s->readValues) s->readValues(s, d);
  else stateGetVals(s, d);
  if (s->levelIndexCheck && s->levelIndexCheck(s, d) == 0) return 0;

  // A missing value spoils the observation unless its variable has a nonzero classOption or
  // mmMember; continuous variables have no such exemption. When missing values are kept, the
  // observation goes on and the loop below skips single variables instead.
  bool valid = true;
  for (int k = 0; valid && k < s->nCharClass; ++k) {
    const ClassVarRec& c = d->classVars[s->charClassPos[k]];
    if (c.classOption == 0 && c.mmMember == 0 && allBlank(s->obsCharRaw[k].buffer, s->obsCharRaw[k].length)) valid = false;
  }
  for (int k = 0; valid && k < s->nNumClass; ++k) {
    const ClassVarRec& c = d->classVars[s->numClassPos[k]];
    if (c.classOption == 0 && c.mmMember == 0 && isMissing(s->obsNumRaw[k])) valid = false;
  }
  for (int j = 0; valid && j < d->nCont; ++j)
    if (isMissing(s->obsCont[j])) valid = false;
  if (!valid && !isKeepMissing(d)) return 0;

  std::int64_t f = 1;
  if (d->freqVar) {
    double v = d->freqValue;
    // Fractions are dropped, so 2.7 counts as 2. Missing values, values below 1 and values from
    // 2^63 on, which the integer cannot hold, count as 0; such an observation can still create
    // levels.
    f = (isMissing(v) || v < 1.0 || v >= 9.223372036854776e18) ? 0 : static_cast<std::int64_t>(v);
  }
  int nNum = 0, nChar = 0;
  for (int i = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    bool numeric = c.var->type == kNumericVar;
    // Advances before the collect test, so that later variables still find their own raw values.
    int slot = numeric ? nNum++ : nChar++;
    if (!s->collect[i]) continue;
    bool present = numeric ? !isMissing(s->obsNumRaw[slot])
                           : !allBlank(s->obsCharRaw[slot].buffer, s->obsCharRaw[slot].length);
    bool unconditional = c.mmMember == 0 && (!isKeepMissing(d) || c.classOption != 0);
    if (!unconditional && !present) continue;
    // A raw value met before has the level it had then: its text is the same, and only its
    // frequency grows (a raw value equal to the node's own leaves the internal value as it is).
    LevelNumbers* known = numeric && s->rawLevels ? &s->rawLevels[i] : nullptr;
    RawTextTally* knownText = !numeric && s->textLevels ? &s->textLevels[i] : nullptr;
    LevelNode* found = nullptr;
    std::int64_t* tally = nullptr;
    if (s->rawHitsValid) {
      found = s->rawHits[i];
      tally = s->rawTallies[i];
    } else if (known) {
      known->find(s->obsNumRaw[slot], &found, &tally);
    } else if (knownText) {
      findText(*knownText, s->obsCharRaw[slot].buffer, &found, &tally);
    }
    *added = found;
    if (found && s->tallying) {
      *tally += f;
      continue;
    }
    // The tree insertion needs a filled node before it is known whether the text is new. If the
    // text exists already, the node stays in *spare for the next insertion.
    LevelNode* node = *spare;
    if (!found) {
      if (!node) node = static_cast<LevelNode*>(vmalcp_handler(s->pool, static_cast<std::size_t>(s->levelNodeSize), kPlain));
      std::memcpy(node->text, s->obsText[i], static_cast<std::size_t>(c.width));
      keepChars(node->text, c.width, c.truncChars);
      // Level lists and look-ups compare left-justified text; keys of character values take the
      // same form, so " a" and "a" are one level.
      if (!numeric && !c.keepBlanks) justifyLeft(node->text, c.width);
      found = asLevel(ztrebld(&s->levelTree[i], &node->link, c.width, s->keyOffset));
      // Different raw values can share a node: 1.01 and 1.02 both shown as 1.0 get two table
      // entries for one level. This first occurrence is counted in the node's freq below, later
      // ones in the tally while tallying is on.
      if (known) known->add(s->pool, s->obsNumRaw[slot], found);
      if (knownText) knownText->add(s->pool, s->obsCharRaw[slot].buffer, found);
      *added = found;
    }
    if (found == node) {
      if (numeric) {
        node->raw.number = s->obsNumRaw[slot];
        node->raw.length = 0;
      } else {
        const CharRaw& r = s->obsCharRaw[slot];
        node->raw.length = r.length;
        node->raw.bytes = poolArray<char>(s->pool, static_cast<std::size_t>(r.length > 0 ? r.length : 1), kPlain);
        std::memcpy(node->raw.bytes, r.buffer, static_cast<std::size_t>(r.length));
      }
      node->freq = f;
      node->firstSeen = s->levelCount[i]++;
      *spare = nullptr;
    } else {
      if (numeric) {
        double v = s->obsNumRaw[slot];
        // A level keeps its smallest raw number, and a missing one displaces any number: 1.02
        // followed by 1.01 leaves 1.01. The character case keeps the smallest in byte order.
        if (isMissing(v) || (!isMissing(found->raw.number) && found->raw.number > v)) found->raw.number = v;
      } else {
        const CharRaw& r = s->obsCharRaw[slot];
        if (std::memcmp(r.buffer, found->raw.bytes, static_cast<std::size_t>(r.length)) < 0)
          std::memcpy(found->raw.bytes, r.buffer, static_cast<std::size_t>(r.length));
      }
      found->freq += f;
      *spare = node;
    }
  }
  for (int j = 0; j < d->nCont; ++j) {
    double v = s->obsCont[j];
    // The frequency plays no part here: an observation counted 0 times still widens the range.
    if (isMissing(v)) continue;
    if (isMissing(s->contMin[j]) || v < s->contMin[j]) s->contMin[j] = v;
    if (isMissing(s->contMax[j]) || v > s->contMax[j]) s->contMax[j] = v;
  }
  return 1;
}

bool rawLevelsKnown(LevState* s, const LevContext* d) {
  s->rawHitsValid = 0;
  if (!s->rawLevels || !s->textLevels || !s->rawHits) return false;
  bool all = true;
  for (int i = 0, nNum = 0, nChar = 0; i < d->nClass; ++i) {
    LevelNode* node = nullptr;
    std::int64_t* tally = nullptr;
    if (d->classVars[i].var->type == kNumericVar) s->rawLevels[i].find(s->obsNumRaw[nNum++], &node, &tally);
    else findText(s->textLevels[i], s->obsCharRaw[nChar++].buffer, &node, &tally);
    s->rawHits[i] = node;
    s->rawTallies[i] = tally;
    all = all && node;
  }
  // Set even if some value was not met before; its null entry tells zlevad1 to add it.
  s->rawHitsValid = 1;
  return all;
}

// Changes text in place, so the caller's buffer needs c->width writable bytes.
std::int32_t levelPosition(const ClassVarRec* c, char* text) {
  const int w = c->width;
  keepChars(text, w, c->truncChars);
  if (!c->keepBlanks) justifyLeft(text, w);
  int lo = 0, hi = c->nLevels - 1;
  // mid stays in the range, and the rest is scanned once at most six candidates remain. With 20
  // levels and the match at 12, the range goes from 0..19 to 9..19 to 9..14, which is scanned.
  // With no levels, hi is -1 and the result is -1.
  while (hi - lo > 5) {
    int mid = (lo + hi) / 2;
    int cmp = std::memcmp(text, c->sortedLevels[mid], static_cast<std::size_t>(w));
    if (cmp == 0) return mid;
    if (cmp > 0) lo = mid;
    else hi = mid;
  }
  for (int k = lo; k <= hi; ++k)
    if (std::memcmp(text, c->sortedLevels[k], static_cast<std::size_t>(w)) == 0) return k;
  return -1;
}

std::int32_t zlevlwh(void*, const ClassVarRec* c, char* text) {
  const std::int32_t k = levelPosition(c, text);
  return k < 0 ? -1 : c->sortedIndex[k];
}

std::int32_t zlevllm(void*, const LevState* s, const LevContext*, int j, double* midpoint) {
  // No value was seen, and midpoint is left unset. Otherwise it receives the centre and the half
  // range: 2 and 10 give 6 and 4, with the result 2. If the values were equal, the half range is 0
  // and the result 1.
  if (s->contMin[j] == kHuge) return 0;
  midpoint[0] = (s->contMin[j] + s->contMax[j]) * 0.5;
  midpoint[1] = (s->contMax[j] - s->contMin[j]) * 0.5;
  return midpoint[1] == 0.0 ? 1 : 2;
}

}  // namespace qrv
