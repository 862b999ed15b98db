// What the gradient and the information matrix share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "estimate/working_scale.h"

#include "mme/group_memory.h"
#include "mme/pattern_inverse.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "shell/context.h"

namespace qrv {

// The animal effect (G = variance x A) whose columns start at col of the solved equations:
// tr(A^-1 C^kk) into tr and u'A^-1 u into uu.
void qrvPedigreeTerms(QrvContext* ctx, std::int64_t col, double* tr, double* uu);

// Packed lower-by-rows position of (i, j) in either order.
inline std::int64_t packedIndex(std::int64_t i, std::int64_t j) {
  if (i < j) std::swap(i, j);
  return i * (i + 1) / 2 + j;
}

// True when the packed inverse q of a G block of order n is positive definite with a condition
// number above kGBlockConditionLimit.
bool qrvBlockIllConditioned(const double* q, std::int64_t n);

// For the G block `block` of a RANDOM structure with packed inverse q, summed over subjects s:
// trace += B_ss - B_s. C^- B_.s (= q - q C^ss q) and outer += (q u_s)(q u_s)' with
// q u_s = rhs_s - B_s. solution, where B is the coefficient matrix without G^-1. Neither
// multiplies by q, whose entries grow as the block nears singularity. cInv: C^- of the solved
// equations on C's pattern. With q null the statement is in root form (mme/root_form.h): B is the
// untransformed equations kept beside C, its rows taken to C's columns by D.
void qrvBlockTermsWithoutGInverse(QrvContext* ctx, const RandomSpec& spec, std::int64_t block, const double* q,
                                  const PatternInverse& cInv, double* trace, double* outer);

// The optimizer's displayed iteration plus 1 when it is running, else -1.
std::int64_t runningIteration(const QrvContext* ctx);

// The size guards of the gradient routines: message 856/349 and the end of the step with `code`
// when a packed block of order n (or `elements` doubles) is too large.
void guardPacked(std::int64_t n, int code);
void guardElements(double elements, int code);

// The derivative of a covariance block of order n with respect to its parameter `which` (the
// block's parmCount values v), packed lower by rows, for the TYPEs whose block is a function of
// the values themselves: CS, AR(1), TOEP, CSH, UCH and UC (for AR(1): v = {variance, rho}).
void qrvCovarianceDerivative(std::int32_t type, std::int64_t n, std::int64_t parmCount, const double* v,
                             std::int64_t which, double* d);

// The derivative of L L' with respect to the entry (i, j), j <= i, of the lower-triangular root l
// of order n (packed lower by rows): row and column i get column j of L, the diagonal 2 L_ij.
void qrvRootEntryDerivative(const double* l, std::int64_t n, std::int64_t i, std::int64_t j, double* d);

// `use` with the GROUP block and the packed derivative of that block's R (the form of the
// equations) for every free REPEATED parameter, in theta order.
void qrvForEachRDerivative(QrvContext* ctx, const std::function<void(std::int64_t block, const double* d)>& use);

// R block b of the form of the equations (a copy kept in `copy`), inverted in place.
void qrvInvertRBlock(QrvContext* ctx, std::int64_t b, double* copy);

// R^-1 of the positions a subject's rows hold where they are not all of its block's: a dense
// matrix of the step's manager, released with this.
class PresentRInverse {
 public:
  explicit PresentRInverse(QrvContext* ctx);
  ~PresentRInverse();
  PresentRInverse(const PresentRInverse&) = delete;
  PresentRInverse& operator=(const PresentRInverse&) = delete;
  // The inverse (packed lower by rows, order k) of the block `full` (packed, the group's order)
  // at positions pos[0..k).
  const double* of(const double* full, const std::int64_t* pos, std::int64_t k);

 private:
  QrvContext* ctx_;
  // Kept: an ending step clears the context's manager while this object is on the stack.
  MatrixManager* manager_;
  MatrixObject* sub_ = nullptr;
};

// The average-information matrix of a fit whose REPEATED structure has parameters, beside RANDOM
// statements of TYPE=VC, as QrvHessian.
int qrvRInformation(QrvContext* ctx);

}  // namespace qrv
