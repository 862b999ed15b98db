// The residuals of the fixed-effects fit, formed row by row from the data: of the response (the
// working scale of the covariance parameters, estimate/working_scale.h) and of each RANDOM column
// that the fixed effects could span (mme/spanned_effects.h).
//
// The sums of the X'X pass give y'y - b'X'y, whose terms are as large as the response about its
// shift: where fixed effects dominate the response (y = 5 + 1e7 x + e), or a covariate sits far
// from zero (a slope on t = 1e7 + days), the difference is rounding. A residual formed in a pass,
// r = y - x'b with b from the factor of X'X, is small where it is small; one step of refinement,
// d = (X'X)^- X'r, takes off what the factor's rounding left of the fixed effects in it, and
// r'r - d'X'r has no term larger than the residual itself. A residual is judged against the
// rounding of what formed it, sum of (|y| + |x|'|b|)^2 eps^2 over the rows: within
// kResidualRoundings of that it is nothing, wherever the data sit.
#pragma once

namespace qrv {

struct QrvContext;

// After X'X is factored: the working scale (DataUnits::residual), and, where the fixed effects
// dominate the response, the fit's own origin (ResponseShift::fitted, y'Wy about it); every
// candidate of mme/spanned_effects.h judged (RandomSpec::spannedByFixed). A residual that is
// nothing but rounding leaves the scale 0 and says so (856/1660).
void QrvFixedResiduals(QrvContext* ctx);

}  // namespace qrv
