// Coefficient rows of the fixed part of a CONTRAST or ESTIMATE statement over the MODEL design.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct LevContext;
struct ContrastEntry;

// Rows of an entry: an ESTIMATE's labelled rows, a CONTRAST's rows of either part.
std::int32_t contrastRowCount(const ContrastEntry& e);

// Builds contrastRowCount(e) rows (the entry's counts are per effect and per row) of design->nColumns doubles into rows: each named effect's values go into
// its columns in order (surplus values dropped after 172/236, missing ones stay zero), and the
// effects that contain a named effect but are not named themselves are filled in from it, from
// the closest named source. False when a named effect is not in the design or has no columns.
bool contrastFixedRows(const LevContext* design, const ContrastEntry& e, bool quiet, std::vector<double>& rows);

// Adds source s's coefficients of a row into target t, spread evenly over the level
// combinations of t that agree with each level of s. 1 when not possible.
std::int32_t Fillin(const LevContext* design, double* row, std::int32_t t, std::int32_t s);

}  // namespace qrv
