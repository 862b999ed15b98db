// Names of the parameters of the mixed model equations as the tables show them: an effect name and
// one level text per CLASS variable and constructed effect, or a one-line text of name and levels
// for subject and group blocks; and the widths that size those columns for a BY group.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct LevContext;
struct EffectRec;
struct LineRec;

// Measures every name and level width of the BY group; returns the name width.
std::int32_t MaxName(QrvContext* ctx);

// Fills `name` with the effect's name and the level slots (one of `slotWidth` characters per
// CLASS variable of the design) with the levels of column `position`; returns the name length.
// A nonzero `keep` (with a position other than -1) leaves the slots of other variables alone;
// position -1 only clears the slots.
std::int32_t EffectNam1(char* name, char* slots, std::int32_t* levelLengths, double* rawValues,
                        const LevContext* design, const EffectRec* effect, std::int64_t position,
                        std::int32_t slotWidth, std::int32_t keep);

// Writes "name level level ..." of column (or level combination) `position` into `text` (the
// design's CLASS widths + 300 characters) and returns its length.
std::int32_t EffectName(char* text, const LevContext* design, const EffectRec* effect, std::int64_t position,
                        std::int32_t omitName);

// The text of level `index` of a SUBJECT= or GROUP= effect in a cell of `width` characters: the
// number index + 1 right-aligned when the effect has continuous variables, else "name level ...".
// A null effect blanks the cell.
void BlockText(char* cell, std::int32_t width, const LevContext* design, const EffectRec* effect, std::int64_t index);

// Steps through the fixed-effect parameters in column order: `more` 0 starts at the first. Names
// the parameter at the cursor (design, effect, counter, position, columns) and returns the name's
// length.
std::int32_t ParName(QrvContext* ctx, std::int32_t more, const LevContext** design, const EffectRec** effect,
                     std::int64_t* counter, std::int64_t* position, std::int64_t* columns);

// Fills the slots of the effect's CLASS variables from the level indexes given (one per CLASS
// variable of the effect); position -1 writes the missing-level form.
void ClassLoad(char* slots, std::int32_t* levelLengths, double* rawValues, const LevContext* design,
               const EffectRec* effect, std::int64_t position, const std::int32_t* levels, std::int32_t slotWidth);

// Sets every statistic of the line record to the missing value; returns its chi-square flag.
std::int16_t SetHLMissing(LineRec* line);

}  // namespace qrv
