// Generic quantile solver: brackets the root of a monotone distribution function by geometric
// expansion, then runs secant steps on a logit transform of the probability.
#pragma once

#include <cstdint>

namespace qrv {

struct QuantSolver;
using QuantCallback = std::int32_t (*)(QuantSolver* solver);

// The caller value-initialises the record and fills mode, step kind, tolerances, value slot,
// user data, bounds and callbacks.
struct QuantSolver {
  std::uint32_t mode = 0;      // 0 probability p; 1 log p of the lower tail; 2 log p of the upper tail
  std::uint32_t stepKind = 0;  // 1 interpolation in x; 2 in log x (x > 0)
  std::int32_t status = 0;     // 0 success, 1 failure, 12345677 missing target or start below bound
  std::uint32_t bracketGiven = 0;
  double tol1 = 0;  // relative tolerance on the target; at least 1.053671212772351e-08
  double tol2 = 0;  // relative tolerance on the transformed value between iterates
  double* valueSlot = nullptr;  // target on entry; the callback stores F(current x) here
  double value = 0, valueLow = 0, valueHigh = 0;
  double tValue = 0, tLow = 0, tHigh = 0, tTarget = 0;
  double target = 0;
  double upFactor = 0, downFactor = 0;
  double xLow = 0, x = 0, xHigh = 0;  // x is the result
  double x0 = 0;
  void* user = nullptr;
  double lowerBound = 0;
  std::uint8_t converged = 0;
  QuantCallback initialGuess = nullptr;  // fills x0 and both factors; may be absent
  QuantCallback evaluate = nullptr;      // F at x into *valueSlot; 0 or a failure status
  std::uint8_t safeguard = 0;            // compare every secant step with a bisection step
};

// 0 with the root in solver->x, or 1.
std::int32_t zquant(QuantSolver* solver);

namespace quantf {
// Evaluates the function at x; 1 when the callback fails.
std::int32_t EvaluateTarget(QuantSolver* s, double x);
// Evaluates a caller-given bracket at both ends.
std::int32_t ComputeAtTheTwoEnds(QuantSolver* s);
// The set-up every upper-tail quantile of the library uses: a log upper-tail target in *slot,
// steps in log x from a lower bound of 0, tolerances 1.053671212772351e-08 and 1e-13.
void logUpperTail(QuantSolver* s, double* slot, void* user, QuantCallback initialGuess, QuantCallback evaluate);
}  // namespace quantf

}  // namespace qrv
