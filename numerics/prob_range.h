// Distributions of multiple comparisons: the studentized range (Tukey, Tukey-Kramer) and the
// maximum of correlated t statistics whose correlations have the product form rho_ij =
// lambda_i * lambda_j (comparisons with a control, Dunnett; lambda = 0 gives the studentized
// maximum modulus of GT-2). A missing or infinite df gives the limiting normal distributions.
#pragma once

#include <cstdint>

namespace qrv {

// P(range of k independent N(0,1) <= w), Hartley's form (k >= 2).
double zprangeNormal(double w, int k);
// P(Q <= q) for the studentized range of k means with df degrees of freedom (df >= 1); the
// missing value for bad arguments. Copenhaver and Holland's integral over the scale.
double zprange(double q, int k, double df);
// P(max_i |T_i| <= t) (twoSided) or P(max_i T_i <= t), T_i = (lambda_i Z_0 + sqrt(1 - lambda_i^2)
// Z_i) / S with S^2 a chi-square over df / df; 0 <= lambda_i < 1.
double zpmaxt(double t, const double* lambda, int m, double df, bool twoSided);

// The root x in [lo, hi] of the increasing function f(x) = target, by bisection with secant steps
// (at most 200 evaluations); the missing value when f(lo) > target or f(hi) < target.
double solveIncreasing(double (*f)(double x, const void* data), const void* data, double target, double lo,
                       double hi);

}  // namespace qrv
