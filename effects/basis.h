// Basis values of spline effects and term values of polynomial effects for one observation.
#pragma once

#include <cstdint>

#include "levelize/eft_records.h"

namespace qrv {

// Guarded power: status 0 done, 1 overflow, 2 a negative base with a power that is not whole,
// 3 a zero base with a power not above 0; the missing value for statuses 1 to 3.
double zpower(std::int32_t* status, double base, double power);

// Values of variable `v` of a spline record (its entry of the knot counts and knots) at x, into
// that variable's block `out`. B-spline: the d + 1 non-zero values, the rest of the block left as
// it is (the caller clears it).
void GetBSplineVals(EftSplineRec* spline, int v, double* out, double x);
void GetTPFSplineVals(EftSplineRec* spline, int v, double* out, double x);
void GetTPFSplineNaturalCubicVals(EftSplineRec* spline, int v, double* out, double x);
// Term values of a polynomial over the observation's continuous values (design order).
void GetPolyVals(EftPolyRec* poly, int n, const std::int32_t* vars, const double* values, double* out);

}  // namespace qrv
