// The standard normal distribution: erf and erfc, Φ and its logarithms, the Mills ratio and Φ⁻¹.
#pragma once

#include <cstdint>

namespace qrv {

// *result = erf(x) (kind 0) or erfc(x) (kind 1) by rational Chebyshev approximations.
void calerf(double* result, std::int32_t kind, double x);
double zferf(double x);
double zferfc(double x);
// Φ(x); the lower tail always comes from erfc so that it keeps its relative accuracy.
double zprbnrm(double x);
// log Φ(x), log(1 − Φ(x)) and log φ(x); status 1 (lcdf, lsdf unwritten) when the Mills fraction fails.
std::int32_t zlognrm(double* lcdf, double* lsdf, double* lpdf, double x);
// Mills ratio (1 − Φ(x)) / φ(x).
std::int32_t zmillsr(double* r, double x);
// The Mills-ratio continued fraction alone, for any x.
std::int32_t zcnfmill(double* r, double x);
// Φ⁻¹(p); fixed values at 0 and 1, Newton steps on log Φ below 1e-16.
double zprobit(double p);
// Φ⁻¹(p) by Newton steps on log Φ (for tiny p).
double szprobit(double p);
// Distribution function of the inverse Gaussian distribution with mean 1 and shape lambda.
double zprbigs(double x, double lambda);
// Φ(x) − Φ(y); d = x − y is used when x and y are close.
double DiffNormal(double x, double y, double d);

}  // namespace qrv
