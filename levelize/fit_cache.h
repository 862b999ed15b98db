// Least-squares fit of the current design to its responses on the cross-products matrix: the
// result cache of the run record (zlevfit) and the fit-object methods installed after every
// levelization (zlevfx). Every matrix is packed lower-triangular by rows of order m = p + r, the
// design rows first, then the r responses.
#pragma once

#include <cstdint>

#include "levelize/run_context.h"

namespace qrv {

struct LsmCoef;  // coefficient rows (inference/hermite.h)

// Result types of the cache.
enum FitResultType : std::int32_t {
  kFitCrossProducts = 0,
  kFitSwept = 1,
  kFitBeta = 2,
  kFitRelease = 3,
  kFitRoot = 4,
  kFitRootInverse = 5,
  kFitSSE = 6,
  kFitSST = 7,
  kFitSSModel = 8,
  kFitTest = 9,
  kFitStore = 10,
  kFitDependency = 12,
};

// FitArea::flags.
inline constexpr std::uint16_t kFitSweepInPlace = 1;
inline constexpr std::uint16_t kFitToleranceFloor = 2;

struct FitCacheNode {
  std::int32_t type;
  void* result;
  FitCacheNode* next;
};

// Dependencies of the sweep of the cross products (type 12).
struct FitDependency {
  LevContext* design;
  double* dependency;       // m x m
  std::int32_t* swept;      // m flags, 1 = swept
  double tolerance;         // 1e-8
};

// Arguments of the Test method: coefficient rows over the design's columns, a response index
// (negative: every response) and letters ("d" rank, "e" estimates, "v" covariance, "s" sums of
// squares).
struct FitTestArgs {
  const LsmCoef* rows;
  std::int32_t response;
  const char* letters;
};

// What Test returns.
struct FitTestResult {
  double* hypothesis;   // packed, order q
  std::int64_t rank;
  std::int64_t count;
  double* estimates;    // q vectors of n
  double* covariance;   // packed L G L', order n
};

// The cached result of a type, computed on first use; null when it cannot be produced. Types 2,
// 6, 7 and 8 take a response index (negative counts as 0; beyond the responses gives null).
void* zlevfit(LevRunContext* run, std::int32_t type);
void* zlevfit(LevRunContext* run, std::int32_t type, std::int64_t response);
// Type 9: a test through the Test method (not cached).
FitTestResult* zlevfitTest(LevRunContext* run, const LsmCoef* rows, std::int32_t response, const char* letters);
// Type 10: stores `pointer` as the result of `type` (releasing what it held); returns it.
void* zlevfitStore(LevRunContext* run, std::int32_t type, void* pointer);

// Inverts the packed lower triangle of order n in place, pivot by pivot; a pivot at or below
// tol in magnitude zeroes its column below the diagonal. work: n doubles.
void invlo(double* a, std::int32_t n, double* work, double tol);
// Releases a node's data (type 12: with its arrays) into the pool.
void FreeStuffData(MemPool* pool, FitCacheNode* node);

// True when cross products of order m fit the address space the cache allows (m(m+1)/2 doubles
// of at most 0.98 * 2^53 bytes).
bool fitOrderAllowed(std::int64_t m);

// Installs the six fit methods in the fit area; 0.
int zlevfx(FitArea* fit);

// The methods (also reachable through the installed slots).
double* GetXpX(LevRunContext* run);
double* GetR(LevRunContext* run);
double* GetBeta(LevRunContext* run);
double* GetSSE(LevRunContext* run);
double* GetSST(LevRunContext* run);
FitTestResult* Test(LevRunContext* run, const LsmCoef* rows, std::int32_t response, const char* letters);

}  // namespace qrv
