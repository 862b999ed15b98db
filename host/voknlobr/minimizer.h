#pragma once
// The optimizer core behind the bridge: box-constrained minimisation of a function of a few
// parameters, with the techniques, criteria and limits of the option record.
//
// Guarantees: no evaluation outside [lower, upper]; an objective that is missing, NaN or at
// least 1e150 in absolute value is a rejected point (the technique backtracks or shrinks its
// step); the run never reports a limit or a failed search as convergence; the last evaluation of
// a run is at the point it returns.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/optimizer.h"

namespace qrv::nlo {

struct IterationInfo {
  int64_t iteration = 0;
  double objective = 0.0;
  const double* x = nullptr;
  const double* gradient = nullptr;  // null for the simplex
  double maxGradient = 0.0;
  double step = 0.0;       // step length of the iteration
  int64_t functionCalls = 0;
  int activeBounds = 0;
};

struct Problem {
  int n = 0;
  const double* lower = nullptr;  // null: unbounded below
  const double* upper = nullptr;
  std::function<double(const double* x)> objective;  // required
  std::function<double(const double* x, double* g)> objectiveGradient;  // optional
  // Hessian as the lower triangle by rows, n(n+1)/2 entries.
  std::function<double(const double* x, double* g, double* h)> objectiveGradientHessian;  // optional
  // Second derivatives, as above, that only check a stop where objectiveGradientHessian is not
  // given (an approximation good near an optimum): a run never starts from them, and goes on from
  // them only where they refute a stop.
  std::function<double(const double* x, double* g, double* h)> stopHessian;  // optional
  std::function<int(const IterationInfo&)> onIteration;  // optional; non-zero stops the run
  std::function<void(const std::string&)> print;         // optional; the printed lines
};

struct Result {
  int32_t code = kOptimConverged;
  bool optimized = true;   // false: NONE or evaluation only, no iteration was asked for
  std::string reason;      // failure reason (empty on convergence)
  std::string criterion;   // the criterion that ended a converged run
  double criterionThreshold = 0.0;
  double criterionValue = 0.0;
  std::vector<double> x;
  std::vector<double> gradient;  // empty when no gradient was formed
  double objective = 0.0;
  double maxGradient = 0.0;
  // g'H^-1 g / 2 at the point returned (free parameters), with differenced second derivatives of
  // the analytic gradient where a criterion on an approximate model was checked there, else with
  // the technique's model; NaN without a gradient or a measured model.
  double remainingDecrease = 0.0;
  bool measuredModel = false;  // remainingDecrease is on second derivatives, not a secant model
  std::vector<double> measuredHessian;  // those second derivatives (n x n by rows) where measuredModel
  int64_t iterations = 0;
  int64_t functionCalls = 0;   // calls of any of the three functions
  int64_t gradientCalls = 0;   // analytic gradients
  int64_t hessianCalls = 0;    // analytic Hessians
  int activeBounds = 0;
  std::vector<std::string> notes;
};

// Runs the technique of `options` from x0. Options hold NaN for "the technique's default".
Result minimize(const Problem& problem, const OptimOptions& options, const double* x0);

// An objective the optimizer accepts: finite and below 1e150 in absolute value.
inline bool acceptableObjective(double f) { return f > -kOptimRejectedObjective && f < kOptimRejectedObjective; }

}  // namespace qrv::nlo
