// The comparison driver against a scripted extension: load failure, severities, a negative
// status, the threaded switch, the journal copy and the fatal phase; and the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/log.h"
#include "host/output/output_service.h"
#include "host/settings.h"
#include "host/step.h"
#include "inference/mc_driver.h"
#include "platform/journal.h"
#include "platform/kernel.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/table_context.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

// What the scripted extension does and answers.
struct Script {
  // The defaults describe a successful run of three comparisons. Keep n equal to adjusted.size(),
  // because fakeQuery hands out the count and the bare pointer separately.
  std::int32_t status = 0, severity = 0, warning = 0, n = 3;
  // fakeFirst returns first, while fakeA and fakeB both return second, so a test can script that
  // result whichever of the two runs.
  std::uint32_t first = 0, second = 0;
  std::vector<double> adjusted{0.1, 0.2, 0.3};
  McStepResults* steps = nullptr;
  McSimResults* sim = nullptr;
  std::int32_t exact = 1;
  double samples = 0;
  // Observed by the test.
  McParmBlock seen{};
  bool phaseA = false, phaseB = false, destroyed = false;
};

// The operations are plain function pointers without a user argument, so they reach the script
// through this pointer. It is non-null only between SetUp and TearDown.
Script* gScript = nullptr;

// callbacks points at slots inside this object and journal at the object held by own, so an
// instance must stay where it was allocated, and both go away with it.
struct FakeInstance : McInstance {
  std::unique_ptr<JzJournal> own;
  McCallbacks slots;
  McParmBlock* block = nullptr;
};

// The type behind dest depends on number, so the cast in each case is part of the contract with
// the caller. The result is 0 for an answered query and 1 otherwise; an unknown number leaves dest
// untouched.
int fakeQuery(McInstance* mi, int number, void* dest, int) {
  auto* in = static_cast<FakeInstance*>(mi);
  Script& s = *gScript;
  switch (number) {
    case 0: *static_cast<std::int32_t*>(dest) = s.status; return 0;
    case 1: *static_cast<std::int32_t*>(dest) = s.exact; return 0;
    case 2: *static_cast<std::int32_t*>(dest) = s.n; return 0;
    // This answer is fixed and can differ from the requested method, as in the tests that request
    // kMcAverage.
    case 3: *static_cast<std::int32_t*>(dest) = kMcAllPairs; return 0;
    case 5: *static_cast<char*>(dest) = 'B'; return 0;
    case 10: *static_cast<double*>(dest) = s.samples; return 0;
    case 15: *static_cast<const double**>(dest) = s.adjusted.data(); return 0;
    case 16: *static_cast<McParmBlock**>(dest) = in->block; return 0;
    // A null pointer is still written to dest; the result 1 is what says that there are no
    // simulation results.
    case 17: *static_cast<McSimResults**>(dest) = s.sim; return s.sim ? 0 : 1;
    case 18: *static_cast<McStepResults**>(dest) = s.steps; return s.steps ? 0 : 1;
    case 19: *static_cast<std::int32_t*>(dest) = s.severity; return 0;
    case 20: *static_cast<std::int32_t*>(dest) = s.warning; return 0;
    default: return 1;
  }
}
// The line is written before the result is returned, so it is in the journal even when the script
// makes this phase fail.
std::uint32_t fakeFirst(McInstance* mi) {
  mi->journal->writeLine(U"NOTE: first phase ran.", 1);
  return gScript->first;
}
std::uint32_t fakeA(McInstance*) {
  gScript->phaseA = true;
  return gScript->second;
}
std::uint32_t fakeB(McInstance*) {
  gScript->phaseB = true;
  return gScript->second;
}
// The cast restores the type that createInstance allocated, so the journal is freed with the
// instance. The caller's pointer is cleared as well.
void fakeDestroy(McInstance** mi) {
  gScript->destroyed = true;
  delete static_cast<FakeInstance*>(*mi);
  *mi = nullptr;
}
// The slots are filled by position, and the last three share one signature, so a swap would still
// compile. The checks on phaseA and phaseB depend on this order.
const McOps kFakeOps{&fakeQuery, &fakeDestroy, &fakeA, &fakeB, &fakeFirst};

class FakeExtension : public McExtension {
 public:
  McInstance* createInstance(McParmBlock* block) override {
    // The block is copied for checks after the step has ended. The copy is shallow: its pointers
    // are good for comparing, not for following.
    gScript->seen = *block;
    auto* in = new FakeInstance();
    in->own.reset(createJournal());
    in->journal = in->own.get();
    in->callbacks = &in->slots;
    in->ops = &kFakeOps;
    in->block = block;
    return in;
  }
};

class McDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = &script;
    registerExtension("jzmclsm", [] { return std::make_unique<FakeExtension>(); });
  }
  void TearDown() override {
    unregisterExtension("jzmclsm");
    resetHostSettings();
    gScript = nullptr;
  }
  // K = 3 gives 3 * 2 / 2 = 3 pairs, which matches the script's default n. Fields not set here are
  // zero or null.
  McRequest request() {
    McRequest r{};
    r.K = 3;
    r.requestedMethod = kMcAllPairs;
    r.alpha = 0.05;
    return r;
  }
  Script script;
};

TEST_F(McDriver, ExtensionThatCannotLoadIsAFailure) {
  // This takes the place of the factory registered in SetUp; a null extension plays the load
  // failure.
  registerExtension("jzmclsm", [] { return std::unique_ptr<JzExtension>(); });
  LogCapture log;
  McRequest r = request();
  r.status = 7;
  ASSERT_EQ(runStep([&] { zmclsm(&r); }), kLoggedTroubleCode);
  EXPECT_EQ(r.returnCode, 1012);
  EXPECT_TRUE(log.has(172, 447));
  EXPECT_EQ(r.status, 7);  // nothing else is touched
  EXPECT_EQ(r.adjustedP, nullptr);
}

TEST_F(McDriver, SeverityAndWarningSetTheReturnCode) {
  struct Case {
    std::int32_t severity, warning, code;
    bool note;
    int stepCode;  // raised by the WARNING of 172/444
  };
  // Severity 3 gives code 4 with or without a warning, but only the warning logs 172/444 and so
  // raises the step's code. Severity 4 gives 1012 without that note, even with the warning set,
  // and the adjusted values are still delivered.
  for (const Case& c : {Case{0, 0, 0, false, 0}, Case{3, 1, 4, true, kLoggedTroubleCode}, Case{3, 0, 4, false, 0},
                        Case{4, 1, 1012, false, 0}}) {
    // Assigning in place clears the flags of the previous case while gScript keeps pointing at the
    // same object.
    script = Script{};
    script.severity = c.severity;
    script.warning = c.warning;
    LogCapture log;
    McRequest r = request();
    std::vector<double> copied;
    ASSERT_EQ(runStep([&] {
      zmclsm(&r);
      // The values are copied inside the step because its pool memory does not outlast it.
      if (r.adjustedP) copied.assign(r.adjustedP, r.adjustedP + r.nComparisons);
    }), c.stepCode);
    EXPECT_EQ(r.returnCode, c.code) << c.severity;
    EXPECT_EQ(log.has(172, 444), c.note) << c.severity;
    EXPECT_TRUE(script.phaseA);
    EXPECT_FALSE(script.phaseB);
    EXPECT_TRUE(script.destroyed);
    EXPECT_EQ(copied, script.adjusted);
    EXPECT_EQ(r.nComparisons, 3);
    // The extension's journal reached the log.
    bool seen = false;
    for (const std::string& line : log.lines()) seen = seen || line == "NOTE: first phase ran.";
    EXPECT_TRUE(seen);
  }
}

TEST_F(McDriver, NegativeStatusCopiesNoArrays) {
  script.status = -1;
  McRequest r = request();
  ASSERT_EQ(runStep([&] { zmclsm(&r); }), 0);
  EXPECT_FALSE(script.phaseA);  // no phase after a negative status
  // The script still offers n = 3 here, so the zero shows that the count is not passed on after a
  // negative status.
  EXPECT_EQ(r.nComparisons, 0);
  EXPECT_EQ(r.adjustedP, nullptr);
  EXPECT_EQ(r.status, -1);
}

// A failed phase lets the step end with 0 and reports through returnCode, whereas a fatal phase
// ends the step itself with 1012.
TEST_F(McDriver, FailedAndFatalPhases) {
  script.first = kMcPhaseFailed;
  McRequest r = request();
  ASSERT_EQ(runStep([&] { zmclsm(&r); }), 0);
  EXPECT_FALSE(script.phaseA);
  EXPECT_EQ(r.adjustedP, nullptr);
  EXPECT_TRUE(script.destroyed);
  EXPECT_EQ(r.returnCode, 1012);  // no results: a failure

  // Without this reset, destroyed would still be true from the first half and the later check on
  // it would prove nothing.
  script = Script{};
  script.second = kMcPhaseFatal;
  r = request();
  EXPECT_EQ(runStep([&] { zmclsm(&r); }), 1012);
  EXPECT_TRUE(script.destroyed);  // cleaned up before the step ends
  EXPECT_EQ(r.adjustedP, nullptr);
}

TEST_F(McDriver, MacroVariableRunsThreadedWithAGridRecord) {
  setMacroVariable("_testthreadlsmsim", "1");
  setSystemOption("THREADS", "1");
  setSystemOption("CPUCOUNT", "3");
  McRequest r = request();
  r.requestedMethod = kMcAverage;
  r.subsetReport = 1;
  ASSERT_EQ(runStep([&] { zmclsm(&r); }), 0);
  EXPECT_EQ(r.threaded, 1);
  EXPECT_EQ(script.seen.threaded, 1);
  ASSERT_NE(script.seen.grid, nullptr);
  EXPECT_EQ(script.seen.workers, 3);  // no hosts: the threads come from CPUCOUNT
  EXPECT_TRUE(isMissing(script.seen.extra));
  EXPECT_TRUE(script.phaseB);
  EXPECT_FALSE(script.phaseA);
  // The block refers to the caller's own request, not to a copy of it.
  EXPECT_EQ(script.seen.request, &r);
  EXPECT_EQ(script.seen.K, 3);

  // THREADS and CPUCOUNT keep their values, so this half shows that they do not turn threading on
  // by themselves.
  script = Script{};
  setMacroVariable("_testthreadlsmsim", "0");
  r = request();
  ASSERT_EQ(runStep([&] { zmclsm(&r); }), 0);
  EXPECT_EQ(r.threaded, 0);
  EXPECT_EQ(script.seen.grid, nullptr);
}

// --- Reports --------------------------------------------------------------------------------

class McReports : public McDriver {
 protected:
  void SetUp() override {
    // The base part must run as well, since it sets gScript and registers the extension that the
    // driver loads.
    McDriver::SetUp();
    // The tests read service.tables() after the step has ended, so finished tables have to be
    // kept.
    service.setKeepTables(true);
    service.setListing(nullptr);
  }
  // Runs the comparison with the reports under the step's output manager.
  int runWithOutput(McRequest& r) {
    // The output context is opened and closed inside the step, and the request borrows its manager
    // only in between. A failed ASSERT leaves just the lambda, so the comparison is then skipped.
    return runStep([&] {
      QrvContext ctx{};
      ASSERT_EQ(QrvYDLInit(&ctx), 0);
      r.outputParent = ctx.tables->manager;
      zmclsm(&r);
      QrvYDLCleanUp(&ctx);
    });
  }
  double number(const host::FinishedTable& t, std::size_t row, const char* column) {
    const int c = t.columnIndex(column);
    EXPECT_GE(c, 0) << column;
    return std::get<double>(t.rows[row][static_cast<std::size_t>(c)]);
  }
  std::int32_t integer(const host::FinishedTable& t, std::size_t row, const char* column) {
    const int c = t.columnIndex(column);
    EXPECT_GE(c, 0) << column;
    return static_cast<std::int32_t>(std::get<std::int64_t>(t.rows[row][static_cast<std::size_t>(c)]));
  }
  const host::FinishedTable* table(const std::string& name) {
    for (const host::FinishedTable& t : service.tables())
      if (t.name == name) return &t;
    return nullptr;
  }
  // The order matters: install takes a reference to service, so service is built first and
  // destroyed last.
  host::OutputService service;
  host::OutputService::Install install{service};
};

TEST_F(McReports, SubsetsTable) {
  // Two subsets over three comparisons; the second has no member.
  std::vector<std::int32_t> membership{1, 0, 1, 0, 0, 0}, step{0, 1}, stepCmp{2, 0}, df{5, 6};
  std::vector<double> pEval{0.25, 0.5};
  McStepResults res{};
  res.nSubsets = 2;
  // The flags are stored subset by subset, three to a row: {1, 0, 1} gives Size 2 and {0, 0, 0}
  // gives Size 0.
  res.membership = membership.data();
  res.step = step.data();
  res.stepComparison = stepCmp.data();
  res.pEval = pEval.data();
  res.df = df.data();
  script.steps = &res;
  McRequest r = request();
  r.subsetReport = 1;
  r.requestedMethod = kMcControlLower;
  ASSERT_EQ(runWithOutput(r), 0);
  const host::FinishedTable* t = table("Subsets");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->templateName, "Stat.KVT.Subsets");
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(integer(*t, 0, "Subset"), 1);
  // Indexes are stored from 0 and shown from 1, so stepComparison 2 appears as 3, just as step 1
  // appears as Step 2 below.
  EXPECT_EQ(integer(*t, 0, "Comparison"), 3);
  EXPECT_EQ(integer(*t, 0, "Size"), 2);
  EXPECT_EQ(integer(*t, 1, "Step"), 2);
  EXPECT_EQ(integer(*t, 1, "Size"), 0);
  EXPECT_EQ(integer(*t, 0, "Cmp3"), 1);
  EXPECT_EQ(number(*t, 1, "pEval"), 0.5);
  EXPECT_EQ(integer(*t, 1, "DF"), 6);
  EXPECT_LT(t->columnIndex("Part1"), 0);
}

TEST_F(McReports, SimulationDetailsAndResults) {
  // Entries: 3 comparisons, then own method, T, Bonferroni, Sidak, GT-2, Scheffe.
  std::vector<McSimEntry> entries(9);
  for (auto& e : entries) e = McSimEntry{2.5, {}, 0.95, {}, 1e-6, 0};
  entries[5].p = missingValue();           // Bonferroni: no p, so no Alpha and no limits
  // Alpha is 1 - p, here 0, so any positive half width puts the lower limit below 0. For the next
  // entry it is 0.999, where a half width above 0.001 passes 1.
  entries[6] = McSimEntry{2.0, {}, 1.0, {}, 1e-4, 0};    // limits clipped at 0
  entries[7] = McSimEntry{9.0, {}, 0.001, {}, 1e-2, 0};  // limits clipped at 1
  McSimResults sim{};
  sim.samples = 12345;
  sim.quantile = 2.4;
  sim.p = 0.95;
  sim.variance = 1e-6;
  sim.entries = entries.data();
  script.sim = &sim;
  script.exact = 0;
  script.samples = 12345;
  McRequest r = request();
  r.requestedMethod = kMcAverage;
  r.simDetails = 1;
  r.gamma = 0.01;
  r.valueH = missingValue();
  ASSERT_EQ(runWithOutput(r), 0);
  const host::FinishedTable* f = table("SimDetails");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->factoid);
  const host::FinishedTable* t = table("SimResults");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->templateName, "Stat.KVT.SimResults");
  // Simulated, Tukey-Kramer, Bonferroni, Sidak, GT-2, Scheffe, T.
  ASSERT_EQ(t->rows.size(), 7u);
  // The Simulated row comes from sim itself (2.4), not from the entries (2.5). Row 2 then shows
  // entries[5] and row 3 entries[6], because T moves from entries[4] to the last row.
  EXPECT_EQ(number(*t, 0, "Quantile"), 2.4);
  EXPECT_NEAR(number(*t, 1, "Alpha"), 0.05, 1e-12);
  EXPECT_TRUE(isMissing(number(*t, 2, "Alpha")));
  EXPECT_TRUE(isMissing(number(*t, 2, "LowerCL")));
  EXPECT_EQ(number(*t, 3, "LowerCL"), 0);
  EXPECT_EQ(number(*t, 4, "UpperCL"), 1);
}

int totalSamples(McInstance*, int number, void* dest, int) {
  if (number != 10) return 1;
  *static_cast<double*>(dest) = 1000;
  return 0;
}

TEST(McTiming, DurationsAndProgressMessage) {
  LogCapture log;
  ASSERT_EQ(runStep([] {
    // 3725 = 1 * 3600 + 2 * 60 + 5. Hours are not padded, minutes and seconds are.
    EXPECT_STREQ(TimeString(3725), "1:02:05");
    EXPECT_STREQ(TimeString(59), "0:00:59");
    // This is 1e16 hours; a duration that large gives null instead of text.
    EXPECT_EQ(TimeString(3600.0 * 1e16), nullptr);
    const McOps ops{&totalSamples, nullptr, nullptr, nullptr, nullptr};
    McInstance in;
    in.ops = &ops;
    // 250 of 1000 samples took 100 seconds (0:01:40), so the other 750 need 100 * 750 / 250 = 300
    // seconds (0:05:00).
    EXPECT_EQ(TimingFunction(&in, 100, 250), 0);
    EXPECT_EQ(TimingFunction(&in, 5, 0), 0);  // nothing done yet: no division by zero
  }), 0);
  // The call with nothing done logs its message too, hence two. The inserts checked below are
  // those of the first call.
  ASSERT_EQ(log.count(183, 174), 2);
  const LogRecord m = log.find(183, 174);
  EXPECT_EQ(m.inserts, (std::vector<std::string>{"250", "1000", "0:01:40", "0:05:00"}));
}

TEST_F(McDriver, SimulationDetailsInTheLog) {
  std::vector<McSimEntry> entries(9, McSimEntry{2.5, {}, 0.95, {}, 1e-6, 0});
  McSimResults sim{};
  sim.samples = 100;
  sim.quantile = 2.4;
  sim.p = 0.95;
  sim.variance = 1e-6;
  sim.entries = entries.data();
  script.sim = &sim;
  script.exact = 0;
  LogCapture log;
  McRequest r = request();
  r.requestedMethod = kMcAverage;
  r.simDetails = 1;
  r.logFlag = 1;
  ASSERT_EQ(runStep([&] { zmclsm(&r); }), 0);
  // Only the 12 characters of the name are compared, so the check does not depend on what follows
  // them in the buffer.
  EXPECT_EQ(std::string(r.displayName, 12), "Tukey-Kramer");
  std::vector<std::string> lines = log.lines();
  // Whole lines must match, so the blanks that align the columns are tested too.
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("Test=MCA, Simulated p =   0.95 +-      0 ( 100 %)")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("   Simulated       2.4000 ( 0.9500)"));
  EXPECT_TRUE(has("   Tukey-Kramer    2.5000 ( 0.9500)"));
}

}  // namespace
}  // namespace qrv
