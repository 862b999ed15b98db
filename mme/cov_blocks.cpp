#include "mme/cov_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "numerics/eigen.h"
#include "runtime/missing_value.h"
#include "shell/requests.h"

namespace qrv {

namespace {

// Element (i, j), i >= j, of a block: packed lower by rows, or the diagonal alone.
class BlockValues {
 public:
  explicit BlockValues(MatrixObject& b) : data_(b.packedData), diagonal_(b.kind() == MatrixKind::diagonal) {}
  void set(std::int64_t i, std::int64_t j, double v) const {
    if (diagonal_) {
      if (i == j) data_[i] = v;
    } else {
      data_[i * (i + 1) / 2 + j] = v;
    }
  }

 private:
  double* data_;
  bool diagonal_;
};

// s on the diagonal, s * rho^(i-j) off it; rho^0 is never computed, so rho = 0 gives a diagonal.
void fillAutoregressive(const BlockValues& b, std::int64_t n, double s, double rho) {
  for (std::int64_t i = 0; i < n; ++i) {
    b.set(i, i, s);
    for (std::int64_t j = 0; j < i; ++j) b.set(i, j, s * std::pow(rho, static_cast<double>(i - j)));
  }
}

// G = (c L)(c L)' of a packed lower-triangular root: c scales the root before the products, so
// that they neither overflow nor underflow where its entries are far from 1.
void fillFromRoot(const BlockValues& b, std::int64_t n, const double* l, double c = 1.0) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::int64_t k = 0; k <= j; ++k) s += (c * l[i * (i + 1) / 2 + k]) * (c * l[j * (j + 1) / 2 + k]);
      b.set(i, j, s);
    }
}

void finishBlock(MatrixObject& block) {
  block.stateWord = kMatrixStateRefilled;
  block.finish(missingValue());
}

}  // namespace

void qrvExpandBandedRoot(const double* theta, std::int64_t n, std::int64_t band, double* full) {
  std::int64_t at = 0;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) full[i * (i + 1) / 2 + j] = i - j < band ? theta[at++] : 0.0;
}

void qrvFillGBlock(std::int32_t typeCode, std::int32_t band, std::int64_t n, const std::int32_t* effectColumns,
                   std::int32_t nEffects, const double* theta, MatrixObject& block) {
  const BlockValues b(block);
  switch (typeCode) {
    case kCovVC: {
      std::int64_t col = 0;
      for (std::int32_t e = 0; e < nEffects; ++e)
        for (std::int32_t c = 0; c < effectColumns[e] && col < n; ++c, ++col) b.set(col, col, theta[e]);
      break;
    }
    case kCovCS:
      for (std::int64_t i = 0; i < n; ++i) {
        b.set(i, i, theta[0] + theta[1]);
        for (std::int64_t j = 0; j < i; ++j) b.set(i, j, theta[1]);
      }
      break;
    case kCovUN:
    case kCovCHOL:
      qrvExpandBandedRoot(theta, n, band, block.packedData);
      break;
    case kCovAR:
      fillAutoregressive(b, n, theta[0], theta[1]);
      break;
    case kCovTOEP:
      if (band == 1) {
        for (std::int64_t i = 0; i < n; ++i) b.set(i, i, theta[0]);
      } else {
        for (std::int64_t i = 0; i < n; ++i)
          for (std::int64_t j = 0; j <= i; ++j) b.set(i, j, theta[i - j]);
      }
      break;
    case kCovCSH:
    case kCovUCH:
      // With one column the block has no correlation parameter.
      for (std::int64_t i = 0; i < n; ++i) {
        b.set(i, i, theta[i]);
        for (std::int64_t j = 0; j < i; ++j) b.set(i, j, std::sqrt(theta[i] * theta[j]) * theta[n]);
      }
      break;
    case kCovUC:
      for (std::int64_t i = 0; i < n; ++i) {
        b.set(i, i, theta[0]);
        for (std::int64_t j = 0; j < i; ++j) b.set(i, j, theta[0] * theta[1]);
      }
      break;
    default:
      break;
  }
  finishBlock(block);
}

void qrvFillRBlock(std::int32_t typeCode, std::int64_t n, const double* theta, bool noProfile, bool unitResidual,
                   double sigma2, MatrixObject& block) {
  const BlockValues b(block);
  // The block's own variances in the form of the equations: divided by sigma2, an even power of
  // two, whose root is exact too.
  const bool scaled = noProfile && unitResidual;
  switch (typeCode) {
    case kCovVC: {
      const double v = noProfile ? (scaled ? theta[0] / sigma2 : theta[0]) : unitResidual ? 1.0 : sigma2;
      for (std::int64_t i = 0; i < n; ++i) b.set(i, i, v);
      break;
    }
    case kCovAR:
      if (noProfile)
        fillAutoregressive(b, n, scaled ? theta[0] / sigma2 : theta[0], theta[1]);
      else  // profiled: the correlation, then the residual variance of the parameter vector
        fillAutoregressive(b, n, unitResidual ? 1.0 : theta[1], theta[0]);
      break;
    case kCovUN:
    case kCovCHOL:
      fillFromRoot(b, n, theta, scaled ? 1.0 / std::sqrt(sigma2) : 1.0);
      break;
    default:
      break;
  }
  finishBlock(block);
}

bool qrvBlockFinite(const MatrixObject& block) {
  const std::int64_t n = block.order;
  const std::int64_t len = block.kind() == MatrixKind::diagonal ? n : n * (n + 1) / 2;
  for (std::int64_t e = 0; e < len; ++e)
    if (isMissing(block.packedData[e]) || !std::isfinite(block.packedData[e])) return false;
  return true;
}

bool qrvBlockIndefinite(const MatrixObject& block, double tolerance) {
  if (!qrvBlockFinite(block)) return true;
  const std::int64_t n = block.order;
  const double* v = block.packedData;
  const bool diagonal = block.kind() == MatrixKind::diagonal;
  const std::int64_t len = diagonal ? n : n * (n + 1) / 2;
  for (std::int64_t i = 0; i < n; ++i)
    if (v[diagonal ? i : i * (i + 1) / 2 + i] < 0.0) return true;
  if (diagonal || n < 2) return false;
  std::vector<double> a(v, v + len), w(n), work(9 * n);
  zeigen2(Count32(static_cast<std::int32_t>(n)), a.data(), w.data(), Count32(0), nullptr, work.data());
  const double largest = std::max(std::fabs(w.front()), std::fabs(w.back()));
  // Rounding alone leaves the smallest eigenvalue of a singular block a few ulps of the largest
  // below zero.
  const double rel = std::max(tolerance, 64.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon());
  return w.back() < -rel * largest;
}

}  // namespace qrv
