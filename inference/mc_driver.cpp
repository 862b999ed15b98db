// The multiple-comparison driver: the parameter block, the phases of the extension, the copy of
// its journal into the log after each phase, the reports and the results read back.
#include "inference/mc_driver.h"

#include <algorithm>
#include <cstring>

#include "inference/mc_grid.h"
#include "inference/mc_journal.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

// Carries one comparison request through the extension: zmclsm loads it, SetupInstance copies the
// request into a parameter block and creates an instance, and the phases then run on that
// instance. Results come back through the query numbers named here, which ask turns into writes on
// the request. The status read after the first phase decides whether a second one runs. Result
// arrays are copied into the request's pool before the instance is destroyed, and xexit is called
// for a fatal phase only after the extension is released.
constexpr int kQueryStatus = 0, kQueryExact = 1, kQueryCount = 2, kQueryMethod = 3, kQueryValueD = 4, kQuerySide = 5,
              kQuery6 = 6, kQueryGamma = 7, kQueryAccuracy = 8, kQuery9 = 9, kQuery11 = 11, kQueryCv = 12,
              kQueryArray = 13, kQuery14 = 14, kQueryAdjusted = 15, kQueryBlock = 16, kQuerySeverity = 19,
              kQueryWarning = 20;

// An operation the instance does not supply counts as return code 1, so it is not taken for a
// clean 0 by the tests in zmclsm.
std::uint32_t runPhase(McInstance* in, std::uint32_t (*McOps::*op)(McInstance*)) {
  return in->ops && in->ops->*op ? (in->ops->*op)(in) : 1u;
}

// Reads into a local first, so a failed or unsupported query leaves dest as it was. Callers rely
// on this: a request field keeps its earlier value when the extension has no answer.
template <class T>
bool ask(McInstance* in, int number, T& dest) {
  if (!in->ops || !in->ops->query) return false;
  T value{};
  if (in->ops->query(in, number, &value, 0) != 0) return false;
  dest = value;
  return true;
}

void copyJournal(McInstance* in) {
  if (in->journal) jnltolog(nullptr, in->journal, kJnlRaw);
}

MemPool* copyPoolOf(McRequest* r) { return r->copyPool ? r->copyPool : stepPool(); }

// Allocates at least one element, so n = 0 still gives a block, with nothing copied into it.
double* copyArray(McRequest* r, const double* source, int n) {
  auto* out = poolArray<double>(copyPoolOf(r), static_cast<std::size_t>(std::max(n, 1)));
  std::copy_n(source, n, out);
  return out;
}

}  // namespace

// A variable that cannot be read as a number gives false, the same as a missing or zero value.
bool CheckMacroVariable(std::string_view name) {
  double value = 0.0;
  return xjsymgn(xalanch(), name, value, 78) == 0 && !isMissing(value) && value != 0.0;
}

McInstance* SetupInstance(McRequest* r, McExtension* extension) {
  auto* b = poolRecord<McParmBlock>(copyPoolOf(r));
  b->logFlag = r->logFlag;
  b->one = 1;
  b->K = r->K;
  b->valueA = r->valueA;
  b->requestedMethod = r->requestedMethod;
  b->method = r->method;
  b->valueB = r->valueB;
  b->valueC = r->valueC;
  b->valueD = r->valueD;
  b->equalWeights = r->equalWeights;
  b->side = r->side;
  b->nQuantiles = r->nQuantiles;
  b->valueE = r->valueE;
  b->subsetReport = r->subsetReport;
  b->valueF = r->valueF;
  b->valueG = r->valueG;
  b->control = r->control;
  b->valueJ = r->valueJ;
  // The session encoding is looked up only when logging is on; if the property cannot be read, the
  // field gets 32 one bits instead.
  if (r->logFlag) {
    std::int64_t encoding = 0;
    if (jzKernel().readProperty("JZNLS.DUX_SESSION_CEI", encoding) == kStatusOk) b->encoding = encoding;
    else b->encoding = static_cast<std::uint32_t>(-1);
  }
  b->valueH = r->valueH;
  b->arrayReturn = r->arrayReturn;
  b->V = r->V;
  b->weights = r->weights;
  b->valueK = r->valueK;
  b->alpha = r->alpha;
  b->query11 = r->query11;
  b->query6 = r->query6;
  b->accuracy = r->accuracy;
  b->gamma = r->gamma;
  b->query9 = r->query9;
  b->simDetails = r->simDetails;
  b->controlVariate = r->controlVariate;
  b->valueI = r->valueI;
  b->estimates = r->estimates;
  b->estimabilityMarker = r->estimabilityMarker;
  b->sigma = r->sigma;
  b->coefs = r->coefs;
  b->valueL = r->valueL;
  b->text = nullptr;  // the host has no text service that gives one
  b->request = r;
  // The macro variable can switch threading on for a request that did not ask for it; it never
  // switches it off.
  if (CheckMacroVariable("_testthreadlsmsim")) r->threaded = 1;
  if (r->threaded == 1) {
    // The grid record gets a pool of its own, separate from the block's, so that zmclsm can
    // destroy it once the results have been read.
    MemPool* pool = jzKernel().createPool(toKernelName("MCGRID"));
    auto* grid = poolRecord<GridRec>(pool);
    zgridinf(currentTask(), pool, grid);
    b->threaded = 1;
    // Each factor is raised to at least 1, so an unset count does not make the product zero: hosts
    // 0, secondCount 0 and threads 8 give 1 * 1 * 8 = 8 workers.
    b->workers = std::max(grid->hosts, 1) * std::max(grid->secondCount, 1) * std::max(grid->threads, 1);
    b->gridPool = pool;
    b->grid = grid;
    b->extra = missingValue();
  }
  McInstance* in = extension->createInstance(b);
  // The callbacks are installed for kMcAverage alone, and before any phase runs; zmclsm clears
  // them again before it destroys the instance.
  if (in && r->requestedMethod == kMcAverage && in->callbacks) {
    in->callbacks->progress = TimingFunction;
    if (r->subsetReport) in->callbacks->subsetReport = SubsetReport;
  }
  // Without an instance the caller has no query through which to reach the block, so the grid pool
  // must be destroyed here.
  if (!in && b->gridPool) jzKernel().destroyPool(static_cast<MemPool*>(b->gridPool));
  return in;
}

void zmclsm(McRequest* r) {
  JzExtension* loaded = jzKernel().loadExtension("jzmclsm");
  // The cast gives null both when nothing was loaded and when the loaded object is not a
  // comparison extension; the two cases share one error path.
  auto* extension = dynamic_cast<McExtension*>(loaded);
  if (!extension) {
    jzKernel().releaseExtension(loaded);
    // Reported as the failure it is: the request cannot have results.
    xpmlog(172, 447, "jzmclsm");
    r->returnCode = 1012;
    return;
  }
  McInstance* in = SetupInstance(r, extension);
  std::uint32_t rc = 0;
  if (!in) {
    xpmlog(172, 447, "jzmclsm");
    r->returnCode = 1012;
  } else {
    rc = runPhase(in, &McOps::firstPhase);
    copyJournal(in);
    bool results = rc != kMcPhaseFailed && rc != kMcPhaseFatal;
    // Any other code that is not a failure skips the second phase, but the results are still read
    // below.
    if (results && (rc == 0 || rc == kMcPhaseNoSecond)) {
      McParmBlock* block = nullptr;
      if (ask(in, kQueryBlock, block) && block && block->subsetReport) DoStepRep(in, r->outputParent);
      ask(in, kQueryStatus, r->status);
      // A negative status stops here: no second phase runs, and nComparisons is set to 0 further
      // down.
      if (r->status >= 0) {
        if (r->requestedMethod == kMcAverage) {
          // kMcPhaseNoSecond holds back phaseB only; the other methods run phaseA even after that
          // code. Because rc then stays nonzero, the simulation details are not reported either.
          if (rc != kMcPhaseNoSecond) rc = runPhase(in, &McOps::phaseB);
        } else {
          rc = runPhase(in, &McOps::phaseA);
        }
        copyJournal(in);
        results = rc != kMcPhaseFailed && rc != kMcPhaseFatal;
        if (results && rc == 0 && r->requestedMethod == kMcAverage && r->simDetails) DoSimDetails(in, r->outputParent);
      }
    }
    // A phase that failed leaves no results: that is a failure, not the success of field 49's
    // initial value.
    if (!results) r->returnCode = 1012;
    if (results) {
      copyJournal(in);
      std::int32_t severity = 0, warning = 0;
      ask(in, kQuerySeverity, severity);
      ask(in, kQueryWarning, warning);
      // Severity 0 to 2 returns 0, severity 3 returns 4, and 4 or more returns 1012.
      r->returnCode = severity < 3 ? 0 : severity == 3 ? 4 : 1012;
      if (severity <= 3 && warning != 0) xpmlog(172, 444);
      ask(in, kQueryStatus, r->status);
      ask(in, kQueryCount, r->nComparisons);
      ask(in, kQueryMethod, r->method);
      ask(in, kQueryValueD, r->valueD);
      ask(in, kQuerySide, r->side);
      ask(in, kQueryExact, r->exact);
      // Must come after the count query and before the array copies, which are skipped when the
      // count is 0.
      if (r->status < 0) r->nComparisons = 0;
      ask(in, kQuery6, r->query6);
      ask(in, kQueryGamma, r->gamma);
      ask(in, kQueryAccuracy, r->accuracy);
      ask(in, kQuery9, r->query9);
      ask(in, kQuery11, r->query11);
      ask(in, kQueryCv, r->controlVariate);
      // Records the pool in the request, so that it names the owner of the arrays copied below.
      if (!r->copyPool) r->copyPool = stepPool();
      const double* array = nullptr;
      if (r->arrayReturn) {
        if (ask(in, kQueryArray, array) && array && r->nComparisons > 0)
          r->query13Copy = copyArray(r, array, r->nComparisons);
      } else {
        ask(in, kQuery14, r->query14);
      }
      array = nullptr;
      if (ask(in, kQueryAdjusted, array) && array && r->nComparisons > 0)
        r->adjustedP = copyArray(r, array, r->nComparisons);
    }
    // The block is reached through the instance, so this has to precede destroy. Clearing gridPool
    // keeps a dead pointer out of the block while destroy runs.
    if (r->threaded) {
      McParmBlock* block = nullptr;
      if (ask(in, kQueryBlock, block) && block && block->gridPool) {
        jzKernel().destroyPool(static_cast<MemPool*>(block->gridPool));
        block->gridPool = nullptr;
      }
    }
    if (in->callbacks) *in->callbacks = McCallbacks{};
    if (in->ops && in->ops->destroy) in->ops->destroy(&in);
  }
  jzKernel().releaseExtension(extension);
  // Left to the end so that the instance, the grid pool and the extension are released first. When
  // no instance was made rc is still 0, and the return code alone reports the failure.
  if (rc == kMcPhaseFatal) xexit(1012);
}

}  // namespace qrv
