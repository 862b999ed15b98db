// Spline effects: the options of a SPLINE statement, its column counts and its knots.
#pragma once

#include <cstdint>

#include "levelize/design.h"
#include "platform/parser.h"
#include "platform/pools.h"

namespace qrv {

struct SortControl;

// Results of the option parses.
inline constexpr int kSplineOk = 0;
inline constexpr int kSplineFailed = 1;      // message written; zlevPartialParseSpline: no columns
inline constexpr int kSplineBadScales = 2;   // first pass: ENDSCALE below STARTLEVEL
inline constexpr int kSplineBadPercent = 3;  // a percentile outside [0, 100]

// Fills `spline` (handed over zeroed) from the SPLINE statement `stmt`; writes the option
// conflicts of the statement and raises the design's return code. The knot and percentile lists
// are the statement's own, sorted and cleaned in place.
int zlevParseSpline(LevContext* design, EftSplineRec* spline, int nVars, StmtNode* stmt, const char* name,
                    int nameLen);
// First pass over a SPLINE statement: the members the record count needs, into the zeroed
// scratch record, without conflict messages. A percentile list is cleaned here once, and the
// statement's option is left so that the second pass reads it clean.
int zlevPartialParseSpline(LevContext* design, EftSplineRec* scratch, int nVars, StmtNode* stmt, const char* name,
                           int nameLen);
// Sorts n values ascending in place (a shell sort with power-of-two increments).
void zlevQSort(double* values, int n);
// The repeated-knot rule on the knot list (which = 1) or the percentile list (other values):
// each distinct knot keeps at most degree + 1 copies. Returns 1 when knots were dropped.
int zlevRepeatedKnotCheck(EftSplineRec* spline, int which, const char* name, int nameLen);

// Basis columns of one variable at one scale, from the option members of a spline record (the
// scale counts only under MULTISCALE).
std::int32_t splineColumnsPerScale(const EftSplineRec& spline, int scale);

// Knot placement for the current BY group of every variable of a spline record that computes its
// own values; fills the knot counts, knots, columns per variable, scratch arrays and the record's
// column count from `pool`. 0 placed; 1 a list knot outside the data range (message written,
// return code raised to at least 112), or (truncated power) a natural cubic spline with equal
// neighbouring knots (message 174/89, no return code).
int zlevBSplineKnots(EftRec* effect, LevContext* design, MemPool* pool, SortControl* sort);
int zlevTPFSplineKnots(EftRec* effect, LevContext* design, MemPool* pool, SortControl* sort);

// The boundaries just outside [lo, hi] of a B-spline of degree d.
void splineBoundaries(double lo, double hi, int degree, double* loB, double* hiB);

}  // namespace qrv
