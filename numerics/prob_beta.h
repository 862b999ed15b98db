// The regularized incomplete beta function I_x(a, b): a direct form and a log-scale request form.
#pragma once

#include <cstdint>

namespace qrv {

// Request block of zlogbet. The caller value-initialises it, sets request, x, a, b (and p or q for a
// quantile) and the tolerance; everything else is work space.
struct BetaParms {
  std::int32_t request = 0;  // 1 log CDF and SDF; 2 log density; 4 quantile of p; 8 quantile of q
  double x = 0;              // the point, or the quantile
  double a = 0, b = 0;
  double logCdf = 0, logSdf = 0, logDensity = 0;
  double tolerance = 0;
  double fraction = 0;  // the continued fraction, then the log of the computed tail
  double y = 0;
  double aMinus1 = 0;  // a − 1; the unshifted a while the fraction runs shifted
  double aPlusB = 0;
  double savedX = 0, savedA = 0, savedB = 0;
  double p = 0;
  std::int32_t shifted = 0, swapped = 0;
  std::int32_t halley = 0;
  std::int32_t momentsKnown = 0;
  double mean = 0, stdDev = 0;
  double logScaleTolerance = 0;
  double start = 0;
  double target = 0;
  double q = 0;
  double halleyA = 0, halleyB = 0;
  std::uint8_t clamp = 0;
  std::uint8_t reflect = 0;
  double lowerBound = 0, upperBound = 0;
  double logTarget = 0;
  double cdfAtLower = 0, cdfAtUpper = 0;
};

// 0 done; 1 a or b above 2^53 (results untouched); −1 bad argument or no convergence (−1 and 0 stored).
std::int32_t zibeta(double* probability, double* density, double x, double a, double b);
// Status 0/1; fills the fields that the request bits ask for.
std::int32_t zlogbet(BetaParms* block);
// Log beta density; status 1 for bad arguments.
std::int32_t zldnbet(double* out, double x, double a, double b);

namespace betaf {
// zibeta with the complement y = 1 − x given exactly, so that x near 1 keeps its accuracy.
std::int32_t ibetaComplement(double* probability, double* density, double x, double y, double a, double b);
// Routines reached only through zlogbet, exposed for their own tests.
std::int32_t Verify(const BetaParms* block);
std::int32_t BetaContinuedFraction(BetaParms* block);
std::int32_t BetaIntegration(BetaParms* block);
std::int32_t ComputeTheDensity(BetaParms* block);
void CalculateTheMeanAndStdDeviation(BetaParms* block);
}  // namespace betaf

}  // namespace qrv
