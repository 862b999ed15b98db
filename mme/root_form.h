// The root form of G blocks: UN and CHOL, and AR(1), CSH, UCH and UC at a limit of their correlation.
//
// A block whose root L has a zero (or tiny) diagonal has no usable G^-1: Z'Z + G^-1 then holds
// entries of order 1/L_jj^2 beside Z'Z, whose digits they swallow, so the equations cannot be
// evaluated at or near a singular G and a floor on L_jj has to stand in for its zero, at a cost in
// -2 l_R that grows with the block. With u = L b the same model reads
//
//   C_b = D' B D + I,   D = diag(I, L) over the block's columns,   b = L' Z' e,
//
// B being the equations without the block's G^-1: no inverse anywhere, and log|C_b| is
// log|C| + log|G| of the block (on C's scale). A fit that ends with a root diagonal at its floor
// runs on with the floor lowered to 0 (estimate/optim.cpp), and evaluates the statement in this
// form at every point of that run: near the floor the G^-1 form has lost digits already, and one
// run must see one function. While it does, the equations, their right-hand side and the
// solution are all in b for the statement's columns (and as before elsewhere); the untransformed
// equations and right-hand side are kept beside them for the statement's gradient.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

class PatternInverse;
struct QrvContext;
struct RandomSpec;

// RandomSpec::rootForm: whether the statement could be evaluated in root form, whether the run
// under way lets it (its root diagonals bounded by 0, not by their floor), and whether the
// equations of the point last evaluated are in it.
inline constexpr std::int16_t kRootFormNever = 0;
inline constexpr std::int16_t kRootFormEligible = 1;
inline constexpr std::int16_t kRootFormAllowed = 2;
inline constexpr std::int16_t kRootFormActive = 3;

// The columns of the statements at or above a rootForm level, and (for active ones) each GROUP
// block's root on C's scale, packed lower by rows.
class RootFormLayout {
 public:
  struct Statement {
    std::int64_t first = 0, end = 0, width = 0, n = 0;
    std::vector<double> roots;  // groupCount packed roots
  };
  // A column's block: its first column, order and root; n is 0 outside every block.
  struct Block {
    std::int64_t first = 0, n = 0;
    const double* l = nullptr;
  };

  RootFormLayout(const QrvContext* ctx, std::int16_t level);
  bool empty() const { return statements_.empty(); }
  const std::vector<Statement>& statements() const { return statements_; }
  Block at(std::int64_t col) const;
  // A row across the ascending columns `cols` (each block's columns a full run) with D applied
  // to its columns, in place.
  void applyToRow(const std::int64_t* cols, double* values, std::size_t count) const;
  // A row of C's columns as the equations in root form take it: each block the row meets becomes
  // the full run of its columns with D applied (l'C^- l = (D'l)'C_b^-(D'l)).
  void rowToEquations(const std::int64_t* cols, const double* values, std::size_t count, std::vector<std::int64_t>& outCols,
                      std::vector<double>& outValues) const;

 private:
  std::vector<Statement> statements_;
};

// G (packed lower by rows, order n) replaced by a lower-triangular root L with G = LL', a zero
// column where G is singular; false where G is not positive semidefinite beyond its rounding.
bool qrvRootFormFactor(double* packed, std::int64_t n);

// Decides, once a group's equations have their pattern, which statements may use the root form:
// UN, CHOL, AR(1), CSH, UCH or UC without a pedigree, where every row of the equations holds each
// such block either wholly or not at all (so that D' B D keeps C's pattern; beside a REPEATED side,
// whose equations are built anew at every point, each build closes its pattern instead). Sets
// RandomSpec::rootForm to kRootFormEligible or kRootFormNever.
void qrvRootFormSetUp(QrvContext* ctx);

// While the equations' pattern is built: explicit zeros that give every row each block of a
// statement that could use the root form wholly (a CLASS effect's block meets a fixed CLASS
// effect, or a crossed statement, one level at a time).
void qrvRootFormClosePattern(QrvContext* ctx);

// The same for the statements in root form, in a build of the equations beside a REPEATED side
// (the pattern finished, before G^-1 of the others joins).
void qrvRootFormCloseActive(QrvContext* ctx);

// Whether some statement is in root form at the point last evaluated.
bool qrvRootFormActive(const QrvContext* ctx);

// Puts back the untransformed equations and right-hand side before a point is evaluated again.
void qrvRootFormRestore(QrvContext* ctx);

// After the equations were updated with G^-1 for every block but those of active statements (whose
// G blocks hold their roots): keeps B and the right-hand side, then forms C_b and D' rhs.
void qrvRootFormApply(QrvContext* ctx);

// The results of equations in root form (the end of a fit whose G is singular there) read as those
// of C, without its inverse: the solution's block columns u = L b, and the inverse diagonal there
// diag(L C_b^- L'), from C_b^- within each block (C^- = D C_b^- D').
void qrvRootFormResults(QrvContext* ctx);

// The gradient terms of GROUP block `group` of active statement `r`, summed over its subjects:
// traceL (n x n, row-major) += (B_s - B_s C^- B_s) L = B_s D C_b^-(., s), the B row of the
// subject's columns with D applied to its columns; outerL (n x n) += q (L' q)' with q = Z'R^-1 e
// = rhs_s - B_s solution. L is the root on C's scale.
void qrvRootFormBlockTerms(QrvContext* ctx, const RandomSpec& r, std::int64_t group, const PatternInverse& cInv,
                           double* traceL, double* outerL);

}  // namespace qrv
