// The bridge area of the optimizer: records the estimation code writes and reads, and the
// operations that apply NLOPTIONS, validate, run and reset.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/voknlobr/bridge.h"
#include "host/voknlobr/minimizer.h"
#include "platform/messages.h"
#include "platform/optimizer.h"
#include "runtime/missing_value.h"
#include "shell/grammar.h"

namespace qrv {

// Holds the records that estimation code and the optimizer exchange, and the operations on them.
// voknlobrEntry allocates this state and points the area at its records and operation table; the
// caller then fills in options and callbacks and calls run. A run clears old results, validates,
// wraps the callbacks as an nlo::Problem, minimizes and copies the outcome back into the records.
// Trial points, objective and derivatives pass through shared buffers instead of callback
// arguments, so one area serves one run at a time. The area's record pointers lead into this state
// and end with it at terminate.
struct OptimBridgeState {
  OptimCallbacks callbacks;
  OptimPrintRecord print;
  OptimOptions options;
  OptimRunRecord run;
  OptimEvaluationRecord evaluation;
  OptimCounterRecord counters;
  OptimHessianRecord hessian;
  OptimCriterionRecord criterion;
  std::vector<double> gradient, hessianStore, measuredHessian;
  std::vector<std::string> notes;
  double objectiveCell = 0.0;
};

namespace {

// Catalog of the optimizer's own messages.
constexpr int kCatalog = 722;
// opValidate also returns these numbers as its result, so they are more than catalog entries.
constexpr int kMsgOutOfRange = 1, kMsgUpdate = 2, kMsgTechnique = 3, kMsgProblem = 4, kMsgBounds = 5,
              kMsgMaximise = 6;

// A value that is not given stands for "use the default" or, for a bound, "no bound on this side".
bool given(double v) { return !isMissing(v) && !std::isnan(v); }

// Text longer than the buffer is cut. A full buffer has no terminating zero, so a reader has to go
// by statusTextLength.
void setStatus(OptimBridge& area, const std::string& text) {
  OptimPrintRecord& pr = *area.print;
  size_t n = std::min(text.size(), sizeof(pr.statusText));
  std::memset(pr.statusText, 0, sizeof(pr.statusText));
  std::memcpy(pr.statusText, text.data(), n);
  pr.statusTextLength = static_cast<int32_t>(n);
}

// Options, callbacks and the derivative buffers are left alone; only what a run reports is
// cleared.
void clearResults(OptimBridge& area) {
  OptimBridgeState& s = *area.state;
  s.print.notes = nullptr;
  s.print.noteCount = 0;
  s.print.convergence = nullptr;
  setStatus(area, "");
  s.notes.clear();
  s.criterion = OptimCriterionRecord{};
  // Assigning a fresh run record would also wipe the four links that voknlobrEntry set up, so they
  // are saved here and put back.
  OptimEvaluationRecord* ev = s.run.evaluation;
  OptimCounterRecord* ct = s.run.counters;
  OptimHessianRecord* he = s.run.hessian;
  OptimCriterionRecord* cr = s.run.criterion;
  s.run = OptimRunRecord{};
  s.run.evaluation = ev, s.run.counters = ct, s.run.hessian = he, s.run.criterion = cr;
  s.counters.evaluations = 0;
  s.counters.iteration = 0.0;
  s.objectiveCell = 0.0;
  s.evaluation.objective = 0.0;
}

// Results reached through the area, such as the gradient, die with the state and must be copied
// out before this. The operation table is unhooked too; voknlobrEntry has to be called again
// before further use.
void opTerminate(OptimBridge& area) {
  delete area.state;
  area.state = nullptr;
  area.callbacks = nullptr;
  area.print = nullptr;
  area.options = nullptr;
  area.run = nullptr;
  area.ops = nullptr;
  area.iterationCallback = nullptr;
}

// Fresh options also drop the parameter vector, the bounds and the counts, so the caller must
// supply them again before the next run. Callbacks stay.
void opReset(OptimBridge& area) {
  area.state->options = OptimOptions{};
  clearResults(area);
}

// Unlike opReset this keeps the options, so the same problem can be run again.
void opResetForReuse(OptimBridge& area) { clearResults(area); }

// Refuses an option value the grammar should already have kept in range.
struct Refusal {
  std::string option;
  double value;
};

// A slot that is absent leaves its field as it was, so several NLOPTIONS statements add up.
// Refusals are collected and checking goes on: values that pass are stored even when the call
// returns 1.
int32_t opApplyOptions(OptimBridge& area, OptimOptions& o, const NlOptionValues& st) {
  auto has = [&](int slot) { return st.present.at(slot); };
  auto num = [&](int slot) { return st.value.at(slot); };
  std::vector<Refusal> refused;
  // A missing value skips the range test and is stored, unlike in the integer helper, which then
  // keeps the field. openLo excludes the lower end itself: SINGULAR refuses 0, accepts 1 and
  // refuses 1.5, while MAXTIME accepts 0.
  auto real = [&](int slot, const char* name, double& field, double lo, bool openLo, double hi = HUGE_VAL) {
    if (!has(slot)) return;
    double v = num(slot);
    if (given(v) && ((openLo ? v <= lo : v < lo) || v > hi)) refused.push_back({name, v});
    else field = v;
  };
  auto integer = [&](int slot, const char* name, int32_t& field, int lo, int hi) {
    if (!has(slot)) return;
    double v = num(slot);
    if (!given(v)) return;  // the default
    // The test comes before the cast, so only whole values in range are converted. VERSION takes 3
    // and refuses 4 and 2.5.
    if (v < lo || v > hi || v != std::floor(v)) refused.push_back({name, v});
    else field = static_cast<int32_t>(v);
  };
  // A count with no upper end: one beyond any run is held at the largest, which is never reached.
  auto count = [&](int slot, const char* name, int32_t& field, int lo) {
    if (!has(slot)) return;
    double v = num(slot);
    if (!given(v)) return;
    // For example 1e12 passes this test and is stored as 2147483647; casting it directly would be
    // undefined.
    if (v < lo || v != std::floor(v)) refused.push_back({name, v});
    else field = static_cast<int32_t>(std::min(v, static_cast<double>(INT32_MAX)));
  };
  // The threshold and the number of successive iterations sit in separate slots but share one
  // option name, so a refusal that names FCONV may concern either.
  auto criterion = [&](int slot, int second, const char* name, OptimCriterion& c) {
    real(slot, name, c.value, 0.0, false);
    count(second, name, c.successive, 1);
  };

  // Not range-checked here; opValidate decides whether the technique is offered.
  if (has(41)) {
    double t = num(41);
    if (given(t)) o.technique = static_cast<int32_t>(t);
  }
  if (has(42)) {
    double u = num(42);
    static const int kUpdates[] = {kUpdateDbfgs, kUpdateDdfp, kUpdateBfgs, kUpdateDfp, kUpdatePowellBeale,
                                   kUpdateFletcherReeves, kUpdatePolakRibiere, kUpdateConjugateDescent};
    // A missing value is refused here, where most options take it as the default. Whether the
    // update suits the technique is left to updateFits.
    if (!given(u) || std::find(std::begin(kUpdates), std::end(kUpdates), static_cast<int>(u)) == std::end(kUpdates))
      refused.push_back({"UPDATE", u});
    else o.update = static_cast<int32_t>(u);
  }
  integer(43, "VERSION", o.version, 1, 3);
  integer(40, "LINESEARCH", o.lineSearch, 1, 8);
  real(25, "INSTEP", o.instep, 0.0, true);
  real(29, "LSPRECISION", o.lineSearchPrecision, 0.0, true);
  real(32, "MAXSTEP", o.maxStep, 0.0, true);
  count(78, "MAXSTEP", o.maxStepIterations, 1);
  // The bit says the keyword was written, the slot whether a factor came with it. Without a factor
  // the field keeps its value.
  if (st.bit.at(1)) {
    o.dampStep = true;
    real(10, "DAMPSTEP", o.dampStepFactor, 0.0, true);
  }
  real(23, "INFSTEP", o.infStep, 0.0, true);
  if (has(31)) {  // MAXITER=n or MISSING (the technique's default)
    double v = num(31);
    if (given(v) && (v < 0 || v != std::floor(v))) refused.push_back({"MAXITER", v});
    else o.maxIter = given(v) ? v : missingValue();
  }
  count(77, "MAXITER", o.maxIterSecond, 1);
  real(30, "MAXFUNC", o.maxFunc, 0.0, false);
  // The field is a double, so the helper lets fractions through and whole numbers are checked
  // separately: 500 passes, 500.5 is refused.
  if (given(o.maxFunc) && o.maxFunc != std::floor(o.maxFunc)) refused.push_back({"MAXFUNC", o.maxFunc});
  real(33, "MAXTIME", o.maxTime, 0.0, false);
  count(34, "MINITER", o.minIter, 0);
  // Taken without a range test, so negative values are accepted.
  if (has(1)) o.absConv = num(1);
  criterion(2, 70, "ABSFCONV", o.absFConv);
  criterion(3, 71, "ABSGCONV", o.absGConv);
  criterion(4, 72, "ABSXCONV", o.absXConv);
  criterion(12, 74, "FCONV", o.fConv);
  criterion(11, 73, "FCONV2", o.fConv2);
  criterion(20, 76, "GCONV", o.gConv);
  criterion(19, 75, "GCONV2", o.gConv2);
  criterion(45, 79, "XCONV", o.xConv);
  real(17, "FSIZE", o.fSize, 0.0, false);
  real(46, "XSIZE", o.xSize, 0.0, false);
  real(37, "RESTART", o.restart, 1.0, false);
  // As with DAMPSTEP, the keyword alone turns the option on and a value is optional, but must be
  // above 0.
  if (st.bit.at(6)) {
    o.inHessian = true;
    real(24, "INHESSIAN", o.inHessianValue, 0.0, true);
  }
  real(39, "SINGULAR", o.singular, 0.0, true, 1.0);
  integer(22, "HESCAL", o.hessianScaling, 0, 3);
  real(5, "ASINGULAR", o.aSingular, 0.0, false);
  real(35, "MSINGULAR", o.mSingular, 0.0, false);
  real(44, "VSINGULAR", o.vSingular, 0.0, false);
  // The flags are or-ed in: a later statement without the keyword does not turn one off again.
  // opReset returns them to their defaults.
  o.diagonalHessian = o.diagonalHessian || st.bit.at(2);
  real(27, "LCEPSILON", o.lcEpsilon, 0.0, false);
  real(26, "LCDEACT", o.lcDeactivate, -HUGE_VAL, false);
  real(28, "LCSINGULAR", o.lcSingular, 0.0, false);
  real(47, "COVFUZZ", o.covFuzz, 0.0, false);
  o.printNone = o.printNone || st.bit.at(8);
  o.printAll = o.printAll || st.bit.at(9);
  o.printHistory = o.printHistory || st.bit.at(10);
  o.printLong = o.printLong || st.bit.at(12);
  o.printShort = o.printShort || st.bit.at(13);
  o.printSummary = o.printSummary || st.bit.at(14);
  o.printHistoryParms = o.printHistoryParms || st.bit.at(17);
  o.noMiss = o.noMiss || st.bit.at(7);
  real(36, "RANDOM", o.randomSeed, 1.0, false);
  if (has(48) || !st.socket.empty()) o.socket = st.socket;  // kept as data only

  if (refused.empty()) return 0;
  // Each refusal is logged, but the status text has room for one and names the first.
  for (const Refusal& r : refused) xpmlog(kCatalog, kMsgOutOfRange, r.option, r.value);
  setStatus(area, fmt::format("The value {:g} of the NLOPTIONS option {} is out of range.", refused[0].value,
                              refused[0].option));
  return 1;
}

// The default update fits every technique. Outside the three techniques listed, an explicit update
// is refused.
bool updateFits(int technique, int update) {
  if (update == kUpdateDefault) return true;
  switch (technique) {
    case kTechQuasiNewton:
      return update == kUpdateDbfgs || update == kUpdateDdfp || update == kUpdateBfgs || update == kUpdateDfp;
    case kTechDoubleDogleg: return update == kUpdateDbfgs || update == kUpdateDdfp;
    case kTechConjugateGradient:
      return update == kUpdatePowellBeale || update == kUpdateFletcherReeves || update == kUpdatePolakRibiere ||
             update == kUpdateConjugateDescent;
  }
  return false;
}

const char* updateName(int u) {
  switch (u) {
    case kUpdateDbfgs: return "DBFGS";
    case kUpdateDdfp: return "DDFP";
    case kUpdateBfgs: return "BFGS";
    case kUpdateDfp: return "DFP";
    case kUpdatePowellBeale: return "PB";
    case kUpdateFletcherReeves: return "FR";
    case kUpdatePolakRibiere: return "PR";
    case kUpdateConjugateDescent: return "CD";
  }
  return "?";
}

// A negative code means no technique was chosen. Only the returned value changes; the options keep
// the negative code.
int techniqueOf(const OptimOptions& o) { return o.technique < 0 ? kTechQuasiNewton : o.technique; }

// TECHNIQUE= code t by the keyword a statement writes (its first spelling); the bridge's own
// evaluation, and a code no keyword gives, by number.
std::string techniqueKeyword(int t) {
  // Spellings are separated by '|' and the first may end in '$', which is not part of the keyword:
  // "ABC$|AB" would give "ABC".
  for (const grammar::Statement& st : grammar::quorvelGrammar().statements)
    for (const grammar::Option& o : st.options) {
      if (o.spellings.substr(0, o.spellings.find('|')) != "TECHNIQUE") continue;
      for (const grammar::Choice& c : o.choices)
        if (c.code == t) {
          std::string_view first = c.spellings.substr(0, c.spellings.find('|'));
          if (first.ends_with('$')) first.remove_suffix(1);
          return std::string(first);
        }
    }
  return std::to_string(t);
}

// Checks run in order and stop at the first failure, which is logged, put in the status text and
// returned as its message number. Success returns 0 and leaves the status text as it is.
int32_t opValidate(OptimBridge& area) {
  const OptimOptions& o = *area.options;
  int t = techniqueOf(o);
  static const int kOffered[] = {kTechNone, kTechTrustRegion, kTechNewtonRaphson, kTechNewtonRidge, kTechDoubleDogleg,
                                 kTechQuasiNewton, kTechConjugateGradient, kTechNelderMead, kTechEvaluateOnly};
  auto fail = [&](int msg, const std::string& text) {
    setStatus(area, text);
    return msg;
  };
  if (std::find(std::begin(kOffered), std::end(kOffered), t) == std::end(kOffered)) {
    const std::string name = techniqueKeyword(t);
    xpmlog(kCatalog, kMsgTechnique, std::string_view(name));
    return fail(kMsgTechnique, fmt::format("TECHNIQUE={} is not offered by the optimizer.", name));
  }
  if (!updateFits(t, o.update)) {
    const std::string name = techniqueKeyword(t);
    xpmlog(kCatalog, kMsgUpdate, std::string_view(updateName(o.update)), std::string_view(name));
    return fail(kMsgUpdate, fmt::format("UPDATE={} does not apply to TECHNIQUE={}.", updateName(o.update), name));
  }
  if (o.flags & 1u) {
    xpmlog(kCatalog, kMsgMaximise);
    return fail(kMsgMaximise, "Maximisation is not offered by the optimizer.");
  }
  // Exactly one function and one block are accepted, besides a parameter vector and an objective
  // callback.
  if (o.nFree < 1 || !o.x || !area.callbacks || !area.callbacks->objective || o.functionCount != 1 ||
      o.blockCount != 1) {
    xpmlog(kCatalog, kMsgProblem);
    return fail(kMsgProblem, "The optimizer needs at least one free parameter and an objective function.");
  }
  if (o.boundsGiven) {
    if (!o.lower || !o.upper) {
      xpmlog(kCatalog, kMsgProblem);
      return fail(kMsgProblem, "Bounds were announced but the bound vectors are missing.");
    }
    // A bound that is missing leaves its side open. Equal bounds pass, since only a lower bound
    // above the upper one fails. Messages count parameters from 1.
    for (int64_t i = 0; i < o.nFree; ++i)
      if (given(o.lower[i]) && given(o.upper[i]) && o.lower[i] > o.upper[i]) {
        xpmlog(kCatalog, kMsgBounds, std::int64_t{i + 1}, o.lower[i], o.upper[i]);
        return fail(kMsgBounds, fmt::format("The lower bound {:g} of parameter {} exceeds its upper bound {:g}.",
                                            o.lower[i], i + 1, o.upper[i]));
      }
  }
  return 0;
}

int32_t opRun(OptimBridge& area) {
  OptimBridgeState& s = *area.state;
  // Must come before validation: a failed check writes the status text, which clearing afterwards
  // would erase.
  clearResults(area);
  if (opValidate(area) != 0) return kOptimBadOptions;
  OptimOptions& o = *area.options;
  const int n = static_cast<int>(o.nFree);
  const OptimCallbacks& cb = *area.callbacks;
  s.gradient.assign(n, 0.0);
  // Room for one triangle of the symmetric matrix with its diagonal: n = 3 needs 6 values. The
  // cast makes the product size_t, so a large n does not overflow int.
  s.hessianStore.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  // Taken after the assigns, which may move the vectors' storage. The pointers are renewed in each
  // run for that reason.
  s.evaluation.gradient = s.gradient.data();
  s.evaluation.context = o.user;
  s.hessian.packed = s.hessianStore.data();
  s.counters.objectiveCell = &s.objectiveCell;

  // Each call puts the trial point into the shared vector; a callback that leaves the
  // objective untouched reads as a rejected point.
  auto call = [&](OptimCallback fn, const double* x) {
    std::copy(x, x + n, o.x);
    s.evaluation.objective = missingValue();
    fn(area);
    return s.evaluation.objective;
  };
  nlo::Problem p;
  p.n = n;
  if (o.boundsGiven) {
    p.lower = o.lower;
    p.upper = o.upper;
  }
  p.objective = [&](const double* x) { return call(cb.objective, x); };
  if (cb.objectiveGradient)
    p.objectiveGradient = [&](const double* x, double* g) {
      // Zeroed first so that a callback which sets only some elements, or adds to them, does not
      // pick up the previous point's values.
      std::fill(s.gradient.begin(), s.gradient.end(), 0.0);
      double f = call(cb.objectiveGradient, x);
      std::copy(s.gradient.begin(), s.gradient.end(), g);
      return f;
    };
  auto withHessian = [&](OptimCallback fn) {
    // fn is captured by value because it is a parameter that ends when withHessian returns. The
    // other captures refer to locals of opRun, which outlive the call to minimize.
    return [&, fn](const double* x, double* g, double* h) {
      std::fill(s.gradient.begin(), s.gradient.end(), 0.0);
      std::fill(s.hessianStore.begin(), s.hessianStore.end(), 0.0);
      double f = call(fn, x);
      std::copy(s.gradient.begin(), s.gradient.end(), g);
      std::copy(s.hessianStore.begin(), s.hessianStore.end(), h);
      return f;
    };
  };
  if (cb.objectiveGradientHessian) p.objectiveGradientHessian = withHessian(cb.objectiveGradientHessian);
  if (cb.stopHessian) p.stopHessian = withHessian(cb.stopHessian);
  p.onIteration = [&](const nlo::IterationInfo& it) {
    // Evaluations overwrite the shared vector with trial points, so the iteration's own point is
    // put back before the iteration callback looks at it.
    std::copy(it.x, it.x + n, o.x);
    s.objectiveCell = it.objective;
    s.evaluation.objective = it.objective;
    // Without a gradient from the minimizer the buffer keeps what the last evaluation left there.
    if (it.gradient) std::copy(it.gradient, it.gradient + n, s.gradient.begin());
    s.counters.iteration = static_cast<double>(it.iteration);
    s.run.maxGradient = it.maxGradient;  // the iteration history reads it here
    return area.iterationCallback ? area.iterationCallback(area) : 0;
  };
  if (area.print->outputManager && area.print->printLine)
    p.print = [&](const std::string& line) { area.print->printLine(line); };

  // The start needs its own copy, because the first evaluation already writes into o.x.
  std::vector<double> x0(o.x, o.x + n);
  s.run.measuredHessian = nullptr;
  nlo::Result r = nlo::minimize(p, o, x0.data());

  // The last point evaluated need not be the result, so the final point and gradient replace
  // whatever the callbacks left behind.
  std::copy(r.x.begin(), r.x.end(), o.x);
  if (!r.gradient.empty()) std::copy(r.gradient.begin(), r.gradient.end(), s.gradient.begin());
  s.objectiveCell = r.objective;
  s.counters.iteration = static_cast<double>(r.iterations);
  // Separate from the function's return value: this is 0 or 1 by whether r.optimized is set, while
  // r.code is returned below.
  s.run.code = r.optimized ? 0 : 1;
  s.run.iterations = r.iterations;
  s.run.functionCalls = r.functionCalls;
  s.run.gradientCalls = r.gradientCalls;
  s.run.hessianCalls = r.hessianCalls;
  s.run.activeBounds = r.activeBounds;
  s.run.objective = r.objective;
  s.run.maxGradient = r.maxGradient;
  s.run.remainingDecrease = r.remainingDecrease;
  s.run.measuredModel = r.measuredModel;
  s.measuredHessian = std::move(r.measuredHessian);
  // The pointer leads into the state's own vector, so it holds after r is gone, until a later run
  // replaces the vector or terminate deletes the state.
  s.run.measuredHessian = s.measuredHessian.empty() ? nullptr : s.measuredHessian.data();
  if (r.code < 0) setStatus(area, r.reason);
  if (r.code == kOptimConverged && r.optimized && !r.criterion.empty()) {
    std::memset(s.criterion.name, 0, sizeof(s.criterion.name));
    // Copying at most one byte less than the buffer keeps a terminating zero from the memset
    // above.
    std::memcpy(s.criterion.name, r.criterion.data(), std::min(r.criterion.size(), sizeof(s.criterion.name) - 1));
    s.criterion.threshold = r.criterionThreshold;
    s.criterion.value = r.criterionValue;
    s.print.convergence = &s.criterion;
    // Copied into the state because r ends with this function while the print record goes on
    // pointing at the notes.
    s.notes = r.notes;
    s.print.notes = s.notes.empty() ? nullptr : s.notes.data();
    s.print.noteCount = static_cast<int32_t>(s.notes.size());
  }
  return r.code;
}

// Initialised by position, so the order must match the members of OptimBridgeOps.
const OptimBridgeOps kOps{opTerminate, opRun, opReset, opApplyOptions, opValidate, opResetForReuse};

}  // namespace

// Can be called again on the same area: existing state, with its options and callbacks, is kept
// and the pointers are simply set anew. On the first call area.state must be null.
int32_t voknlobrEntry(OptimBridge& area, void*) {
  if (!area.state) area.state = new OptimBridgeState;
  OptimBridgeState& s = *area.state;
  s.run.evaluation = &s.evaluation;
  s.run.counters = &s.counters;
  s.run.hessian = &s.hessian;
  s.run.criterion = &s.criterion;
  s.counters.objectiveCell = &s.objectiveCell;
  area.callbacks = &s.callbacks;
  area.print = &s.print;
  area.options = &s.options;
  area.run = &s.run;
  area.ops = &kOps;
  return 0;
}

// Untyped form of the entry. `area` must point to an OptimBridge and is dereferenced without a
// null test.
int voknlobrModuleEntry(void* area, void* scratch) {
  return voknlobrEntry(*static_cast<OptimBridge*>(area), scratch);
}

}  // namespace qrv
