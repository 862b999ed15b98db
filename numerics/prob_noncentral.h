// Noncentral F and chi-square distributions in log form: distribution function, upper tail,
// density and quantiles, through request records and their dispatchers.
#pragma once

#include <cstdint>

namespace qrv {

struct QuadControl;

struct FncRequest {
  double x = 0;  // the F value; the result of the quantile modes
  double ndf = 0, ddf = 0;
  double nc = 0;
  double logCdf = 0, logSdf = 0, logDensity = 0;  // log SDF is also the upper quantile's target
  double tol = 0;
  double q = 0;                   // probability of the upper-tail quantile
  std::int32_t tailSelector = 0;  // 1 when the lower tail is the small one
  std::int32_t flags = 0;         // 1 distribution, 2 density, 4 lower quantile, 8 upper quantile
  double ddfOver2xNdf = 0, besselOrder = 0, halfOrder = 0, halfDdf = 0, lgammaHalfDdf = 0, halfDdfMinus1 = 0,
         sqrtNc = 0, logNc = 0;
  double bracketUp = 0, bracketDown = 0, pLower = 0;  // pLower: probability of the lower-tail quantile
  QuadControl* quad = nullptr;
  std::int32_t momentsKnown = 0;
  double mean = 0, stdDev = 0;
  double quantMinMagnitude = 0, quantTol = 0;
};

struct CncRequest {
  double p = 0;  // probability of the lower-tail quantile
  double x = 0, df = 0, nc = 0;
  double logCdf = 0, logSdf = 0, logDensity = 0;
  double tol = 0;
  double q = 0;  // probability of the upper-tail quantile
  std::int32_t tailSelector = 0;
  std::int32_t flags = 0;
  double besselOrder = 0, halfOrder = 0, sqrtNc = 0, spare = 0, bracketUp = 0, bracketDown = 0;
  QuadControl* quad = nullptr;
  std::int32_t momentsKnown = 0;
  double mean = 0, stdDev = 0;
  double minMagnitude = 0;
};

// Log CDF and log upper tail of F′; exact, then the chi-square limits, then a normal approximation.
// 0 on success; 1234567 for bad arguments; 1 when no approximation applies.
std::int32_t zlogFNCApproxLarge(double* lcdf, double* lsdf, double F, double ndf, double ddf, double nc);
std::int32_t zlogfnc(FncRequest* r);
std::int32_t zlogcnc(CncRequest* r);
std::int32_t zplbfnc(double* p, double F, double ndf, double ddf, double nc);
std::int32_t zplbcnc(double* cdf, double* sdf, double x, double df, double nc);
std::int32_t zldnfnc(double* out, double x, double ndf, double ddf, double nc);
std::int32_t zldncnc(double* out, double x, double df, double nc);

}  // namespace qrv
