// Records of the multiple-comparison engine of LS-means: the request a caller fills, the optional
// coefficient form of its comparisons, the result record of one t test and the connecting-letters
// display. No statement of the procedure fills a request; callers that hold LS-means do.
#pragma once

#include <cstdint>

#include "platform/mclsm.h"
#include "platform/pools.h"

namespace qrv {

struct YdlObject;

// Coefficient form of the comparisons: rows L over n coefficients, the covariance of b and an
// optional Hermite form for the estimability test.
struct McCoefSet {
  std::int64_t n = 0;
  std::int64_t nKept = 0;        // kept coefficients (with keptFlags)
  std::int32_t layout = 0;       // 1: covB packed upper by rows of order nKept, H as row pointers
  double tolerance = 0.0;        // estimability tolerance; 0 becomes 1e-4
  const double* L = nullptr;     // K rows of n
  const double* covB = nullptr;  // may be absent
  const double* b = nullptr;     // kept entries in order with keptFlags; may be absent
  double* averageRow = nullptr;  // made and released by zlsmtda
  const std::int32_t* keptFlags = nullptr;
  const void* H = nullptr;       // layout 0: n x n by rows; layout 1: n row pointers (null = zero row)
  double* work = nullptr;        // n doubles
};

struct McTestResult {
  double reset = 0.0;  // set to missing at the start of every call
  double estimate = 0.0;
  double stdErr = 0.0;
  std::uint8_t valid = 0;
};

struct McRequest {
  std::int32_t logFlag = 0;
  std::int32_t K = 0;
  std::int32_t valueA = 0;
  std::int32_t requestedMethod = 0;
  std::int32_t method = 0;
  std::int32_t valueB = 0;
  std::int64_t valueC = 0;
  std::int32_t valueD = 0;
  std::int32_t equalWeights = 0;
  char side = 'B';
  std::int32_t valueE = 0;
  std::int32_t subsetReport = 0;
  std::int64_t valueF = 0;
  std::int64_t valueG = 0;
  std::int32_t control = 0;
  double valueH = 0.0;
  std::int64_t arrayReturn = 0;
  const double* V = nullptr;        // packed lower covariance of the LS-means (units of the scale)
  const double* weights = nullptr;  // analysis-of-means weights (K)
  double alpha = 0.05;
  MemPool* copyPool = nullptr;      // the step pool when null
  MemPool* scratchPool = nullptr;
  std::int64_t query6 = 0;
  double accuracy = 0.0;
  double gamma = 0.0;
  std::int64_t query9 = 0;
  std::int32_t simDetails = 0;
  std::int32_t controlVariate = 0;
  std::int64_t valueI = 0;
  const double* estimates = nullptr;
  double sigma = 0.0;
  std::int64_t query14 = 0;
  double* query13Copy = nullptr;
  std::int32_t status = 0;
  std::int32_t exact = 0;
  char displayName[12] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::int32_t nComparisons = 0;
  double* adjustedP = nullptr;
  YdlObject* outputParent = nullptr;
  std::int32_t valueJ = 0;
  double samples = 0.0;
  std::int64_t query11 = 0;
  std::int32_t nQuantiles = 0;
  std::int64_t valueK = 0;
  const void* estimabilityMarker = nullptr;
  McCoefSet* coefs = nullptr;
  std::int64_t valueL = 0;
  McTestResult* result = nullptr;
  std::int32_t threaded = 0;
  std::int32_t returnCode = 0;
};

// t of LS-mean i, of LS-mean i minus j, of LS-mean i minus the weighted average; missing when
// the comparison cannot be formed.
double zlsmt(McRequest* request, int i);
double zlsmtd(McRequest* request, int i, int j);
double zlsmtda(McRequest* request, int i);

struct McEstimability {
  int notEstimable;
  double deviation;  // the last deviation tested, or the bound it exceeded
};
McEstimability CheckEstimability(McRequest* request);

// --- Connecting letters --------------------------------------------------------------------
inline constexpr int kMcLineColumns = 24;

struct McLine {
  std::int32_t column;
  std::int32_t first;
  std::int32_t last;
  char letter;
};

struct McLines {
  std::int32_t usedColumns = 0;
  std::int32_t* order = nullptr;
  std::int32_t* used = nullptr;     // 24 flags
  std::int32_t* groupEnd = nullptr;
  char* display = nullptr;          // 2K - 1 rows of 24 characters
  MemPool* pool = nullptr;
  McLine* lines = nullptr;
  std::int32_t nLines = 0;
};

// 0; 1 all 24 columns taken; 2 estimates absent or missing; 3 adjusted p-values absent or missing.
int zmclsml(McRequest* request, McLines* lines);
void MSort(double* values, int count, std::int32_t* index);
int DiffIdx(const McRequest* request, int a, int b);
int CompareLines(const McLine* x, const McLine* y);
void ShellSortLines(McLine* lines, int count);

}  // namespace qrv
