// The average information y'P V_k P V_l P y of -2 l_R computed densely: the references of the
// information matrices.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "mme/mme_fixture.h"

namespace qrv::test {

inline std::vector<double> times(const Matrix& a, const std::vector<double>& v) {
  std::vector<double> out(v.size(), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) out[i] += a[i][j] * v[j];
  return out;
}

// Over the parameters `parms` of `values`, with P of the rows at `values` and V_k the central
// differences of vOf (V at given values) in steps of 1e-6 of each value's size.
inline Matrix averageInformation(const std::function<Matrix(const std::vector<double>&)>& vOf, const Matrix& p,
                                 const std::vector<double>& y, const std::vector<double>& values,
                                 const std::vector<std::int64_t>& parms) {
  const auto n = static_cast<std::int64_t>(y.size());
  const std::vector<double> py = times(p, y);
  std::vector<std::vector<double>> w, pw;
  for (const std::int64_t k : parms) {
    const double h = 1e-6 * std::max(1.0, std::fabs(values[k]));
    std::vector<double> up = values, down = values;
    up[k] += h;
    down[k] -= h;
    const Matrix vu = vOf(up), vd = vOf(down);
    Matrix vk = zeros(n);
    for (std::int64_t a = 0; a < n; ++a)
      for (std::int64_t b = 0; b < n; ++b) vk[a][b] = (vu[a][b] - vd[a][b]) / (2 * h);
    w.push_back(times(vk, py));
    pw.push_back(times(p, w.back()));
  }
  const auto m = static_cast<std::int64_t>(parms.size());
  Matrix ai = zeros(m);
  for (std::int64_t a = 0; a < m; ++a)
    for (std::int64_t b = 0; b < m; ++b)
      for (std::int64_t i = 0; i < n; ++i) ai[a][b] += w[a][i] * pw[b][i];
  return ai;
}

}  // namespace qrv::test
