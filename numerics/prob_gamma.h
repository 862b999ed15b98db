// The regularized incomplete gamma functions P(a, x) and Q(a, x): a direct form and a log-scale
// request form.
#pragma once

#include <cstdint>

namespace qrv {

struct QuadControl;

// Request block of zloggam. The caller value-initialises it and sets request, x, a (p or q for a
// quantile) and the tolerance; the rest is work space.
struct GammaParms {
  std::int32_t request = 0;  // 1 log CDF and SDF; 2 log density; 4 quantile of p; 8 quantile of q
  double p = 0;
  double x = 0;  // the point, or the quantile (the missing value when the upper quantile fails)
  double a = 0;
  double logCdf = 0, logSdf = 0, logDensity = 0;
  double tolerance = 0;
  double q = 0;
  double aMinus1 = 0;  // a − 1; the unshifted a while a method runs with a + 1
  double methodValue = 0;
  double stepUp = 0, stepDown = 0;
  QuadControl* quadrature = nullptr;
  double floor = 0;
};

// 0, or 1 (P = Q = −2, density 0) for a negative argument or a method that does not settle.
std::int32_t zigamma(double* P, double* Q, double* density, double x, double a);
// P by Wilson–Hilferty with a correction term; *Q = 1 − P.
double wilhil(double* Q, double a, double x);
std::int32_t zloggam(GammaParms* block);
std::int32_t zldngam(double* out, double x, double a);
// The block methods behind the CDF request.
std::int32_t zbsgam(GammaParms* block);
std::int32_t zasgam(GammaParms* block);
std::int32_t zintgam(GammaParms* block);
std::int32_t fntrgam(void* user, double* value, double t);
std::int32_t zsergam(GammaParms* block);
std::int32_t zcnf1gm(GammaParms* block);
std::int32_t zcnf2gm(GammaParms* block);
std::int32_t lwilhil(GammaParms* block);

namespace gammaf {
// log(1 + u), with the library's log of zero at u = −1.
double SpecialLog1PlusX(double u);
void ComputeTheInitialGuess(GammaParms* block);
void ComputeTheSDFInitialGuess(GammaParms* block);
std::int32_t ComputeTheSDFQuantile(GammaParms* block);
}  // namespace gammaf

}  // namespace qrv
