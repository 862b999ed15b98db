// The fit result cache of the run record: each result type is computed once and kept in a list
// of nodes from the data record's pool.
#include "levelize/fit_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "numerics/sweep.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

// The sweep tolerance of a pivot is its original diagonal times this factor, capped by kPivotCap:
// a diagonal of 1000 gives 1.11e-6, while 1e6 would give 1.11e-3 and is held at 1e-4.
constexpr double kPivotScale = 1.110223024625157e-09;
constexpr double kPivotCap = 1e-4;
constexpr double kDependencyTolerance = 1e-8;

MemPool* poolOf(LevRunContext* run) { return run->data->levelPool; }

std::int64_t packedSize(std::int64_t n) { return n * (n + 1) / 2; }
// Needs i >= j, which is not checked: (2, 1) is element 4, but (1, 2) would land on 3, the place
// of (2, 0).
std::int64_t at(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

// Depends on designRows, which GetXpX sets, so the cross products have to be fetched before the
// order is asked for.
std::int64_t order(LevRunContext* run) { return static_cast<std::int64_t>(run->fit.designRows) + run->nResponse; }

FitCacheNode* find(LevRunContext* run, std::int32_t type) {
  for (FitCacheNode* n = run->fit.cache; n; n = n->next)
    if (n->type == type) return n;
  return nullptr;
}

FitCacheNode* append(LevRunContext* run, std::int32_t type) {
  auto* node = poolRecord<FitCacheNode>(poolOf(run));
  node->type = type;
  FitCacheNode** tail = &run->fit.cache;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
  return node;
}

// The design pointer of a type 12 record is borrowed and stays alone; its two arrays go before the
// record that points to them. Clearing result makes a second call return at once.
void releaseData(MemPool* pool, FitCacheNode* node) {
  if (!node->result) return;
  if (node->type == kFitDependency) {
    auto* dep = static_cast<FitDependency*>(node->result);
    if (dep->dependency) vmfree_handler(pool, dep->dependency, -1, 4);
    if (dep->swept) vmfree_handler(pool, dep->swept, -1, 4);
  }
  vmfree_handler(pool, node->result, -1, 4);
  node->result = nullptr;
}

double* copyPacked(LevRunContext* run, const double* a, std::int64_t n) {
  auto* c = poolArray<double>(poolOf(run), static_cast<std::size_t>(std::max<std::int64_t>(packedSize(n), 1)));
  std::copy_n(a, packedSize(n), c);
  return c;
}

// Types 1 and 12 from one sweep of the cross products on the design pivots.
void* sweepCrossProducts(LevRunContext* run, std::int32_t wanted) {
  auto* X = static_cast<double*>(zlevfit(run, kFitCrossProducts));
  if (!X) return nullptr;
  const std::int64_t p = run->fit.designRows, m = order(run);
  MemPool* pool = poolOf(run);
  FitCacheNode* swept = find(run, kFitSwept);
  double* S;
  bool temporary = false;
  // A sweep overwrites its matrix. When type 1 is cached already, a scratch copy is swept, so
  // pointers handed out earlier keep their contents.
  if (swept && swept->result) {
    S = copyPacked(run, X, m);  // only the dependencies are wanted
    temporary = true;
  } else if (run->fit.flags & kFitSweepInPlace) {
    FitCacheNode* x = find(run, kFitCrossProducts);
    if (swept) {  // an empty node of type 1 goes; the cross products become type 1
      FitCacheNode** link = &run->fit.cache;
      while (*link != swept) link = &(*link)->next;
      *link = swept->next;
      vmfree_handler(pool, swept, -1, 4);
    }
    // Relabelling takes type 0 out of the list, so a later request for the cross products runs the
    // method of slot 0 again, with another pass over the observations.
    x->type = kFitSwept;
    S = X;
  } else {
    S = copyPacked(run, X, m);
    (swept ? swept : append(run, kFitSwept))->result = S;
  }
  FitCacheNode* depNode = find(run, kFitDependency);
  FitDependency* dep = nullptr;
  if (!depNode || !depNode->result) {
    dep = poolRecord<FitDependency>(pool);
    dep->design = run->design;
    dep->dependency = poolArray<double>(pool, static_cast<std::size_t>(std::max<std::int64_t>(m * m, 1)));
    dep->swept = poolArray<std::int32_t>(pool, static_cast<std::size_t>(std::max<std::int64_t>(m, 1)));
    dep->tolerance = kDependencyTolerance;
    (depNode ? depNode : append(run, kFitDependency))->result = dep;
  }
  std::vector<char> flags(static_cast<std::size_t>(m) + 1, '0');
  std::vector<double> work(static_cast<std::size_t>(std::max<std::int64_t>(m, 1)));
  SweepDependency record{static_cast<std::int32_t>(m), dep ? dep->dependency : nullptr};
  std::vector<double> diagonal(static_cast<std::size_t>(std::max<std::int64_t>(p, 1)));
  for (std::int64_t i = 0; i < p; ++i) diagonal[i] = S[at(i, i)];  // before any pivot changes them
  // Pivoting stops after the design rows. The response rows are carried along, which leaves the
  // coefficients and the residual sums of squares in them for GetBeta and GetSSE.
  for (std::int64_t i = 0; i < p; ++i) {
    const double d = diagonal[i];
    // With two identical columns of diagonal 4, sweeping the first leaves 4 - 4 * 4 / 4 = 0 in the
    // second. Its tolerance still comes from the 4 and is 4.4e-9; taken from the reduced diagonal
    // it would be 0.
    double tol = std::min(d * kPivotScale, kPivotCap);
    if (run->fit.flags & kFitToleranceFloor) tol = std::max(tol, run->fit.toleranceFloor);
    const std::int32_t done = zlevswp(S, static_cast<Index32>(i), static_cast<Count32>(m), flags.data(), work.data(),
                                      dep ? &record : nullptr, tol);
    if (done && dep) dep->swept[i] = 1;
  }
  if (temporary) vmfree_handler(pool, S, -1, 4);
  if (wanted == kFitDependency) return find(run, kFitDependency)->result;
  return find(run, kFitSwept)->result;
}

// A result that a method slot produces, cached under its type.
void* fromSlot(LevRunContext* run, std::int32_t type, int slot) {
  FitCacheNode* node = find(run, type);
  if (node && node->result) return node->result;
  FitMethod method = run->fit.methods[slot];
  void* result = method ? method(run, nullptr) : nullptr;
  // A failure is not cached, so the next request runs the method again.
  if (!result) return nullptr;
  // The method may itself have stored a node (it asks the cache for what it needs).
  node = find(run, type);
  (node ? node : append(run, type))->result = result;
  return result;
}

// Row k (types 2) or diagonal (k, k) (types 6, 7, 8) of a result; null beyond the responses.
void* adjust(LevRunContext* run, std::int32_t type, void* base, std::int64_t k) {
  if (!base) return nullptr;
  if (k < 0) k = 0;
  if (k >= run->nResponse) return nullptr;
  auto* d = static_cast<double*>(base);
  if (type == kFitBeta) return d + k * run->fit.designRows;
  // k = 2 gives element 5, the third diagonal. k = 0 gives the base itself, so a caller that asks
  // for response 0 can walk the whole triangle, as modelSS does.
  return d + at(k, k);
}

// One pivot of invlo on rows i..rows-1: the column below a pivot at or below tol in magnitude
// becomes 0; otherwise row i, the pivot and the column below it are inverted in place.
void invloPivot(double* a, std::int64_t i, std::int64_t rows, double* work, double tol) {
  for (std::int64_t k = 0; k <= i; ++k) work[k] = a[at(i, k)];
  const double d = a[at(i, i)];
  // Later pivots combine entries of this column that are 0, so it stays 0; row i and its diagonal
  // are left as they are.
  if (std::fabs(d) <= tol) {
    for (std::int64_t j = i + 1; j < rows; ++j) a[at(j, i)] = 0.0;
    return;
  }
  // The rows below are updated while column i still holds its old values, so the division of that
  // column comes last. For the rows (2) and (4, 5), pivot 0 gives (0.5) and (2, 5), and pivot 1
  // gives (-2 / 5, 1 / 5) = (-0.4, 0.2), the inverse.
  for (std::int64_t j = i + 1; j < rows; ++j) {
    const double aji = a[at(j, i)];
    for (std::int64_t k = 0; k < i; ++k) a[at(j, k)] -= (work[k] / d) * aji;
  }
  for (std::int64_t k = 0; k < i; ++k) a[at(i, k)] = -work[k] / d;
  a[at(i, i)] = 1.0 / d;
  for (std::int64_t j = i + 1; j < rows; ++j) a[at(j, i)] /= d;
}

void* rootInverse(LevRunContext* run) {
  auto* R = static_cast<double*>(zlevfit(run, kFitRoot));
  if (!R) return nullptr;
  const std::int64_t p = run->fit.designRows, m = order(run);
  double* A = copyPacked(run, R, m);
  std::vector<double> work(static_cast<std::size_t>(std::max<std::int64_t>(p, 1)));
  // Pivots and rows both stop at p, so the response rows of the copy keep the values of the root.
  for (std::int64_t i = 0; i < p; ++i) invloPivot(A, i, p, work.data(), kPivotScale);
  append(run, kFitRootInverse)->result = A;
  return A;
}

void* modelSS(LevRunContext* run) {
  auto* sse = static_cast<double*>(zlevfit(run, kFitSSE, 0));
  auto* sst = static_cast<double*>(zlevfit(run, kFitSST, 0));
  if (!sse || !sst) return nullptr;
  const std::int64_t r = run->nResponse;
  auto* out = poolArray<double>(poolOf(run), static_cast<std::size_t>(std::max<std::int64_t>(packedSize(r), 1)));
  for (std::int64_t e = 0; e < packedSize(r); ++e) out[e] = sst[e] - sse[e];
  append(run, kFitSSModel)->result = out;
  return out;
}

}  // namespace

bool fitOrderAllowed(std::int64_t m) {
  constexpr double kLimit = 8827055269646172.0;  // 0.98 * 2^53 bytes
  // Computed in double because the product could overflow a 64-bit integer for a large m. The
  // limit is reached at an order of about 47 million.
  return static_cast<double>(m) * static_cast<double>(m + 1) / 2.0 * 8.0 <= kLimit;
}

void* zlevfit(LevRunContext* run, std::int32_t type) { return zlevfit(run, type, 0); }

void* zlevfit(LevRunContext* run, std::int32_t type, std::int64_t k) {
  switch (type) {
    case kFitCrossProducts: return fromSlot(run, type, 0);
    case kFitRoot: return fromSlot(run, type, 1);
    case kFitBeta: return adjust(run, type, fromSlot(run, type, 2), k);
    case kFitSSE: return adjust(run, type, fromSlot(run, type, 3), k);
    case kFitSST: return adjust(run, type, fromSlot(run, type, 4), k);
    case kFitSwept:
    case kFitDependency: {
      FitCacheNode* node = find(run, type);
      if (node && node->result) return node->result;
      return sweepCrossProducts(run, type);
    }
    case kFitRootInverse: {
      FitCacheNode* node = find(run, type);
      return node && node->result ? node->result : rootInverse(run);
    }
    case kFitSSModel: {
      FitCacheNode* node = find(run, type);
      return adjust(run, type, node && node->result ? node->result : modelSS(run), k);
    }
    case kFitRelease: {
      MemPool* pool = poolOf(run);
      for (FitCacheNode* n = run->fit.cache; n;) {
        // Taken before the node is freed. Result pointers handed out earlier are invalid after
        // this loop.
        FitCacheNode* next = n->next;
        FreeStuffData(pool, n);
        vmfree_handler(pool, n, -1, 4);
        n = next;
      }
      run->fit.cache = nullptr;
      return nullptr;
    }
    default: return nullptr;
  }
}

FitTestResult* zlevfitTest(LevRunContext* run, const LsmCoef* rows, std::int32_t response, const char* letters) {
  FitMethod method = run->fit.methods[5];
  if (!method) return nullptr;
  // The arguments live on the stack, so the method must not keep the pointer after it returns.
  const FitTestArgs args{rows, response, letters};
  return static_cast<FitTestResult*>(method(run, &args));
}

// The cache takes ownership and later frees the pointer into the level pool, so it has to come
// from there. Storing the pointer already held frees nothing. Results derived from the old one
// stay cached. A null pointer empties the node, and the next request for a computed type computes
// it again.
void* zlevfitStore(LevRunContext* run, std::int32_t type, void* pointer) {
  FitCacheNode* node = find(run, type);
  if (!node) node = append(run, type);
  else if (node->result && node->result != pointer) FreeStuffData(poolOf(run), node);
  node->result = pointer;
  return pointer;
}

void FreeStuffData(MemPool* pool, FitCacheNode* node) { releaseData(pool, node); }

void invlo(double* a, std::int32_t n, double* work, double tol) {
  for (std::int64_t i = 0; i < n; ++i) invloPivot(a, i, n, work, tol);
}

}  // namespace qrv
