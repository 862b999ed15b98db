/*
 * Turns a column or level position of a design's effect into display text, and measures how wide
 * the table columns for it must be. EffectNam1 does the core work: the effect name goes to one
 * buffer and each CLASS level to the slot of its variable. ParName steps through the fixed columns
 * with it and MaxName finds the widths with it, while EffectName builds the one-line form for
 * BlockText and the block widths. MaxName and ParName work in the context's text buffers, so a
 * name must be used before the next one is made.
 */
#include "output/effect_names.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "inference/line.h"
#include "levelize/design.h"
#include "platform/datasets.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"

namespace qrv {
namespace {

// Only trailing blanks go; leading ones stay. A negative length counts as 0 and an all-blank text
// gives an empty view: "AB  " of length 4 becomes "AB".
std::string_view stripped(const char* text, std::int64_t length) {
  std::string_view s(text, static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  const auto end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::int64_t nameBufferLength(const LevContext* design) { return std::int64_t{design->sumWidth} + 300; }

std::string_view effectName(const EffectRec* effect) {
  return effect->name ? std::string_view(effect->name) : std::string_view();
}

// The CLASS level indexes of the effect's row at `position`: behind the constructed-part indexes
// of its column level table, else the sorted level combinations.
const std::int32_t* classLevels(const EffectRec* effect, std::int64_t position) {
  // A row holds rowLen indexes, the first nParts of them for constructed effects. With rowLen 3
  // and nParts 1, the CLASS levels of position 2 start at index 2 * 3 + 1 = 7.
  if (effect->levelTable) return effect->levelTable + position * effect->rowLen + effect->nParts;
  if (effect->combos) return effect->combos + position * effect->nAllClass;
  return nullptr;
}

QrvContext* contextOf(const LevContext* design) { return static_cast<QrvContext*>(design->hookData); }

// Copies one CLASS level into its slot: the formatted text of a numeric variable (and its raw
// value), the raw text of a character one; under TRUNCATE= the level's own text, which is all
// that its values share.
void loadLevel(char* slots, std::int32_t* levelLengths, double* rawValues, const LevContext* design,
               std::int32_t variable, std::int32_t level, std::int32_t slotWidth) {
  const ClassVarRec& v = design->classVars[variable];
  // Slots go by the variable's number in the design, not by its place in the effect: variable 2
  // with slots of 8 starts at character 16.
  char* slot = slots + static_cast<std::int64_t>(variable) * slotWidth;
  std::memset(slot, ' ', static_cast<std::size_t>(slotWidth));
  std::string_view text;
  if (v.var && v.var->type == kNumericVar) {
    text = stripped(v.levels[level], v.width);
    if (rawValues && v.rawValues) rawValues[variable] = v.rawValues[level].number;
  } else if (v.rawValues && v.truncChars <= 0) {
    text = stripped(v.rawValues[level].bytes, v.rawValues[level].length);
  } else {
    text = stripped(v.levels[level], v.width);
  }
  // Cutting before the copy keeps a long level out of the next variable's slot and makes the
  // stored length the one shown: 12 characters in a slot of 8 give 8.
  text = text.substr(0, static_cast<std::size_t>(slotWidth));
  if (!text.empty()) std::memcpy(slot, text.data(), text.size());  // an empty level text may have no bytes
  levelLengths[variable] = static_cast<std::int32_t>(text.size());
}

// Raises the widths by the names of every column of a design's effects (columns of the fixed
// design only as far as it has columns).
void measureEffects(QrvContext* ctx, const LevContext* design, std::int64_t maxColumns, std::int32_t* nameWidth,
                    std::int32_t* levelWidths) {
  // The count runs across effects, so the limit applies to the design as a whole: with effects of
  // 3 and 4 columns and a limit of 5, the second effect is measured for 2 columns.
  std::int64_t seen = 0;
  for (std::int32_t e = 0; e < design->nEffects && seen < maxColumns; ++e) {
    const EffectRec* effect = &design->effects[e];
    for (std::int64_t col = 0; col < effect->nColumns && seen < maxColumns; ++col, ++seen) {
      const std::int32_t length = EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths,
                                             ctx->classLevelValues, design, effect, col, ctx->maxClassWidth, 0);
      *nameWidth = std::max(*nameWidth, length);
      // Widths are kept per CLASS variable of the fixed design even while the random design is
      // measured, so both must number the variables alike for MaxName to merge them.
      const LevContext* fixed = ctx->levRun.design;
      for (std::int32_t v = 0; v < fixed->nClass; ++v) levelWidths[v] = std::max(levelWidths[v], ctx->classLevelLengths[v]);
    }
  }
}

// The widest one-line text of the level combinations of a SUBJECT= or GROUP= design; an effect with
// continuous variables is shown by number in at least `numberWidth`.
void measureBlocks(const LevContext* design, char* text, std::int32_t numberWidth, std::int32_t* width) {
  for (std::int32_t e = 0; e < design->nEffects; ++e) {
    const EffectRec* effect = &design->effects[e];
    if (effect->nCont > 0) {
      *width = std::max(*width, numberWidth);
      continue;
    }
    for (std::int64_t k = 0; k < effect->nCombos; ++k) *width = std::max(*width, EffectName(text, design, effect, k, 0));
  }
}

}  // namespace

std::int32_t EffectNam1(char* name, char* slots, std::int32_t* levelLengths, double* rawValues,
                        const LevContext* design, const EffectRec* effect, std::int64_t position,
                        std::int32_t slotWidth, std::int32_t keep) {
  QrvContext* ctx = contextOf(design);
  const std::string_view effectText = effectName(effect);
  std::memset(name, ' ', static_cast<std::size_t>(nameBufferLength(design)));
  const auto nameLength = static_cast<std::int32_t>(std::min<std::int64_t>(effectText.size(), nameBufferLength(design)));
  std::memcpy(name, effectText.data(), static_cast<std::size_t>(nameLength));

  // The context's own buffer is cleared over its recorded length, a caller's buffer only over the
  // nClass * slotWidth characters that its slots take up.
  const bool ownSlots = ctx && slots == ctx->levelTextBuffer;
  if (keep == 0 || position == -1) {
    const std::int64_t area = ownSlots ? ctx->levelTextBufferLength : std::int64_t{design->nClass} * slotWidth;
    std::memset(slots, ' ', static_cast<std::size_t>(area));
    if (levelLengths) std::fill_n(levelLengths, design->nClass, 0);
    if (rawValues) std::fill_n(rawValues, design->nClass, missingValue());
    // There is no row before the first, so position -1 has to leave before the level tables are
    // indexed.
    if (position == -1) return nameLength;
  }

  const std::int32_t* levels = classLevels(effect, position);
  if (effect->nAllClass > 0 && levels && effect->allClass && levelLengths)
    for (std::int32_t i = 0; i < effect->nAllClass; ++i)
      loadLevel(slots, levelLengths, rawValues, design, effect->allClass[i], levels[i], slotWidth);

  if (effect->nParts > 0 && ctx && ctx->eftLevelTexts && effect->levelTable) {
    // With the context's own slots and keep 0 this clearing is skipped: the texts are then blank
    // only as far as the clearing of levelTextBuffer above reaches them.
    if (!ownSlots || keep != 0)
      std::memset(ctx->eftLevelTexts, ' ', static_cast<std::size_t>(std::int64_t{ctx->eftLevelWidth} * design->nEft));
    const std::int32_t* row = effect->levelTable + position * effect->rowLen;
    for (std::int32_t m = 0; m < effect->nParts; ++m) {
      // parts[m] picks the constructed effect in the design and row[m] the level within it. The
      // text's place in eftLevelTexts goes by parts[m] too, not by m.
      const EftRec& eft = design->efts[effect->parts[m]];
      if (!eft.levelNames || !eft.levelNameLens) continue;
      const std::int32_t length = std::min(eft.levelNameLens[row[m]], ctx->eftLevelWidth);
      // A record of one column (a SPLIT spline's) may have no text for it.
      if (length <= 0 || !eft.levelNames[row[m]]) continue;
      std::memcpy(ctx->eftLevelTexts + std::int64_t{effect->parts[m]} * ctx->eftLevelWidth, eft.levelNames[row[m]],
                  static_cast<std::size_t>(length));
    }
  }
  return nameLength;
}

// The separators are left over from the initial blanking: length is the offset of the next piece,
// one past the separator. For "Trt" with level "B", B goes to offset 4, length moves to 6 and 5 is
// returned.
std::int32_t EffectName(char* text, const LevContext* design, const EffectRec* effect, std::int64_t position,
                        std::int32_t omitName) {
  const std::int64_t limit = nameBufferLength(design);
  std::memset(text, ' ', static_cast<std::size_t>(limit));
  const std::string_view name = effectName(effect);
  // The name's room is reserved even when omitName is set, so the levels start at the same offset
  // with or without it.
  std::int64_t length = static_cast<std::int64_t>(name.size()) + 1;
  if (!omitName) std::memcpy(text, name.data(), std::min<std::size_t>(name.size(), static_cast<std::size_t>(limit)));

  auto append = [&](std::string_view piece) {
    const std::int64_t at = length;
    length += static_cast<std::int64_t>(piece.size()) + 1;
    // A piece that does not fit together with its separator is left out whole, and false tells the
    // caller to add no more.
    if (length > limit) return false;
    if (!piece.empty()) std::memcpy(text + at, piece.data(), piece.size());
    return true;
  };
  if (effect->nParts > 0 && effect->levelTable) {
    const std::int32_t* row = effect->levelTable + position * effect->rowLen;
    for (std::int32_t m = 0; m < effect->nParts; ++m) {
      const EftRec& eft = design->efts[effect->parts[m]];
      if (eft.levelNames && eft.levelNameLens && !append({eft.levelNames[row[m]], static_cast<std::size_t>(eft.levelNameLens[row[m]])}))
        return static_cast<std::int32_t>(length - 1);
    }
  }
  if (const std::int32_t* levels = classLevels(effect, position)) {
    for (std::int32_t i = 0; i < effect->nAllClass; ++i) {
      const ClassVarRec& v = design->classVars[effect->allClass[i]];
      if (!append(stripped(v.levels[levels[i]], v.width))) break;
    }
  }
  return static_cast<std::int32_t>(length - 1);
}

void BlockText(char* cell, std::int32_t width, const LevContext* design, const EffectRec* effect, std::int64_t index) {
  if (width <= 0) return;
  std::memset(cell, ' ', static_cast<std::size_t>(width));
  if (!effect) return;
  if (effect->nCont > 0) {
    // The index counts from 0 and the text from 1: index 11 in a cell of 5 becomes "12" at offset
    // 3, behind three blanks.
    const std::string text = std::to_string(index + 1);
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(width));
    std::memcpy(cell + (static_cast<std::size_t>(width) - n), text.data(), n);
    return;
  }
  EffectName(cell, design, effect, index, 0);
}

// Runs the naming itself over the columns and keeps the largest lengths, so that the widths fit
// what EffectNam1 writes later. It must come before a table takes its column widths from the
// context.
std::int32_t MaxName(QrvContext* ctx) {
  const LevContext* fixed = ctx->levRun.design;
  // The BY-group set-up makes the name buffers; without them there is nothing to measure. A design
  // without CLASS variables has no level buffers and still has names.
  if (!fixed || !ctx->textBuffer) return 0;
  const std::int32_t c = fixed->nClass;
  if (c > 0 && (!ctx->levelTextBuffer || !ctx->classLevelLengths || !ctx->classLevelWidths)) return 0;
  // QrvTableMMEq takes 0 here to mean not yet measured. The name and level widths are reset with
  // it because measuring can only raise them.
  ctx->namesMeasured = 0;
  ctx->fixedNameWidth = ctx->randomNameWidth = 0;
  std::fill_n(ctx->classLevelWidthsFixed, c, 0);
  std::fill_n(ctx->classLevelWidthsRandom, c, 0);

  measureEffects(ctx, fixed, ctx->nFixedColumns, &ctx->fixedNameWidth, ctx->classLevelWidthsFixed);
  ctx->namesMeasured = ctx->fixedNameWidth;
  std::copy_n(ctx->classLevelWidthsFixed, c, ctx->classLevelWidths);

  if (ctx->randomSpecs && ctx->randomDesign) {
    measureEffects(ctx, ctx->randomDesign, INT64_MAX, &ctx->randomNameWidth, ctx->classLevelWidthsRandom);
    ctx->namesMeasured = std::max(ctx->fixedNameWidth, ctx->randomNameWidth);
    for (std::int32_t v = 0; v < c; ++v)
      ctx->classLevelWidths[v] = std::max(ctx->classLevelWidthsFixed[v], ctx->classLevelWidthsRandom[v]);
  }
  if (ctx->subjectDesign && ctx->subjectText) measureBlocks(ctx->subjectDesign, ctx->subjectText, 7, &ctx->subjectWidth);
  if (ctx->groupDesign && ctx->groupText) measureBlocks(ctx->groupDesign, ctx->groupText, 5, &ctx->groupWidth);

  ctx->effectWidth = ctx->namesMeasured;
  // The column can be wider than the value returned: a name width of 8 with an eftLevelWidth of 12
  // sets effectWidth to 12 and still returns 8.
  if (ctx->modelUsesEft) ctx->effectWidth = std::max(ctx->effectWidth, ctx->eftLevelWidth);
  return ctx->namesMeasured;
}

// The cursor starts at position -1 so that the first call takes the same increment as later ones
// and lands on column 0. The caller has to hand the same variables back unchanged between calls.
std::int32_t ParName(QrvContext* ctx, std::int32_t more, const LevContext** design, const EffectRec** effect,
                     std::int64_t* counter, std::int64_t* position, std::int64_t* columns) {
  if (!more) {
    *design = ctx->levRun.design;
    *effect = (*design)->nEffects > 0 ? &(*design)->effects[0] : nullptr;
    *counter = 0;
    *position = -1;
    *columns = ctx->nFixedColumns > 0 && *effect ? (*effect)->nColumns : 0;
  }
  if (*position < *columns - 1) {
    ++*position;
  } else {
    const EffectRec* end = (*design)->effects + (*design)->nEffects;
    const EffectRec* next = *effect ? *effect + 1 : end;
    while (next < end && next->nColumns <= 0) ++next;
    // The cursor stays as it was, so a further call with a nonzero `more` returns 0 again.
    if (next >= end) return 0;
    *effect = next;
    *position = 0;
    *columns = next->nColumns;
  }
  return EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, *design,
                    *effect, *position, ctx->maxClassWidth, 0);
}

// Here position only tells the missing form from a real level; the indexes come from the caller's
// array, not from the effect's tables. Nothing is cleared first, so slots of other variables keep
// their text.
void ClassLoad(char* slots, std::int32_t* levelLengths, double* rawValues, const LevContext* design,
               const EffectRec* effect, std::int64_t position, const std::int32_t* levels, std::int32_t slotWidth) {
  if (effect->nAllClass <= 0 || !effect->allClass) return;
  if (position == -1) {
    if (!rawValues) return;
    for (std::int32_t i = 0; i < effect->nAllClass; ++i) {
      const std::int32_t v = effect->allClass[i];
      char* slot = slots + static_cast<std::int64_t>(v) * slotWidth;
      std::memset(slot, ' ', static_cast<std::size_t>(slotWidth));
      slot[0] = '.';
      rawValues[v] = missingValue();
    }
    return;
  }
  if (!levels || !levelLengths) return;
  for (std::int32_t i = 0; i < effect->nAllClass; ++i)
    loadLevel(slots, levelLengths, rawValues, design, effect->allClass[i], levels[i], slotWidth);
}

std::int16_t SetHLMissing(LineRec* line) {
  const double miss = missingValue();
  line->estimate = line->stdErr = line->stat = line->p = line->lower = line->upper = miss;
  line->numDf = line->ddf = line->alpha = line->density = miss;
  // Without the ats flag these four fields keep their old contents, so they must not be read then.
  if (line->ats) line->atsNumDf = line->atsDenDf = line->atsStat = line->atsP = miss;
  if (line->densityFlag) line->density = line->chiSqDensity = miss;
  if (line->chiSqFlag) line->chiSq = line->chiSqP = line->chiSqDensity = miss;
  return line->chiSqFlag;
}

}  // namespace qrv
