// Log gamma, log beta and the small special functions every distribution routine rests on.
#pragma once

#include <cstdint>

namespace qrv {

// log Γ(x); −99 for x at or below the smallest normal double.
double zlgamma(double x);
// Stirling remainder log Γ(x) − [(x − ½) log x − x + ½ log 2π] by its first six terms.
double zlgbern(double x);
// log of the multivariate gamma function Γ_p(x); status 1 with the missing value on failure.
std::int32_t zlgammaMV(std::int32_t p, double* out, double x);
// log B(a, b); 99 for a non-positive argument.
double zlbeta(double a, double b);
// log B_p(a, b); status 1 (out untouched) on failure.
std::int32_t zlbetaMV(std::int32_t p, double* out, double a, double b);
// log(1 + x), accurate for small |x|.
double zln1px(double x);
// log(e^a + e^b) without overflow.
double zlnSumOfExp(double a, double b);
// e^x − 1, accurate for small |x|.
double zexpm1(double x);

namespace prob {
// Tolerance literals shared by the distribution routines; each is used exactly as written.
inline constexpr double kTinyNormal = 2.225073858507202e-308;
inline constexpr double kEps53 = 1.110223024625157e-16;
inline constexpr double kTol26 = 1.053671212772351e-08;
inline constexpr double kTol5_53 = 5.551115123125785e-16;
inline constexpr double kTol2_50 = 8.881784197001256e-16;
inline constexpr double kLogZero = -1.3407807929943e154;  // log of a zero probability (−2^512)
inline constexpr double kBig = 1.3407807929943e154;        // 2^512
inline constexpr double kDblMax = 1.7976931348623157e308;
inline constexpr double kExpUnder = -708.3964185;          // e^x underflows below this
inline constexpr double kExpOver = 709.782712893384;       // e^x overflows above this
inline constexpr double kLogSqrt2Pi = 0.9189385332046728;
inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kTwo53 = 9007199254740992.0;

// log(1 − e^v), with the library's log of zero when e^v is 1.
double logOneMinusExp(double v);
// Stores a computed log tail and its complement: the lower tail when lower is set.
void storeTails(double logTail, bool lower, double* lcdf, double* lsdf);
}  // namespace prob

}  // namespace qrv
