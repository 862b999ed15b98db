// The run record through which every levelization pass reads the BY group, and its level state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "levelize/design.h"
#include "levelize/order_tree.h"
#include "levelize/raw_value_map.h"
#include "platform/pools.h"
#include "runtime/pool.h"

namespace qrv {

struct LevRunContext;
struct LevThreadSet;

// Raw value buffer of one character CLASS variable.
struct CharRaw {
  char* buffer;
  std::int32_t length;
};

// What one getVals call fills; a null destination is not wanted.
struct ValueRequest {
  double* cont = nullptr;       // continuous values, design order
  char** classText = nullptr;   // formatted CLASS values, `width` bytes each
  double* numRaw = nullptr;     // raw values of the numeric CLASS variables, packed
  CharRaw* charRaw = nullptr;   // raw values of the character CLASS variables, packed
  double* y = nullptr;          // responses
  double* w = nullptr;          // the mean of the weight variables
  double* f = nullptr;          // frequency
};

using RunInitFn = int (*)(LevRunContext*);
using RunNextFn = int (*)(LevRunContext*);
using RunValsFn = int (*)(LevRunContext*, const ValueRequest&);
using LevelIndexHookFn = int (*)(std::int32_t* flags, void* hookData);
using RunHookFn = void (*)(LevRunContext*);

struct LevDataAccess {
  RunInitFn getInit;
  RunNextFn getNext;
  RunValsFn getVals;
  LevelIndexHookFn levelIndexHook;
  RunHookFn resetHook;
  RunHookFn rowHook;
};

struct ReadLayout;

struct LevDataRec {
  DataSet* dataSet;
  ReadVector* readFmt;  // raw values and the formatted value of every CLASS variable
  ReadVector* readRaw;  // raw values only
  char* bufFmt;         // their value buffers (step pool)
  char* bufRaw;
  MemPool* levelPool;   // the BY group's pool: level lists, combinations, per-group arrays
  ReadLayout* layoutFmt;  // where each value lies in the buffers
  ReadLayout* layoutRaw;
};

// The fit object of the fit methods: its data callbacks wrap the observation status.
struct FitTestArgs;
using FitMethod = void* (*)(LevRunContext*, const FitTestArgs*);
struct FitCacheNode;
struct FitArea {
  std::int64_t handle;
  double* fitY;
  std::int32_t nResponse;
  std::int32_t* permutation;  // optional column permutation
  std::int32_t nPermuted;
  void* getYArg;
  void* getWArg;
  double weightFloor;
  int (*getY)(LevRunContext*, double*);
  int (*getW)(LevRunContext*, double*);
  FitMethod methods[6];  // GetXpX, GetR, GetBeta, GetSSE, GetSST, Test
  FitCacheNode* cache;   // cached results (levelize/fit_cache.h)
  std::int32_t designRows;  // p: rows of the cross products that belong to the design
  std::uint16_t flags;      // kFitSweepInPlace, kFitToleranceFloor
  double toleranceFloor;
  std::int32_t accumulated;  // observations added to the cross products
};

struct LevRunContext {
  LevDataRec* data;
  std::int32_t nResponse;
  ClassVarRec* responses;
  ClassVarRec* weights;
  ClassVarRec* freq;
  ClassVarRec* extraResp1;
  ClassVarRec* extraDesign;
  ClassVarRec* extraResp2;
  std::int32_t nWeight;
  LevContext* design;
  LevThreadSet* threads;
  std::int32_t fitCount;
  std::int32_t maxLevels;
  std::int32_t* levelIndex;
  double** classCoefs;
  std::int32_t** respClassMap;
  double* contValues;
  double* levelScratch;
  FitArea fit;
  char** classText;
  std::int32_t threaded;
  std::uint8_t wantFormatted;
  LevDataAccess access;
  // Set by a caller that asks several designs sharing the variable records about one observation:
  // the buffers already hold its values as read and the level index of every CLASS variable, so
  // zlevrgd (called without response, weight or frequency) reads and looks up nothing again.
  std::uint8_t valuesCurrent;
  // Raw values of the numeric and the character CLASS variables (packed), the keys of their
  // level caches (level_cache.h).
  double* numRaw;
  CharRaw* charRaw;
};

struct LevState;
struct LevelNode;
using StateFn = int (*)(LevState*, LevContext*);

// The level collection's table of a numeric CLASS variable: per raw value met, its level node and
// the frequency it added since the node last took the counts. Whole numbers 0 <= v < nDense sit in
// an array indexed by the value (numeric CLASS values are mostly small codes, and the array is a
// fraction of the hash table's size); the array grows while it stays within a few times the
// number of values met. A value recorded in the hash table before the array reached it stays
// there, so a look-up tries the array and then the table.
class LevelNumbers {
 public:
  struct Entry {
    const void* value;  // the level node; null: not met
    std::int64_t tally;
  };
  // The node and tally of the value, or false when it was not recorded.
  bool find(double raw, LevelNode** node, std::int64_t** tally) {
    if (const std::int32_t at = denseAt(raw); at >= 0 && dense_[at].value) {
      *node = static_cast<LevelNode*>(const_cast<void*>(dense_[at].value));
      *tally = &dense_[at].tally;
      return true;
    }
    auto* hit = table_.slot(raw);
    if (!hit) return false;
    *node = static_cast<LevelNode*>(const_cast<void*>(hit->value));
    *tally = &hit->tally;
    return true;
  }
  // Records a value not recorded yet.
  void add(MemPool* pool, double raw, LevelNode* node) {
    ++met_;
    std::int32_t at = denseAt(raw);
    if (at < 0 && raw >= 0.0 && raw < static_cast<double>(kMaxDense)) {
      grow(pool, raw);
      at = denseAt(raw);
    }
    if (at >= 0) dense_[at] = Entry{node, 0};
    else table_.add(pool, raw, node);
  }
  // visit(node, tally) for every value recorded.
  template <class Visit>
  void forEach(Visit&& visit) {
    for (std::int32_t k = 0; k < nDense_; ++k)
      if (dense_[k].value) visit(dense_[k].value, dense_[k].tally);
    table_.forEach([&](auto& slot) { visit(slot.value, slot.tally); });
  }

 private:
  static constexpr std::int32_t kMaxDense = 1 << 24;
  static constexpr std::int32_t kFirstDense = 1024;
  std::int32_t denseAt(double raw) const { return denseIndex(raw, nDense_); }
  // Widens the array to cover `raw` when that keeps it within 8 entries a value met (or the first
  // size), and when the pool has room.
  void grow(MemPool* pool, double raw) {
    std::int64_t n = nDense_ > 0 ? nDense_ : kFirstDense;
    while (static_cast<double>(n) <= raw) n *= 2;
    if (n > kMaxDense || (n > kFirstDense && n > 8 * met_)) return;
    auto* grown = poolArray<Entry>(pool, static_cast<std::size_t>(n), 0x3004 | kPoolZeroFill);
    if (!grown) return;
    if (dense_) {
      std::memcpy(grown, dense_, sizeof(Entry) * static_cast<std::size_t>(nDense_));
      vmfree_handler(pool, dense_, -1, kPoolSizeUnknown);
    }
    dense_ = grown;
    nDense_ = static_cast<std::int32_t>(n);
  }

  RawValueTally table_;
  Entry* dense_ = nullptr;
  std::int32_t nDense_ = 0;
  std::int64_t met_ = 0;
};

// One observed level of one CLASS variable; `text` (the key) follows the fixed members.
struct LevelNode {
  TreeNode link;
  RawLevel raw;
  std::int64_t freq;
  std::int64_t firstSeen;
  char text[8];  // room for the design's maxWidth characters
};

struct LevState {
  MemPool* pool;
  std::int32_t keyOffset;
  std::int32_t levelNodeSize;
  std::int32_t* levelCount;
  TreeNode** levelTree;
  LevThreadSet* threads;
  double* contMin;
  double* contMax;
  std::int32_t nNumClass;
  std::int32_t nCharClass;
  std::int32_t* numClassPos;
  std::int32_t* charClassPos;
  std::int32_t* collect;
  double* obsCont;
  char** obsText;
  double* obsNumRaw;
  CharRaw* obsCharRaw;
  void* source;  // data set, or the run record when the driver reads
  std::uint8_t serial;
  StateFn readInit;
  StateFn readNext;
  StateFn readValues;
  int (*levelIndexCheck)(LevState*, LevContext*);
  // Per CLASS variable, the level node of each raw value met so far (numeric variables in
  // rawLevels, character ones in textLevels); null when the reader does not give raw and
  // formatted values through one format.
  LevelNumbers* rawLevels;
  RawTextTally* textLevels;
  // The nodes rawLevelsKnown found for the observation just read and their tallies, per CLASS
  // variable, while rawHitsValid is set (zlevad1 takes them instead of looking the values up
  // again).
  LevelNode** rawHits;
  std::int64_t** rawTallies;
  std::uint8_t rawHitsValid;
  // Set while zlevadd reads: the frequency of a raw value met again is added to its tally, and
  // the tallies go to the level nodes at the end of the pass.
  std::uint8_t tallying;
};

inline LevelNode* asLevel(TreeNode* n) { return reinterpret_cast<LevelNode*>(n); }

// Level collection.
LevState* zlevini(DataSet* ds, LevContext* design);
void zlevadd(DataSet* ds, LevState* state, LevContext* design);
int zlevad1(void* unused, LevState* state, LevContext* design, LevelNode** added, LevelNode** spare);
// Whether every CLASS value just read is a raw value whose level node zlevad1 knows: it then needs
// no formatted text of the observation. The nodes found are kept for zlevad1.
bool rawLevelsKnown(LevState* state, const LevContext* design);
std::int32_t zlevlwh(void* unused, const ClassVarRec* var, char* text);
// zlevlwh's search, giving the position in the variable's sortedLevels (-1: none).
std::int32_t levelPosition(const ClassVarRec* var, char* text);
std::int32_t zlevllm(void* unused, const LevState* state, const LevContext* design, int j, double* midpoint);

// Level ordering.
std::int32_t zlevlls(MemPool* pool, LevState* state, LevContext* design, int i, char*** levels);
void zlevror(MemPool* pool, LevState* state, LevContext* design, int i, char** levels, char mode);
void ShellSort(void* records, std::int64_t n, std::int64_t* permutation, const char* primary,
               const char* secondary, int keySize, int stride);
// Three-way comparison of one sort key: "D" doubles with every missing value first and equal,
// "L" signed 64-bit integers, anything else `length` unsigned bytes.
int SortKeyCompare(const void* a, const void* b, char code, int length);
// Exchanges two sort records as ShellSort does.
void SortRecordSwap(void* a, void* b, const char* primary, const char* secondary, int keySize);
// Sorts text pointers by bytes over `length`, with index[k] starting at k and moving along.
int SortLevels(char** texts, std::int32_t* index, int n, int length);

// Default data access on the run record's data set: the current BY group, or the whole data set
// for a design that spans BY groups. Failed reads end the step.
int runGetInit(LevRunContext* run);
int runGetNext(LevRunContext* run);
int runGetInitAcrossBy(LevRunContext* run);
int runGetNextAcrossBy(LevRunContext* run);
int runGetVals(LevRunContext* run, const ValueRequest& request);
// runGetVals without formatted values, whatever `wantFormatted` says (request.classText unused).
int runGetRawVals(LevRunContext* run, const ValueRequest& request);
// Builds the read vectors of the run's data set that are missing (the formatted one only when
// `formatted`); they are kept for the step, or rebuilt for a design with other variable lists.
int SetupXV(LevRunContext* run, int formatted);
// Terminates the read vectors and releases their buffers.
void releaseReadVectors(LevDataRec* data);

// Writes the variable's truncation message when its formatted values are cut to `width`; once
// per variable and step.
void warnClassTruncation(ClassVarRec& c);

// Left-justifies `width` bytes in place (leading blanks moved to the end).
void justifyLeft(char* text, int width);
// Keeps the first `chars` UTF-8 characters of `width` bytes and blanks the rest (chars 0: all).
void keepChars(char* text, int width, int chars);
// Length without trailing blanks.
int trimmedLength(const char* text, int width);
// Whether a CLASS value (`bytes` of `length` for a character variable, else `number`) is missing
// where missing values form no level of the variable. Such a value never takes a level, not even
// one whose text it shares: TRUNCATE= may cut a value to blanks, which a missing value reads as.
bool levelAbsent(const ClassVarRec& var, double number, const char* bytes, int length);
// A quoted REF= level in the form of the variable's level texts: left-justified unless blanks are
// kept, and cut to the variable's TRUNCATE= characters.
std::string refLevelText(const ClassVarRec& var);

}  // namespace qrv
