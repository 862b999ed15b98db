// Polynomial effects: the options of a POLY statement, its term tables and its labels.
#pragma once

#include <cstdint>

#include "levelize/design.h"
#include "platform/parser.h"

namespace qrv {

// Fills `poly` (handed over zeroed) from the POLY statement over the n continuous variables
// `vars` (design indexes). Terms run degree by degree; within a degree, variable k times every
// term of the degree below from its first factor on. Returns 0.
int zlevParsePoly(LevContext* design, EftPolyRec* poly, int n, const std::int32_t* vars, const StmtNode* stmt,
                  const char* name, int nameLen);
// (a choose b), 2147483647 when it would pass that.
std::int32_t zlevBinCoef(std::int32_t a, std::int32_t b);
// Names a polynomial record: a separate term after its term, a polynomial kept whole after the
// statement with one column level name per term. Records of other kinds, and records already
// named, are left alone.
void zlevPolyLabel(const LevContext* design, EftRec* effect, const char* name, int nameLen);
// Label of one term of c factors (design indexes, a variable repeated for its power) into `out`,
// which holds zlevPolyTermLen characters.
void zlevPolyTermLabel(const LevContext* design, const EftPolyRec* poly, int c, const std::int32_t* vars, char* out);
std::int32_t zlevPolyTermLen(const LevContext* design, const EftPolyRec* poly, int c, const std::int32_t* vars);
// Records of a POLY statement of n variables: 1 under NOSEPARATE, else (n + DEGREE choose DEGREE)
// - 1, MDEGREE not taken into account.
std::int32_t zlevPolyNefts(const StmtNode* stmt, int n);

// The factors of term t (degree and design indexes) in the term tables.
int polyTermDegree(const EftPolyRec* poly, int t);
const std::int32_t* polyTermVars(const EftPolyRec* poly, int t);

}  // namespace qrv
