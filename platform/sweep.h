// The supervisor's single-pivot sweep service.
#pragma once

#include <cstdint>

namespace qrv {

// Sweeps pivot k of the packed symmetric matrix a of order n (lower triangle by rows) whose swept
// status is flags ('0' not swept, '1' swept, one character per row), using work as n doubles of
// scratch. The pivot is skipped, with nothing changed, when k lies outside [0, n), when tol >= 0
// and a(k,k) <= tol, or when tol < 0 and |a(k,k)| <= |tol|. Otherwise, with r = 1/a(k,k) and the
// sign e(m) = -1 where flag m differs from flag k (+1 elsewhere), every element becomes
//   a(k,k) = r, a(k,j) = -a(k,j)*r (j < k), a(i,k) = a(i,k)*r (i > k),
//   a(i,j) = a(i,j) - u(j)*v(i) otherwise,
// with u(j) = a(k,j) (j < k) or e(j)*a(j,k) (j > k), v(i) = e(i)*a(k,i)*r (i < k) or a(i,k)*r
// (i > k), and flag k toggles. Each element is formed by exactly this arithmetic, so any
// implementation that follows it (serial or split over threads) gives bit-identical results.
void zsweep(double* a, std::int32_t k, std::int32_t n, char* flags, double* work, double tol);

}  // namespace qrv
