// Central chi-square, t, F and beta distributions behind the p-values and critical values.
// Degrees of freedom of +infinity give the limiting distributions (normal, chi-square).
#pragma once

#include <cstdint>

namespace qrv {

// P(χ²_df > x); the missing value when the incomplete gamma fails.
double zpgx2(std::int64_t df, double x);
double zpgx2f(double x, double df);
double zpgx2DF1(double x);
// P(F_{ndf,ddf} > f); −1 for bad arguments, −2 when the incomplete beta fails.
double zprbf(double f, double ndf, double ddf);
// The same with a status (0, −1, −2); *out is the probability or the missing value.
std::int32_t zprbfNew(double* out, double f, double ndf, double ddf);
// Chi-square quantile: P(χ²_df ≤ *x) = p.
std::int32_t zqc(double* x, double p, double df);
// The same quantile through the noncentral chi-square routine with noncentrality 0.
std::int32_t zqcl(double* x, double p, double df);
// Student t quantile: P(T_df ≤ *t) = p.
std::int32_t zqt(double* t, double p, double df);
// Inverse incomplete beta: I_x(a, b) = p.
std::int32_t zprobin(double* x, double p, double a, double b);

}  // namespace qrv
