// The fixed columns' pivots and y'Py taken again where eliminating the random columns cancelled
// most of their digits.
#pragma once

#include "estimate/working_scale.h"

namespace qrv {

struct QrvContext;

// After the solve of an evaluation (direct solve, no block in root form, the G^- blocks those the
// equations hold): where a kept fixed column's pivot is below kFixedPivotLoss of its diagonal, or
// y'Py below kResponseLoss of y'Wy, rewrites logDetC, yPy and the solution from the penalised
// residual sums of the fixed columns and the response on the random columns, summed row by row
// from the data (subject by subject through R^-1 with a REPEATED statement: a random intercept
// 1e10 times the R side's variances leaves y'R^-1y - b'T'R^-1y none of -2 l_R's digits), and
// hands the fixed columns' Schur complement
// to the factor for its inverse. Leaves everything as it is where the equations do not allow it.
// True when it rewrote them.
bool QrvRefineFixedSchur(QrvContext* ctx);

// Whether the group's evaluations can take those sums again from the data at all (no REPEATED
// statement, the direct solve, equations small enough): where they can, a fixed or random column
// that lies nearly in the other's span costs -2 l_R no digits.
bool QrvFixedSchurCovers(const QrvContext* ctx);


}  // namespace qrv
