// The -2 restricted log likelihood of a BY group from what building and solving the mixed model
// equations leave in the fit state.
#pragma once

namespace qrv {

struct QrvContext;

// The value of a residual variance at or below SINGRES=: the cube root of the largest double, so
// that sums of such values stay finite.
inline constexpr double kM2LogLikeFloor = 5.643803094122288e102;

// -2 l_R = (N - rank X) log 2 pi + log|C| + log|G| + log|R| + y'Py of the equations in place, with
// the residual variance put back when the equations were built with it factored out. Missing
// after a failed factorization of C or with a missing residual variance.
double qrvM2LogLikeOf(const QrvContext* ctx);
// The same into m2LogLike. Always 0.
int QrvM2LogLike(QrvContext* ctx);

// y'Py at the current solution s of C s = r as the penalised residual sum of squares
// y'y - 2 s'r + s'Cs, summed in extended precision. It equals y'y - s'r at the exact solution but,
// unlike that difference, is stationary in s: the rounding error of the solve (times a large r
// when the response has a large mean) enters only to second order. Writes yPy; the equations
// must hold the values that were factored.
void QrvRefineYPy(QrvContext* ctx);

}  // namespace qrv
