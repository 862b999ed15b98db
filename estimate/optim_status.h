// The optimization status of the step: what the optimizer's callbacks and the iteration history
// share. Its vectors are made for every BY group.
#pragma once

#include <cstdint>

namespace qrv {

struct FaceSearch;
struct HeldHistoryRow;

struct OptimStatus {
  std::int16_t flags[4] = {};     // 0 cleared when a REML run starts; 1 set then; 2 set by every
                                  // reset; 3 cleared by every reset and every iteration
  double objective = 0;           // last evaluation; DBL_MAX or 1.3407807929943e154 when rejected
  double resetConstant = 0;       // 2.0 after every reset
  double* gradient = nullptr;     // the optimizer's gradient of the free parameters
  double* gradientCopy = nullptr; // k: the gradient at the last iteration
  double* hessian = nullptr;      // the optimizer's packed Hessian
  double lastObjective = 0;       // missing after a fresh reset
  double change = 0;              // missing at the first iteration
  double* x = nullptr;            // k: the free parameters shared with the optimizer
  double* lower = nullptr;        // k: bounds
  double* upper = nullptr;        // k
  double* step = nullptr;         // Step column of the iteration history, when a routine sets it
  // The optimizer moves each free parameter on its own scale: x[f] = theta / binaryScale[f], the
  // parameter's scale (estimate/working_scale.h) rounded to a power of two, so that the change of
  // scale is exact; its bounds are lower and upper on that scale.
  // The iteration history shows the parameters (shownX), gradient (gradientCopy) and largest
  // projected gradient entry (maxGradient) in the user's units.
  double* binaryScale = nullptr;  // k
  double* scaledLower = nullptr;  // k
  double* scaledUpper = nullptr;  // k
  double* shownX = nullptr;       // k
  // In a run after a failed search (eigenCs), a CS block's covariance c moves as the block's
  // other eigenvalue w = v + n c, beside its variance v: G = vI + cJ is positive definite exactly
  // where v and w are positive, bounds the optimizer can stop at, where c > -v/n is a limit
  // across two coordinates that a search meets only as rejected points. eigenOrder[f] is the
  // block order n for such a w (its v at f - 1), 0 for every other free parameter.
  double* eigenOrder = nullptr;   // k
  bool eigenCs = false;           // set for the runs after a failed search; cleared by a fresh reset
  // A CSH or UCH variance v moves as its root s = sqrt(v) (x[f] = s / binaryScale[f], its gradient
  // d/ds): its covariances s_i s_j rho are linear in s, so -2 l_R is smooth in s where in v it
  // changes as sqrt(v) near 0, with a slope without bound that a search cannot follow and that
  // hides a lower value at 0. rootVariance[f] is 1 for such a variance, 0 otherwise.
  char* rootVariance = nullptr;   // k
  double maxGradient = 0;
  std::int32_t iteration = 0;
  std::int32_t iterationOffset = 0;
  std::int32_t previousIteration = 0;
  std::int32_t runFlag = 0;       // 1 after every reset
  std::int32_t evaluationsThisIteration = 0;  // objective or derivative evaluations since the last row
  std::int32_t functionEvaluations = 0;   // the optimizer's count after the last objective call
  std::int32_t gradientEvaluations = 0;   // since the last iteration
  std::int32_t hessianEvaluations = 0;    // since the last iteration
  std::int32_t freeCount = 0;             // entries of x
  std::int32_t shownIteration = 0;        // printed and used in messages; -1 after a reset
  std::int32_t rejectionNoted = -1;       // the iteration whose rejected trial point was last logged
  bool residualFloorMet = false;      // a trial point of the fit had its residual variance at the floor
  // What -2 l_R may still fall by at the end of the last run, on second derivatives (analytic or
  // differenced) there; NaN where the run measured none.
  double measuredPromise = 0;
  std::int32_t markers[2] = {};
  std::int32_t running = 0;       // -1 after a reset, 1 while the optimizer runs, 0 after the run
  std::int32_t stopCode = 0;      // how the last run stopped (OptimCode)
  // Set for the next reset only: a parameter far from its scale (a variance near 0) is moved on
  // the scale of its value instead.
  bool scaleByValue = false;
  FaceSearch* faces = nullptr;    // the fit's search for starts on other faces of its roots, while it runs
  // While a fit runs, its iteration history's last row waits for the next, so that the evaluations
  // made after an iteration (judging a run's end, a turn, a start elsewhere) count in its row.
  HeldHistoryRow* heldRow = nullptr;
  // The fit's iteration history as shown: the largest iteration number of its rows and the
  // objective of its last row (NaN before the first), so that runs after the first number their
  // iterations after it and the last row can show the end the fit keeps.
  std::int32_t historyIterations = 0;
  double historyObjective = 0;
  std::int32_t historyStart = 0;  // the Start of the history's last row
  // Where the fit also starts from the corners of its blocks (estimate/corner_starts.h): the start
  // whose run the current point comes from (1: the fit's own starting values), shown in the
  // Iteration History's Start column, and the starts made. Both 0 in a fit without them.
  std::int32_t start = 0, starts = 0;
};

}  // namespace qrv
