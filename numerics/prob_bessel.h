// Modified Bessel function of the first kind I_ν(x), ν ≥ 0, x ≥ 0, as its logarithm, as
// e^(−x)·I_ν(x) or as I_ν(x).
#pragma once

#include <cstdint>

namespace qrv {

struct BesselRequest {
  double x = 0;  // input
  double halfX = 0, quarterX2 = 0;
  double nu = 0;  // input order
  double fracNu = 0;
  double twoOverX = 0;
  double order = 0;  // working order
  double logAtStart1 = 0, logAtStart0 = 0;
  double result = 0;  // log I (mode 2), e^(−x)·I (mode 1) or I (mode 0)
  std::int32_t intNu = 0, topOrder = 0;
  std::int32_t pendingExp = 0;  // the large-x logarithm still lacks x
  std::int32_t mode = 0;        // input: 0 value, 1 scaled value, 2 logarithm
  std::int32_t error = 0;       // bad arguments, a series that did not settle, or overflow
};

// Returns the error flag (0 success); the result is in the record.
std::int32_t zibess(BesselRequest* r);

namespace besself {
// The coefficients of the Debye polynomials p_1 … p_11 (u_k(t) = t^k p_k(t²)), lowest power first.
inline constexpr int kDebyeCount = 77;
const double* debyeTable();
// Debye's expansion of log I at order m (no caller in the module).
double largen(double x, double m);
// log I_ν(x) − x for ν > −1: orders in (−1, 0) by I_ν = I_{ν+2} + (2(ν + 1)/x)·I_{ν+1}.
// Clears *ok when an evaluation fails.
double zbess(double nu, double x, bool* ok);
}  // namespace besself

}  // namespace qrv
