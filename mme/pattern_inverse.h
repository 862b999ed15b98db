// The generalized inverse of the mixed model equations at their stored positions, from one
// selected inversion over the factor: what the gradient, the information matrix and the
// per-observation prediction variances read instead of solving with the whole factor.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

namespace qrv {

class MatrixObject;
struct QrvContext;

class PatternInverse {
 public:
  // Of the group's factored equations (empty where they have no column); a service failure ends
  // the step.
  explicit PatternInverse(QrvContext* ctx);
  // Where the equations keep no sparse pattern or the service cannot invert on it (or the memory
  // is not there), usable() is false and the caller solves instead.
  PatternInverse(MatrixObject* c, std::nothrow_t);

  bool usable() const { return !inverse_.empty(); }
  // C^-(i, j) into *value when C stores (i, j), in either order; false otherwise.
  bool find(std::int64_t i, std::int64_t j, double* value) const { return c_ != nullptr && findStored(i, j, value); }
  // find() for a caller that knows the equations have columns (it holds two of them): the check
  // stays out of its loops over pairs.
  bool findStored(std::int64_t i, std::int64_t j, double* value) const;
  // C^-(i, j), 0 for a pair that C does not store: C^- is 0 there for every use the fit makes of
  // it (the pairs asked for are those of one subject's design rows or G block, which C stores
  // whenever their columns take part in the equations).
  double at(std::int64_t i, std::int64_t j) const;
  // l' C^- l over the first n entries of a design row; false when a pair of them is not stored
  // (an observation the fit did not use) or a column stands twice.
  bool form(const std::int64_t* index, const double* value, std::int64_t n, double* result) const;

 private:
  const MatrixObject* c_ = nullptr;
  std::vector<double> inverse_;  // parallel to the stored values
};

}  // namespace qrv
