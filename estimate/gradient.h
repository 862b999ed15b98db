// Analytic first derivatives of the -2 restricted log likelihood with respect to the free
// covariance parameters, and the average-information matrix of a VC model, at the point at which
// the mixed model equations were last built and solved.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct RandomSpec;

// Outcomes besides 0.
inline constexpr int kGradientNonPositiveVariance = 12;  // a VC (or free TOEP(1)) variance <= 0
inline constexpr int kHessianNonPositiveVariance = 13;   // a free variance met in a row is <= 0

// One per step; its vectors are sized for every BY group by the starting-value set-up.
struct GradientStore {
  double* gradient = nullptr;     // one entry per free parameter, in theta order
  double* information = nullptr;  // packed lower triangle by rows, of that order
  // theta of the last successful evaluation of an optimizer run, the RANDOM statements the root
  // form could serve then, and its mode (0: none). Its factorization, inverse diagonal and gradient
  // still stand, so a second call at the same point (the Hessian after a line search) computes
  // only what the first did not.
  double* evaluatedAt = nullptr;
  char* evaluatedForms = nullptr;  // one per RANDOM statement
  std::int32_t evaluatedMode = 0;
};

// The gradient into ctx->gradientStore->gradient: RANDOM structures in statement order, then the
// REPEATED parameters or the explicit residual variance. 0, 12 or 2000 (the gradient is then
// incomplete).
int QrvGradient(QrvContext* ctx);

// The gradient with respect to each distinct element of the G block `block` of a RANDOM structure,
// summed over subjects, packed lower by rows (off-diagonal entries stand for both G_ij and G_ji).
// Under NOPROFILE the trace and quadratic sums that the residual entry needs go to *traceSum and
// *quadSum. 0.
int QrvGGradientUn(QrvContext* ctx, const RandomSpec& spec, std::int64_t block, double* out, double* traceSum,
                   double* quadSum);

// The REPEATED part of the gradient from index r on. 0 without a REPEATED statement, else the
// code of the last QrvRGradientRi.
int QrvRGradient(QrvContext* ctx, std::int64_t r);

// tr(R^-1 D) - tr(C^- M) - e'R^-1 D R^-1 e over the subjects of GROUP block b, for the packed
// derivative D of that block, into *out. The rewind status (0).
int QrvRGradientRi(QrvContext* ctx, const double* d, std::int64_t b, double* out);

// The average-information matrix of the free variances into ctx->gradientStore->information.
// 0, or 13 (the matrix is then incomplete).
int QrvHessian(QrvContext* ctx);

// Number of free parameters among the optimized ones.
std::int64_t qrvFreeParmCount(const QrvContext* ctx);

}  // namespace qrv
