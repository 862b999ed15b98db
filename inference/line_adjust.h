// Adjusted line statistics: Kenward-Roger and Satterthwaite denominator DF, the multivariate
// (Hotelling-type) adjustment, the ANOVA-type statistic, and a log print of a LineRec. The line
// statistics reach them through lineAdjusters().
//
// Inputs of a record beyond the rows: W, the packed K x K covariance of the covariance
// parameters; derivatives, K packed p x p matrices D_k (the derivative of the covariance of the
// estimates by parameter k); adjustedCov, the packed p x p covariance Phi used by Kenward-Roger.
#pragma once

#include <cstdint>

#include "inference/hyp_rows.h"
#include "inference/line.h"

namespace qrv {

// DDF by Kenward-Roger; sets the record's multiplier to the F scale (0 for a single row).
double KenwardRoger(LineRec* line);
// DDF by Satterthwaite, from the eigen decomposition of L'CL for several rows.
double Satterthwaite(LineRec* line);
// The record's method (1 Kenward-Roger, 2 Satterthwaite) into line->ddf.
void QrvLineDdf(LineRec* line);
// Sets DDF and rescales the t or F value for a multivariate setting.
void Hotelling(LineRec* line);
// ANOVA-type statistic of the rows into the record's ATS results; needs V.
void QrvLineAts(LineRec* line);
// Writes L'b, L'CL and the statistics to the log.
void QrvLinePrint(const LineRec* line);

// Hypothesis rows as zlevss, for a build that forms them inside the procedure's own module.
LsmCoef Qrvzlevss(std::int32_t type, std::int32_t effect, HypRequest* request, MemPool* pool);

// Dependency record of Qrvzlevswp: row length s and the matrix M (s columns per row).
struct QrvSweepSave {
  std::int32_t rowLength;
  double* m;
};
// Sweeps pivot k of packed a. Returns 1 when it is swept (M[k][k] = 1 with a record); else
// records M[i][k] = A[k][i] for earlier rows with A[i][i] != 0 and A[k][i]^2/A[i][i] > tol,
// zeroes row and column k and returns 0.
std::int32_t Qrvzlevswp(double* a, std::int32_t k, std::int32_t n, char* flags, double* work, QrvSweepSave* save,
                        double tol);

}  // namespace qrv
