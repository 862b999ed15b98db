// The bridge as the estimation code drives it: loaded by name, options applied from the
// NLOPTIONS statement, callbacks that read the shared point and write into the records, and the
// run codes, texts and counters read back.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "host/log.h"
#include "platform/optimizer.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "voknlobr/problems.h"

namespace qrv {
namespace {

// What the estimation code keeps: its parameters, bounds and a log of the bridge's calls.
struct Procedure {
  // x is both the start and the place where the result comes back, since the bridge is given its
  // address. The bounds contain the start and the minimum (1, 1). Assigning a new Procedure
  // replaces these buffers, so prepare must run afterwards to hand over the new addresses.
  std::vector<double> x{-1.2, 1.0}, lower{-5, -5}, upper{5, 5};
  // This vector and the three below it grow together, one entry per iteration callback, so an
  // index means the same iterate in all of them.
  std::vector<int> iterations;
  std::vector<double> iterationObjectives;
  // The first holds what the bridge reports, the second what is recomputed from the current point;
  // the test compares them pairwise.
  std::vector<double> iterationMaxGradients, maxGradientsAtIterates;
  std::vector<std::string> printed;
  std::vector<double> lastCalledAt;
  int rejectedCalls = 0;
  // Makes rosen refuse points with x2 above 1.2, which leaves the minimum at x2 = 1 reachable.
  bool refuseHighX2 = false;
};

// prepare stores &proc in options->user, and the callbacks get it back here through the evaluation
// record, so the bridge must carry the pointer across before it calls any of them.
Procedure* ctx(OptimBridge& a) { return static_cast<Procedure*>(a.run->evaluation->context); }

// Takes the point from the shared options->x, not from an argument, so the bridge must write each
// trial point there before calling. A null g asks for the value alone.
double rosen(OptimBridge& a, double* g) {
  const double* x = a.options->x;
  // Returns before the gradient is written, so after a refusal g still holds whatever was there
  // before.
  if (ctx(a)->refuseHighX2 && x[1] > 1.2) {
    ++ctx(a)->rejectedCalls;
    return DBL_MAX;
  }
  if (g) testproblems::classicalProblems()[0].g(x, g);
  return testproblems::classicalProblems()[0].f(x);
}
void store(OptimBridge& a, double f) {
  // A copy, not a pointer: the bridge goes on changing x, and the tests need to know where the
  // last evaluation took place.
  ctx(a)->lastCalledAt.assign(a.options->x, a.options->x + a.options->nFree);
  // The value goes both to the evaluation record and to the cell behind the counters;
  // iterationCallback reads the cell.
  a.run->evaluation->objective = f;
  *a.run->counters->objectiveCell = f;
  // Refused points are counted too, because this total has to agree with the bridge's own
  // functionCalls.
  ++a.run->counters->evaluations;
}
void objective(OptimBridge& a) { store(a, rosen(a, nullptr)); }
void objectiveGradient(OptimBridge& a) { store(a, rosen(a, a.run->evaluation->gradient)); }
// Writes the gradient and Hessian into the records first and stores the objective last. At a
// refused point the gradient is left alone but the Hessian is still computed.
void objectiveGradientHessian(OptimBridge& a) {
  double f = rosen(a, a.run->evaluation->gradient);
  testproblems::classicalProblems()[0].h(a.options->x, a.run->hessian->packed);
  store(a, f);
}
int iterationCallback(OptimBridge& a) {
  ctx(a)->iterations.push_back(static_cast<int>(a.run->counters->iteration));
  // The cell must hold the accepted iterate's objective at this moment, not that of a later
  // rejected trial, or the check for a non-increasing sequence fails.
  ctx(a)->iterationObjectives.push_back(*a.run->counters->objectiveCell);
  ctx(a)->iterationMaxGradients.push_back(a.run->maxGradient);
  // Calls the test problem directly into a local array, so this check neither adds to the
  // evaluation count nor disturbs the bridge's gradient or lastCalledAt.
  double g[2];
  testproblems::classicalProblems()[0].g(a.options->x, g);
  ctx(a)->maxGradientsAtIterates.push_back(std::max(std::fabs(g[0]), std::fabs(g[1])));
  return 0;
}

class Bridge : public ::testing::Test {
 protected:
  // Loads the module by name, asks for its entry point and lets the entry fill the area. Each step
  // needs the one before, so the checks are fatal; a fatal failure here skips the test body.
  void SetUp() override {
    ModuleHandle* handle = nullptr;
    ASSERT_EQ(wiloadv(&handle, "voknlobr", 3, 1, 0, 1), 0);
    ASSERT_NE(handle, nullptr);
    ModuleEntry entry = nullptr;
    ASSERT_EQ(viidb2g(handle, &entry), 0);
    ASSERT_NE(entry, nullptr);
    int scratch = 0;
    ASSERT_EQ(entry(&area, &scratch), 0);
    ASSERT_NE(area.ops, nullptr);
    ASSERT_NE(area.options, nullptr);
    ASSERT_NE(area.run, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so ops may still be null. The area is terminated while
    // proc, whose buffers it points to, is still alive.
    if (area.ops) area.ops->terminate(area);
  }
  // The preparation the estimation code makes before each run.
  void prepare(bool gradient, bool hessian, const NlOptionValues* statement = nullptr) {
    // reset comes first because it clears the options, x included; anything set before it would be
    // lost.
    area.ops->reset(area);
    OptimOptions& o = *area.options;
    o.nFree = 2;
    // The bridge works directly in this buffer, so proc must not be replaced between prepare and
    // the end of the run.
    o.x = proc.x.data();
    // Bit 0 is the one the "maximise" case sets and validate refuses.
    o.flags &= ~1u;
    o.functionCount = o.blockCount = 1;
    o.user = &proc;
    o.boundsGiven = true;
    o.lower = proc.lower.data();
    o.upper = proc.upper.data();
    area.callbacks->objective = objective;
    // A null callback tells the bridge that this derivative is not supplied; the runs with values
    // only must still converge.
    area.callbacks->objectiveGradient = gradient ? objectiveGradient : nullptr;
    area.callbacks->objectiveGradientHessian = hessian ? objectiveGradientHessian : nullptr;
    area.iterationCallback = iterationCallback;
    if (statement) {
      // Applied last, on top of the settings above. The assertion leaves only prepare on failure;
      // the calling test carries on.
      ASSERT_EQ(area.ops->applyOptions(area, o, *statement), 0);
    }
  }
  // Builds the string from the stored length, so it does not depend on a terminating zero.
  std::string status() const { return std::string(area.print->statusText, area.print->statusTextLength); }

  OptimBridge area;
  Procedure proc;
  LogCapture log;
};

TEST_F(Bridge, RunsEveryTechniqueThroughTheRecords) {
  const int techniques[] = {kTechQuasiNewton, kTechNewtonRaphson, kTechNewtonRidge, kTechTrustRegion,
                            kTechDoubleDogleg, kTechConjugateGradient, kTechNelderMead};
  for (int tech : techniques)
    for (bool derivatives : {true, false}) {
      SCOPED_TRACE(std::to_string(tech) + (derivatives ? " derivatives" : " values"));
      // Restores the start, since the previous run left its solution in proc.x; prepare then
      // passes on the new buffers.
      proc = Procedure{};
      NlOptionValues st;
      st.set(41, tech);
      st.set(3, 1e-7);  // ABSGCONV
      st.set(20, 1e-15);  // GCONV
      prepare(derivatives, derivatives, &st);
      area.options->technique = tech;
      ASSERT_EQ(area.ops->validate(area), 0) << status();
      int32_t code = area.ops->run(area);
      ASSERT_EQ(code, kOptimConverged) << status();
      // After success the status text is empty and the convergence record names the criterion. A
      // run stopped by a limit shows the reverse: text, and no convergence record.
      EXPECT_EQ(area.print->statusTextLength, 0);
      ASSERT_NE(area.print->convergence, nullptr);
      EXPECT_GT(std::string(area.print->convergence->name).size(), 0u);
      // Zero after a converged run; the techniques that do not iterate leave 1 here although run
      // itself returns 0.
      EXPECT_EQ(area.run->code, 0);
      EXPECT_NEAR(proc.x[0], 1.0, 1e-4);
      EXPECT_NEAR(proc.x[1], 1.0, 2e-4);
      // The callbacks' own count is the bridge's count of calls.
      EXPECT_EQ(area.run->counters->evaluations, area.run->functionCalls);
      // One iteration callback per iteration, numbered 1, 2, ..., with that iterate's objective.
      ASSERT_EQ(static_cast<int64_t>(proc.iterations.size()), area.run->iterations);
      for (size_t i = 0; i < proc.iterations.size(); ++i) EXPECT_EQ(proc.iterations[i], static_cast<int>(i) + 1);
      // Equality is allowed because a simplex iteration can finish without improving its best
      // point.
      for (size_t i = 1; i < proc.iterationObjectives.size(); ++i)
        EXPECT_LE(proc.iterationObjectives[i], proc.iterationObjectives[i - 1]);
      EXPECT_DOUBLE_EQ(proc.iterationObjectives.back(), area.run->objective);
      // The largest gradient entry is current at each iteration (no bound is active here).
      if (tech != kTechNelderMead) {
        for (size_t i = 0; i < proc.iterationMaxGradients.size(); ++i)
          EXPECT_NEAR(proc.iterationMaxGradients[i], proc.maxGradientsAtIterates[i],
                      1e-5 * (1.0 + proc.maxGradientsAtIterates[i])) << "iteration " << i + 1;
      }
      EXPECT_DOUBLE_EQ(*area.run->counters->objectiveCell, testproblems::classicalProblems()[0].f(proc.x.data()));
      // The caller's state follows its last evaluation: that was at the point handed back.
      EXPECT_EQ(proc.lastCalledAt, proc.x);
    }
}

// The start is still evaluated once the technique is none or evaluate-only: 100(1 - 1.44)^2 +
// 2.2^2 = 19.36 + 4.84 = 24.2. The point, the iteration count and the callback log must stay
// untouched.
TEST_F(Bridge, NoneReturnsTheStartWithoutIterating) {
  for (int tech : {kTechNone, kTechEvaluateOnly}) {
    proc = Procedure{};
    prepare(true, false);
    area.options->technique = tech;
    ASSERT_EQ(area.ops->validate(area), 0) << status();
    EXPECT_EQ(area.ops->run(area), 0);
    EXPECT_EQ(area.run->code, 1);
    EXPECT_EQ(area.run->iterations, 0);
    EXPECT_TRUE(proc.iterations.empty());
    EXPECT_EQ(area.print->convergence, nullptr);
    EXPECT_EQ(area.print->statusTextLength, 0);
    EXPECT_EQ(proc.x, (std::vector<double>{-1.2, 1.0}));
    EXPECT_DOUBLE_EQ(area.run->objective, 24.2);
  }
}

TEST_F(Bridge, LimitsAreFailuresWithReasons) {
  struct Limit {
    int slot;
    double value;
    int32_t code;
  };
  // Slots 31, 30 and 33 are maxIter, maxFunc and maxTime. Three iterations or ten calls are too
  // few from this start, and a time limit of 0 must count as already used up, not as no limit.
  const Limit limits[] = {{31, 3, kOptimIterationLimit}, {30, 10, kOptimFunctionLimit}, {33, 0, kOptimTimeLimit}};
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.slot);
    proc = Procedure{};
    NlOptionValues st;
    st.set(l.slot, l.value);
    prepare(true, false, &st);
    area.options->technique = kTechQuasiNewton;
    EXPECT_EQ(area.ops->run(area), l.code);
    EXPECT_GT(area.print->statusTextLength, 0);
    EXPECT_EQ(area.print->convergence, nullptr);
    if (l.slot == 31) {
      EXPECT_EQ(area.options->maxIter, 3.0);  // read back by the procedure
      EXPECT_EQ(area.run->iterations, 3);
      EXPECT_EQ(proc.iterations.size(), 3u);
    }
    // The point handed back is the last accepted iterate, and the last evaluation was there.
    EXPECT_DOUBLE_EQ(area.run->objective, testproblems::classicalProblems()[0].f(proc.x.data()));
    // A run can be cut off after a trial that was not accepted, so the bridge has to leave the
    // caller's state at the point it returns.
    EXPECT_EQ(proc.lastCalledAt, proc.x);
  }
}

TEST_F(Bridge, MaxIterMissingMeansTheDefault) {
  NlOptionValues st;
  // An explicitly missing value must stay missing in the options instead of turning into a number.
  st.set(31, missingValue());
  prepare(true, false, &st);
  EXPECT_TRUE(isMissing(area.options->maxIter));
}

TEST_F(Bridge, RejectedValuesFromTheCallbackAreNeverAccepted) {
  for (int tech : {kTechQuasiNewton, kTechTrustRegion, kTechNelderMead}) {
    proc = Procedure{};
    proc.refuseHighX2 = true;
    proc.x = {-1.2, 1.0};
    NlOptionValues st;
    st.set(25, 3.0);  // INSTEP: a first step that reaches the refused region
    prepare(tech != kTechNelderMead, tech == kTechTrustRegion, &st);
    area.options->technique = tech;
    ASSERT_EQ(area.ops->run(area), kOptimConverged) << status();
    // A refused point returns DBL_MAX, about 1.8e308, while the start is worth 24.2, so 1e150
    // separates an accepted refusal from a genuine objective.
    for (double f : proc.iterationObjectives) EXPECT_LT(f, 1e150);
    EXPECT_NEAR(proc.x[0], 1.0, 1e-3);
  }
}

TEST_F(Bridge, OptionsAreRefusedWithMessages) {
  struct Refusal {
    const char* what;
    // Changes the statement, the prepared area or both. The lambdas capture nothing, which lets
    // them convert to plain function pointers.
    void (*setUp)(OptimBridge&, NlOptionValues&);
    // True when applyOptions itself must refuse; false when the values are accepted one by one and
    // validate must reject the combination.
    bool atApply;
    int message;
  };
  const Refusal cases[] = {
      {"LINESEARCH=9", [](OptimBridge&, NlOptionValues& s) { s.set(40, 9); }, true, 1},
      {"HESCAL=4", [](OptimBridge&, NlOptionValues& s) { s.set(22, 4); }, true, 1},
      {"UPDATE=FR with QUANEW", [](OptimBridge& a, NlOptionValues& s) {
         s.set(42, kUpdateFletcherReeves);
         a.options->technique = kTechQuasiNewton;
       }, false, 2},
      {"UPDATE=BFGS with NEWRAP", [](OptimBridge& a, NlOptionValues& s) {
         s.set(42, kUpdateBfgs);
         a.options->technique = kTechNewtonRaphson;
       }, false, 2},
      {"LEVMAR", [](OptimBridge& a, NlOptionValues&) { a.options->technique = 8; }, false, 3},
      {"no free parameter", [](OptimBridge& a, NlOptionValues&) { a.options->nFree = 0; }, false, 4},
      {"crossing bounds", [](OptimBridge& a, NlOptionValues&) {
         // Puts the lower bound of x2 at 6, above its upper bound of 5. The write lands in
         // proc.lower, which is not const, and the next case starts from a new Procedure.
         const_cast<double*>(a.options->lower)[1] = 6.0;
       }, false, 5},
      {"maximise", [](OptimBridge& a, NlOptionValues&) { a.options->flags |= 1u; }, false, 6},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    proc = Procedure{};
    // Some cases share a message number, so a message left over from an earlier case could satisfy
    // the check for a later one.
    log.clear();
    // Called without a statement so that setUp can change the prepared options afterwards.
    // applyOptions is then called by hand, which makes its return code visible and avoids a reset
    // that would wipe those changes.
    prepare(true, false);
    NlOptionValues st;
    c.setUp(area, st);
    int32_t applied = area.ops->applyOptions(area, *area.options, st);
    if (c.atApply) {
      EXPECT_NE(applied, 0);
    } else {
      EXPECT_EQ(applied, 0);
      EXPECT_NE(area.ops->validate(area), 0);
      // run must refuse bad options by itself, whether or not the caller pays attention to
      // validate.
      EXPECT_EQ(area.ops->run(area), kOptimBadOptions);
    }
    EXPECT_TRUE(log.has(722, c.message));
    EXPECT_GT(area.print->statusTextLength, 0);
  }
}

TEST_F(Bridge, EveryNloptionsSlotReachesItsOption) {
  struct Slot {
    int slot;
    double value;
    double (*read)(const OptimOptions&);
  };
  // Pairs each slot number with the option it must reach. Integer options are read back as double
  // so that one comparison serves the whole table.
  const Slot slots[] = {
      {42, 7, [](const OptimOptions& o) { return double(o.update); }},
      {43, 3, [](const OptimOptions& o) { return double(o.version); }},
      {40, 4, [](const OptimOptions& o) { return double(o.lineSearch); }},
      {25, 0.5, [](const OptimOptions& o) { return o.instep; }},
      {29, 0.3, [](const OptimOptions& o) { return o.lineSearchPrecision; }},
      {32, 2.5, [](const OptimOptions& o) { return o.maxStep; }},
      {78, 4, [](const OptimOptions& o) { return double(o.maxStepIterations); }},
      {23, 9.0, [](const OptimOptions& o) { return o.infStep; }},
      {31, 17, [](const OptimOptions& o) { return o.maxIter; }},
      {77, 2, [](const OptimOptions& o) { return double(o.maxIterSecond); }},
      {30, 99, [](const OptimOptions& o) { return o.maxFunc; }},
      {33, 12, [](const OptimOptions& o) { return o.maxTime; }},
      {34, 5, [](const OptimOptions& o) { return double(o.minIter); }},
      {1, -3, [](const OptimOptions& o) { return o.absConv; }},
      {2, 1e-3, [](const OptimOptions& o) { return o.absFConv.value; }},
      {70, 2, [](const OptimOptions& o) { return double(o.absFConv.successive); }},
      {3, 1e-4, [](const OptimOptions& o) { return o.absGConv.value; }},
      {71, 3, [](const OptimOptions& o) { return double(o.absGConv.successive); }},
      {4, 1e-5, [](const OptimOptions& o) { return o.absXConv.value; }},
      {72, 2, [](const OptimOptions& o) { return double(o.absXConv.successive); }},
      {12, 1e-6, [](const OptimOptions& o) { return o.fConv.value; }},
      {74, 2, [](const OptimOptions& o) { return double(o.fConv.successive); }},
      {11, 1e-7, [](const OptimOptions& o) { return o.fConv2.value; }},
      {73, 2, [](const OptimOptions& o) { return double(o.fConv2.successive); }},
      {20, 1e-9, [](const OptimOptions& o) { return o.gConv.value; }},
      {76, 2, [](const OptimOptions& o) { return double(o.gConv.successive); }},
      {19, 1e-10, [](const OptimOptions& o) { return o.gConv2.value; }},
      {75, 2, [](const OptimOptions& o) { return double(o.gConv2.successive); }},
      {45, 1e-11, [](const OptimOptions& o) { return o.xConv.value; }},
      {79, 2, [](const OptimOptions& o) { return double(o.xConv.successive); }},
      {17, 2.0, [](const OptimOptions& o) { return o.fSize; }},
      {46, 3.0, [](const OptimOptions& o) { return o.xSize; }},
      {37, 6, [](const OptimOptions& o) { return o.restart; }},
      {39, 1e-9, [](const OptimOptions& o) { return o.singular; }},
      {22, 2, [](const OptimOptions& o) { return double(o.hessianScaling); }},
      {5, 1e-12, [](const OptimOptions& o) { return o.aSingular; }},
      {35, 1e-13, [](const OptimOptions& o) { return o.mSingular; }},
      {44, 1e-14, [](const OptimOptions& o) { return o.vSingular; }},
      {27, 1e-7, [](const OptimOptions& o) { return o.lcEpsilon; }},
      {26, 1e-6, [](const OptimOptions& o) { return o.lcDeactivate; }},
      {28, 1e-5, [](const OptimOptions& o) { return o.lcSingular; }},
      {47, 1e-4, [](const OptimOptions& o) { return o.covFuzz; }},
      {36, 12345, [](const OptimOptions& o) { return o.randomSeed; }},
  };
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.slot);
    NlOptionValues st;
    st.set(s.slot, s.value);
    // One slot per pass, after a reset, so a value cannot be left over from another slot. The
    // comparison is exact because the number must arrive unchanged.
    prepare(true, false, &st);
    EXPECT_EQ(s.read(*area.options), s.value);
  }
  // On/off options travel as bits, numbered separately from the slots: bit 12 is printLong, while
  // slot 12 is fConv.
  struct Bit {
    int bit;
    bool (*read)(const OptimOptions&);
  };
  const Bit bits[] = {
      {1, [](const OptimOptions& o) { return o.dampStep; }},         {6, [](const OptimOptions& o) { return o.inHessian; }},
      {2, [](const OptimOptions& o) { return o.diagonalHessian; }},  {8, [](const OptimOptions& o) { return o.printNone; }},
      {9, [](const OptimOptions& o) { return o.printAll; }},         {10, [](const OptimOptions& o) { return o.printHistory; }},
      {12, [](const OptimOptions& o) { return o.printLong; }},       {13, [](const OptimOptions& o) { return o.printShort; }},
      {14, [](const OptimOptions& o) { return o.printSummary; }},    {17, [](const OptimOptions& o) { return o.printHistoryParms; }},
      {7, [](const OptimOptions& o) { return o.noMiss; }},
  };
  for (const Bit& b : bits) {
    SCOPED_TRACE(b.bit);
    NlOptionValues st;
    st.setBit(b.bit);
    prepare(true, false, &st);
    EXPECT_TRUE(b.read(*area.options));
  }
  // DAMPSTEP=r and INHESSIAN=r carry their values in slots 10 and 24.
  NlOptionValues st;
  st.setBit(1);
  st.set(10, 3.0);
  st.setBit(6);
  st.set(24, 7.0);
  st.socket = "host:1234";
  st.set(48, 0);
  prepare(true, false, &st);
  EXPECT_EQ(area.options->dampStepFactor, 3.0);
  EXPECT_EQ(area.options->inHessianValue, 7.0);
  EXPECT_EQ(area.options->socket, "host:1234");  // held as data only
}

TEST_F(Bridge, PrintOptionsChooseWhatIsPrinted) {
  struct PrintCase {
    int bit;  // -1: no print option
    bool history, summary;
  };
  // With no print option both parts appear. Bit 8 silences both, 14 leaves the summary, 10 leaves
  // the history and 12 keeps both.
  const PrintCase cases[] = {{-1, true, true}, {8, false, false}, {14, false, true}, {10, true, false}, {12, true, true}};
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.bit);
    proc = Procedure{};
    NlOptionValues st;
    if (c.bit >= 0) st.setBit(c.bit);
    prepare(true, false, &st);
    area.options->technique = kTechQuasiNewton;
    // Any non-null address will do for these checks, so a local int serves as the output manager;
    // it has to outlive the run.
    int manager = 0;
    area.print->outputManager = &manager;
    area.print->printLine = [this](std::string_view line) { proc.printed.emplace_back(line); };
    ASSERT_EQ(area.ops->run(area), kOptimConverged);
    bool history = false, summary = false;
    for (const auto& l : proc.printed) {
      // The parts are recognised by their wording, "Iter" for the history and "Result:" for the
      // summary, so changing those texts in the printed output affects this test.
      history = history || l.find("Iter") != std::string::npos;
      summary = summary || l.find("Result:") != std::string::npos;
    }
    EXPECT_EQ(history, c.history);
    EXPECT_EQ(summary, c.summary);
  }
  // Without an output manager nothing is printed.
  proc = Procedure{};
  prepare(true, false);
  area.print->outputManager = nullptr;
  // printLine is still set, so the silence must come from the null output manager.
  area.print->printLine = [this](std::string_view line) { proc.printed.emplace_back(line); };
  ASSERT_EQ(area.ops->run(area), kOptimConverged);
  EXPECT_TRUE(proc.printed.empty());
}

TEST_F(Bridge, ResetForReuseKeepsTheOptionsAndResetClearsThem) {
  NlOptionValues st;
  st.set(31, 7);
  prepare(true, false, &st);
  // The outcome does not matter here; the run is there to leave iterations and possibly a
  // convergence record for resetForReuse to clear.
  area.ops->run(area);
  area.ops->resetForReuse(area);
  EXPECT_EQ(area.options->maxIter, 7.0);
  EXPECT_EQ(area.run->iterations, 0);
  EXPECT_EQ(area.print->convergence, nullptr);
  area.ops->reset(area);
  // An unset maxIter is NaN, which compares unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(area.options->maxIter));
  EXPECT_EQ(area.options->x, nullptr);
}

// Uses no fixture because it needs no loaded bridge. The name differs from the real module in its
// last letter, and the failed load must leave the handle null.
TEST(BridgeLoading, UnknownModuleDoesNotLoad) {
  ModuleHandle* handle = nullptr;
  EXPECT_NE(wiloadv(&handle, "voknlobx", 3, 1, 0, 1), 0);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace qrv
