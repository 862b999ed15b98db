// Solving the mixed model equations K s = r of a BY group for the current covariance parameters:
// directly through the matrix service, or by iteration on the data without storing K.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// The solve of every evaluation: solution, rankC and logDetC from the factorization, bXy = s'r
// and yPy as the penalised residual sum (QrvRefineYPy). Without equations bXy is 0 and yPy is yy;
// without used observations nothing changes. Always 0. Where the equations hold the G^- blocks as
// built (not EM's in-place updates), QrvRefineFixedSchur may follow.
int QrvSolve(QrvContext* ctx);

// The final solve: as QrvSolve and QrvRefineFixedSchur, plus the diagonal of K^- into cInvDiag
// and, for a model without RANDOM and REPEATED statements, the residual and model sums of squares
// and the residual variance; then the -2 restricted log likelihood. 0.
int QrvBLUP(QrvContext* ctx);

// The residual sum of squares of a model without RANDOM and REPEATED statements from the solve
// just made: y'Py = yy - 2 s'r + s'Cs (which is also left in yPy), or 0 where it lies within the
// rounding of yy, ssZero times y'Wy about the response's shift (a perfect fit).
double QrvFixedEffectsSse(QrvContext* ctx);

// The model sum of squares total - sse, or 0 where it lies within the rounding of the total.
double QrvModelSs(const QrvContext* ctx, double total, double sse);

// The fixed part of the solution for a constant response, e with X e = 1 over the used rows,
// from the factor of X'X (ctx->xxMatrix, factored unweighted): zero in every fixed column the
// factor drops, as in the solution of the equations. A no-op without a shift.
void QrvShiftConstant(QrvContext* ctx);

// Once the fit of a BY group is done, once: the solution for the response as read. The equations
// were built and solved for the response less its shift (ctx->yShift); the equations are linear
// in the response and a constant response has the solution (e, 0), so the shift times e goes back
// into the fixed part, and the fixed part before it is kept for residuals free of the shift.
void QrvUnshiftSolution(QrvContext* ctx);
// The solution for the response as read (null before the group has one). Only after
// QrvUnshiftSolution: the working solution is not one the user's response has.
const double* userSolution(const QrvContext* ctx);

// Outcomes of QrvSolveIOD.
inline constexpr int kIodConverged = 0;
inline constexpr int kIodIterationLimit = 16;

// Preconditioned (Jacobi) conjugate gradients on K s = r where every product K v is one pass over
// UTDATA plus the inverted G blocks. rhs must hold zeros: the first pass accumulates it. Stops
// when r'Mr <= tolerance^2 r0'Mr0; the iterations made go to *iterations. kIodConverged (also
// when the limit is below 1: nothing is done), or kIodIterationLimit with the last iterate in
// solution.
int QrvSolveIOD(QrvContext* ctx, std::int64_t limit, std::int64_t* iterations, double tolerance);

// One pass: the diagonal of K inverted into m (0 where it is below SINGULAR=), and r added into
// rhs. The rewind status (0).
int QrvIODGetConditioner(QrvContext* ctx, double* m);
// One pass: out = K v. The rewind status (0).
int QrvIODAxV(double* out, QrvContext* ctx, const double* v);
// The data parts of the two passes with a REPEATED statement, subject block by subject block. 0.
int QrvIODGetConditioner2(QrvContext* ctx, double* m);
int QrvIODAxV2(double* out, QrvContext* ctx, const double* v);

// out[i] = a[i] b[i], i < n.
void QrvPCCGConditioning(double* out, const double* a, const double* b, std::int64_t n);

}  // namespace qrv
