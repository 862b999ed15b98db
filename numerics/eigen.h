// Symmetric eigen decomposition of packed matrices: Householder reduction to tridiagonal form,
// implicit QL with Sturm bisection as the fallback, inverse iteration, back-transformation,
// canonical bases for groups of equal eigenvalues, and a sign rule for the vectors.
//
// Tridiagonal form: diagonal d[0..n-1]; e[i] couples rows i-1 and i (e[0] = 0); e2[i] = e[i]^2,
// where e2[i] = 0 also marks a negligible e[i]; e2[0] is the order flag of the eigenvalues
// (0 ascending, 2.0 descending). Eigenvector j of an n x n problem lies at z + j*n.
#pragma once

#include <cstdint>

#include "numerics/kernels.h"

namespace qrv {

struct Tridiagonal {
  double* d;
  double* e;
  double* e2;
};

// Return codes of zeigen2 besides the inverse-iteration status (0, -10, -20, -30, each minus 1
// after the bisection fallback). A negative result is a warning: all outputs are filled.
inline constexpr std::int32_t kEigenBadArguments = 99;
inline constexpr std::int32_t kEigenBisectionShort = 98;
inline constexpr std::int32_t kEigenGroupRankDeficient = 97;

// All eigenvalues (descending, into w) and the first m eigenvectors (into z, m*n doubles) of the
// packed symmetric matrix a of order n, which is overwritten. work: at least 9n doubles.
std::int32_t zeigen2(Count32 n, double* a, double* w, Count32 m, double* z, double* work);

// Householder reduction of packed a to tridiagonal form; d, e, e2 go to work[0, 3n). a keeps the
// reflections for ztrbak3.
void ztred3(Count32 n, double* a, double* work);

// Implicit QL eigenvalues of the tridiagonal form in work[0, 3n) into w (descending) with their
// block tags in ind; e2 marks the splits found. scratch: n doubles. Returns 0, or -(l + 1) when the
// eigenvalue at position l does not converge.
std::int32_t zimtqlv(Count32 n, double* work, double* w, std::int32_t* ind, double* scratch);

// Back-transformation of m tridiagonal eigenvectors with the reflections left by ztred3.
void ztrbak3(Count32 n, Count32 m, const double* a, double* z);

// Sign rule: tiny elements become 0; each vector is turned so that its sum (or, when the sum is
// negligible, its first largest element) is not negative.
void zeigref(Count32 n, Count32 m, double* z);

// A diagonal block p..q (rows counted from 1) of a tridiagonal matrix, for the Sturm sequences.
struct SturmBlock {
  std::int32_t p;
  std::int32_t q;
  std::int32_t collapsedCount;  // count recorded when a bisection interval collapsed, else -1
  Tridiagonal t;
};

// p - 1 plus the number of the block's eigenvalues below x.
std::int32_t sturm(const SturmBlock& block, double x);
// Gerschgorin interval of the block.
void gersch(const SturmBlock& block, double* lower, double* upper, Count32 n);
// A point in (lo, hi) whose Sturm count is k; when the interval collapses first, the count at the
// last point is recorded in the block.
double cut(SturmBlock& block, std::int32_t k, double lo, double hi);

// Eigenvalues by Sturm bisection: m > 0 the m largest (descending, e2[0] = 2), m <= 0 the |m|
// smallest (ascending, e2[0] = 0), with their block tags. rv: 2n doubles. eps1 <= 0 asks for a
// relative tolerance. Returns the number of eigenvalues found.
std::int32_t zbisect(Count32 n, std::int32_t m, Tridiagonal t, double* w, std::int32_t* ind, double* rv, double eps1);

// Eigenvectors of the tridiagonal matrix for the m eigenvalues w (tags ind) by inverse iteration
// into z. scratch: 5n doubles. Returns 0, or -10, -20, -30 when some vector was accepted only at a
// weaker level of convergence.
std::int32_t ztinvit(Count32 n, Count32 m, Tridiagonal t, const double* w, const std::int32_t* ind, double* z,
                     double* scratch);

// Replaces the vectors of every group of numerically equal eigenvalues by a canonical basis of
// their span. scratch: 4n doubles. Returns 1 when a group's vectors are linearly dependent.
std::int32_t zeiggrp(Count32 n, Count32 m, Tridiagonal t, const double* w, double* z, double* scratch);

// Householder QR with column pivoting of the k vectors group[0..k-1] of z (each of length n),
// replaced by Q'X: the j-th vector then vanishes in the first j pivot components. norms, norms2
// and work: n doubles each; pivots: k integers. Returns the number of negligible pivots.
std::int32_t modqrd(Count32 k, Count32 n, const std::int32_t* group, std::int32_t* pivots, double* z, double* norms,
                    double tol, double* norms2, double* work);

}  // namespace qrv
