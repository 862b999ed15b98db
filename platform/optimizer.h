#pragma once
// The run-time optimizer "voknlobr": a box-constrained minimiser that the estimation code drives
// through a bridge area of records, as it would drive a module loaded at run time. The module
// writes the problem into the option record, offers its callbacks, runs, and reads back the
// counters, the run code and the status texts.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace qrv {

struct OptimBridge;

// Callbacks read the trial point from OptimOptions::x, write the objective into the evaluation
// record and the objective cell, the gradient into the evaluation record's gradient vector and
// the Hessian (lower triangle by rows) into the Hessian record, and increment the evaluation
// count of the counter record. A rejected point is signalled only through its objective value:
// missing, NaN or at least kOptimRejectedObjective in absolute value.
using OptimCallback = void (*)(OptimBridge& area);
// Called once per iteration with x, the objective cell, the gradient vector and the iteration
// counter at the new iterate; a non-zero return stops the run (code kOptimStoppedByCaller).
using OptimIterationCallback = int (*)(OptimBridge& area);

inline constexpr double kOptimRejectedObjective = 1e150;

// Techniques (NLOPTIONS TECHNIQUE= codes).
enum OptimTechnique : int32_t {
  kTechNone = 1,
  kTechTrustRegion = 2,
  kTechNewtonRaphson = 3,
  kTechNewtonRidge = 4,
  kTechDoubleDogleg = 9,
  kTechQuasiNewton = 10,
  kTechConjugateGradient = 13,
  kTechNelderMead = 14,
  kTechEvaluateOnly = 1000,  // evaluation at the start point only (the EM path's technique)
};

// UPDATE= codes: quasi-Newton and dogleg updates, conjugate-gradient formulas.
enum OptimUpdate : int32_t {
  kUpdateDefault = 0,
  kUpdateDbfgs = 1,
  kUpdateDdfp = 2,
  kUpdateBfgs = 6,
  kUpdateDfp = 7,
  kUpdatePowellBeale = 11,
  kUpdateFletcherReeves = 12,
  kUpdatePolakRibiere = 13,
  kUpdateConjugateDescent = 14,
};

// Run codes. 0 and above: the run finished (0 converged; the two marked codes stopped early
// without a convergence test); negative: the run failed, with a status text saying why.
enum OptimRunCode : int32_t {
  kOptimConverged = 0,
  kOptimStoppedByCaller = 123456,    // the iteration callback asked to stop
  kOptimStoppedAtTarget = 1234567,   // the objective reached ABSCONV=
  kOptimIterationLimit = -1,
  kOptimFunctionLimit = -2,
  kOptimTimeLimit = -3,
  kOptimLineSearchFailed = -4,
  kOptimBadStart = -5,               // the objective is rejected at the start point
  kOptimNoProgress = -6,             // trust region or ridge could not find a better point
  kOptimNoDescent = -7,              // no descent direction could be formed
  kOptimBadOptions = -8,             // the run was started on options validate refuses
  kOptimBadDerivatives = -9,         // gradient or Hessian unusable at an accepted point
};

// Criterion thresholds: the value and the number of successive iterations it must hold.
struct OptimCriterion {
  double value = std::numeric_limits<double>::quiet_NaN();  // NaN: the technique's default
  int32_t successive = 1;
};

// The option record. The estimation code writes the problem (count, x, bounds, technique,
// derivative step, line-search precision, user pointer); NLOPTIONS fills the rest.
// The limits a technique takes where MAXITER= and MAXFUNC= are not given.
inline constexpr std::int64_t defaultMaxIterations(std::int32_t technique) {
  return technique == kTechNelderMead ? 1000 : technique == kTechConjugateGradient ? 400 : 200;
}
inline constexpr std::int64_t defaultMaxFunctionCalls(std::int32_t technique) {
  return technique == kTechNelderMead ? 3000 : 5000;
}

// A NaN (or the missing value) in a double option means "the technique's default".
struct OptimOptions {
  static constexpr double kDefault = std::numeric_limits<double>::quiet_NaN();
  uint32_t flags = 0;        // bit 0: maximise (not offered; the procedure clears it)
  bool boundsGiven = false;
  int32_t technique = -1;
  int64_t nFree = 0;
  int64_t functionCount = 0;  // objective functions summed (must be 1)
  int64_t blockCount = 0;     // parameter blocks (must be 1)
  double maxIter = kDefault;  // read back by the procedure after NLOPTIONS
  double derivativeStep = kDefault;       // relative finite-difference step
  double lineSearchPrecision = kDefault;  // LSPRECISION=
  double* x = nullptr;        // shared with the callbacks; holds the result after a run
  const double* lower = nullptr;
  const double* upper = nullptr;
  void* user = nullptr;       // the procedure context

  // The rest of NLOPTIONS.
  int32_t update = kUpdateDefault;
  int32_t version = 0;            // 0: default
  int32_t lineSearch = 0;         // 1..8, 0: default
  double instep = kDefault;
  double maxStep = kDefault;
  int32_t maxStepIterations = 0;  // 0: every iteration
  bool dampStep = false;
  double dampStepFactor = 2.0;
  double infStep = kDefault;
  int32_t maxIterSecond = 0;      // MAXITER second number: restarts of the simplex
  double maxFunc = kDefault;
  double maxTime = kDefault;      // seconds
  int32_t minIter = 0;
  double absConv = kDefault;
  OptimCriterion absFConv, absGConv, absXConv, fConv, fConv2, gConv, gConv2, xConv;
  double fSize = 0.0;
  double xSize = 0.0;
  double restart = kDefault;
  bool inHessian = false;
  double inHessianValue = kDefault;  // INHESSIAN=r: r times I; INHESSIAN alone: the Hessian at the start
  double singular = kDefault;
  double aSingular = kDefault;
  double mSingular = kDefault;
  double vSingular = kDefault;       // held: no covariance matrix of the estimates is formed
  bool diagonalHessian = false;      // DIAHES: only the diagonal of the Hessian is used
  int32_t hessianScaling = -1;       // HESCAL= 0..3, -1: default
  double lcEpsilon = kDefault;
  double lcDeactivate = kDefault;
  double lcSingular = kDefault;      // held: bounds are never linearly dependent
  double covFuzz = kDefault;         // held: no covariance matrix of the estimates is formed
  bool noMiss = false;               // held: missing objectives are always rejected
  double randomSeed = kDefault;      // held
  std::string socket;                // held as data; never opened
  // Print options.
  bool printNone = false, printAll = false, printHistory = false, printLong = false,
       printShort = false, printSummary = false, printHistoryParms = false;
};

// The NLOPTIONS statement as the parser left it: slot k (present, number; "MISSING" is the
// missing value), bit k, and the SOCKET= name. The bridge's apply operation reads it.
struct NlOptionValues {
  static constexpr int kSlots = 80;
  std::array<bool, kSlots> present{};
  std::array<double, kSlots> value{};
  std::array<bool, kSlots> bit{};
  std::string socket;
  void set(int slot, double v) { present.at(slot) = true; value.at(slot) = v; }
  void setBit(int k) { bit.at(k) = true; }
};

struct OptimCallbacks {
  OptimCallback objective = nullptr;
  OptimCallback objectiveGradient = nullptr;
  OptimCallback objectiveGradientHessian = nullptr;
  // Second derivatives that check a run's stop only (nlo::Problem::stopHessian).
  OptimCallback stopHessian = nullptr;
};

// Convergence record: which criterion ended the run and its value (the numeric insert of the
// optimizer's convergence message, catalog 722 message 7).
struct OptimCriterionRecord {
  char name[16] = {};
  double threshold = 0.0;
  double value = 0.0;
};

struct OptimPrintRecord {
  void* outputManager = nullptr;  // non-null: print the optimizer's own tables
  char templateRoot[32] = {};
  int32_t templateRootLength = 0;
  char procedureName[32] = {};
  int32_t procedureNameLength = 0;
  std::function<void(std::string_view)> printLine;  // where printed lines go
  // Results of the last run.
  const std::string* notes = nullptr;  // notes of the run (e.g. a bound active at the end)
  int32_t noteCount = 0;
  const OptimCriterionRecord* convergence = nullptr;  // set when a criterion ended the run
  char statusText[264] = {};  // why the run or the options failed
  int32_t statusTextLength = 0;
};

struct OptimEvaluationRecord {
  void* context = nullptr;
  double* gradient = nullptr;  // nFree entries, owned by the bridge
  double objective = 0.0;
};

struct OptimCounterRecord {
  int64_t evaluations = 0;  // incremented by the callbacks
  double iteration = 0.0;   // current iteration
  double* objectiveCell = nullptr;
};

struct OptimHessianRecord {
  double* packed = nullptr;  // nFree*(nFree+1)/2 entries, lower triangle by rows
};

struct OptimRunRecord {
  OptimEvaluationRecord* evaluation = nullptr;
  int32_t code = 0;  // 1: no optimization was performed (NONE, evaluation only)
  OptimCriterionRecord* criterion = nullptr;
  OptimCounterRecord* counters = nullptr;
  OptimHessianRecord* hessian = nullptr;
  // Totals of the last run, counted by the bridge itself.
  int64_t iterations = 0;
  int64_t functionCalls = 0;
  int64_t gradientCalls = 0;
  int64_t hessianCalls = 0;
  int64_t activeBounds = 0;
  double objective = 0.0;
  double maxGradient = 0.0;  // largest projected gradient entry: current at each iteration callback, then final
  // What a converged run's objective may still fall by, g'H^-1 g / 2 on the free parameters with
  // the best second derivatives of its last point; NaN when the run has none.
  double remainingDecrease = 0.0;
  bool measuredModel = false;  // that decrease is on second derivatives, not a secant model
  // Those second derivatives (nFree x nFree by rows; owned by the bridge), or null.
  const double* measuredHessian = nullptr;
};

struct OptimBridgeOps {
  void (*terminate)(OptimBridge& area) = nullptr;
  int32_t (*run)(OptimBridge& area) = nullptr;
  void (*reset)(OptimBridge& area) = nullptr;  // options back to their defaults
  // 0 on success; otherwise the status text says which option was refused.
  int32_t (*applyOptions)(OptimBridge& area, OptimOptions& options, const NlOptionValues& statement) = nullptr;
  int32_t (*validate)(OptimBridge& area) = nullptr;
  void (*resetForReuse)(OptimBridge& area) = nullptr;  // keeps the options, clears the results
};

struct OptimBridgeState;  // the bridge's own storage

struct OptimBridge {
  OptimCallbacks* callbacks = nullptr;
  OptimPrintRecord* print = nullptr;
  OptimOptions* options = nullptr;
  void* module = nullptr;
  OptimRunRecord* run = nullptr;
  const OptimBridgeOps* ops = nullptr;
  OptimIterationCallback iterationCallback = nullptr;
  OptimBridgeState* state = nullptr;
};

// The bridge is loaded once per step: wiloadv(&handle, "voknlobr", 3, 1, 0, 1), viidb2g(handle,
// &entry), then entry(&area, scratch) creates the records in the area and fills the operations.

}  // namespace qrv
