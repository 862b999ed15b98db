// Repair of starting values: variances below SINGRES become 0 and unstructured G blocks are made
// positive definite by a ridge on their diagonal. MIVQUE starting values are not computed.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// How one covariance block is laid out, for evaluating its elements.
struct CovBlockSpec {
  std::int32_t typeCode = 1;
  std::int64_t blockOrder = 1;
  std::int64_t band = 0x7fffffff;  // the band, or for code 7 the distance kind
  bool ownVariance = false;        // the first parameter is an overall variance
  std::int64_t secondOrder = 1;    // order of the second factor of codes 22-24
  std::int32_t nCoordinates = 0;   // code 7: coordinates per row
  const double* coordinates = nullptr;  // code 7: blockOrder rows of nCoordinates
  const double* const* given = nullptr;  // code 15: `band` full blockOrder x blockOrder matrices
  double singular = 1.110223024625157e-12;
  bool cholAsUn = false;  // evaluate code 27 (and code 14 with order = band) as code 3
};

std::int32_t QrvMivque();

// Element (i, j) of the block with parameters theta; NaN for a code without a defined value.
double qrvcov(const CovBlockSpec& spec, const double* theta, std::int64_t i, std::int64_t j);

// Positive-definiteness test of the symmetric tridiagonal (d, e; e[i] couples i-1 and i): 0 when
// every Cholesky pivot exceeds the threshold, else 1. rootInv receives 1/sqrt(pivot), mult the
// multipliers.
std::int32_t chodect2(std::int64_t n, const double* d, const double* e, double* rootInv, double* mult);

// The ridge that makes the block positive definite: 0 when it already is, else 1.05 times the sum
// eps + 4 eps + 16 eps + ... at which it first passes. verbose writes the ridge to the log.
double ridgit(const CovBlockSpec& spec, const double* theta, double eps, bool verbose);

// Repairs the parameters of every RANDOM statement in place; returns the statements visited.
std::int32_t qrvrps(QrvContext* ctx);

}  // namespace qrv
