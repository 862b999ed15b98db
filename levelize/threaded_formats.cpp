// Per-thread format instances of the CLASS variables: one instance per worker and variable, so
// that workers format without sharing anything.
#include <algorithm>

#include "levelize/threaded_set.h"
#include "platform/datasets.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

// Passed both when the per-thread instances are made and when releaseInstances gives a variable
// its own format back, so the two calls have to keep using the same code.
constexpr int kFormatCode = 70;

// Widths of one variable under the TRUNCATE setting of the design: the output is the level text
// the serial read gives.
void widthsOf(const VarDescriptor& v, std::int32_t option, std::int32_t& output, std::int32_t& input) {
  // The input width starts as the stored length and stays so unless the option is -2, which
  // replaces it with defaultWidth and takes the output from formattedWidth. Every other option
  // leaves the output to classWidth.
  input = v.length;
  if (option == -2) {
    output = v.formattedWidth();
    input = v.defaultWidth;
  } else {
    output = classWidth(&v, option);
  }
}

// Releases the instances made so far and gives the variables their own formats back.
void releaseInstances(LevFormatSet* s) {
  // Also copes with a half-built set: the arrays start zeroed, so a worker without an instance
  // list and an unfilled slot are skipped. Released slots are set to null, which keeps a second
  // call from releasing them again.
  for (int t = 0; t < s->nThreads; ++t) {
    LevFormatter& f = s->formatters[t];
    if (!f.instances) continue;
    for (int k = 0; k < s->nVars; ++k)
      if (FormatInstance* inst = f.instances[k]) {
        inst->release(inst);
        f.instances[k] = nullptr;
      }
  }
  // The extension is loaded before the first instance is made, so without it no variable has had
  // its format touched. Clearing the pointer at the end makes a repeated call stop here.
  if (!s->formatExtension) return;
  auto* ds = static_cast<DataSet*>(s->dataSet);
  for (int k = 0; k < s->nVars; ++k) {
    VarDescriptor* d = nullptr;
    // A number below 1 marks a variable that set-up had not reached; its format was never replaced
    // and needs no restoring.
    if (s->varNumber[k] < 1 || xvname(ds, s->varNumber[k], &d) != 0 || !d) continue;
    xfrdel(d);
    xffile(ds, kFormatCode, &s->varNumber[k], 1);
  }
  jzKernel().releaseExtension(s->formatExtension);
  s->formatExtension = nullptr;
}

}  // namespace

LevFormatSet* zduxfmt(DataSet* ds, const std::int32_t* varNums, std::int32_t nVars, std::int32_t nThreads,
                      std::int32_t* result, std::int32_t widthOption) {
  // Returns the set with *result 0, or null with a code: 2 for unusable arguments, 3 when the
  // session encoding cannot be read, 1 for a pool, memory, extension or format that could not be
  // had.
  if (!varNums || nVars < 1 || nThreads < 1) {
    *result = 2;
    return nullptr;
  }
  *result = 0;
  JzHandle& kernel = jzKernel();
  MemPool* pool = kernel.createPool(toKernelName("Format pool"));
  if (!pool) {
    *result = 1;
    return nullptr;
  }
  auto* s = threaded::zeroed<LevFormatSet>(pool, 1);
  // The set and all its arrays live in the pool, so the instances must be released while the lists
  // naming them still exist; only then may the pool go.
  auto fail = [&](int code) -> LevFormatSet* {
    *result = code;
    if (s) releaseInstances(s);
    kernel.destroyPool(pool);
    return nullptr;
  };
  if (!s) return fail(1);
  s->pool = pool;
  s->nThreads = nThreads;
  s->nVars = nVars;
  s->dataSet = ds;
  s->formatters = threaded::zeroed<LevFormatter>(pool, static_cast<std::size_t>(nThreads));
  s->varType = threaded::zeroed<std::int32_t>(pool, static_cast<std::size_t>(nVars));
  s->outputWidth = threaded::zeroed<std::int32_t>(pool, static_cast<std::size_t>(nVars));
  s->formatWidth = threaded::zeroed<std::int32_t>(pool, static_cast<std::size_t>(nVars));
  s->formatDecimals = threaded::zeroed<std::int32_t>(pool, static_cast<std::size_t>(nVars));
  s->varNumber = threaded::zeroed<std::int32_t>(pool, static_cast<std::size_t>(nVars));
  if (!s->formatters || !s->varType || !s->outputWidth || !s->formatWidth || !s->formatDecimals || !s->varNumber)
    return fail(1);
  s->nls = kernel.nls;
  std::int64_t encoding = 0;
  if (kernel.readProperty(toKernelName("JZNLS.DUX_SESSION_CEI"), encoding) != kStatusOk) return fail(3);
  s->sessionEncoding = static_cast<JzEncoding>(encoding);
  s->formatExtension = kernel.loadExtension(toKernelName("jzefmt"));
  if (!s->formatExtension) return fail(1);

  for (int t = 0; t < nThreads; ++t) {
    LevFormatter& f = s->formatters[t];
    f.set = s;
    f.instances = threaded::zeroed<FormatInstance*>(pool, static_cast<std::size_t>(nVars));
    if (!f.instances) return fail(1);
    for (int k = 0; k < nVars; ++k) {
      VarDescriptor* d = nullptr;
      if (xvname(ds, varNums[k], &d) != 0 || !d) return fail(1);
      // These facts do not depend on the thread and are taken once. The variable number is stored
      // before the first xfrfilet call, so that a failure in that call already finds the variable
      // to restore.
      if (t == 0) {
        s->varType[k] = d->type == kCharVar ? 2 : 1;
        s->varNumber[k] = varNums[k];
        s->formatWidth[k] = d->formattedWidth();
        s->formatDecimals[k] = d->format.decimals;
        std::int32_t input = 0;
        widthsOf(*d, widthOption, s->outputWidth[k], input);
        s->maxOutputWidth = std::max(s->maxOutputWidth, s->outputWidth[k]);
        s->maxInputLength = std::max(s->maxInputLength, input);
      }
      // Each call leaves its instance in the descriptor's single formatInstance field. It has to
      // be picked up before the next worker's call for the same variable.
      if (xfrfilet(ds, kFormatCode, &varNums[k], 1, kTextKindHost, kTextKindHost) != 0 || !d->formatInstance)
        return fail(1);
      f.instances[k] = d->formatInstance;
    }
  }
  bool anyChar = std::any_of(s->varType, s->varType + nVars, [](std::int32_t t) { return t == 2; });
  const auto out = static_cast<std::size_t>(s->maxOutputWidth);
  const auto in = static_cast<std::size_t>(s->maxInputLength);
  for (int t = 0; t < nThreads; ++t) {
    LevFormatter& f = s->formatters[t];
    // One spare byte behind the input: a character value is followed by a NUL.
    f.inputBuffer = threaded::zeroed<char>(pool, out + in + 1);
    f.workBuffer = threaded::zeroed<JzChar>(pool, out);
    if (anyChar) f.wideInput = threaded::zeroed<JzChar>(pool, std::max(out, in));
    if (!f.inputBuffer || !f.workBuffer || (anyChar && !f.wideInput)) return fail(1);
    // Input, NUL and output share one allocation. With in = 8 and out = 12 it has 21 bytes: 0 to 7
    // hold the input, 8 the NUL, and 9 to 20 the output.
    f.outputText = f.inputBuffer + in + 1;
  }
  return s;
}

void zduxftrm(LevFormatSet** set) {
  LevFormatSet* s = *set;
  if (!s) return;
  for (int t = 0; t < s->nThreads; ++t) {
    LevFormatter& f = s->formatters[t];
    if (f.toSession) f.toSession->release();
    if (f.fromSession) f.fromSession->release();
    f.toSession = f.fromSession = nullptr;
  }
  // The set itself lies in its pool, so the instances go first and the pool last; the caller's
  // pointer is cleared in between.
  releaseInstances(s);
  *set = nullptr;
  jzKernel().destroyPool(s->pool);
}

}  // namespace qrv
