// What the inference routines read of the fit of the current BY group: dimensions, the matrix
// objects and vectors of the equations, the residual variance and the option values that steer
// the statistics. The routines take it as one record so that they depend on nothing else of the
// fit state.
#pragma once

#include <cstdint>

namespace qrv {

class MatrixObject;
class MatrixManager;
class MemPool;
struct DdfRec;
struct QrvContext;
struct HermiteRec;
struct LevContext;

struct GroupFit {
  std::int64_t p = 0;  // fixed-effect columns
  std::int64_t q = 0;  // random-effect columns
  std::int64_t nUsed = 0;
  LevContext* design = nullptr;  // the MODEL design
  MatrixManager* manager = nullptr;
  MatrixObject* xpx = nullptr;  // X'X until the first solve releases it
  MatrixObject* mme = nullptr;  // C
  const double* solution = nullptr;   // p + q: ctx->solution, whose scale ctx->solutionScale says
  double* cInvDiag = nullptr;   // p + q
  const double* rhs = nullptr;  // p + q
  double sigma2 = 0;            // the residual variance; missing until known
  bool unitResidual = false;    // C was built with residual variance 1
  DdfRec* ddf = nullptr;
  HermiteRec* hermite = nullptr;
  // The context whose X'X, Hermite form and C are for fixed covariates taken about their means
  // (ResponseShift), null where they are for the columns as read: rows of L meet them through
  // qrvCentreFixedCoefficients.
  const QrvContext* fixedCentring = nullptr;
  MemPool* byPool = nullptr;
  std::int32_t ddfm = 2;  // 2 RESIDUAL (also when not given), 3 NONE
  double singular = 1.110223024625157e-12;
  double singRes = 1.110223024625157e-12;
  double singChol = 1.110223024625157e-10;
  double zeta = 1e-8;

  // The scale of L C L': the residual variance when C was built with unit residual variance.
  double scale() const;
};

}  // namespace qrv

namespace qrv {

struct QrvContext;

// The view of the context's BY group.
GroupFit groupFit(QrvContext* ctx);

}  // namespace qrv
