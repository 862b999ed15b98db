/*
 * Builds the name and label of each design-matrix column from its effect, the levels that form it
 * and its continuous variables, and makes repeated names distinct. There are two routes: one fills
 * linked naming records, hands them to the name maker and copies the results out; the other writes
 * the effect name followed by the level texts directly. Both store their strings through the level
 * pool and raise the running maximum lengths, which zlevParmName resets first. UniqDups works on
 * the finished names, so it has to run after either route. The remaining routines give level text,
 * its length or the raw level values for one table row.
 */
#include "levelize/param_names.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "levelize/name_maker.h"
#include "levelize/order_tree.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {
namespace {

constexpr std::int32_t kKeep = 0x3004 | kPoolNoFail;

// Blank-padded copy of `length` characters into a field of `width`.
void setField(char* field, int width, const char* text, int length) {
  // The field gets no terminator. Text longer than the field is cut, and null or empty text leaves
  // it blank.
  std::memset(field, ' ', static_cast<std::size_t>(width));
  if (text && length > 0) std::memcpy(field, text, static_cast<std::size_t>(std::min(length, width)));
}

// The coded form of a level under its parameterization code ("OEFF%d" ...); null for codes
// named by their level text.
const char* codedForm(int code) {
  switch (code) {
    case 1: return "OEFF";
    case 3: return "OREF";
    case 4: return "POLY";
    case 5: return "OPOLY";
    case 8: return "OORD";
    case 10: return "OBATH";
    default: return nullptr;
  }
}

// Codes in neither this group nor codedForm, such as 6, get blank coded fields in ParmName, while
// the direct labels fall back to the level text.
bool namedByText(int code) { return code == 0 || code == 2 || code == 7 || code == 9; }

// "OEFF3", or with `gap` "OEFF 3".
std::string coded(int code, int level1, bool gap) {
  // The code must be one for which codedForm is not null; callers test that first.
  return std::string(codedForm(code)) + (gap ? " " : "") + std::to_string(level1);
}

std::string_view levelText(const ClassVarRec& c, int k) {
  // The view points into the level storage and is valid only as long as that is. A negative
  // stripped length counts as empty.
  return {c.levels[k], static_cast<std::size_t>(std::max(wzstrip(c.levels[k], c.width), 0))};
}

// A NUL-terminated copy of `length` characters from the level pool.
char* poolText(MemPool* pool, const char* text, int length) {
  // One byte more than the text is requested for the terminator, so length must not be negative.
  auto* out = poolArray<char>(pool, static_cast<std::size_t>(length) + 1, kKeep);
  if (length > 0) std::memcpy(out, text, static_cast<std::size_t>(length));
  out[length] = '\0';
  return out;
}

// Expects a value of zero or more: 0 gives 1 and 105 gives 3.
int decimalDigits(std::int64_t v) {
  int digits = 1;
  while (v >= 10) {
    v /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

// Works in a temporary pool and copies only the finished strings to the level pool. Records are
// numbered with the nEft effect records first and CLASS variable i at nEft + i, and the node
// lookups below depend on that numbering.
int ParmName(LevRunContext* run) {
  LevContext* d = run->design;
  MemPool* levelPool = run->data->levelPool;
  MemPool* pool = xmpoolc(0, 1024, 0);
  if (!pool) xexit(1016);
  const int n = zmnNameLength();
  const int nRecords = d->nEft + d->nClass;
  ClassInfoName* records = nullptr;
  if (nRecords > 0) {
    records = zmnalcl(nRecords, pool);
    // The naming records are the one request whose exhaustion the pool leaves to us.
    if (!records) xexit(1016);
  }
  auto newNode = [pool](ClassInfoName* owner) {
    auto* v = poolRecord<LevelNameNode>(pool, 0x3006 | kPoolNoFail);
    v->owner = owner;
    return v;
  };
  // Level nodes of every record in chain order, for access by column or level index.
  std::vector<std::vector<LevelNameNode*>> nodes(static_cast<std::size_t>(nRecords));
  // Nodes must be chained in level order, because nodeAt later uses a level index as the position
  // in this list.
  auto chain = [&](int r, LevelNameNode* v) {
    auto& list = nodes[static_cast<std::size_t>(r)];
    if (list.empty()) records[r].firstLevel = v;
    else list.back()->next = v;
    list.push_back(v);
  };

  for (int k = 0; k < d->nEft; ++k) {
    const EftRec& x = d->efts[k];
    ClassInfoName& r = records[k];
    setField(r.name, kNameField, x.name, x.nameLen);
    setField(r.label, kLabelField, x.name, x.nameLen);
    r.nfl = 0;
    for (int c = 0; c < x.nColumns; ++c) {
      LevelNameNode* v = newNode(&r);
      const char* text = x.levelNames ? x.levelNames[c] : nullptr;
      // Stored lengths are preferred, and strlen is used only when there are none. A missing text
      // yields a blank field.
      const int len = text ? (x.levelNameLens ? x.levelNameLens[c] : static_cast<int>(std::strlen(text))) : 0;
      setField(v->cls, kNameField, text, len);
      setField(v->label, kLabelField, text, len);
      // These columns have no separate coded form, so the plain fields are copied whole, blanks
      // included.
      std::memcpy(v->codedName, v->cls, kNameField);
      std::memcpy(v->codedLabel, v->label, kLabelField);
      chain(k, v);
    }
  }
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    // The record of a variable without levels is left unfilled but keeps its slot, so the
    // numbering of later records does not shift.
    if (c.nLevels < 1) continue;
    ClassInfoName& r = records[d->nEft + i];
    const VarDescriptor* var = c.var;
    setField(r.name, kNameField, var->name, var->nameLength);
    if (var->labelLength > 0) setField(r.label, kLabelField, var->label, var->labelLength);
    else setField(r.label, kLabelField, var->name, var->nameLength);
    // The width is capped at the largest signed 16-bit value.
    r.nfl = std::min(var->formattedWidth(), 32767);
    r.cprefix = c.namePrefixLen;
    r.lprefix = c.labelPrefixLen;
    for (int k = 0; k < c.nLevels; ++k) {
      LevelNameNode* v = newNode(&r);
      setField(v->cls, kNameField, c.levels[k], c.width);
      setField(v->label, kLabelField, c.levels[k], c.width);
      if (codedForm(c.paramCode)) {
        // Level numbers start at 1: k=2 under code 1 gives the name OEFF3 and the label "OEFF 3".
        const std::string name = coded(c.paramCode, k + 1, false), label = coded(c.paramCode, k + 1, true);
        setField(v->codedName, kNameField, name.data(), static_cast<int>(name.size()));
        setField(v->codedLabel, kLabelField, label.data(), static_cast<int>(label.size()));
      } else if (namedByText(c.paramCode)) {
        std::memcpy(v->codedName, v->cls, kNameField);
        std::memcpy(v->codedLabel, v->label, kLabelField);
      } else {
        setField(v->codedName, kNameField, nullptr, 0);
        setField(v->codedLabel, kLabelField, nullptr, 0);
      }
      chain(d->nEft + i, v);
    }
  }

  auto* quant = d->nCont > 0 ? poolArray<QuantNameRec>(pool, static_cast<std::size_t>(d->nCont), 0x3006 | kPoolNoFail) : nullptr;
  for (int j = 0; j < d->nCont; ++j) {
    const VarDescriptor* var = d->contVars[j].var;
    setField(quant[j].name, kNameField, var->name, var->nameLength);
    setField(quant[j].label, kLabelField, var->label, var->labelLength);
  }

  const int nColumns = d->nColumns;
  auto* columns = nColumns > 0 ? poolArray<ColumnNameRec>(pool, static_cast<std::size_t>(nColumns), 0x3006 | kPoolNoFail) : nullptr;
  for (int c = 0; c < nColumns; ++c) {
    // Blank fields are the starting state, and a column that no effect covers goes to zmname with
    // no parts attached.
    setField(columns[c].name, kNameField, nullptr, 0);
    setField(columns[c].label, kLabelField, nullptr, 0);
  }
  // The node of one part: null when the index is outside the record's levels.
  auto nodeAt = [&](int r, std::int32_t index) -> LevelNameNode* {
    // Reference rows may carry an index that matches no level; the null stored for it keeps the
    // part's position in the column.
    const auto& list = nodes[static_cast<std::size_t>(r)];
    return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)] : nullptr;
  };
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    for (int m = 0; m < ef.nColumns; ++m) {
      const int c = ef.firstColumn + m;
      if (c < 0 || c >= nColumns) continue;
      ColumnNameRec& col = columns[c];
      // Each column of the effect has one table row of rowLen entries: first an index per part,
      // then one per CLASS variable.
      const std::int32_t* row = ef.levelTable ? ef.levelTable + static_cast<std::ptrdiff_t>(m) * ef.rowLen : nullptr;
      // The count is stored one higher than the length, so that 0 can mean "not given". A count of
      // 1 is an explicit empty joiner, and 2 is a joiner of one character.
      if (d->labelJoinerCount != 0) {
        col.sepint = d->labelJoiner;
        col.sepintLen = d->labelJoinerCount - 1;
      }
      col.nways = row ? ef.nParts + ef.nAllClass : 0;
      col.nquant = ef.nCont;
      col.ncoded = ef.nParts + ef.nCrossed;
      col.effectNum = e;
      if (col.nways > 0) {
        col.levelNodes = poolArray<LevelNameNode*>(pool, static_cast<std::size_t>(col.nways), 0x3006 | kPoolNoFail);
        for (int k = 0; k < ef.nParts; ++k) col.levelNodes[k] = nodeAt(ef.parts[k], row[k]);
        // CLASS indexes are shifted by nEft to reach their records, whereas parts index the
        // records directly.
        for (int i = 0; i < ef.nAllClass; ++i) col.levelNodes[ef.nParts + i] = nodeAt(d->nEft + ef.allClass[i], row[ef.nParts + i]);
      }
      if (col.nquant > 0) {
        col.quantNames = poolArray<QuantNameRec*>(pool, static_cast<std::size_t>(col.nquant), 0x3006 | kPoolNoFail);
        for (int j = 0; j < ef.nCont; ++j) col.quantNames[j] = &quant[ef.contList[j]];
      }
    }
  }
  // All level chains and column links must be complete at this point. The texts are then read back
  // from the name and label fields of the columns.
  for (int r = 0; r < nRecords; ++r) zmnprcl(&records[r], 1);
  zmname(columns, nColumns);

  // The strings outlive this call, so they cannot come from the working pool, which is destroyed
  // at the end.
  d->colNames = nColumns > 0 ? poolArray<char*>(levelPool, static_cast<std::size_t>(nColumns), kKeep) : nullptr;
  d->colLabels = nColumns > 0 ? poolArray<char*>(levelPool, static_cast<std::size_t>(nColumns), kKeep) : nullptr;
  for (int c = 0; c < nColumns; ++c) {
    // With an intercept, column 0 gets this fixed text whatever zmname produced for it. Its label
    // is copied after zname has processed the name, so both hold the same characters.
    if (c == 0 && !d->flags.noIntercept) {
      d->colNames[c] = poolText(levelPool, "Intercept", 9);
      zname(0, d->colNames[c], 9);
      d->colLabels[c] = poolText(levelPool, d->colNames[c], 9);
      d->maxNameLen = std::max(d->maxNameLen, 9);
      d->maxLabelLen = std::max(d->maxLabelLen, 9);
      continue;
    }
    // Names are limited to n characters, but labels keep their full stripped length.
    const int nameLen = std::min(std::max(wzstrip(columns[c].name, kNameField), 0), n);
    d->colNames[c] = poolText(levelPool, columns[c].name, nameLen);
    zname(0, d->colNames[c], nameLen);
    d->maxNameLen = std::max(d->maxNameLen, nameLen);
    const int labelLen = std::max(wzstrip(columns[c].label, kLabelField), 0);
    d->colLabels[c] = poolText(levelPool, columns[c].label, labelLen);
    d->maxLabelLen = std::max(d->maxLabelLen, labelLen);
  }
  // Records, level nodes and columns all vanish here, so nothing kept in the design may point to
  // them.
  xmpoold(pool);
  return 0;
}

namespace {

// The tree header has to come first, because a TreeNode pointer found by the search is cast back
// to this type. The counter holds the last number handed out for this text.
struct UniqNode {
  TreeNode link;
  std::int32_t counter;
  char text[kNameField + 1];
};

constexpr int kUniqKey = static_cast<int>(offsetof(UniqNode, text));

}  // namespace

// Keys are NUL-terminated, so the length argument is ignored and callers pass 0. Only the sign of
// the comparison is kept.
int clcmp(const void* a, const void* b, int, int offset) {
  const char* x = static_cast<const char*>(a) + offset;
  const char* y = static_cast<const char*>(b) + offset;
  const int c = wzstcom(x, static_cast<int>(std::strlen(x)), y, static_cast<int>(std::strlen(y)));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Takes the columns in order, so the first holder of a name keeps it and later ones get a number
// appended. Of the names A, A, A, A2 the result is A, A2, A3, A23: the last one finds A2 taken,
// with its counter at 2, and appends 3.
int UniqDups(LevRunContext* run) {
  LevContext* d = run->design;
  MemPool* levelPool = run->data->levelPool;
  const int nColumns = d->nColumns;
  if (nColumns <= 0 || !d->colNames) return 0;
  int longest = 0;
  for (int c = 0; c < nColumns; ++c) longest = std::max(longest, static_cast<int>(std::strlen(d->colNames[c])));
  // Leaves room for a suffix on the longest name, within the name limit. With 12 columns and a
  // longest name of 8, the two digits of 13 allow 10 characters.
  const int L = std::min(zmnNameLength(), longest + decimalDigits(static_cast<std::int64_t>(nColumns) + 1));
  MemPool* pool = xmpoolc(0, 1024, 0);
  if (!pool) xexit(1016);
  TreeNode* root = nullptr;
  for (int c = 0; c < nColumns; ++c) {
    char*& name = d->colNames[c];
    const int oldLen = static_cast<int>(std::strlen(name));
    const int f = std::min(oldLen, L);
    auto* node = poolRecord<UniqNode>(pool, 0x3006 | kPoolNoFail);
    std::memcpy(node->text, name, static_cast<std::size_t>(f));
    node->text[f] = '\0';
    node->counter = 1;
    bool suffixed = false;
    if (c > 0) {
      // The new text may be taken too, so the search repeats until nothing matches. Each hit
      // raises the counter of the node it found, which moves the number on.
      while (TreeNode* hit = ztrefdf(&root, node, 0, kUniqKey, clcmp)) {
        const std::int32_t k = ++reinterpret_cast<UniqNode*>(hit)->counter;
        const std::string digits = std::to_string(k);
        const int nd = static_cast<int>(digits.size());
        // The digits follow the text when they fit, else they end the text at L.
        const int at = f + nd <= L ? f : std::max(L - nd, 0);
        // The text is rebuilt from the original name each time, so suffixes do not pile up. With
        // L=8, ABCDEFGH and number 10 give ABCDEF10.
        std::memcpy(node->text, name, static_cast<std::size_t>(std::min(at, f)));
        std::memcpy(node->text + at, digits.data(), static_cast<std::size_t>(std::min(nd, kNameField - at)));
        node->text[std::min(at + nd, kNameField)] = '\0';
        node->counter = k;
        suffixed = true;
      }
    }
    const int newLen = static_cast<int>(std::strlen(node->text));
    if (suffixed) {
      // A longer name no longer fits its old storage; one of equal or smaller length is
      // overwritten in place.
      if (newLen > oldLen) {
        vmfree_handler(levelPool, name, -1, kPoolSizeUnknown);
        name = poolArray<char>(levelPool, static_cast<std::size_t>(newLen) + 1, kKeep);
      }
      d->flags.namesChanged = true;
    }
    // Runs for unsuffixed names as well, so a name longer than L is shortened here.
    std::memcpy(name, node->text, static_cast<std::size_t>(newLen) + 1);
    // The loop ended without a match, so the node is linked as a new key and later columns are
    // checked against the final text.
    ztrebdf(&root, &node->link, 0, kUniqKey, clcmp);
  }
  xmpoold(pool);
  return 0;
}

int zlevchk(LevRunContext* run) {
  const LevContext* d = run->design;
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    // Only a count of exactly 1 is reported; a variable with no levels is passed over, and the
    // return value is 0 either way.
    if (c.nLevels == 1) xpmlog(172, 398, c.var->nameView(), c.width, levelText(c, 0));
  }
  return 0;
}

// A count of 0 selects all effects, and the list is then not read. Without effectLabelNames both
// arguments are ignored and ParmName names all columns.
void zlevParmName(LevRunContext* run, int count, const std::int32_t* list) {
  LevContext* d = run->design;
  // Both routes only ever raise these maxima, so they must be cleared first.
  d->maxNameLen = d->maxLabelLen = 0;
  if (!d->effectLabelNames) {
    ParmName(run);
    return;
  }
  MemPool* pool = run->data->levelPool;
  if (d->nColumns > 0) {
    d->colNames = poolArray<char*>(pool, static_cast<std::size_t>(d->nColumns), 0x3006 | kPoolNoFail);
    d->colLabels = poolArray<char*>(pool, static_cast<std::size_t>(d->nColumns), 0x3006 | kPoolNoFail);
  }
  const int total = count == 0 ? d->nEffects : count;
  auto effectAt = [&](int k) { return count == 0 ? k : list[k]; };
  int width = 0;
  // The widest name among the chosen effects becomes the common start of the level texts, so
  // labels line up across effects.
  for (int k = 0; k < total; ++k) width = std::max(width, static_cast<int>(std::strlen(d->effects[effectAt(k)].name)));
  for (int k = 0; k < total; ++k) zlevEfParmLabel(d, pool, effectAt(k), width);
}

namespace {

// Label width of one CLASS variable in the alternative naming.
int classLabelWidth(const ClassVarRec& c) {
  // This is one less than the number of digits. Adding 0.5 keeps exact powers of ten from rounding
  // down: 9 levels give 0 and 10 give 1, so with the four-letter prefix the widths are 5 (OEFF9)
  // and 6 (OEFF10).
  const int digits = static_cast<int>(std::floor(std::log10(c.nLevels + 0.5)));
  switch (c.paramCode) {
    case 1: case 3: case 4: case 8: return digits + 5;
    case 5: case 10: return digits + 6;
    default: {
      int w = 0;
      for (int k = 0; k < c.nLevels; ++k) w = std::max(w, static_cast<int>(levelText(c, k).size()));
      return w;
    }
  }
}

// Appends to a bounded buffer.
struct Writer {
  char* out;
  int size;
  int at = 0;
  void put(std::string_view text) {
    // Text beyond the buffer is dropped silently, and at stays within size. No terminator is
    // written.
    const int count = std::min(static_cast<int>(text.size()), size - at);
    if (count > 0) std::memcpy(out + at, text.data(), static_cast<std::size_t>(count));
    at += std::max(count, 0);
  }
  void put(char c) { put(std::string_view(&c, 1)); }
};

// Writes the parts first and then the CLASS levels, each preceded by a separator. An index outside
// the levels still leaves its separator, so the positions of the other texts remain recognizable.
void writeLevelPart(const LevContext* d, const EffectRec* ef, const std::int32_t* row, Writer& w) {
  for (int k = 0; k < ef->nParts; ++k) {
    const EftRec& x = d->efts[ef->parts[k]];
    if (x.maxLevelNameLen == 0 || !x.levelNames) continue;
    w.put(' ');
    const int col = row[k];
    if (col >= 0 && col < x.nColumns)
      w.put(std::string_view(x.levelNames[col], static_cast<std::size_t>(x.levelNameLens ? x.levelNameLens[col] : std::strlen(x.levelNames[col]))));
  }
  for (int i = 0; i < ef->nAllClass; ++i) {
    const ClassVarRec& c = d->classVars[ef->allClass[i]];
    if (c.labelExcluded) continue;
    w.put(i == 0 ? ' ' : d->levelSeparator);
    const int level = row[ef->nParts + i];
    if (level < 0 || level >= c.nLevels) continue;
    if (codedForm(c.paramCode)) w.put(std::string_view(coded(c.paramCode, level + 1, false)).substr(0, kNameField));
    else w.put(levelText(c, level));
  }
}

}  // namespace

// Needs colNames and colLabels to be allocated already, and fills only the columns of effect e.
void zlevEfParmLabel(LevContext* d, MemPool* pool, int e, int nameWidth) {
  const EffectRec& ef = d->effects[e];
  int P = 0, Q = 0;
  for (int k = 0; k < ef.nParts; ++k) P += d->efts[ef.parts[k]].maxLevelNameLen + 1;
  for (int i = 0; i < ef.nAllClass; ++i) {
    const ClassVarRec& c = d->classVars[ef.allClass[i]];
    if (!c.labelExcluded) Q += 1 + classLabelWidth(c);
  }
  const int n = zmnNameLength();
  const std::string_view effectName(ef.name ? ef.name : "");
  // This is an upper bound: the longest text of each part and variable plus one separator apiece.
  // For an effect name width of 6 and one code 1 variable with 12 levels it is 6 + 7 = 13.
  const int size = P + std::max(nameWidth, static_cast<int>(effectName.size())) + Q;
  for (int m = 0; m < ef.nColumns; ++m) {
    const int c = ef.firstColumn + m;
    const std::int32_t* row = ef.levelTable ? ef.levelTable + static_cast<std::ptrdiff_t>(m) * ef.rowLen : nullptr;
    char* label = poolArray<char>(pool, static_cast<std::size_t>(size) + 1, kKeep);
    // Blanks are laid down first because the alignment below moves the write position without
    // writing anything.
    std::memset(label, ' ', static_cast<std::size_t>(size));
    Writer w{label, size};
    w.put(effectName);
    // Only mode 1 pads the effect name. DOSE at width 6 followed by OEFF3 gives two blanks of
    // padding, a separator and a label of 12 characters.
    if (d->effectLabelNames == 1) w.at = std::min(std::max(w.at, nameWidth), size);
    if (row) writeLevelPart(d, &ef, row, w);
    label[w.at] = '\0';
    d->colLabels[c] = label;
    d->maxLabelLen = std::max(d->maxLabelLen, w.at);

    std::string name;
    if (!d->numberedNames) {
      name.assign(label, static_cast<std::size_t>(std::min(w.at, n)));
    } else if (d->namePrefixCount == 0) {
      // The number counts columns within the effect, so it starts again at 1 for the next one.
      name = "_X" + std::to_string(m + 1);
    } else {
      // As with the joiner, the stored count is one above the length: COL with a count of 4 gives
      // COL1. A prefix shorter than that is padded with blanks.
      const int prefixLen = std::max(d->namePrefixCount - 1, 0);
      std::string prefix(d->namePrefix ? d->namePrefix : "");
      prefix.resize(static_cast<std::size_t>(prefixLen), ' ');
      name = prefix + std::to_string(m + 1);
    }
    if (static_cast<int>(name.size()) > n) name.resize(static_cast<std::size_t>(n));
    char* stored = poolText(pool, name.data(), static_cast<int>(name.size()));
    // Only names taken from the label go through zname; numbered names are stored as built.
    if (!d->numberedNames) zname(0, stored, static_cast<int>(name.size()));
    d->colNames[c] = stored;
    d->maxNameLen = std::max(d->maxNameLen, static_cast<int>(name.size()));
  }
}

// Returns the number of characters written. The buffer is not terminated, and row must not be
// null.
int zlevEfLevelLabel(const LevContext* d, const EffectRec* ef, char* out, int outSize, const std::int32_t* row) {
  Writer w{out, outSize};
  writeLevelPart(d, ef, row, w);
  return w.at;
}

// Computes the length without writing any text. A part without level names still counts as one
// character here although writeLevelPart skips it, so the result can exceed the text written.
int zlevLenLevelLabel(const LevContext* d, const EffectRec* ef, const std::int32_t* row) {
  int len = 0;
  for (int k = 0; k < ef->nParts; ++k) {
    const EftRec& x = d->efts[ef->parts[k]];
    const int col = row[k];
    const bool named = x.maxLevelNameLen != 0 && x.levelNames && col >= 0 && col < x.nColumns;
    len += named ? (x.levelNameLens ? x.levelNameLens[col] : static_cast<int>(std::strlen(x.levelNames[col]))) + 1 : 1;
  }
  for (int i = 0; i < ef->nAllClass; ++i) {
    const ClassVarRec& c = d->classVars[ef->allClass[i]];
    if (c.labelExcluded) continue;
    const int level = row[ef->nParts + i];
    // The index is zero-based, so 1.5 stands for the level number plus 0.5. Index 9 gives 1, hence
    // 7 characters for a separator and OEFF10.
    const int digits = static_cast<int>(std::floor(std::log10(level + 1.5)));
    switch (c.paramCode) {
      case 1: case 3: case 4: case 8: len += digits + 6; break;
      case 5: case 10: len += digits + 7; break;
      default: len += (level >= 0 && level < c.nLevels ? static_cast<int>(levelText(c, level).size()) : 0) + 1;
    }
  }
  return len;
}

// Results are indexed by CLASS variable slot, not by position within the effect. One of the two
// arrays is written per variable, and a level out of range leaves both untouched.
void zlevEfClassLevelTrue(const LevContext* d, const EffectRec* ef, const std::int32_t* row, char** texts, double* values) {
  for (int i = 0; i < ef->nAllClass; ++i) {
    const int slot = ef->allClass[i];
    const ClassVarRec& c = d->classVars[slot];
    const int level = row[ef->nParts + i];
    if (level < 0 || level >= c.nLevels) continue;
    // Code 1 takes the same coded form as every other naming routine.
    if (codedForm(c.paramCode)) {
      const std::string text = coded(c.paramCode, level + 1, false);
      // Only the characters are copied, with no terminator or padding, so the caller has to
      // prepare the buffer beforehand.
      std::memcpy(texts[slot], text.data(), std::min(text.size(), static_cast<std::size_t>(kNameField)));
    } else if (c.var->type == kNumericVar) {
      // The raw value is returned rather than the level text, so no precision is lost to
      // formatting.
      values[slot] = c.rawValues[level].number;
    } else {
      std::memcpy(texts[slot], c.rawValues[level].bytes, static_cast<std::size_t>(std::max(c.rawValues[level].length, 0)));
    }
  }
}

}  // namespace qrv
