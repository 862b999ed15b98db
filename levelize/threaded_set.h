// The worker-thread set of threaded levelization: the level pass (raw CLASS values formatted and
// collected on workers, merged into the level state) and the combination pass (level-index rows
// turned into per-effect combination trees on workers, merged by the driver).
//
// Hand-over: a buffer belongs to its worker while the worker's work event is set and to the
// submitting thread otherwise; the submitting thread only polls the events. A worker owns its
// trees, caches, pools and formatter throughout; they are read by the submitting thread only when
// every worker is idle (merge) or stopped (release).
#pragma once

#include <atomic>
#include <cstdint>

#include "levelize/levelize.h"
#include "platform/kernel_threads.h"
#include "platform/tree_extensions.h"
#include "runtime/charkit_format.h"

namespace qrv {

// Statuses a failing worker signals on its error event, and the thread error codes.
inline constexpr std::uint64_t kWorkerNoMemory = 0x803FC002u;
inline constexpr std::uint64_t kWorkerAborted = 0x803FC009u;
inline constexpr std::int32_t kThreadSetupFailed = 1;
inline constexpr std::int32_t kThreadFailed = 55;
inline constexpr std::int32_t kThreadNoMemory = 56;

// Sites of the failure injection of tests (below).
enum class LevTestSite { kLevelWorkers = 0, kComboWorkers = 1, kMerge = 2 };

inline constexpr int kLevelBlockNodes = 50;
inline constexpr int kCacheBlockNodes = 25;

struct LevWorker;

// A worker's raw-value cache of one CLASS variable: each raw value met, to its cache node (its
// level text and first observation), with the frequency it added beside it. The tables and the
// nodes live in the worker's cache pool of the variable.
struct LevCache {
  std::uint8_t made;
  RawValueTally numbers;  // numeric variables, by the bits
  RawTextTally texts;     // character variables, by the value blank-padded to maxCharLen
};

struct LevRowBuffer {
  std::int64_t nRows;
  std::int64_t capacity;
  std::int64_t handovers;
  std::int32_t worker;
  std::int32_t rowLen;
  char* rows;
  char* position;
  std::uint8_t* activeFlags;  // per row and CLASS variable, with a level-index check only
  LevContext* design;
  LevState* state;
};

// Current node block of one tree: nodes are taken in order and a node is consumed only when its
// insertion added it.
struct NodeBlock {
  char* nodes;
  std::int32_t used;
  std::int32_t capacity;
};

struct LevWorker {
  LevRowBuffer* buffer;
  LevFormatter* formatter;
  struct LevThreadSet* set;
  std::int32_t index;
  NodeBlock* levelBlocks;  // per CLASS variable (level pass) or per effect (combination pass)
  NodeBlock* cacheBlocks;  // per CLASS variable
  JzEvent* workEvent;
  JzEvent* errorEvent;
  JzEvent* endEvent;
  JzEvent* quitEvent;
  JzThread* thread;
  JzAvlTree** trees;   // per key
  LevCache* caches;    // per CLASS variable
  MemPool** pools;     // per key
  MemPool** cachePools;
  std::int32_t mathError;  // 0, or the math-error code plus one
  JzMathRegistration* handlerReg;  // the kernel's math-error handler of this worker's thread
  JzJumpBuffer jumpBuffer;         // where a math error resumes the worker
  std::int32_t* levelRow;
  char* keyScratch;
};

struct LevThreadSet {
  std::int64_t obsCount;
  std::uint8_t running;
  std::uint8_t keepCaches;
  std::uint8_t ready;
  std::uint8_t comboReady;
  std::uint8_t started;
  std::uint8_t cachesKept;
  std::uint8_t retain;
  std::int32_t rowLen;
  std::int32_t error;
  std::int32_t nKeys;
  std::int32_t nThreads;
  std::int32_t maxCharLen;
  std::int32_t ownedBySetup;
  std::int64_t rowsPerBuffer;
  std::int32_t* rowOffset;
  std::int32_t* nodeSize;
  std::int32_t* cacheNodeSize;
  std::int32_t* valueLen;
  std::int32_t* hookFlags;
  double* numValues;
  CharRaw* charValues;
  MemPool* pool;  // "Levelize pool"
  JzThread** threadHandles;
  JzAvlExtension* avl;
  JzAssocArrayExtension* aa;
  LevRowBuffer* buffers;
  LevWorker* workers;
  LevFormatSet* formats;
  std::int32_t nCacheVars;  // CLASS variables whose caches exist
};

// Rows one buffer holds. `supplied` is the caller's rowsPerBuffer of a set it made (0 for a set
// made by the set-up); `memory` the wmrlmem size; `rowBytes` a row's bytes with its active flags;
// `nObs` the observation count (below 1 when unknown).
std::int64_t levRowsPerBuffer(std::int64_t supplied, std::int64_t memory, std::int32_t nThreads,
                              std::int32_t rowBytes, std::int64_t nObs);

// The threaded level pass of zlevadd: 1 when the levels are collected, 0 when the workers failed
// (the failure is recorded in the set, which has been released with nThreads 0).
int threadedLevelPass(LevState* state, LevContext* design);
// After the ordering of variable i: gives worker 0's cache nodes of i their level index.
void threadedIndexCaches(LevState* state, LevContext* design, int i, char** levels);
// The threaded combination pass of zlevrgi, after ThreadInit returned 1: fills `roots` (one tree
// per effect) and the effects' nCombos through `insert`. 1 done; 0 the workers failed and nothing
// was merged (the caller then runs the serial pass).
using ComboInsertFn = void (*)(void* context, int effect, const std::int32_t* key);
int threadedComboPass(LevRunContext* run, double* y, double* w, double* f, ComboInsertFn insert, void* context);
// Merges the workers' caches into worker 0's and their level trees into the state's: 0, or 1 when
// a cache node block cannot be had (the state's trees are then untouched).
int TreeMerge(LevState* state, LevContext* design);
// Level index of a raw CLASS value through worker 0's caches: -1 when it is not cached or its text
// matched no level.
std::int32_t threadedCachedIndex(LevThreadSet* set, int i, bool numeric, const void* raw, std::int32_t length);
void CleanupLThreads(LevThreadSet* set, LevContext* design, int errorMode);
// Left-justifies a blank-padded text in place.
void Stringjl(char* text, int length);

// Per-thread formats.
LevFormatSet* zduxfmt(DataSet* ds, const std::int32_t* varNums, std::int32_t nVars, std::int32_t nThreads,
                      std::int32_t* result, std::int32_t widthOption);
void zduxftrm(LevFormatSet** set);

// Shared by the two passes.
namespace threaded {
// n zero-filled objects (at least one) from a kernel pool, or null.
template <class T>
T* zeroed(MemPool* pool, std::int64_t n) {
  return static_cast<T*>(pool->allocate(sizeof(T) * static_cast<std::size_t>(n > 0 ? n : 1), kPoolZeroFill));
}
// Reads rows with `add` (1 at the end of the data) into the buffers, handing full ones to their
// workers; returns 0 once every worker is idle, else the status of a failed worker.
std::uint32_t handOver(LevThreadSet* set, int (*add)(void* context, LevRowBuffer* buffer), void* context);
// The worker routine: waits for work or quit, runs `work` on each buffer.
int workerLoop(LevWorker* worker, int (*work)(LevWorker*));
// The next node of a block, a new block of `count` nodes from `pool` when it is full; null when
// no block can be had.
char* takeNode(MemPool* pool, NodeBlock& block, std::int32_t nodeSize, int count, LevTestSite site);
// Creates the worker's four events; false when one cannot be made.
bool createEvents(LevWorker& worker);
// Starts the worker threads; false when one cannot be started (those started keep running).
bool startThreads(LevThreadSet* set, JzThreadRoutine routine);
// Stops every started worker (quit, end awaited, handle released) and destroys the events of
// all; reports worker failures (174/66 once, then 174/code) against `design`.
void stopWorkers(LevThreadSet* set, LevContext* design);
// Gives every worker its buffer of rowsPerBuffer rows of rowLen bytes (new, zeroed) for `design`.
bool layBuffers(LevThreadSet* set, LevContext* design);
// Releases everything of a stopped set but the record: formats, extensions, the pool with every
// array in it.
void releaseAll(LevThreadSet* set);
// Raises a math error on the calling worker when the test injection asks for one.
void injectedMathError(LevWorker* worker, LevTestSite site);
constexpr std::int32_t round8(std::int64_t n) { return static_cast<std::int32_t>((n + 7) & ~std::int64_t{7}); }
}  // namespace threaded

// The kernel's math-error handler of a worker (the argument): records the code and resumes the
// worker at its recovery point, which reports the failure.
int ZLEVMathError(JzThread* thread, void* worker, std::int32_t code);

// Failure injection for tests, per site: the workers of the level pass, the workers of the
// combination pass, and the merge of the level pass. At the site, the node block allocation after
// `blocks` more successful ones fails (-1: none); the first worker there with a non-empty buffer
// raises math error `code` (0: none; -1: a real floating-point division by zero, caught by the
// kernel).
void levThreadTestFailNodeBlock(LevTestSite site, int blocks);
void levThreadTestMathError(LevTestSite site, int code);

}  // namespace qrv
