// Exponential-substitution trapezoidal quadrature over the whole line, a half line or an interval,
// with an optional running power-of-base scale for integrands outside the range of doubles.
#pragma once

#include <cstdint>

namespace qrv {

struct QuadControl;

// Stores f(x) (with scaling: f(x) / base^(current scale exponent), after raising that exponent as
// needed) and returns 0; a non-zero return aborts the integral.
using QuadIntegrand = std::int32_t (*)(void* user, double* value, double x);

// The caller value-initialises the record, fills the inputs and calls zhrdys.
struct QuadControl {
  double sum = 0;            // sum of integrand values of the current pass
  double eps = 0;            // input: requested relative accuracy
  double termTolerance = 0;  // 0.33333333333333·eps
  double lastValue = 0;      // last weighted integrand value
  double referenceMagnitude = 0;
  double lower = 0, upper = 0, width = 0;  // a (kinds 2, 3), b (kind 3), b − a
  double estimate = 0;
  std::int32_t rightCount = 0, leftCount = 0;
  std::int32_t stopFlag = 0;
  std::int32_t strict = 0;  // input: a collapse after a non-negligible value fails
  double centre = 0;        // input
  double initialStep = 0;   // input: h0
  double step = 0, nextStep = 0;
  std::int32_t maxLevels = 0;  // input
  std::int32_t levelsDone = 0;
  std::uint32_t rangeKind = 0;  // input: 1 whole line, 2 [a, ∞), 3 [a, b]
  std::uint32_t testKind = 0;   // input: 0 relative with absolute floor, 1 relative
  double lastRelativeChange = 0;
  double scaleBase = 0;  // input when scaling
  double invLogBase = 0;
  std::int32_t previousScale = 0, currentScale = 0;  // caller sets both to −2147483647 when scaling
  std::int32_t scaling = 0;                          // input
  void* user = nullptr;                              // input
  QuadIntegrand integrand = nullptr;                 // input
  double logBase = 0;
  std::int32_t maxPointsPerSide = 0;  // input; below 32767 means 32767
  std::int32_t smallResult = 0;       // input: with test kind 1 and scaling, accept |estimate| < eps
  std::int32_t toleranceMarker = 0;   // input: 1234567 selects the level tolerance eps^(3/4)
  std::int32_t collapsed = 0;
  double collapseAbscissa = 0, collapseValue = 0;
};

// Status 0 with *result the integral (relative to base^currentScale when scaling), or 1.
std::int32_t zhrdys(QuadControl* q, double* result);

namespace quadf {
// Turns on scaling in powers of e from an empty exponent, as every caller in the library does.
void scaleByE(QuadControl* q);
// Runs zhrdys with scaling in powers of e; 0 with *logResult = log of the integral, or 1 when the
// quadrature fails or its result is not positive.
std::int32_t logIntegral(QuadControl* q, double* logResult);
// The integral of a distribution's tail into both log tails: scaling in powers of e, *active
// pointing at q while it runs (the integrand reaches the scale through it), the lower tail
// when lower is set, and the complement of the other.
std::int32_t integrateTails(QuadControl* q, QuadControl** active, bool lower, double* lcdf, double* lsdf);
}  // namespace quadf

}  // namespace qrv
