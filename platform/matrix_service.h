// The matrix service: sparse, dense and diagonal symmetric matrices of a BY group, with
// generalized-inverse semantics. Module code sees only these declarations; the service itself
// lives in host/jzesm and is reached through the kernel's extension registry ("jzesm").
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

namespace qrv {

// Statuses of the service. Anything else non-zero is a failure that callers report as
// message 1000 + status of catalog 856.
inline constexpr int kMatrixOk = 0;
inline constexpr int kMatrixMissingOperation = 100;  // the object kind has no such operation
inline constexpr int kMatrixBadArgument = 101;       // index, order, count or mode out of range
inline constexpr int kMatrixNoMemory = 102;
inline constexpr int kMatrixNotPsd = 103;            // a clearly negative pivot: not positive semidefinite
inline constexpr int kMatrixNotFinite = 104;         // a NaN or infinite value met in the factorization
inline constexpr int kMatrixIterationLimit = 109;    // iterative solve stopped at its limit; x usable
inline constexpr int kMatrixSolveBreakdown = 110;    // iterative solve broke down (d'Md <= 0): x not usable
// Callers report a missing (null) object as message 1100; operations on it count as status 100.

// Values of MatrixObject::stateWord. Callers write 0 after refilling a block and 4 after changing
// values in place through the row arrays; the service writes kMatrixStateFactored after a
// factorization, and any other value makes the next operation that needs the factor refactor.
inline constexpr std::int32_t kMatrixStateRefilled = 0;
inline constexpr std::int32_t kMatrixStateChangedInPlace = 4;
inline constexpr std::int32_t kMatrixStateFactored = 8;

// Flag of MatrixAllocator::allocate that callers pass; every allocation is zero-filled anyway.
inline constexpr std::uint32_t kMatrixAllocFlag = 0x80000000u;

enum class MatrixKind { sparse, dense, diagonal };

class MatrixObject {
 public:
  virtual ~MatrixObject() = default;
  MatrixObject(const MatrixObject&) = delete;
  MatrixObject& operator=(const MatrixObject&) = delete;

  // Fields that callers read, and some write, directly.
  std::int64_t order = 0;
  std::int64_t nnz = 0;    // stored entries (sparse: upper triangle with every diagonal)
  std::int64_t rank = 0;   // kept pivots at the last factor, solve or invert
  std::int32_t stateWord = kMatrixStateRefilled;
  double logDet = 0.0;     // log of the product of kept pivots; missing when not PSD
  double packedLength = 0.0;  // order(order+1)/2
  void* userPointer = nullptr;  // handed to the iteration-history hook
  double* packedData = nullptr;  // dense: lower triangle by rows; diagonal: the order values
  std::int64_t* rowStarts = nullptr;  // sparse: order+1 offsets into colIdx/values
  std::int64_t* colIdx = nullptr;     // sparse: columns of each row, diagonal first, then ascending
  double* values = nullptr;
  // Sparse only: the first fixedColumns columns are eliminated last, in natural order (the others
  // in a fill-reducing order), so that a dependent fixed column is always the later one. A
  // negative value (the default) keeps every column in natural order.
  std::int64_t fixedColumns = -1;
  // Sparse, factored in natural order (no random columns): the kept column whose pivot lies nearest
  // to the rounding its dependency carries, when that pivot is within kPivotDigitsWatched digits of
  // it (else -1), and the digits of the pivot that stand above that rounding: log10(h / (u S^2)),
  // S = sum |v_i| sqrt(a_ii) as for pivotRoundingFloor. Estimates that involve the column lose as
  // many digits as its pivot has lost.
  std::int64_t weakestColumn = -1;
  double weakestPivotDigits = 0.0;
  // Sparse: per fixed column (every column in natural order), the size the SINGULAR= test of the
  // fixed columns' natural-order factorization compares its pivot with in place of its diagonal
  // (at most the diagonal; null: the diagonal). The caller's, read at each factorization.
  const double* pivotScales = nullptr;
  // Sparse: per random column (original order, the first after the fixed columns), the share of
  // its diagonal that lies beyond the fixed columns' span (0 or null: unknown, the whole diagonal).
  // Where random columns span a fixed column, whether a fixed-first elimination would keep the
  // random column is judged against that part: a slope on a covariate far from zero beside a fixed
  // intercept per subject is not dependent for being mostly that intercept. The caller's.
  const double* randomBeyondShares = nullptr;
  // Sparse: the equations carry G^- on every random column and the caller takes the fixed
  // columns' Schur complement again from the data after each factorization. A fixed column that
  // random columns span then has, exactly, a positive pivot made of G^- (a random intercept
  // 1e13 times the residual variance leaves the intercept's pivot 1e-14 of its diagonal): its
  // positive pivot is kept, whatever SINGULAR= says of it, and its digits come from the caller.
  bool keepSpannedFixed = false;

  virtual MatrixKind kind() const = 0;

  // Operations; a kind without the operation returns kMatrixMissingOperation.
  virtual int finish(double missing) { return kMatrixMissingOperation; }
  virtual int destroy() { return kMatrixMissingOperation; }
  virtual int reset(std::int64_t rows, std::int64_t cols) { return kMatrixMissingOperation; }
  int resize(std::int64_t n) { return reset(n, n); }
  // count right-hand sides of order consecutive doubles each; solutions likewise.
  virtual int solve(const double* b, double* x, std::int64_t count) { return kMatrixMissingOperation; }
  // Preconditioned conjugate gradients from the x given; change receives the last criterion.
  virtual int iterativeSolve(const double* b, double* x, int mode, std::int64_t limit,
                             std::int64_t* iterations, double tolerance, double* change) {
    return kMatrixMissingOperation;
  }
  virtual int add(std::int64_t i, std::int64_t j, int mode, double value) { return kMatrixMissingOperation; }
  virtual int get(std::int64_t i, std::int64_t j, double* value) { return kMatrixMissingOperation; }
  virtual int inverseDiagonal(double* out) { return kMatrixMissingOperation; }
  // Entries of the generalized inverse at the stored positions (parallel to values).
  virtual int inverseOnPattern(double* out) { return kMatrixMissingOperation; }
  virtual int invert(int mode, double tolerance) { return kMatrixMissingOperation; }
  // this(column+i, column+j) = zz(zzColumn+i, zzColumn+j) + source(i, j) * scale (scale ignored
  // when missing), i <= j < source order.
  virtual int blockUpdate(MatrixObject* source, MatrixObject* zz, std::int64_t column,
                          std::int64_t zzColumn, double scale) {
    return kMatrixMissingOperation;
  }
  virtual int fill(double value) { return kMatrixMissingOperation; }
  // u'Mu over rows and columns first..last of the stored matrix; u holds last-first+1 values.
  virtual int quadraticForm(const double* u, double* result, std::int64_t mode, std::int64_t first,
                            std::int64_t last) {
    return kMatrixMissingOperation;
  }
  // Mode 22: the packed (lower by rows) count x count matrix R M^- R' of count rows of order values.
  virtual int inverseQuadraticForm(const double* rows, double* packed, std::int64_t count, int mode) {
    return kMatrixMissingOperation;
  }
  virtual int scale(double factor) { return kMatrixMissingOperation; }
  // Factor (argument 0): sets rank and logDet; kMatrixNotPsd when not positive semidefinite.
  virtual int factor(int mode) { return kMatrixMissingOperation; }
  // Solve with the current factor, without refactoring.
  virtual int solveWithFactor(const double* b, double* x, std::int64_t count) {
    return kMatrixMissingOperation;
  }
  // Sparse with fixed columns, from the current factor: x = the random block's generalized
  // inverse times b's random entries, x's fixed entries 0.
  virtual int randomBlockSolve(const double* b, double* x, std::int64_t count) {
    return kMatrixMissingOperation;
  }
  // The same block's log-determinant and rank, and per fixed column 1 where it is kept (fixedKept
  // may be null).
  virtual int randomBlockFactor(double* logDet, std::int64_t* rank, std::int8_t* fixedKept) {
    return kMatrixMissingOperation;
  }
  // The smallest ratio of a kept fixed column's pivot to its diagonal (1 where none is kept): how
  // many digits eliminating the columns before it took from it.
  virtual int fixedPivotRatio(double* ratio) { return kMatrixMissingOperation; }
  // The fixed columns' pivots and their part of the factor from schur (fixedColumns squared,
  // row-major), their Schur complement taken again elsewhere; the kept columns stay, and so do
  // rank and the random part. kMatrixBadArgument, factor unchanged, where a kept pivot of schur is
  // not positive or its factor does not fit the stored one.
  virtual int replaceFixedBlock(const double* schur) { return kMatrixMissingOperation; }
  // Mode 1: the packed lower triangle of the whole matrix, order(order+1)/2 doubles.
  virtual int packedCopy(double* out, int mode) { return kMatrixMissingOperation; }
  // Mode 'A' on a factored X'X: count rows of order doubles; flags (may be null) get 1 for a
  // non-estimable row, 0 otherwise; nonEstimable receives their number.
  virtual int estimability(const double* rows, std::int64_t count, std::int64_t* nonEstimable,
                           std::int32_t* flags, char mode, double tolerance) {
    return kMatrixMissingOperation;
  }

 protected:
  MatrixObject() = default;
};

class MatrixAllocator {
 public:
  virtual ~MatrixAllocator() = default;
  // Zero-filled memory owned by the manager, or null.
  virtual void* allocate(std::size_t bytes, std::uint32_t flags) = 0;
  virtual void free(void* block) = 0;
};

// The pivot test of a natural-order factorization of fixed-effect columns (X'X and the fixed block
// of the equations) and of the sweeps of X'X, beside SINGULAR=. The pivot h of column k that
// depends on earlier columns exactly is not computed as 0 but as the rounding of X'X carried
// through the dependency: about u (sum over i of |v_i| sqrt(a_ii))^2, with v the combination of
// columns that column k equals (v_k = 1, minus the earlier kept columns' coefficients), a_ii the
// original diagonal and u = 2^-53. Where column k is small beside the columns it is made of, that
// is far above SINGULAR= times a_kk, and the column would be kept. So a pivot whose size, either
// sign, is within kPivotRoundingUnits times that rounding counts as 0: the column is dropped.
inline constexpr double kPivotRoundingUnits = 16.0;
inline constexpr double kUnitRoundoff = 1.1102230246251565e-16;  // 2^-53

// Kept pivots that stand fewer digits than this above that rounding are watched (weakestColumn).
inline constexpr double kPivotDigitsWatched = 6.0;

// The bound above for a column whose dependency gives sum |v_i| sqrt(a_ii) = rootDiagonalSum.
inline double pivotRoundingFloor(double rootDiagonalSum) {
  return kPivotRoundingUnits * kUnitRoundoff * rootDiagonalSum * rootDiagonalSum;
}

struct MatrixTolerances {
  double singular = 1.110223024625157e-12;  // pivot test of factorizations (relative to the diagonal)
  double singChol = 1.110223024625157e-10;  // Cholesky-based inversion of dense covariance blocks
};

// Called by the iterative solve after every iteration with the object's userPointer.
using IterationHook = int (*)(void* user, std::int64_t iteration, double change);
struct MatrixHookRecord {
  IterationHook iterationHistory = nullptr;
};

class MatrixManager {
 public:
  virtual ~MatrixManager() = default;
  MatrixAllocator* allocator = nullptr;
  MatrixTolerances tolerances;
  MatrixHookRecord hooks;

  // Releases every object and allocation of the manager and clears *slot. Asked for while xexit
  // ends the step, the release waits until the unwind has passed the step's frames.
  virtual int destroy(MatrixManager** slot) = 0;
  // Destroys the object in *slot (which this manager owns) and clears the slot.
  virtual int releaseObject(MatrixObject** slot) = 0;
  virtual int createSparse(MatrixObject** slot, std::int64_t order) = 0;
  virtual int createDense(MatrixObject** slot, std::int64_t order) = 0;
  virtual int createDiagonal(MatrixObject** slot, std::int64_t order) = 0;
};

// The extension as loaded by name: jzKernel().loadExtensionAs<MatrixService>("jzesm").
class MatrixService : public JzExtension {
 public:
  virtual MatrixManager* createManager() = 0;
  // Destroys every manager still alive (after the unwind, as destroy does, while xexit ends the step).
  virtual int release() = 0;
};

}  // namespace qrv
