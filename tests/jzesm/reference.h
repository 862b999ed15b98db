// Dense references for the matrix service tests: plain O(n^3) routines on small matrices.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qrv::test {

struct Dense {
  std::int64_t n = 0;
  std::vector<double> a;  // row-major n x n
  explicit Dense(std::int64_t order = 0) : n(order), a(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(std::int64_t i, std::int64_t j) { return a[i * n + j]; }
  double operator()(std::int64_t i, std::int64_t j) const { return a[i * n + j]; }
};

// Columns a natural-order elimination keeps: a column is dropped when its pivot is at most
// tol times its diagonal. Also returns the log of the product of kept pivots.
inline std::vector<bool> naturalKept(const Dense& m, double tol, double* logDet) {
  Dense w = m;
  std::vector<bool> kept(m.n, false);
  double ld = 0.0;
  for (std::int64_t k = 0; k < m.n; ++k) {
    const double h = w(k, k);
    if (h <= tol * std::fabs(m(k, k))) continue;
    kept[k] = true;
    ld += std::log(h);
    for (std::int64_t i = k + 1; i < m.n; ++i) {
      const double f = w(i, k) / h;
      for (std::int64_t j = k + 1; j < m.n; ++j) w(i, j) -= f * w(k, j);
    }
  }
  if (logDet) *logDet = ld;
  return kept;
}

// The g-inverse that keeps the columns in kept: the inverse of that principal submatrix by
// Gauss-Jordan with partial pivoting, zero elsewhere. Log-determinant of the submatrix too.
inline Dense keptInverse(const Dense& m, const std::vector<bool>& kept, double* logDet = nullptr) {
  std::vector<std::int64_t> idx;
  for (std::int64_t k = 0; k < m.n; ++k)
    if (kept[k]) idx.push_back(k);
  const std::int64_t r = static_cast<std::int64_t>(idx.size());
  std::vector<double> aug(static_cast<std::size_t>(r * 2 * r), 0.0);
  auto at = [&](std::int64_t i, std::int64_t j) -> double& { return aug[i * 2 * r + j]; };
  for (std::int64_t i = 0; i < r; ++i) {
    for (std::int64_t j = 0; j < r; ++j) at(i, j) = m(idx[i], idx[j]);
    at(i, r + i) = 1.0;
  }
  double ld = 0.0;
  for (std::int64_t c = 0; c < r; ++c) {
    std::int64_t p = c;
    for (std::int64_t i = c + 1; i < r; ++i)
      if (std::fabs(at(i, c)) > std::fabs(at(p, c))) p = i;
    if (p != c)
      for (std::int64_t j = 0; j < 2 * r; ++j) std::swap(at(p, j), at(c, j));
    const double piv = at(c, c);
    ld += std::log(std::fabs(piv));
    for (std::int64_t j = 0; j < 2 * r; ++j) at(c, j) /= piv;
    for (std::int64_t i = 0; i < r; ++i) {
      if (i == c) continue;
      const double f = at(i, c);
      if (f == 0.0) continue;
      for (std::int64_t j = 0; j < 2 * r; ++j) at(i, j) -= f * at(c, j);
    }
  }
  Dense g(m.n);
  for (std::int64_t i = 0; i < r; ++i)
    for (std::int64_t j = 0; j < r; ++j) g(idx[i], idx[j]) = at(i, r + j);
  if (logDet) *logDet = ld;
  return g;
}

inline std::vector<double> multiply(const Dense& m, const std::vector<double>& x) {
  std::vector<double> y(m.n, 0.0);
  for (std::int64_t i = 0; i < m.n; ++i)
    for (std::int64_t j = 0; j < m.n; ++j) y[i] += m(i, j) * x[j];
  return y;
}

// Mixed-model-like equations [X'X X'Z; Z'X Z'Z + lambda I] from a random design with n rows:
// p fixed columns (intercept, a 3-level factor whose dummies sum to the intercept, a covariate,
// and the covariate plus the first dummy: two planted dependencies) and random columns from
// one or two crossed factors.
struct Mme {
  std::int64_t p = 6, q = 0;
  Dense m;
};

inline Mme makeMme(std::uint32_t seed, std::int64_t rows, std::int64_t levelsA, std::int64_t levelsB,
                   double lambda) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mme out;
  out.q = levelsA + levelsB;
  const std::int64_t m = out.p + out.q;
  out.m = Dense(m);
  std::vector<double> t(m);
  for (std::int64_t r = 0; r < rows; ++r) {
    std::fill(t.begin(), t.end(), 0.0);
    const auto level = static_cast<std::int64_t>(gen() % 3);
    const double cov = std::round(u(gen) * 8.0) / 4.0;  // dyadic values keep the sums exact
    t[0] = 1.0;
    t[1 + level] = 1.0;
    t[4] = cov;
    t[5] = cov + t[1];
    if (levelsA > 0) t[out.p + static_cast<std::int64_t>(gen() % levelsA)] = 1.0;
    if (levelsB > 0) t[out.p + levelsA + static_cast<std::int64_t>(gen() % levelsB)] = 1.0;
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < m; ++j) out.m(i, j) += t[i] * t[j];
  }
  for (std::int64_t k = out.p; k < m; ++k) out.m(k, k) += lambda;
  return out;
}

// X'X of the rows of x, summed row by row as a data pass sums it.
inline Dense crossProducts(const std::vector<std::vector<double>>& x) {
  const std::int64_t n = static_cast<std::int64_t>(x.front().size());
  Dense m(n);
  for (const auto& row : x)
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) m(i, j) += row[i] * row[j];
  return m;
}

// Rows of an intercept and k columns that sum to it in every row, the last of them small beside
// the others: the columns of a partition of unity, as the B-splines at the end of a wide knot range
// are on the data. Any k of the k + 1 columns are independent, so the rank is k and a natural-order
// elimination drops the last column. Without the intercept the k columns alone are independent.
inline std::vector<std::vector<double>> partitionRows(std::uint32_t seed, std::int64_t rows, std::int64_t k,
                                                      double smallScale, bool intercept = true) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> x;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::vector<double> row(static_cast<std::size_t>(k), 0.0);
    double sum = 0.0;
    for (std::int64_t j = 0; j < k; ++j) sum += row[j] = u(gen) * (j + 1 == k ? smallScale : 1.0);
    for (double& v : row) v /= sum;
    if (intercept) row.insert(row.begin(), 1.0);
    x.push_back(row);
  }
  return x;
}

}  // namespace qrv::test
