// Dense reference helpers for the numerics tests: full matrices built from packed ones, naive
// products, and random fixtures.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qrv::test {

using Dense = std::vector<std::vector<double>>;

inline Dense zeros(int r, int c) { return Dense(r, std::vector<double>(c, 0.0)); }

// The generator is taken by reference and advances, so a fixture depends on the seed and on the
// order of the calls before it.
inline std::vector<double> randomVector(std::mt19937_64& g, std::int64_t n, double lo = -1.0, double hi = 1.0) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(static_cast<size_t>(n));
  for (auto& x : v) x = u(g);
  return v;
}

// Full symmetric matrix from its packed lower triangle.
inline Dense unpackSym(const std::vector<double>& p, int n) {
  Dense a = zeros(n, n);
  // Packed row i starts at i(i+1)/2, so {4, 2, 5} gives [[4, 2], [2, 5]].
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[i][j] = a[j][i] = p[i * (i + 1) / 2 + j];
  return a;
}

// Full lower-triangular matrix from its packed rows.
inline Dense unpackLower(const std::vector<double>& p, int n) {
  Dense a = zeros(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[i][j] = p[i * (i + 1) / 2 + j];
  return a;
}

// Reads only the lower triangle, so for a symmetric matrix it undoes unpackSym; entries above the
// diagonal are dropped.
inline std::vector<double> packLower(const Dense& a) {
  std::vector<double> p;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(a[i][j]);
  return p;
}

inline Dense fromRowMajor(const std::vector<double>& v, int r, int c) {
  Dense a = zeros(r, c);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) a[i][j] = v[i * c + j];
  return a;
}

inline Dense transpose(const Dense& a) {
  if (a.empty()) return {};
  Dense t = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}

inline Dense multiply(const Dense& a, const Dense& b) {
  // The inner size comes from b, so each row of a needs at least as many entries as b has rows; a
  // b without rows gives r rows of no columns.
  int r = static_cast<int>(a.size()), inner = static_cast<int>(b.size());
  int c = inner ? static_cast<int>(b[0].size()) : 0;
  Dense m = zeros(r, c);
  for (int i = 0; i < r; ++i)
    for (int k = 0; k < inner; ++k)
      if (a[i][k] != 0)
        for (int j = 0; j < c; ++j) m[i][j] += a[i][k] * b[k][j];
  return m;
}

// A random symmetric positive definite matrix B'B + n*I, packed.
inline std::vector<double> randomSpd(std::mt19937_64& g, int n) {
  Dense b = fromRowMajor(randomVector(g, static_cast<std::int64_t>(n) * n), n, n);
  Dense a = multiply(transpose(b), b);
  // B'B alone may be nearly singular; adding n lifts every eigenvalue to at least n, up to
  // rounding.
  for (int i = 0; i < n; ++i) a[i][i] += n;
  return packLower(a);
}

inline double maxAbsDiff(const Dense& a, const Dense& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) m = std::max(m, std::fabs(a[i][j] - b[i][j]));
  return m;
}

// Inverse by Gauss-Jordan with partial pivoting; logDet, when given, receives log|det a|.
inline Dense inverse(Dense a, double* logDet = nullptr) {
  const std::size_t n = a.size();
  Dense b = zeros(static_cast<int>(n), static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1;
  if (logDet) *logDet = 0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    // Rows are swapped in both matrices, so b keeps receiving the same operations as a. A swap
    // flips only the sign of the determinant, and the log takes absolute values: [[0, 2], [3, 1]]
    // has pivots 3 and 2, giving log 6 for a determinant of -6.
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    // Copied because the division below turns a[c][c] itself into 1. The matrix has to be
    // nonsingular, so that no pivot is 0.
    const double piv = a[c][c];
    if (logDet) *logDet += std::log(std::fabs(piv));
    for (std::size_t j = 0; j < n; ++j) a[c][j] /= piv, b[c][j] /= piv;
    for (std::size_t r = 0; r < n; ++r)
      if (r != c && a[r][c] != 0) {
        // Copied because the loop clears a[r][c] at j = c while later columns still need the
        // factor.
        const double f = a[r][c];
        for (std::size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], b[r][j] -= f * b[c][j];
      }
  }
  return b;
}

inline double maxAbs(const Dense& a) {
  double m = 0.0;
  for (const auto& r : a)
    for (double x : r) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace qrv::test
