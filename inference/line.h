// Line statistics: the estimate, standard error, t or F, chi-square, degrees of freedom, p-values
// and confidence limits of a set of coefficient rows L over the columns of the mixed model
// equations. Every table and data set that shows a statistic of L'b goes through a LineRec.
//
// A missing denominator DF stands for infinitely many (single rows refer to the normal, several
// rows to the chi-square distribution); so does +infinity, the DF of DDFM=NONE.
#pragma once

#include <cstdint>

namespace qrv {

class MatrixObject;
struct GroupFit;
struct QrvContext;

struct LineRec {
  std::int32_t nRows = 0;     // m; 0 makes every statistic missing
  std::int32_t nCols = 0;     // length of a row of L
  std::int32_t covOrder = 0;  // order of V
  const double* L = nullptr;  // m rows of nCols doubles, row-major
  const double* V = nullptr;  // packed covariance of the estimates, used when C is null
  MatrixObject* C = nullptr;  // the mixed model equations
  const double* b = nullptr;  // the solution

  // ANOVA-type statistic; only ever cleared by this procedure.
  std::int16_t ats = 0;
  double atsNumDf = 0, atsDenDf = 0, bPb = 0, atsStat = 0, atsP = 0, atsChiSqP = 0;

  std::int16_t tFlag = 0;      // single row against Student's t with DDF
  std::int16_t zFlag = 0;      // single row against the normal distribution
  std::int16_t chiSqFlag = 0;  // also the Wald chi-square p-value
  std::int16_t clFlag = 0;
  std::int16_t densityFlag = 0;
  std::int16_t multivariate = 0;  // Hotelling-type adjustment (needs an adjustment routine)
  std::int16_t multivariateMin = 0;
  std::int32_t multivariateK = 0;
  double multivariateN = 0;
  std::int32_t ddfMethod = 0;  // 1 Kenward-Roger, 2 Satterthwaite (needs an adjustment routine)

  // Kenward-Roger input; no statement of this procedure creates it, so these stay empty.
  std::int32_t nCovParms = 0;
  std::int64_t packedLength = 0;
  const double* W = nullptr;
  double* const* derivatives = nullptr;
  double* krWork1 = nullptr;
  double* krWork2 = nullptr;
  double* krWork3 = nullptr;
  double* kVector = nullptr;
  const double* adjustedCov = nullptr;

  std::int32_t side = 0;    // -1 lower-tailed, 0 two-sided, 1 upper-tailed
  std::int32_t clSide = 0;  // sidedness of the limits of QrvLineEstFill
  double ddfCap = 0;        // the residual DF of the group
  char* sweepFlags = nullptr;      // used for the row sweep when it holds m bytes
  std::int64_t sweepFlagsSize = 0;  // bytes at sweepFlags
  double numDf = 0;
  double ddf = 0;
  double alpha = 0;
  double multiplier = 0;  // when not 0, t or F is multiplied by it
  double tolerance = 0;   // SINGRES=: a variance or an estimate at or below it times its size is 0
  const QrvContext* fixedCentring = nullptr;  // GroupFit::fixedCentring
  const double* cDiag = nullptr;  // the diagonal of C's inverse on C's own scale; sizes L'CL with C
  double* work = nullptr;  // 2m doubles
  double* lb = nullptr;    // m doubles
  double* lcl = nullptr;   // m(m+1)/2 doubles

  double estimate = 0;
  double stdErr = 0;
  double chiSq = 0;
  double stat = 0;  // t or F
  double p = 0;
  double chiSqP = 0;
  double lower = 0;
  double upper = 0;
  double density = 0;
  double chiSqDensity = 0;
};

// Routines of the adjusted statistics (Kenward-Roger and Satterthwaite DDF, the multivariate
// adjustment, the ANOVA-type statistic) that the line statistics call when a record asks for
// them. Absent routines leave the record as it is.
struct LineAdjusters {
  void (*ddf)(LineRec* line) = nullptr;        // replaces line->ddf
  void (*hotelling)(LineRec* line) = nullptr;  // sets line->ddf and rescales line->stat
  void (*ats)(LineRec* line) = nullptr;
};
LineAdjusters& lineAdjusters();

// Zeroes the record and binds it to the current BY group.
std::int32_t QrvLineInit(const GroupFit& fit, LineRec* line);
std::int32_t QrvLineInit(QrvContext* ctx, LineRec* line);
// Statistics of the m rows; scale multiplies L C L' unless it is missing.
void QrvLineFill(LineRec* line, double scale);
// Statistics of element i of the solution.
void QrvLineEstFill(LineRec* line, std::int64_t i);
// The single-row rules when the variance of the row is not usable.
void MissQrvLine(LineRec* line);

}  // namespace qrv
