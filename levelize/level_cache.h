// The levels that the observation look-up found for the raw values of a CLASS variable:
// an observation whose raw value was met before takes its level and text from here, without
// formatting the value and searching the sorted levels again.
#pragma once

#include <cstdint>

#include "levelize/design.h"
#include "levelize/raw_value_map.h"
#include "platform/formats.h"

namespace qrv {

struct LevelCache {
  // What the cached levels hold for: the data set and variable read, the variable's format and
  // width (which decide the text of a raw value), and the sorted levels the text was found in.
  const void* dataSet;
  const VarDescriptor* var;
  std::int32_t number;
  FormatSpec format;
  std::int32_t width;
  char* const* sortedLevels;
  std::int32_t nLevels;
  // Per level in level order, its index and then its text: what an observation takes from a hit,
  // side by side.
  char* records;
  std::int32_t recordSize;
  // Raw value -> its record, and beside it the level index (the record's own first member).
  BasicRawValueMap<std::int32_t> levels;  // numeric variables
  BasicRawTextMap<std::int32_t> texts;    // character variables
  // The level index of each whole number 0 <= v < nDense recorded in `levels` (-1: not recorded),
  // or null: numeric CLASS values are mostly small codes, and a look-up here stays in a small
  // array where the table's slots would be a cache miss.
  std::int32_t* denseLevels;
  std::int32_t nDense;
};

// The level index cached for a numeric raw value in the dense array, or -1.
inline std::int32_t denseLevel(const LevelCache* k, double raw) {
  if (!k->denseLevels) return -1;
  const std::int32_t at = denseIndex(raw, k->nDense);
  return at < 0 ? -1 : k->denseLevels[at];
}

// The cache of the variable's current levels as read from `dataSet`, or null when it has none
// that holds for them.
inline LevelCache* currentLevelCache(const ClassVarRec& c, const void* dataSet) {
  const LevelCache* k = c.levelCache;
  const FormatSpec& f = c.var->format;
  if (!k || k->dataSet != dataSet || k->var != c.var || k->number != c.var->number || k->format.kind != f.kind ||
      k->format.width != f.width || k->format.decimals != f.decimals || k->width != c.width ||
      k->sortedLevels != c.sortedLevels || k->nLevels != c.nLevels)
    return nullptr;
  return c.levelCache;
}

// The variable's cache made to hold for its current levels as read from `dataSet` (emptied when it
// held for others); its memory comes from `pool`, the pool of the levels.
LevelCache* renewLevelCache(MemPool* pool, ClassVarRec& c, const void* dataSet);

}  // namespace qrv
