// The multiple-comparison extension "jzmclsm": the parameter block the procedure hands it, the
// result records it hands back, the grid environment record, and its instance interface.
// Records the extension reads or writes keep their byte layouts (checked below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/journal.h"
#include "platform/kernel.h"

namespace qrv {

// The distributed environment that a simulation may spread over. Texts are 4-byte characters
// from the caller's kernel pool, lengths count characters. Held as data: nothing in it is ever
// run or opened by the procedure or by our extension.
struct GridRec {
  std::int64_t size;  // 192
  std::uint32_t port;
  std::uint32_t pad0;
  const std::int32_t* host;
  std::int64_t hostLength;
  const std::int32_t* command;
  std::int64_t commandLength;
  const std::int32_t* installLocation;
  std::int64_t installLength;
  const std::int32_t* linkText1;
  std::int64_t linkText1Length;
  const std::int32_t* linkText2;
  std::int64_t linkText2Length;
  const std::int32_t* macroValue1;
  std::int64_t macroValue1Length;
  const std::int32_t* macroValue2;
  std::int64_t macroValue2Length;
  std::uint8_t pad1[52];
  std::int32_t hosts;
  std::int32_t secondCount;
  std::int32_t threads;
};
static_assert(sizeof(GridRec) == 192);
static_assert(offsetof(GridRec, port) == 8 && offsetof(GridRec, host) == 16 && offsetof(GridRec, command) == 32);
static_assert(offsetof(GridRec, installLocation) == 48 && offsetof(GridRec, linkText1) == 64);
static_assert(offsetof(GridRec, macroValue1) == 96 && offsetof(GridRec, macroValue2Length) == 120);
static_assert(offsetof(GridRec, hosts) == 180 && offsetof(GridRec, secondCount) == 184 &&
              offsetof(GridRec, threads) == 188);

// Method codes of a comparison (method in use; a requested -5 asks for simulation).
inline constexpr std::int32_t kMcAllPairs = -1;
inline constexpr std::int32_t kMcControl = -2;
inline constexpr std::int32_t kMcControlUpper = -3;
inline constexpr std::int32_t kMcControlLower = -4;
inline constexpr std::int32_t kMcAverage = -5;  // requested: simulate
inline constexpr std::int32_t kMcOther = -6;

// The supervisor's remote-link record of a task (the link node "_GCB_RLINK"): texts of the
// session encoding and the names of two macro variables, with three counts.
struct RemoteLink {
  const char* text1 = nullptr;
  std::int64_t text1Length = 0;
  const char* text2 = nullptr;
  std::int64_t text2Length = 0;
  const char* macro1 = nullptr;
  std::int64_t macro1Length = 0;
  const char* macro2 = nullptr;
  std::int64_t macro2Length = 0;
  std::int32_t hosts = 0;
  std::int32_t secondCount = 0;
  std::int32_t threads = 0;
};
struct TaskRecord;
struct MacroAnchor;
// The task's link node of that name, or null.
const RemoteLink* xytngp(TaskRecord* task, std::string_view name);
// A copy of the text value of a macro variable (freed with xjsymfr): 0, or non-zero when the
// variable does not exist.
int xjsymgc(MacroAnchor* anchor, std::string_view name, char** value, std::int64_t* length);
// Resolves the quoting of a macro value in place (our macro values carry no quoting marks).
void xjundls(char* value, std::int64_t* length);
void xjsymfr(char* value);

struct McParmBlock {
  std::int32_t logFlag;          // 0
  std::int32_t one;              // 4
  std::int32_t K;                // 8
  std::int32_t valueA;           // 12
  std::int32_t requestedMethod;  // 16
  std::int32_t method;           // 20
  std::int32_t valueB;           // 24
  std::int32_t pad0;
  std::int64_t valueC;           // 32
  std::int32_t valueD;           // 40
  std::int32_t equalWeights;     // 44
  char side;                     // 48
  char pad1[3];
  std::int32_t nQuantiles;       // 52
  std::int32_t valueE;           // 56
  std::int32_t subsetReport;     // 60
  std::int64_t valueF;           // 64
  std::int64_t valueG;           // 72
  std::int32_t control;          // 80
  std::int32_t valueJ;           // 84
  std::int64_t encoding;         // 88
  double valueH;                 // 96
  std::int64_t arrayReturn;      // 104
  const double* V;               // 112
  const double* weights;         // 120
  std::int64_t valueK;           // 128
  double alpha;                  // 136
  std::int64_t query11;          // 144
  std::int64_t query6;           // 152
  double accuracy;               // 160
  double gamma;                  // 168
  std::int64_t query9;           // 176
  std::int32_t simDetails;       // 184
  std::int32_t controlVariate;   // 188
  std::int64_t valueI;           // 192
  const double* estimates;       // 200
  const void* estimabilityMarker;  // 208
  double sigma;                  // 216
  void* coefs;                   // 224
  std::int64_t valueL;           // 232
  const std::int32_t* text;      // 240
  std::int64_t pad2;
  void* request;                 // 256
  std::int32_t threaded;         // 264
  std::int32_t workers;          // 268
  void* gridPool;                // 272
  GridRec* grid;                 // 280
  double extra;                  // 288
};
static_assert(offsetof(McParmBlock, side) == 48 && offsetof(McParmBlock, control) == 80);
static_assert(offsetof(McParmBlock, encoding) == 88 && offsetof(McParmBlock, V) == 112);
static_assert(offsetof(McParmBlock, alpha) == 136 && offsetof(McParmBlock, simDetails) == 184);
static_assert(offsetof(McParmBlock, estimates) == 200 && offsetof(McParmBlock, coefs) == 224);
static_assert(offsetof(McParmBlock, text) == 240 && offsetof(McParmBlock, request) == 256);
static_assert(offsetof(McParmBlock, threaded) == 264 && offsetof(McParmBlock, grid) == 280 &&
              offsetof(McParmBlock, extra) == 288);

// Results of a step-down comparison (query 18).
struct McStepResults {
  const double* statistic;          // 0: per subset
  const std::int32_t* stepComparison;  // 8: per step
  std::int32_t nSubsets;            // 16
  std::int32_t pad0;
  const std::int32_t* membership;   // 24: n per subset
  const std::int32_t* step;         // 32: per subset
  const double* pBonferroni;        // 40
  const double* pEval;              // 48: may be null
  const double* pSimple;            // 56
  const double* cvMean;             // 64
  const double* cvMeanSquare;       // 72
  const double* pAdjusted;          // 80
  const double* pAdjustedSE;        // 88
  std::int64_t pad1[2];
  const std::int32_t* partition;    // 112: K per subset
  const std::int32_t* df;           // 120
};
static_assert(offsetof(McStepResults, membership) == 24 && offsetof(McStepResults, pAdjustedSE) == 88);
static_assert(offsetof(McStepResults, partition) == 112 && offsetof(McStepResults, df) == 120);

struct McSimEntry {
  double quantile;  // 0
  double pad0[2];
  double p;         // 24
  double pad1[2];
  double variance;  // 48
  double pad2;
};
static_assert(sizeof(McSimEntry) == 64 && offsetof(McSimEntry, p) == 24 && offsetof(McSimEntry, variance) == 48);

// Simulation results (query 17). Entries: one per comparison, then the request's method, the
// unadjusted t, Bonferroni, Sidak, GT-2, Scheffe, then the quantile evaluations.
struct McSimResults {
  std::int64_t samples;  // 0
  double quantile;       // 8
  double pad0[2];
  double p;              // 32
  double pad1[2];
  double variance;       // 56
  double pad2[2];
  McSimEntry* entries;   // 80
};
static_assert(offsetof(McSimResults, quantile) == 8 && offsetof(McSimResults, p) == 32 &&
              offsetof(McSimResults, variance) == 56 && offsetof(McSimResults, entries) == 80);

// Phase results with a meaning for the driver.
inline constexpr std::uint32_t kMcPhaseFailed = 0x827FE80Au;   // skip reports and results
inline constexpr std::uint32_t kMcPhaseFatal = 0x827FE80Fu;    // also end the step with 1012
inline constexpr std::uint32_t kMcPhaseNoSecond = 0x827FE813u;  // the second phase is not needed

struct McInstance;
// Callback slots the driver installs: subset report and progress.
struct McCallbacks {
  int (*subsetReport)(McInstance* instance) = nullptr;
  int (*progress)(McInstance* instance, double elapsed, double done) = nullptr;
};

struct McOps {
  // Writes the answer of query `number` to `dest` (its type depends on the number); 0, or
  // non-zero when the number has no answer.
  int (*query)(McInstance* instance, int number, void* dest, int reserved) = nullptr;
  void (*destroy)(McInstance** instance) = nullptr;
  std::uint32_t (*phaseA)(McInstance* instance) = nullptr;
  std::uint32_t (*phaseB)(McInstance* instance) = nullptr;
  std::uint32_t (*firstPhase)(McInstance* instance) = nullptr;
};

struct McInstance {
  JzJournal* journal = nullptr;
  void* reserved = nullptr;
  McCallbacks* callbacks = nullptr;
  const McOps* ops = nullptr;
};

class McExtension : public JzExtension {
 public:
  // A new instance that reads `block` (the block outlives it); null when none can be made.
  virtual McInstance* createInstance(McParmBlock* block) = 0;
};

}  // namespace qrv
