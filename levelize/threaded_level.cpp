// Threaded level pass: the calling thread copies raw CLASS values into row buffers, workers
// format them with their own format instances and collect levels in trees of their own, and the
// merge builds the level state's trees from them.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "levelize/threaded_set.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "runtime/threads.h"

namespace qrv {
namespace {

// Countdowns per test site, read by takeNode: -1 is off, and 2 lets two new blocks through, fails
// the third and leaves the counter at -1 again.
std::atomic<int> gFailBlockAfter[3] = {-1, -1, -1};
// One pending code per test site, 0 for none. The sign picks how injectedMathError raises it.
std::atomic<int> gMathError[2] = {0, 0};

// Raw-value caches, one node per raw value a worker met: its first observation and its level text
// (`width` bytes: the formatted text as the level collection keys it, left-justified for character
// variables unless they keep blanks) follow the fixed part, behind the key of a character cache.
// The frequency the value added lies beside it in the cache table.
struct NumCacheNode {
  double raw;
  std::int64_t first;
  std::int32_t levelIndex;
};
// The key pointer refers to bytes inside the same node block, so a plain copy of the node still
// points into the old one; mergeCaches sets it anew after copying.
struct CharCacheNode {
  std::int64_t first;
  std::int32_t levelIndex;
  char* key;
};
constexpr std::int32_t kNumCacheText = threaded::round8(sizeof(NumCacheNode));
constexpr std::int32_t kCharCacheKey = sizeof(CharCacheNode);

char* numCacheText(NumCacheNode* n) { return reinterpret_cast<char*>(n) + kNumCacheText; }
char* charCacheText(CharCacheNode* n, std::int32_t maxCharLen) { return n->key + maxCharLen; }

bool allBlank(const char* p, int n) { return trimmedLength(p, n) == 0; }

bool isNumeric(const ClassVarRec& c) { return c.var->type == kNumericVar; }

// The code is only ever raised: a design already at 1012 or above keeps its value.
void raiseRc(LevContext* d) {
  if (d && d->rc < 1012) d->rc = 1012;
}

// Worker caches. Their tables grow from the cache pool, which may refuse: the worker then fails as
// when a node block cannot be had.
void makeCache(LevCache& c, std::int32_t maxCharLen) {
  // Cache records come from zeroed pool memory where no constructor has run, hence the placement
  // new. Character caches all take keys of maxCharLen bytes, whatever the variable's own length.
  new (&c.numbers) RawValueTally();
  new (&c.texts) RawTextTally(maxCharLen);
  c.numbers.recordAll(0);
  c.texts.recordAll(0);
  c.made = 1;
}
// Puts empty tallies over the old ones without freeing anything: nodes and tables belong to the
// cache pool, which callers destroy right after. The made flag goes to 0 so that
// threadedIndexCaches passes over the cache.
void dropCache(LevCache& c) {
  c.made = 0;
  new (&c.numbers) RawValueTally();
  new (&c.texts) RawTextTally();
}
void* cached(const LevCache& c, bool numeric, const void* key) {
  double number = 0.0;
  // The key may be any eight bytes, so it is copied into a double instead of being read through a
  // cast pointer. A character key must have the full maxCharLen bytes.
  if (numeric) std::memcpy(&number, key, 8);
  return const_cast<void*>(numeric ? c.numbers.find(number) : c.texts.find(static_cast<const char*>(key)));
}
// False means the pool refused to grow the table. Callers pass the key held inside the node,
// because row buffers and key scratch are overwritten later.
bool cache(LevCache& c, MemPool* pool, bool numeric, const void* key, const void* node, std::int64_t tally = 0) {
  double number = 0.0;
  if (numeric) std::memcpy(&number, key, 8);
  return numeric ? c.numbers.add(pool, number, node, tally) : c.texts.add(pool, static_cast<const char*>(key), node, tally);
}
// The frequency counter of a cached value, or null.
std::int64_t* tallyOf(const LevCache& c, bool numeric, const void* key) {
  if (numeric) {
    double number;
    std::memcpy(&number, key, 8);
    auto* slot = c.numbers.slot(number);
    return slot ? &slot->tally : nullptr;
  }
  auto* slot = c.texts.slot(static_cast<const char*>(key));
  return slot ? &slot->tally : nullptr;
}
// Visits every cached node with the frequency its value added.
template <class Visit>
void eachCached(LevCache& c, bool numeric, Visit&& visit) {
  auto node = [&](auto& slot) { visit(const_cast<void*>(slot.value), slot.tally); };
  if (numeric) c.numbers.forEach(node);
  else c.texts.forEach(node);
}

}  // namespace

// ----- shared by both passes -----

namespace threaded {

// Returns the next free node without claiming it. The caller raises used only once the node is in
// the cache, so a node that was not entered stays free. A full block is simply replaced; its
// memory remains with the pool.
char* takeNode(MemPool* pool, NodeBlock& b, std::int32_t nodeSize, int count, LevTestSite site) {
  if (!b.nodes || b.used >= b.capacity) {
    std::atomic<int>& countdown = gFailBlockAfter[static_cast<int>(site)];
    int left = countdown.load();
    // A failed exchange reloads left, so workers drawing on the same countdown each take a
    // different step. After a successful one left still holds the old value, and 0 there means
    // this block is the one to fail.
    while (left >= 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return nullptr;
    auto* block = static_cast<char*>(pool->allocate(static_cast<std::size_t>(nodeSize) * static_cast<std::size_t>(count), 0));
    if (!block) return nullptr;
    b.nodes = block;
    b.used = 0;
    b.capacity = count;
  }
  return b.nodes + static_cast<std::ptrdiff_t>(b.used) * nodeSize;
}

// Events that exist already are kept. If one cannot be created, the earlier ones stay in the
// worker record for stopWorkers to destroy.
bool createEvents(LevWorker& w) {
  JzThreadServices& k = jzThreads();
  JzEventAttributes none;
  for (JzEvent** e : {&w.workEvent, &w.errorEvent, &w.endEvent, &w.quitEvent})
    if (!*e && !(*e = k.createEvent(&none, 0, 0))) return false;
  return true;
}

// On a failure the threads created so far keep running, with their handles in the worker records;
// the caller must go through stopWorkers before it frees the set.
bool startThreads(LevThreadSet* s, JzThreadRoutine routine) {
  JzThreadServices& k = jzThreads();
  for (int i = 0; i < s->nThreads; ++i) {
    LevWorker& w = s->workers[i];
    JzThreadCreateRecord r;
    r.routine = routine;
    r.argument = &w;
    r.endEvent = w.endEvent;
    w.thread = k.createThread(r);
    if (!w.thread) return false;
    s->threadHandles[i] = w.thread;
    s->started = 1;
  }
  return true;
}

// Ends every thread before its events are destroyed, since a worker still tests and resets them on
// its way out. Workers without a thread or with missing events are tolerated, so it also serves an
// unfinished set-up and a second call.
void stopWorkers(LevThreadSet* s, LevContext* d) {
  if (!s->workers) return;
  bool reported = false;
  for (int i = 0; i < s->nThreads; ++i) {
    LevWorker& w = s->workers[i];
    if (w.thread) {
      w.thread->ended(0, 0);
      w.quitEvent->signal(0);
      while (!w.endEvent->test(nullptr)) std::this_thread::yield();
      w.thread->release();
      w.thread = nullptr;
      if (s->threadHandles) s->threadHandles[i] = nullptr;
    }
    // Read only once the worker has ended: a running worker clears it for every buffer.
    if (s->running && s->error > 1 && w.mathError != 0) {
      // The handler stores its code plus one, so code 4 arrives as 5 and becomes message number
      // 47. Values 1 to 9 map to 43 to 51, 11 to 13 map to 52 to 54, and the rest become
      // kThreadFailed. If several workers failed, the last one decides.
      const int m = w.mathError;
      s->error = m >= 1 && m <= 9 ? m + 42 : m == 11 ? 52 : m == 12 ? 53 : m == 13 ? 54 : kThreadFailed;
    }
    // Several workers may have signalled an error, yet the message is written once per call.
    if (w.errorEvent && w.errorEvent->test(nullptr)) {
      if (!reported) xpmlog(174, 66);
      reported = true;
      raiseRc(d);
    }
    for (JzEvent** e : {&w.workEvent, &w.errorEvent, &w.endEvent, &w.quitEvent})
      if (*e) {
        (*e)->destroy();
        *e = nullptr;
      }
  }
  // Only numbers above 42 are reported here, and only for a pass that was under way; a set-up that
  // fails leaves running at 0 and stays silent. Clearing running afterwards stops a later call
  // from reporting again.
  if (s->running && s->error > 42) {
    xpmlog(174, s->error);
    raiseRc(d);
  }
  s->running = 0;
}

// Needs workers, buffers, rowLen and rowsPerBuffer in place. It ties buffer j to worker j for
// good; the state and the activity flags are left to the caller.
bool layBuffers(LevThreadSet* s, LevContext* d) {
  for (int j = 0; j < s->nThreads; ++j) {
    LevRowBuffer& b = s->buffers[j];
    s->workers[j].buffer = &b;
    b.worker = j;
    b.capacity = s->rowsPerBuffer;
    b.rowLen = s->rowLen;
    b.design = d;
    b.activeFlags = nullptr;
    if (!(b.rows = threaded::zeroed<char>(s->pool, s->rowLen * s->rowsPerBuffer))) return false;
  }
  return true;
}

// To be called only after stopWorkers, as workers use this memory. The arrays all live in the
// pool, so their pointers are merely cleared. The set record lies outside it and remains usable
// for another set-up.
void releaseAll(LevThreadSet* s) {
  JzHandle& kernel = jzKernel();
  zduxftrm(&s->formats);
  if (s->avl) kernel.releaseExtension(s->avl);
  if (s->aa) kernel.releaseExtension(s->aa);
  if (s->pool) kernel.destroyPool(s->pool);
  s->avl = nullptr;
  s->aa = nullptr;
  s->pool = nullptr;
  s->workers = nullptr;
  s->buffers = nullptr;
  s->threadHandles = nullptr;
  s->hookFlags = s->valueLen = s->rowOffset = s->nodeSize = s->cacheNodeSize = nullptr;
  s->numValues = nullptr;
  s->charValues = nullptr;
  s->nCacheVars = 0;
  s->started = s->comboReady = s->ready = s->cachesKept = 0;
}

void injectedMathError(LevWorker* w, LevTestSite site) {
  std::atomic<int>& pending = gMathError[static_cast<int>(site)];
  // An empty buffer does not use up the pending code, so the error strikes a worker that has rows.
  // The exchange below lets one worker take it even if several saw it pending.
  if (w->buffer->nRows == 0 || pending.load(std::memory_order_relaxed) == 0) return;
  int code = pending.exchange(0);
  // A positive code goes straight to the handler, which jumps back to the recovery point in
  // workerLoop; a negative one performs a real division by zero.
  if (code > 0) ZLEVMathError(jzThreads().currentThread(), w, code);
  if (code < 0) {
    volatile double zero = 0.0;
    volatile double quotient = 1.0 / zero;  // traps under the worker's registration
    (void)quotient;
  }
}

// Waits for work or quit, runs the work routine on the worker's own buffer, and reports back
// through events. Any failure ends the loop for good: the error event is signalled first, then the
// work event is reset on the way out.
int workerLoop(LevWorker* w, int (*work)(LevWorker*)) {
  JzThread* self = jzThreads().currentThread();
  if (w->handlerReg == nullptr) w->handlerReg = jzThreads().registerMathHandler(self, ZLEVMathError, w);
  JzEvent* events[2] = {w->workEvent, w->quitEvent};
  for (;;) {
    // Preset to a value that names neither event, so a wait that returns without choosing one is
    // recognised and treated as an abort.
    int index = 2;
    jzWait(static_cast<JzWaiter*>(nullptr), 2, events, &index, 0, 0);
    if (index != 0 && index != 1) {
      w->errorEvent->signal(kWorkerAborted);
      break;
    }
    // Quit is looked at before the work, so a buffer still waiting when quit arrives is dropped.
    if (w->quitEvent->test(nullptr)) break;
    // Resumed here by the math-error handler; the work routines keep their state in pools and
    // worker records, so nothing is left to unwind.
    if (JZ_RECOVERY_POINT(&w->jumpBuffer) != 0) {
      w->errorEvent->signal(kWorkerAborted);
      break;
    }
    // Cleared after the recovery point is set. A resumed worker leaves through the branch above
    // and never gets here, so its error code survives for stopWorkers.
    w->mathError = 0;
    const int rc = work(w);
    if (rc != 0) {
      // Signalled before the work event is reset: whoever sees the worker idle sees its error.
      w->errorEvent->signal(kWorkerNoMemory);
      break;
    }
    // The reset gives the buffer back to the calling thread, which may fill it at once. Nothing in
    // the buffer may be touched after it.
    w->buffer->nRows = 0;
    w->workEvent->reset();
  }
  if (w->quitEvent->test(nullptr)) w->quitEvent->reset();
  // A failing worker's work event is still set here. Without the reset handOver would take it for
  // busy and wait forever.
  if (w->workEvent->test(nullptr)) w->workEvent->reset();
  jzThreads().unregisterMathHandler(self, w->handlerReg);
  w->handlerReg = nullptr;
  return 0;
}

namespace {
// A worker that is idle has its work event reset; the error event is tested after it, since a
// failing worker signals its error before it resets its work event.
bool failed(LevWorker& w, std::uint32_t* status) { return w.errorEvent->test(status); }
}  // namespace

// Runs on the calling thread: it fills one buffer through add, signals that buffer's worker and
// moves on to an idle one. A set work event means the worker owns its buffer, a reset one that the
// caller does. Returns 0, or the status of the first error event found.
std::uint32_t handOver(LevThreadSet* s, int (*add)(void*, LevRowBuffer*), void* context) {
  for (int i = 0; i < s->nThreads; ++i) {
    LevRowBuffer& b = s->buffers[i];
    b.nRows = 0;
    b.position = b.rows;
    b.handovers = 0;
  }
  s->obsCount = 0;
  int cur = 0;
  std::uint32_t status = 0;
  while (add(context, &s->buffers[cur]) == 0) {
    LevRowBuffer& b = s->buffers[cur];
    // add also returns 0 for an observation it dropped, so the buffer may be unchanged; it is
    // handed over only when full.
    if (b.nRows < b.capacity) continue;
    ++b.handovers;
    s->workers[cur].workEvent->signal(0);
    // Looks for an idle worker starting at 0 and gives up the processor after each full round
    // without one. The worker just signalled can be chosen again once it has finished.
    for (int i = 0, scanned = 0;; i = (i + 1) % s->nThreads) {
      LevWorker& w = s->workers[i];
      if (!w.workEvent->test(nullptr)) {
        if (failed(w, &status)) return status;
        cur = i;
        break;
      }
      if (++scanned % s->nThreads == 0) std::this_thread::yield();
    }
    LevRowBuffer& next = s->buffers[cur];
    next.nRows = 0;
    next.position = next.rows;
  }
  // The last buffer goes out even when it is partly filled or empty; a worker given no rows simply
  // has nothing to do.
  ++s->buffers[cur].handovers;
  s->workers[cur].workEvent->signal(0);
  for (;;) {
    bool busy = false;
    // Stops at the first busy worker and starts again from 0 after yielding, so the loop ends only
    // after one round in which all were idle.
    for (int i = 0; i < s->nThreads && !busy; ++i) {
      LevWorker& w = s->workers[i];
      if (w.workEvent->test(nullptr)) busy = true;
      else if (failed(w, &status)) return status;
    }
    if (!busy) break;
    std::this_thread::yield();
  }
  // Every worker is idle: a last look at the error events before anything is merged.
  for (int i = 0; i < s->nThreads; ++i)
    if (failed(s->workers[i], &status)) return status;
  return 0;
}

}  // namespace threaded

int ZLEVMathError(JzThread* thread, void* argument, std::int32_t code) {
  auto* worker = static_cast<LevWorker*>(argument);
  // Stored plus one, so that code 0 still differs from "no error".
  worker->mathError = code + 1;
  jzThreads().jumpBack(thread, &worker->jumpBuffer);
  return 2;  // not reached: the worker resumes at its recovery point
}

void levThreadTestFailNodeBlock(LevTestSite site, int blocks) { gFailBlockAfter[static_cast<int>(site)].store(blocks); }
void levThreadTestMathError(LevTestSite site, int code) { gMathError[static_cast<int>(site)].store(code); }

void Stringjl(char* text, int length) { justifyLeft(text, length); }

// Row count per buffer from the memory figure. With memory 1000, 4 threads and 100-byte rows,
// budget is 256000 and w is 400: a supplied 10000 is cut to 640, while 0 gives r = 128.
std::int64_t levRowsPerBuffer(std::int64_t supplied, std::int64_t memory, std::int32_t nThreads, std::int32_t rowBytes,
                              std::int64_t nObs) {
  const std::int32_t w = static_cast<std::int32_t>(static_cast<std::int64_t>(nThreads) * rowBytes);
  const double budget = static_cast<double>(memory) * 256.0;
  if (supplied >= 1) {
    std::int64_t rows = supplied;
    if (static_cast<double>(rows) * w > budget) rows = static_cast<std::int64_t>(budget / w);
    return std::max<std::int64_t>(rows, 1);
  }
  const auto r = static_cast<std::int64_t>(budget / (5.0 * w));
  std::int64_t cap = 1000;
  // Keeps a small data set spread over the workers: 1000 observations on 4 threads give a cap of
  // 1000 / 8 = 125. From 200000 observations on, the divisor doubles. An unknown count leaves
  // 1000, and the result is never below 20.
  if (nObs >= 1) cap = nObs < 200000 ? nObs / (2 * static_cast<std::int64_t>(nThreads)) : nObs / (4 * static_cast<std::int64_t>(nThreads));
  return std::max<std::int64_t>(20, std::min(r, cap));
}

// ----- set-up -----

namespace {

// Switches the run to the serial path and returns the 0 that zlevrinit passes on. A thread count
// of 0 also makes TreeMerge do nothing and the next zlevrinit ask for the count anew.
int decline(LevRunContext* run) {
  run->threaded = 0;
  if (LevThreadSet* s = run->threads) {
    s->nThreads = 0;
    s->error = kThreadSetupFailed;
  }
  return 0;
}

int ThProcessBuffer(void* worker);

// Returns false at the first step that fails and leaves what exists in place; zlevrinit then
// clears it through CleanupLThreads. Threads start as the very last step, when everything they
// read is settled.
bool buildLevelSet(LevRunContext* run, LevState* st, LevThreadSet* s) {
  LevContext* d = run->design;
  JzHandle& kernel = jzKernel();
  const int n = d->nClass;
  const int t = s->nThreads;
  s->pool = kernel.createPool(toKernelName("Levelize pool"));
  if (!s->pool) return false;
  MemPool* pool = s->pool;
  s->threadHandles = threaded::zeroed<JzThread*>(pool, t);
  s->workers = threaded::zeroed<LevWorker>(pool, t);
  s->hookFlags = threaded::zeroed<std::int32_t>(pool, n);
  s->rowOffset = threaded::zeroed<std::int32_t>(pool, n);
  s->valueLen = threaded::zeroed<std::int32_t>(pool, n);
  s->cacheNodeSize = threaded::zeroed<std::int32_t>(pool, n);
  if (!s->threadHandles || !s->workers || !s->hookFlags || !s->rowOffset || !s->valueLen || !s->cacheNodeSize)
    return false;
  // Workers read the letters; they are settled before any worker starts.
  for (int i = 0; i < n; ++i) {
    std::int32_t& letter = d->classVars[i].orderLetter;
    // strchr also finds the terminating NUL, so a letter of 0 would count as valid without its own
    // test. Unknown letters and 0 take the design's letter.
    if (!std::strchr("DFIMXYZ", letter) || letter == 0) letter = d->orderLetter;
  }
  // A row holds the observation number, the frequency if there is one, then the values in CLASS
  // order, each rounded up to 8 bytes. With a frequency, a numeric and a 5-byte character
  // variable, the values start at 16 and 24 and rowLen is 32.
  std::int32_t offset = d->freqVar ? 16 : 8;
  s->maxCharLen = 0;
  for (int i = 0; i < n; ++i) {
    const ClassVarRec& c = d->classVars[i];
    const std::int32_t len = isNumeric(c) ? 8 : c.var->length;
    s->rowOffset[i] = offset;
    s->valueLen[i] = len;
    offset += threaded::round8(len);
    if (!isNumeric(c)) s->maxCharLen = std::max(s->maxCharLen, len);
  }
  s->rowLen = offset;
  s->nKeys = n;
  s->nCacheVars = n;
  for (int i = 0; i < n; ++i) {
    const ClassVarRec& c = d->classVars[i];
    // With a fixed part of 24 bytes and a width of 12, a numeric node takes 36 bytes, rounded to
    // 40. A character node with maxCharLen 5 takes 24 + 5 + 12 = 41, rounded to 48. Rounding keeps
    // the next node in the block aligned.
    s->cacheNodeSize[i] = isNumeric(c) ? threaded::round8(kNumCacheText + c.width)
                                       : threaded::round8(kCharCacheKey + s->maxCharLen + c.width);
  }
  s->avl = dynamic_cast<JzAvlExtension*>(kernel.loadExtension(toKernelName("jzeavl")));
  if (!s->avl) return false;
  for (int j = 0; j < t; ++j) {
    LevWorker& w = s->workers[j];
    w.set = s;
    w.index = j;
    w.cachePools = threaded::zeroed<MemPool*>(pool, n);
    w.caches = threaded::zeroed<LevCache>(pool, n);
    w.cacheBlocks = threaded::zeroed<NodeBlock>(pool, n);
    if (!w.cachePools || !w.caches || !w.cacheBlocks) return false;
    if (s->maxCharLen > 0 && !(w.keyScratch = threaded::zeroed<char>(pool, s->maxCharLen))) return false;
    // One pool per worker and variable: workers allocate without meeting each other, and a cache
    // can be thrown away whole by destroying its pool.
    for (int i = 0; i < n; ++i) {
      if (!(w.cachePools[i] = kernel.createPool(U""))) return false;
      makeCache(w.caches[i], s->maxCharLen);
    }
    if (!threaded::createEvents(w)) return false;
  }
  if (s->keepCaches && !(s->aa = dynamic_cast<JzAssocArrayExtension*>(kernel.loadExtension(toKernelName("jzeaa")))))
    return false;

  std::int64_t memory = 0;
  wmrlmem(&memory);
  std::int64_t nObs = -1;
  if (xoinfo(run->data->dataSet, kInfoObsCount, &nObs) != 0) nObs = -1;
  // The activity flags lie outside the row but cost one byte per variable and row, so they count
  // towards the memory share.
  const std::int32_t rowBytes = s->rowLen + (st->levelIndexCheck ? n : 0);
  // A row count already in the set is honoured only when the caller supplied the set; one made by
  // zlevrinit is worked out afresh each time.
  s->rowsPerBuffer = levRowsPerBuffer(s->ownedBySetup ? 0 : s->rowsPerBuffer, memory, t, rowBytes, nObs);
  s->buffers = threaded::zeroed<LevRowBuffer>(pool, t);
  if (!s->buffers) return false;
  if (!threaded::layBuffers(s, d)) return false;
  for (int j = 0; j < t; ++j) {
    LevRowBuffer& b = s->buffers[j];
    b.state = st;
    if (st->levelIndexCheck && !(b.activeFlags = static_cast<std::uint8_t*>(pool->allocate(static_cast<std::size_t>(n * s->rowsPerBuffer), 0))))
      return false;
  }
  auto* numbers = poolArray<std::int32_t>(run->data->levelPool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
  for (int i = 0; i < n; ++i) numbers[i] = d->classVars[i].var->number;
  std::int32_t rc = 0;
  s->formats = zduxfmt(run->data->dataSet, numbers, n, t, &rc, d->levelWidth);
  // The number list is scratch: zduxfmt has copied the numbers into its own set by now.
  vmfree_handler(run->data->levelPool, numbers, -1, 4);
  if (!s->formats || rc != 0) return false;
  // Workers must produce the text the serial read gives: the CLASS width, whatever the design's
  // TRUNCATE setting made of the variable's width.
  for (int i = 0; i < n; ++i) {
    // The workers' output buffers were sized by maxOutputWidth, so a wider CLASS variable would
    // not fit; the whole set-up is then declined.
    if (d->classVars[i].width > s->formats->maxOutputWidth) return false;
    s->formats->outputWidth[i] = d->classVars[i].width;
  }
  for (int j = 0; j < t; ++j) s->workers[j].formatter = &s->formats->formatters[j];
  // The serial read warns about truncated widths as it formats; here the workers format.
  for (int i = 0; i < n; ++i) warnClassTruncation(d->classVars[i]);
  return threaded::startThreads(s, ThProcessBuffer);
}

}  // namespace

// Returns 1 with workers waiting for rows, or 0 when the serial pass has to do the work. A
// declined run has its partial set-up torn down first.
int zlevrinit(LevRunContext* run, LevState* st) {
  LevContext* d = run->design;
  if (!run->threaded || d->nClass < 1) return decline(run);
  for (int i = 0; i < d->nClass; ++i)
    if (!d->classVars[i].var || d->classVars[i].var->number < 1) return decline(run);
  LevThreadSet* s = run->threads;
  if (!s) {
    s = poolRecord<LevThreadSet>(stepPool(), 0x3006 | kPoolNoFail);
    run->threads = s;
    s->ownedBySetup = 1;
  }
  s->error = 0;
  s->keepCaches = s->ready = s->started = s->comboReady = 0;
  st->threads = s;
  // A supplied set with a positive thread count keeps it. Otherwise the count is twice what
  // zquerythreads reports, so 4 gives 8 workers.
  if (s->ownedBySetup || s->nThreads < 1) {
    std::uint8_t on = 0;
    std::int32_t cpus = 0;
    zquerythreads(&on, &cpus);
    if (!on) return decline(run);
    s->nThreads = 2 * cpus;
    if (s->nThreads < 1) return decline(run);
  }
  s->keepCaches = s->retain;
  // Worker caches outlive the pass when the caller asked to retain them or when at least one
  // effect has a nonzero nAllClass.
  for (int e = 0; e < d->nEffects; ++e) s->keepCaches |= d->effects[e].nAllClass != 0;
  if (!buildLevelSet(run, st, s)) {
    CleanupLThreads(s, d, 1);
    return decline(run);
  }
  s->ready = 1;
  return 1;
}

// ----- the pass -----

namespace {

// One observation into the buffer: 1 at the end of the data, else 0.
int levelAddToBuffer(void* context, LevRowBuffer* b) {
  LevState* st = b->state;
  LevContext* d = b->design;
  LevThreadSet* s = st->threads;
  (void)context;
  if (!st->readNext(st, d)) return 1;
  st->readValues(st, d);
  // Counted before any observation is dropped, so the number stored in the row is the position
  // among all observations read. The merge relies on it to find the earliest appearance of a
  // level.
  ++s->obsCount;
  if (st->levelIndexCheck && st->levelIndexCheck(st, d) == 0) return 0;
  // Without keepMissingClass one missing value discards the whole observation, but only for
  // variables with neither classOption nor mmMember set. A missing continuous value discards it as
  // well.
  if (!d->flags.keepMissingClass) {
    for (int k = 0; k < st->nCharClass; ++k) {
      const ClassVarRec& c = d->classVars[st->charClassPos[k]];
      if (c.classOption == 0 && c.mmMember == 0 && allBlank(st->obsCharRaw[k].buffer, st->obsCharRaw[k].length)) return 0;
    }
    for (int k = 0; k < st->nNumClass; ++k) {
      const ClassVarRec& c = d->classVars[st->numClassPos[k]];
      if (c.classOption == 0 && c.mmMember == 0 && isMissing(st->obsNumRaw[k])) return 0;
    }
    for (int j = 0; j < d->nCont; ++j)
      if (isMissing(st->obsCont[j])) return 0;
  }
  char* row = b->position;
  std::memcpy(row, &s->obsCount, 8);
  if (d->freqVar) std::memcpy(row + 8, &d->freqValue, 8);
  // Raw values lie in two lists, one per type, each in CLASS order; the two counters walk them
  // while i follows the design.
  int nNum = 0, nChar = 0;
  for (int i = 0; i < d->nClass; ++i) {
    if (isNumeric(d->classVars[i])) {
      std::memcpy(row + s->rowOffset[i], &st->obsNumRaw[nNum++], 8);
    } else {
      const CharRaw& r = st->obsCharRaw[nChar++];
      std::memcpy(row + s->rowOffset[i], r.buffer, static_cast<std::size_t>(s->valueLen[i]));
    }
  }
  if (b->activeFlags) {
    // The flags are kept per row at position nRows, so they must be written before nRows grows.
    std::uint8_t* flags = b->activeFlags + b->nRows * d->nClass;
    for (int i = 0; i < d->nClass; ++i) flags[i] = st->collect[i] != 0;
  }
  ++b->nRows;
  b->position += b->rowLen;
  // Ranges are tracked here on the calling thread, so workers have nothing to merge for them.
  // Dropped observations have returned earlier and do not count.
  for (int j = 0; j < d->nCont; ++j) {
    double v = st->obsCont[j];
    if (isMissing(v)) continue;
    if (isMissing(st->contMin[j]) || v < st->contMin[j]) st->contMin[j] = v;
    if (isMissing(st->contMax[j]) || v > st->contMax[j]) st->contMax[j] = v;
  }
  return 0;
}

// Turns each row value into an entry of the worker's own cache. Formatting happens only the first
// time a raw value is met; repeats just add to its tally. Returns 1 when memory for a node or
// table is refused, which ends the worker.
int LevelizeBuffer(LevWorker* w) {
  LevRowBuffer& b = *w->buffer;
  LevContext* d = b.design;
  LevThreadSet* s = w->set;
  LevFormatter& f = *w->formatter;
  threaded::injectedMathError(w, LevTestSite::kLevelWorkers);
  const char* row = b.rows;
  for (std::int64_t r = 0; r < b.nRows; ++r, row += b.rowLen) {
    std::int64_t obs;
    std::memcpy(&obs, row, 8);
    std::int64_t freq = 1;
    if (d->freqVar) {
      double v;
      std::memcpy(&v, row + 8, 8);
      // The fraction is cut off, so 2.7 counts as 2. Missing values, values below 1 and values too
      // large for a 64-bit integer count as 0, yet the value still becomes a level.
      freq = !isMissing(v) && v >= 1.0 && v < 9.223372036854776e18 ? static_cast<std::int64_t>(v) : 0;
    }
    for (int i = 0; i < d->nClass; ++i) {
      const ClassVarRec& c = d->classVars[i];
      // A value whose flag is off for this row is not collected, while the row's other variables
      // still are.
      if (b.activeFlags && !b.activeFlags[r * d->nClass + i]) continue;
      const bool numeric = isNumeric(c);
      const char* raw = row + s->rowOffset[i];
      const int len = s->valueLen[i];
      double number = 0.0;
      if (numeric) std::memcpy(&number, raw, 8);
      const bool absent = numeric ? isMissing(number) : allBlank(raw, len);
      // With the dropping done in levelAddToBuffer, a missing value gets past this line only when
      // classOption is set and mmMember is zero; it then becomes a level of its own.
      if (((d->flags.keepMissingClass && c.classOption == 0) || c.mmMember != 0) && absent) continue;
      const void* key = numeric ? static_cast<const void*>(&number) : raw;
      // Shorter variables are padded to the common key length: with maxCharLen 5, "abc" is looked
      // up as "abc" and two blanks. A variable of full length is looked up straight from the row.
      if (!numeric && len != s->maxCharLen) {
        std::memset(w->keyScratch, ' ', static_cast<std::size_t>(s->maxCharLen));
        std::memcpy(w->keyScratch, raw, static_cast<std::size_t>(len));
        key = w->keyScratch;
      }
      // A raw value met before has its level text already: only its frequency grows.
      if (std::int64_t* tally = tallyOf(w->caches[i], numeric, key)) {
        *tally += freq;
        continue;
      }
      char* node = threaded::takeNode(w->cachePools[i], w->cacheBlocks[i], s->cacheNodeSize[i], kCacheBlockNodes, LevTestSite::kLevelWorkers);
      if (!node) return 1;
      char* text;
      if (numeric) {
        auto* n = reinterpret_cast<NumCacheNode*>(node);
        n->raw = number;
        n->first = obs;
        n->levelIndex = -1;
        text = numCacheText(n);
        // From here on the key is the copy inside the node, since the table must not refer to a
        // local variable, the scratch or the row.
        key = &n->raw;
        f.numericValue = number;
      } else {
        auto* n = reinterpret_cast<CharCacheNode*>(node);
        n->first = obs;
        n->levelIndex = -1;
        n->key = node + kCharCacheKey;
        std::memcpy(n->key, key, static_cast<std::size_t>(s->maxCharLen));
        key = n->key;
        text = charCacheText(n, s->maxCharLen);
        f.inputLength = len;
        std::memcpy(f.inputBuffer, raw, static_cast<std::size_t>(len));
        f.inputBuffer[len] = '\0';
      }
      JZFormatToDUX(&f, i);
      // The level text: character texts left-justified as the serial collection keys them.
      std::memset(text, ' ', static_cast<std::size_t>(c.width));
      // The text was blanked first, so a short result is padded on the right. The clamp turns a
      // negative length into 0 and cuts a long one to the CLASS width.
      std::memcpy(text, f.outputText, static_cast<std::size_t>(std::clamp<std::int64_t>(f.outputLength, 0, c.width)));
      keepChars(text, c.width, c.truncChars);
      if (!numeric && !c.keepBlanks) Stringjl(text, c.width);
      if (!cache(w->caches[i], w->cachePools[i], numeric, key, node, freq)) return 1;
      // Claims the node only after the table has accepted it.
      ++w->cacheBlocks[i].used;
    }
  }
  return 0;
}

int ThProcessBuffer(void* worker) { return threaded::workerLoop(static_cast<LevWorker*>(worker), LevelizeBuffer); }

// Worker 0's caches receive every other worker's raw values: 0, or 1 when a node block cannot be
// had.
int mergeCaches(LevThreadSet* s, LevContext* d) {
  // Runs after mergeLevels, because it empties the other workers' caches. Without keepCaches there
  // is nothing to preserve, and CleanupLThreads discards them all.
  if (!s->keepCaches) return 0;
  LevWorker& w0 = s->workers[0];
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    const bool numeric = isNumeric(c);
    for (int j = 1; j < s->nThreads; ++j) {
      LevWorker& w = s->workers[j];
      bool failed = false;
      eachCached(w.caches[i], numeric, [&](void* n, std::int64_t) {
        const void* key = numeric ? static_cast<const void*>(&static_cast<NumCacheNode*>(n)->raw) : static_cast<CharCacheNode*>(n)->key;
        // The visit cannot be broken off, so after a failure the remaining nodes are passed over.
        // A value worker 0 already has keeps its node.
        if (failed || cached(w0.caches[i], numeric, key)) return;
        char* fresh = threaded::takeNode(w0.cachePools[i], w0.cacheBlocks[i], s->cacheNodeSize[i], kCacheBlockNodes, LevTestSite::kMerge);
        if (!fresh) {
          failed = true;
          return;
        }
        std::memcpy(fresh, n, static_cast<std::size_t>(s->cacheNodeSize[i]));
        // The copied pointer still refers to the source node, whose pool is destroyed below.
        if (!numeric) reinterpret_cast<CharCacheNode*>(fresh)->key = fresh + kCharCacheKey;
        const void* freshKey = numeric ? static_cast<const void*>(&reinterpret_cast<NumCacheNode*>(fresh)->raw) : reinterpret_cast<CharCacheNode*>(fresh)->key;
        // Entered with a tally of 0: the frequencies have already gone into the level nodes.
        if (!cache(w0.caches[i], w0.cachePools[i], numeric, freshKey, fresh)) failed = true;
        else ++w0.cacheBlocks[i].used;
      });
      if (failed) return 1;
      dropCache(w.caches[i]);
      jzKernel().destroyPool(w.cachePools[i]);
      w.cachePools[i] = nullptr;
    }
  }
  return 0;
}

// The level state's trees from every worker's cached raw values: a level by its text, with the
// frequency of all its raw values, the earliest first observation and the smallest raw value.
void mergeLevels(LevState* st, LevThreadSet* s, LevContext* d) {
  // Holds a node that was allocated but not linked, because the tree already had its text; the
  // next new text uses it before more memory is asked for.
  LevelNode* spare = nullptr;
  for (int i = 0; i < d->nClass; ++i) {
    const ClassVarRec& c = d->classVars[i];
    const bool numeric = isNumeric(c);
    const std::int32_t rawLen = numeric ? 0 : s->valueLen[i];
    RawTextMap merged(c.width);  // text -> the state's level node
    for (int j = 0; j < s->nThreads; ++j) {
      eachCached(s->workers[j].caches[i], numeric, [&](void* n, std::int64_t freq) {
        const char* text;
        std::int64_t first;
        double number = 0.0;
        const char* bytes = nullptr;
        if (numeric) {
          auto* cn = static_cast<NumCacheNode*>(n);
          text = numCacheText(cn);
          first = cn->first;
          number = cn->raw;
        } else {
          auto* cn = static_cast<CharCacheNode*>(n);
          text = charCacheText(cn, s->maxCharLen);
          first = cn->first;
          bytes = cn->key;  // the raw value, blank-padded to maxCharLen
        }
        // The map answers for texts already met and spares a tree search. Only an unknown text
        // needs a node and goes through ztrebld.
        auto* found = static_cast<LevelNode*>(const_cast<void*>(merged.find(text)));
        LevelNode* node = nullptr;
        if (!found) {
          node = spare ? spare : static_cast<LevelNode*>(vmalcp_handler(st->pool, static_cast<std::size_t>(st->levelNodeSize), 0x3006 | kPoolNoFail));
          std::memcpy(node->text, text, static_cast<std::size_t>(c.width));
          found = asLevel(ztrebld(&st->levelTree[i], &node->link, c.width, st->keyOffset));
          merged.add(st->pool, found->text, found);
        }
        // Getting the offered node back means it was linked as a new level, so its fields are
        // filled here. Any other result is an existing level to be added to.
        if (found == node) {
          spare = nullptr;
          if (numeric) {
            node->raw.number = number;
            node->raw.length = 0;
          } else {
            node->raw.length = rawLen;
            node->raw.bytes = poolArray<char>(st->pool, static_cast<std::size_t>(std::max(rawLen, 1)), 0x3004 | kPoolNoFail);
            std::memcpy(node->raw.bytes, bytes, static_cast<std::size_t>(rawLen));
          }
          node->freq = freq;
          node->firstSeen = first;
          ++st->levelCount[i];
        } else {
          if (node) spare = node;
          // If one worker saw 1.2 three times, first at observation 5, and another saw 0.9 twice,
          // first at 2, and both format as "1", the level ends with frequency 5, first observation
          // 2 and raw value 0.9.
          found->freq += freq;
          found->firstSeen = std::min(found->firstSeen, first);
          if (numeric) {
            // A missing value ranks below every number: it replaces what is there, and a number
            // never replaces it.
            if (isMissing(number) || (!isMissing(found->raw.number) && number < found->raw.number)) found->raw.number = number;
          } else if (std::memcmp(bytes, found->raw.bytes, static_cast<std::size_t>(rawLen)) < 0) {
            std::memcpy(found->raw.bytes, bytes, static_cast<std::size_t>(rawLen));
          }
        }
      });
    }
    merged.release(st->pool);
  }
  if (spare) vmfree_handler(st->pool, spare, -1, 4);
}

}  // namespace

// 0 done; 1 a cache node block could not be had (the caller then discards the level trees).
int TreeMerge(LevState* st, LevContext* d) {
  LevThreadSet* s = st->threads;
  if (!s || s->nThreads == 0) return 0;
  // mergeLevels counts new levels upwards, so the counts start from 0. Levels are merged before
  // caches because mergeCaches drops the other workers' entries and carries no frequencies over.
  for (int i = 0; i < d->nClass; ++i) st->levelCount[i] = 0;
  mergeLevels(st, s, d);
  return mergeCaches(s, d);
}

// Ends the threads first, since they use everything freed below. An errorMode of 0 lets worker 0's
// caches survive when keepCaches is set; any other value releases the lot.
void CleanupLThreads(LevThreadSet* s, LevContext* d, int errorMode) {
  threaded::stopWorkers(s, d);
  const bool keep = errorMode == 0 && s->keepCaches;
  JzHandle& kernel = jzKernel();
  if (s->workers) {
    for (int j = 0; j < s->nThreads; ++j) {
      LevWorker& w = s->workers[j];
      for (int i = 0; i < s->nCacheVars; ++i) {
        if (j == 0 && keep) continue;
        if (w.caches) dropCache(w.caches[i]);
        if (w.cachePools && w.cachePools[i]) kernel.destroyPool(w.cachePools[i]);
        if (w.cachePools) w.cachePools[i] = nullptr;
      }
    }
  }
  if (keep) s->cachesKept = 1;
  s->started = 0;
  s->nKeys = 0;
  zduxftrm(&s->formats);
  // Kept caches and a retained set still need the pool, so the full release is put off. The format
  // set is gone either way.
  if (keep || (errorMode == 0 && s->retain)) return;
  threaded::releaseAll(s);
}

// Returns 1 when the level trees are complete, 0 when the serial pass must start over. Row reading
// and merging happen on the calling thread; only formatting and collecting run on the workers.
int threadedLevelPass(LevState* st, LevContext* d) {
  LevThreadSet* s = st->threads;
  st->serial = 0;
  s->running = 1;
  st->readInit(st, d);
  std::uint32_t status = threaded::handOver(s, levelAddToBuffer, nullptr);
  if (status == 0 && TreeMerge(st, d) != 0) status = static_cast<std::uint32_t>(kWorkerNoMemory);
  if (status == 0) {
    CleanupLThreads(s, d, 0);
    return 1;
  }
  // Set before the clean-up, because stopWorkers may replace it with the number of a specific math
  // error and reports what it finds.
  s->error = status == static_cast<std::uint32_t>(kWorkerNoMemory) ? kThreadNoMemory : kThreadFailed;
  // The workers read keepCaches until the release has stopped them.
  CleanupLThreads(s, d, 1);
  s->keepCaches = 0;
  s->nThreads = 0;
  // Nothing of the workers is used: the serial pass starts from empty trees and ranges.
  for (int i = 0; i < d->nClass; ++i) {
    st->levelTree[i] = nullptr;
    st->levelCount[i] = 0;
  }
  for (int j = 0; j < d->nCont; ++j) {
    // The range is reset inside out, so the first ordinary value read replaces both ends.
    st->contMin[j] = 1.7976931348623157e308;
    st->contMax[j] = -1.7976931348623157e308;
  }
  return 0;
}

// Writes the position of each level in the list into worker 0's cached nodes, so that
// threadedCachedIndex can answer without formatting. It does nothing unless the pass kept its
// caches.
void threadedIndexCaches(LevState* st, LevContext* d, int i, char** levels) {
  LevThreadSet* s = st->threads;
  if (!s || !s->cachesKept || !s->aa || !s->workers || !s->workers[0].caches || !s->workers[0].caches[i].made) return;
  const ClassVarRec& c = d->classVars[i];
  AssocArrayParams params;
  params.valueLength = 4;
  params.keyLength = c.width;
  wmrlmem(&params.memorySize);
  JzAssocTable* table = s->aa->createTable(params);
  if (!table) xexit(1016);
  // The table maps each level text to its 4-byte position in the list, which is why valueLength is
  // 4.
  for (std::int32_t k = 0; k < st->levelCount[i]; ++k) s->aa->insert(table, &k, levels[k], c.width);
  const bool numeric = isNumeric(c);
  std::vector<char> justified(static_cast<std::size_t>(c.width));
  eachCached(s->workers[0].caches[i], numeric, [&](void* n, std::int64_t) {
    std::int32_t* index;
    const char* text;
    if (numeric) {
      // The level lists hold left-justified texts; a numeric level text is kept as formatted.
      auto* node = static_cast<NumCacheNode*>(n);
      index = &node->levelIndex;
      // Justified in a copy, so that the text stored in the cache stays as it was formatted.
      std::memcpy(justified.data(), numCacheText(node), justified.size());
      if (!c.keepBlanks) Stringjl(justified.data(), c.width);
      text = justified.data();
    } else {
      auto* node = static_cast<CharCacheNode*>(n);
      index = &node->levelIndex;
      text = charCacheText(node, s->maxCharLen);
    }
    void* found = nullptr;
    *index = s->aa->find(table, text, c.width, &found) == 0 && found ? *static_cast<std::int32_t*>(found) : -1;
  });
  s->aa->destroyTable(table);
}

// Level index of a raw value through worker 0's caches (the combination pass): -1 when the value
// is not cached or its text matched no level.
std::int32_t threadedCachedIndex(LevThreadSet* s, int i, bool numeric, const void* raw, std::int32_t length) {
  LevWorker& w0 = s->workers[0];
  if (numeric) {
    auto* n = static_cast<NumCacheNode*>(cached(w0.caches[i], true, raw));
    return n ? n->levelIndex : -1;
  }
  const char* key = static_cast<const char*>(raw);
  // Builds the key as LevelizeBuffer did, blank-padded to maxCharLen, or the lookup would miss;
  // longer input is cut. The scratch belongs to worker 0, so two threads must not call this at the
  // same time.
  if (length != s->maxCharLen) {
    std::memset(w0.keyScratch, ' ', static_cast<std::size_t>(s->maxCharLen));
    std::memcpy(w0.keyScratch, raw, static_cast<std::size_t>(std::min(length, s->maxCharLen)));
    key = w0.keyScratch;
  }
  auto* n = static_cast<CharCacheNode*>(cached(w0.caches[i], false, key));
  return n ? n->levelIndex : -1;
}

}  // namespace qrv
