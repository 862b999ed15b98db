/*
 * Keeps a design's lists of CLASS and continuous variables: it looks variables up by their data
 * set number, appends new ones and turns lists of numbers into positions. Both lists are pool
 * arrays that grow by copying into a larger array, so record addresses change while positions stay
 * valid. A lookup precedes each append, which keeps a variable from entering a list twice. The
 * width of a CLASS variable is fixed when it is added, so the design's levelWidth has to be set
 * beforehand.
 */
#include "levelize/design.h"

#include <algorithm>
#include <cstring>

#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"

namespace qrv {

std::int32_t classChars(std::int32_t levelWidth) { return levelWidth == 0 ? 16 : std::max(levelWidth, 0); }

std::int32_t classWidth(const VarDescriptor* var, std::int32_t levelWidth) {
  if (levelWidth >= 0) {
    // Numeric texts are ASCII. The first n characters of a character value take up to 4n bytes
    // of UTF-8, and never more than its formatted width.
    const std::int32_t chars = classChars(levelWidth);
    // With 8 characters kept, a formatted width of 20 gives 20, one of 40 gives 32, and one of 5
    // still gives 8.
    return var->type == kCharVar ? std::max(chars, std::min(4 * chars, var->formattedWidth())) : chars;
  }
  if (var->hasFormat()) return var->formattedWidth();
  if (var->type == kCharVar) return var->length;
  return kDefaultNumericWidth;
}

namespace {

VarDescriptor* descriptorOf(DataSet* ds, std::int32_t number) {
  VarDescriptor* d = nullptr;
  if (xvname(ds, number, &d) != 0 || !d) xexit(1012);
  return d;
}

int contPosition(const LevContext* design, std::int32_t number) {
  for (int j = 0; j < design->nCont; ++j)
    if (design->contVars[j].var && design->contVars[j].var->number == number) return j;
  return -1;
}

}  // namespace

int zlevAddContVars(DataSet* ds, LevContext* design, int n, const std::int32_t* numbers, std::int32_t* positions) {
  // Every new variable is checked before anything changes, so a refusal leaves no unusable record.
  int nNew = 0;
  for (int i = 0; i < n; ++i) {
    if (numbers[i] <= 0 || contPosition(design, numbers[i]) >= 0) continue;
    bool repeated = false;
    // A new number given twice, as in 7, 7, is counted once; in the second pass the repeat finds
    // the record the first one added.
    for (int k = 0; k < i; ++k) repeated |= numbers[k] == numbers[i];
    if (repeated) continue;
    if (descriptorOf(ds, numbers[i])->type != kNumericVar) return 1;
    ++nNew;
  }
  if (nNew > 0) {
    auto* grown = poolArray<ContVarRec>(stepPool(), static_cast<std::size_t>(design->nCont + nNew), 0x3006 | kPoolNoFail);
    if (design->nCont > 0) std::memcpy(grown, design->contVars, sizeof(ContVarRec) * static_cast<std::size_t>(design->nCont));
    // Freed only after the copy. Pointers into the old array are invalid from here on.
    if (design->contVars) vmfree_handler(stepPool(), design->contVars, -1, 4);
    design->contVars = grown;
  }
  for (int i = 0; i < n; ++i) {
    if (numbers[i] <= 0) continue;
    int pos = contPosition(design, numbers[i]);
    if (pos < 0) {
      pos = design->nCont++;
      design->contVars[pos].var = descriptorOf(ds, numbers[i]);
    }
    positions[i] = pos;
  }
  return 0;
}

int zlevPosOnClassList(const LevContext* design, std::int32_t number) {
  for (int i = 0; i < design->nClass; ++i)
    if (design->classVars[i].var && design->classVars[i].var->number == number) return i;
  return -1;
}

int zlevIsOnClassList(const LevContext* design, int n, const std::int32_t* numbers) {
  for (int i = 0; i < n; ++i)
    if (zlevPosOnClassList(design, numbers[i]) >= 0) return 1;
  return 0;
}

int zlevValidateClassList(const LevContext* design, int n, std::int32_t* numbers, std::int32_t* positions) {
  int missing = 0;
  for (int i = 0; i < n; ++i) {
    int pos = zlevPosOnClassList(design, numbers[i]);
    if (pos >= 0) {
      positions[i] = pos;
    } else {
      // A number not on the list is negated in place as a mark for the caller, and its position
      // entry stays unset. With only 4 listed, 4 and 9 become 4 and -9 and the result is 1.
      numbers[i] = -numbers[i];
      missing = 1;
    }
  }
  return missing;
}

int zlevMapClassVars(const LevContext* design, int n, std::int32_t* numbers) {
  int replaced = 0;
  for (int i = 0; i < n; ++i) {
    int pos = zlevPosOnClassList(design, numbers[i]);
    if (pos >= 0) {
      // Position 2 is stored as -2 and position 0 as 0, so an entry that is still positive was not
      // replaced.
      numbers[i] = -pos;
      ++replaced;
    }
  }
  return replaced;
}

int zlevAddToClassList(DataSet* ds, LevContext* design, int n, const std::int32_t* numbers) {
  for (int i = 0; i < n; ++i) {
    if (numbers[i] <= 0 || zlevPosOnClassList(design, numbers[i]) >= 0) continue;
    auto* grown = poolArray<ClassVarRec>(stepPool(), static_cast<std::size_t>(design->nClass + 1), 0x3006 | kPoolNoFail);
    if (design->nClass > 0) std::memcpy(grown, design->classVars, sizeof(ClassVarRec) * static_cast<std::size_t>(design->nClass));
    if (design->classVars) vmfree_handler(stepPool(), design->classVars, -1, 4);
    design->classVars = grown;
    ClassVarRec& c = design->classVars[design->nClass++];
    c.var = descriptorOf(ds, numbers[i]);
    c.width = classWidth(c.var, design->levelWidth);
    c.truncChars = classChars(design->levelWidth);
    // Texts lie end to end: widths 8 and 5, starting from a sumWidth of 0, get offsets 0 and 8 and
    // leave sumWidth at 13.
    c.offset = design->sumWidth;
    design->sumWidth += c.width;
    if (c.width > design->maxWidth) design->maxWidth = c.width;
  }
  return 0;
}

}  // namespace qrv
