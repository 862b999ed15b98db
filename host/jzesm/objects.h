// The matrix objects of the service: sparse (assembled by add, held as upper rows), dense
// (packed lower triangle by rows) and diagonal.
#pragma once

#include <cstdint>
#include <vector>

#include "host/jzesm/entry_buffer.h"
#include "host/jzesm/paged_array.h"
#include "host/jzesm/sparse_ldl.h"
#include "platform/matrix_service.h"

namespace qrv::jzesm {

class Manager;

// Sparse orders are limited so that a pair (i, j) packs into one 64-bit key; dense and
// diagonal blocks so that a packed element count stays far from overflow.
inline constexpr std::int64_t kMaxSparseOrder = std::int64_t{1} << 31;
inline constexpr std::int64_t kMaxBlockOrder = std::int64_t{1} << 24;

class SparseObject final : public MatrixObject {
 public:
  SparseObject(const Manager& manager, std::int64_t n);
  MatrixKind kind() const override { return MatrixKind::sparse; }

  int finish(double missing) override;
  int destroy() override;
  int reset(std::int64_t rows, std::int64_t cols) override;
  int solve(const double* b, double* x, std::int64_t count) override;
  int iterativeSolve(const double* b, double* x, int mode, std::int64_t limit, std::int64_t* iterations,
                     double tolerance, double* change) override;
  int add(std::int64_t i, std::int64_t j, int mode, double value) override;
  int get(std::int64_t i, std::int64_t j, double* value) override;
  int inverseDiagonal(double* out) override;
  int inverseOnPattern(double* out) override;
  int blockUpdate(MatrixObject* source, MatrixObject* zz, std::int64_t column, std::int64_t zzColumn,
                  double scale) override;
  int fill(double value) override;
  int quadraticForm(const double* u, double* result, std::int64_t mode, std::int64_t first,
                    std::int64_t last) override;
  int inverseQuadraticForm(const double* rows, double* packed, std::int64_t count, int mode) override;
  int scale(double factor) override;
  int factor(int mode) override;
  int solveWithFactor(const double* b, double* x, std::int64_t count) override;
  int randomBlockSolve(const double* b, double* x, std::int64_t count) override;
  int randomBlockFactor(double* logDet, std::int64_t* rank, std::int8_t* fixedKept) override;
  int fixedPivotRatio(double* ratio) override;
  int replaceFixedBlock(const double* schur) override;
  int packedCopy(double* out, int mode) override;
  int estimability(const double* rows, std::int64_t count, std::int64_t* nonEstimable, std::int32_t* flags,
                   char mode, double tolerance) override;

  // y = M x over the stored upper triangle.
  void multiply(const double* x, double* y) const;
  const SparseLdl& factorization() const { return ldl_; }

 private:
  void compress();
  int ensureCompressed();  // compress, or kMatrixNoMemory
  void publish();
  void valuesChanged();
  int ensureFactored();
  int ensureUsableFactor();
  template <class Read>
  int withInverse(double* out, Read read);
  std::int64_t find(std::int64_t i, std::int64_t j) const;  // stored position or -1
  int blockUpdateFromSparse(SparseObject& source, SparseObject* zz, std::int64_t column, std::int64_t zzColumn,
                            double scale);
  UpperCsr csr() const { return UpperCsr{order, rowStarts, colIdx, values}; }

  const Manager& manager_;
  bool assembling_ = true;
  bool resetRows_ = false;  // the rows are the zero diagonals that reset published
  bool patternChanged_ = true;
  bool factored_ = false;
  std::int64_t analyzedFixed_ = 0;
  EntryBuffer pending_;
  std::vector<std::int64_t> rs_;
  PagedArray<std::int64_t> ci_;
  PagedArray<double> vals_;
  SparseLdl ldl_;
};

// Dense and diagonal blocks: values in packedData, inverted in place by the pivot-dropping rule.
class BlockObject final : public MatrixObject {
 public:
  BlockObject(const Manager& manager, MatrixKind kind, std::int64_t n);
  MatrixKind kind() const override { return kind_; }

  int finish(double missing) override { return kMatrixOk; }
  int destroy() override;
  int reset(std::int64_t rows, std::int64_t cols) override;
  int add(std::int64_t i, std::int64_t j, int mode, double value) override;
  int get(std::int64_t i, std::int64_t j, double* value) override;
  int invert(int mode, double tolerance) override;
  int fill(double value) override;
  int quadraticForm(const double* u, double* result, std::int64_t mode, std::int64_t first,
                    std::int64_t last) override;
  int scale(double factor) override;
  int packedCopy(double* out, int mode) override;

  // Element (i, j) of the block, any order of i and j.
  double element(std::int64_t i, std::int64_t j) const;

 private:
  double* slot(std::int64_t i, std::int64_t j);  // null off the diagonal of a diagonal block
  const Manager& manager_;
  MatrixKind kind_;
  std::vector<double> data_;
};

}  // namespace qrv::jzesm
