#pragma once
// Small dense symmetric algebra for the optimizer: full row-major n x n matrices.
#include <vector>

namespace qrv::nlo {

using Vec = std::vector<double>;

double dot(const Vec& a, const Vec& b);
double norm2(const Vec& a);
double normInf(const Vec& a);

// Full symmetric matrix from a lower triangle stored by rows.
Vec unpackLower(const double* packed, int n);

// Cholesky factor L (lower, in place) of a symmetric matrix; false when a pivot is not above
// tol * (largest diagonal entry).
bool cholesky(Vec& a, int n, double tol);
// Solves L L' x = b in place.
void choleskySolve(const Vec& l, int n, Vec& b);

// Factor of A + mu*I with the smallest mu (from 0, growing) that makes it positive definite
// with the pivot tolerance; returns mu.
double ridgedCholesky(const Vec& a, int n, double tol, Vec& l);

// Eigenvalues (ascending) and eigenvectors (columns of v, row-major) of a symmetric matrix.
bool symmetricEigen(const Vec& a, int n, Vec& values, Vec& vectors);

}  // namespace qrv::nlo
