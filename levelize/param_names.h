// Design-column names and labels: every column of a design gets a name formed like a variable
// name and a label of at most 256 characters, from its variables, levels and constructed parts.
#pragma once

#include <cstdint>

#include "levelize/run_context.h"

namespace qrv {

// Names and labels every column of the run's current design (colNames, colLabels, maxNameLen,
// maxLabelLen); the texts live in the run's level pool.
int ParmName(LevRunContext* run);
// Makes the column names of the current design unique with number suffixes.
int UniqDups(LevRunContext* run);
// Comparator of UniqDups' tree: the NUL-terminated texts at `offset`, blank-padded, case matters.
int clcmp(const void* a, const void* b, int unused, int offset);
// Logs every CLASS variable of the current design that has a single level.
int zlevchk(LevRunContext* run);
// Names the columns: the alternative naming when the design switches it on, else ParmName.
void zlevParmName(LevRunContext* run, int count, const std::int32_t* list);
// Alternative naming of one effect's columns: labels from the effect name and level texts, names
// from the labels or numbered; `nameWidth` is the longest effect name.
void zlevEfParmLabel(LevContext* design, MemPool* pool, int effect, int nameWidth);
// The level part of a label for one column (its row of the column level table), at most
// `outSize` characters, no terminator; returns the number written.
int zlevEfLevelLabel(const LevContext* design, const EffectRec* effect, char* out, int outSize, const std::int32_t* row);
// A length that zlevEfLevelLabel never exceeds for the same row.
int zlevLenLevelLabel(const LevContext* design, const EffectRec* effect, const std::int32_t* row);
// The true level of each CLASS variable of one column, in the slot of the variable's CLASS
// position: coded names and character raw values into `texts` (slots of at least
// max(32, rawWidth) characters, not terminated), numeric raw values into `values`.
void zlevEfClassLevelTrue(const LevContext* design, const EffectRec* effect, const std::int32_t* row, char** texts, double* values);

}  // namespace qrv
