// The procedure context: one record per step, passed to nearly every routine of the procedure.
// The statement routines fill the options and request-record handles; every other subsystem writes
// only its own members and keeps its objects here so that the end-of-step clean-up finds them.
// Option members start at the values the statements give when the option is absent.
#pragma once

#include <cstdint>

#include "levelize/run_context.h"
#include "platform/optimizer.h"
#include "platform/parser.h"
#include "shell/table_context.h"

namespace qrv {

class DataSet;
class MemPool;
class MatrixService;
class MatrixManager;
class MatrixObject;

// Request records of the RANDOM, REPEATED, PARMS, TEST, CONTRAST/ESTIMATE, LSMEANS and OUTPUT
// statements (shell/requests.h).
struct RandomSpec;
struct SpanSums;
struct RepeatedSpec;
struct ParmsSpec;
struct TestSpec;
struct ContrastSpec;
struct LSMeansSpec;
struct OutputSpec;
struct BlupOutput;  // the BLUE/BLUP data set and its cells (output/)

// Records of the data pass, estimation and inference, kept here for those subsystems.
struct UtilFileSet;
struct GradientStore;
struct OptimStatus;
struct RowBuffers;
struct DdfRec;
struct HermiteRec;

inline constexpr double kMinTolerance = 1.110223024625157e-16;  // floor of SINGULAR=, SINGRES=, SINGCHOL=, ZETA=

// One switch per optional table.
struct QrvPrintFlags {
  std::int16_t mmeq = 0;
  std::int16_t randomTable1 = 0, randomTable2 = 0, randomTable3 = 0, randomTable4 = 0, randomTable5 = 0;
  std::int16_t lsmeans = 0;
  std::int16_t rTable = 0, rcTable = 0, rciTable = 0, rcorrTable = 0, riTable = 0;
  std::int16_t rAny = 0;
  std::int16_t solution = 0;
  std::int16_t randomSolution = 0;
  std::int16_t simple = 0;
  std::int16_t sparsity = 0;
};

// Counts and nodes of the statements whose routines need them again later.
struct StmtBook {
  std::int32_t nEstimate = 0;
  std::int32_t nLsmeans = 0;
  std::int32_t nContrast = 0;
  std::int32_t nOutput = 0;
  std::int32_t nNlOptions = 0;
  StmtNode* nlOptionsNode = nullptr;
  StmtNode* outputNode = nullptr;
  StmtNode* procNode = nullptr;
};

// The PERFORMANCE request and the seconds spent in each section of the step.
struct PerformSpec {
  double secParse = 0;
  double secDataPass = 0;
  double secLevelize = 0;
  double secStartValues = 0;
  double secOptimize = 0;
  double secSolve = 0;
  double secDf = 0;
  double secOutput = 0;
  double secTables = 0;
  double secTotal = 0;
  std::int16_t details = 0;
  std::int16_t threadLevelize = 0;
  std::int16_t levelizeOnly = 0;
};

// The pedigree request; the relationship-matrix path reads past the data set.
struct PedigreeSpec {
  const DataSetName* dataSet = nullptr;
  std::int64_t nIndividuals = 0;  // of the BY group's pedigree
  double logDetA = 0;             // log|A|, added to log|G| of the pedigree effect
};

// SIMPLE statistics of one continuous design variable (or of the weight).
struct VarStats {
  double min = 0;
  double max = 0;
  double mean = 0;
  double stdDev = 0;
};

// The shift of the response that the fit of a BY group works about, so that a response with a
// large mean costs the fit no digits. Every UTDATA row reads back with its response less `value`
// (mme/util_rows.h, fitOrigin), and the right-hand side, y'Wy and the solution of the equations
// follow from that response. The shift is taken only where the fixed columns of some MODEL effect
// sum to 1 in every used row: the intercept, or under NOINT the first effect of CLASS variables
// alone, wherever it stands. The solution for the response as read is then the working one plus
// `value` times `constant`, the solution of the equations for a constant response (mme/solve.h,
// QrvUnshiftSolution).
struct ResponseShift {
  double value = 0;
  std::int64_t firstColumn = 0, columns = 0;  // that effect's fixed columns; none when `value` is 0
  std::uint8_t* used = nullptr;               // per column of the range: some used row has it
  double* columnSums = nullptr;               // p: X'1 over the used rows, the data pass's
  // p: a vector e with X e = 1 over the used rows that is zero in every fixed column the factor
  // drops (the fixed part of the solution for a constant response): the used columns of the
  // effect until QrvShiftConstant solves X'X e = X'1 on the factor of X'X.
  double* constant = nullptr;
  double* shifted = nullptr;                  // p: the fixed solution before the shift went back in
  // p: where the fixed effects dominate the response, their own fit b0 (for the response less
  // `value`): the fit then works about y - value - x'b0, so that the part the fixed effects
  // explain costs y'Py no digits; null otherwise. It goes back into the solution with the shift.
  double* fitted = nullptr;
  // p: each fixed covariate's weighted mean over the used rows where the fit takes the covariate
  // about it (a column of its own after the effect that carries the constant, stored in every
  // used row, its mean beyond kCentreBeyondSpreads of its spreads from 0), 0 elsewhere; null
  // when no column is. With `centring`, from X'X of the first solve on, the fit's rows hold
  // x - mean: X* = X (I - e m'), so beta = (I - e m') beta* for e = `centreConstant`; X'X, its
  // rank and the Hermite form are of X* too.
  double* columnCentre = nullptr;
  double* centreConstant = nullptr;  // p: e for columnCentre, the used columns of the effect
  // p: where a centred column is a CLASS effect's interaction with a covariate, the column of that
  // CLASS effect whose indicator is 1 exactly in the rows that store it (the column is taken
  // about its mean over them: X* = X (I - sum_j m_j c_j e_j') with X c_j that indicator); -1
  // where c_j is e. Null where every centred column is carried by e.
  std::int64_t* centreCarrier = nullptr;
  // Where the factor of X'X drops a carrier k whose centred columns it keeps, k's indicator is a
  // combination of kept columns, and c_j is that combination instead: the columns
  // carrierTerm[carrierFirst[k] .. carrierFirst[k + 1]) with the coefficients carrierCoefficient,
  // none of them centred (qrvFixedCentringKept). Null where no carrier is so expressed.
  std::int64_t* carrierFirst = nullptr;  // p + 1
  std::int64_t* carrierTerm = nullptr;
  double* carrierCoefficient = nullptr;
  double* centredDiagonal = nullptr;  // p: the fixed diagonal of C's inverse as the fit holds it
  bool centring = false;
};

// The scales the data give the covariance parameters of a BY group (estimate/working_scale.h
// derives every floor and threshold of the fit from them): the spread of the response and the
// residual of its fixed-effects fit; each RANDOM effect's spread is in its RandomSpec. So no
// result depends on the units of the response or of a random covariate, nor on fixed effects
// that dominate the response.
struct DataUnits {
  double response = 1;  // root mean square of the response about its shift, sqrt(y'Wy / n)
  // Root mean square of the fixed-effects fit's residual, sqrt(SSE / (n - rank X)); 0 until the
  // first solve has it, or where that fit leaves nothing (then the response's spread stands).
  double residual = 0;
  // What that fit needs from the pass that builds X'X: X'y (nFixedColumns entries), y'y and the
  // mean of 1/w, all over the used rows about the response's shift.
  double* fixedXy = nullptr;
  double fixedYy = 0;
  double meanInverseWeight = 1;
  // Where the fixed columns span the constant: each fixed column's sum of squares about its mean,
  // which the rank decision of X'X judges its pivot against (a covariate far from zero is not
  // taken as the intercept again); null otherwise.
  double* fixedCentredSs = nullptr;
  // The sums that judge which RANDOM effects the fixed effects span (mme/spanned_effects.h).
  SpanSums* spanSums = nullptr;
  std::int32_t nSpanSums = 0;
  // Per RANDOM statement, GROUP level and effect in order, its candidate's number from 1 (0 for
  // none); per random column, its slot from 1 in its sparse candidate (0 for none; null when no
  // candidate is sparse).
  std::int32_t* spanCandidate = nullptr;
  std::int32_t* spanSlot = nullptr;
  // Per random column, its candidate's number from 1 (0 for none) and its place among the
  // candidate's columns over every subject: looked up once, as every row's entries ask for them.
  std::int32_t* spanEntry = nullptr;
  std::int64_t* spanPlace = nullptr;
  // Per random column, the share of its sum of squares beyond the fixed effects' span where the
  // spanned check formed it (0 elsewhere); null when it formed none.
  double* randomBeyondShares = nullptr;
  // Root mean square of the residual beyond every column of the equations, the random ones taken
  // as fixed; 0 where the first solve gives none beyond rounding.
  double beyondColumns = 0;
};

// Which response the solution of the mixed model equations (QrvContext::solution) is for: the
// response less the group's shift while the fit works on it, the response as read once the fit
// has ended (QrvUnshiftSolution). Tables, tests, LS-means and output data sets take the solution
// through userSolution (mme/solve.h), which checks it.
enum class SolutionScale : std::uint8_t { working, user };

struct QrvContext {
  // ----- step state and switches -----
  std::int32_t rc = 0;  // the largest code recorded; the step ends with it
  std::int16_t cl = 0;
  std::int16_t randomCl = 0;
  std::int16_t cleanedUp = 0;
  std::int16_t dud = 0;
  std::int16_t usesEft = 0;
  std::int16_t modelUsesEft = 0;
  std::int16_t randomUsesEft = 0;
  std::int16_t hessFiDi = 0;
  std::int16_t itDetails = 0;
  std::int16_t noFullZ = 0;
  std::int16_t noItPrint = 0;
  std::int16_t nlPrint = 0;
  std::int16_t noPrint = 0;
  std::int16_t noInfo = 0;
  std::int16_t noClassInModel = 0;
  std::int16_t logNote = 0;
  std::int16_t ranks = 0;
  std::int16_t profileResidual = 0;
  std::int16_t noIter = 0;
  std::int16_t noFit = 0;
  std::int16_t noProfile = 0;
  std::int16_t noBound = 0;
  std::int16_t hasWeight = 0;
  std::int16_t nlBridgeLoaded = 0;
  std::int16_t hasUnstructured = 0;
  std::int32_t nId = 0;
  std::int32_t method = 1;  // 1 REML, 3 EMREML
  std::int32_t nClass = 0;
  std::int32_t ddfm = -1;   // 2 RESIDUAL, 3 NONE; -1 until the post-parse set-up
  std::int32_t ic = 3;      // 1 NONE, 2 PQ, 3 Q
  std::int32_t maxClassWidth = 0;
  std::int32_t nameLen = 20;
  std::int32_t covKind = 0;  // 0 neither, 2 RANDOM only, 3 REPEATED only, 4 both
  std::int32_t nDdf = 0;
  std::int32_t noInt = 0;
  std::int32_t nLowerB = 0, nUpperB = 0;
  std::int32_t nlTechnique = -1;
  std::int32_t truncate = -1;  // -1 absent, 0 without a value, else n
  std::int32_t order = 2;      // 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
  std::int32_t nRandomEffects = 0;
  std::int32_t nSubjectEffects = 0, nGroupEffects = 0;  // distinct SUBJECT= and GROUP= effects
  std::int32_t nSubjectRefs = 0, nGroupRefs = 0;
  std::int32_t nRandom = 0;
  std::int32_t ridgeTrace = 0;  // 3 logs the ridge of the starting-value repair; never set by a statement
  std::int32_t nTest = 0;
  std::int64_t noClPrint = 2147483647;
  std::int64_t maxClPrint = 20;
  std::int64_t nlMaxIter = -1;
  std::int16_t blup = 0;
  const DataSetName* blupData = nullptr;  // BLUP= data set, created when the solutions are written
  BlupOutput* blupOutput = nullptr;       // defined by the first BY group that writes it
  std::int32_t blupMethod = 2;  // 1 DIRECT, 2 IOC, 3 IOD
  std::int64_t blupMaxIter = -1;
  std::int64_t blupItPrint = 10;
  double blupTol = 1.053671212772351e-8;
  double emAbsFConv = 0, emFConv = 0, emAbsXConv = 0, emXConv = 1e-6;
  std::int64_t emMaxIter = 200;
  double alpha = 0.05;
  double ssZero = 1e-13;  // a sum of squares at or below counts as 0
  double bigValue = 1.3407807929943e154;
  double veryNegative = -1e20;
  double singular = 1.110223024625157e-12;
  double singChol = 1.110223024625157e-10;
  double singRes = 1.110223024625157e-12;
  double contrastSingular = 1e-4;
  double zeta = 1e-8;
  double* ddfValues = nullptr;
  double* lowerB = nullptr;
  double* upperB = nullptr;
  double* responseValues = nullptr;
  std::int32_t nAllVars = 0;
  const std::int32_t* allVars = nullptr;
  std::int32_t nBy = 0;
  const std::int32_t* byVars = nullptr;
  const std::int32_t* idVars = nullptr;
  DataSet* dataSet = nullptr;

  // ----- sub-records, request records and designs -----
  QrvPrintFlags printFlags;
  StmtBook bookkeeping;
  UtilFileSet* utilFiles = nullptr;
  GradientStore* gradientStore = nullptr;
  void* levLayoutRec = nullptr;
  void* levLayoutWord = nullptr;
  OptimStatus* optimStatus = nullptr;
  RowBuffers* rowBuffers = nullptr;
  TableContext* tables = nullptr;
  MatrixService* matrixService = nullptr;
  LSMeansSpec* lsmeans = nullptr;
  ContrastSpec* contrasts = nullptr;
  ContrastSpec* estimates = nullptr;
  RandomSpec* randomSpecs = nullptr;
  RepeatedSpec* repeated = nullptr;
  ParmsSpec* parms = nullptr;
  TestSpec* tests = nullptr;
  PedigreeSpec* pedigree = nullptr;
  OutputSpec* output = nullptr;
  VarStats* varStats = nullptr;
  PerformSpec* perform = nullptr;  // null without a PERFORMANCE statement
  LevRunContext levRun{};
  LevContext* randomDesign = nullptr;
  LevContext* repeatedDesign = nullptr;
  LevContext* subjectDesign = nullptr;
  LevContext* groupDesign = nullptr;
  HermiteRec* hermite = nullptr;
  OptimBridge nlBridge;  // the optimizer bridge's area; the clean-up terminates it

  // ----- result tables -----
  double* residualDdf = nullptr;             // the group's residual denominator DF (in its DdfRec)

  // ----- fit state of the BY group -----
  // The data pass, the equations and the estimation own these; the BY-group set-up (QrvLev)
  // resets them at the start of every group. Vectors come from the group's pool or from its
  // matrix manager's allocator and die with the group. p = nFixedColumns, q = nRandomColumns,
  // m = mmeOrder, k = nCovParms, f = nOptimized, c = CLASS variables of the fixed design,
  // e = its constructed effects.
  std::int16_t hessianUnavailable = 0;  // no analytic Hessian for the optimizer
  std::int16_t stopHessianOnly = 0;     // ... but the average information checks a run's stop
  std::int16_t iterHistoryOpen = 0;     // the IterHistory table is defined; rows may follow
  std::int16_t gPositiveDefinite = 0;
  std::int16_t* heldFlags = nullptr;    // k: 1 held, 0 free
  std::int16_t unitResidual = 0;        // equations built with the residual variance factored out
  // A REPEATED structure with variances of its own (not profiled) in units far from 1: its
  // equations carry R and G divided by sigma2, which holds rSideScale (a power of two near the
  // spread within the subjects) through the fit, so that R, R^-1 and C stay near unit size
  // (estimate/working_scale.h rSideWorkingScale). unitResidual is set with it.
  std::int16_t rSideScaled = 0;
  double rSideScale = 1.0;
  std::int16_t gridSearchActive = 0;
  std::int16_t parmsOrderNoted = 0;  // the order of unprofiled REPEATED AR(1) PARMS values is in the log
  std::int32_t lMatrixCount = 0;
  std::int32_t optimMethod = 0;
  std::int32_t convergenceStatus = 0;   // 0 converged, 1 failed, 2 infinite likelihood, 3 special
  // What the judgment of the end where the fit stands leaves for the log once the fit has ended
  // (estimate/fit_end.cpp sayEnd): per covariance parameter, 1 where the data do not determine it
  // beside a bound (k); and, where whether the data identify the parameters could not be judged,
  // the information's eigenvalue and its rounding.
  char* undeterminedMarks = nullptr;
  std::int16_t informationUnjudged = 0;
  double unjudgedInformation = 0, unjudgedRounding = 0;
  std::int32_t convergenceTextLength = 0;
  std::int32_t eftLevelWidth = 0;       // widest constructed-effect level text: one slot of eftLevelTexts
  std::int32_t namesMeasured = 0;       // the longest effect name of the group; 0 until measured
  std::int32_t fixedNameWidth = 0;      // longest effect name of the fixed-effect parameters
  std::int32_t randomNameWidth = 0;     // longest effect name of the random-effect parameters
  std::int32_t effectWidth = 0;         // the Effect column: the name width, or a constructed text's
  std::int32_t subjectWidth = 0;        // longest subject text; kept across BY groups
  std::int32_t groupWidth = 0;          // longest group text; kept across BY groups
  std::int32_t covParmNameWidth = 8;    // longest covariance-parameter name, at least 8
  std::int32_t* classLevelLengths = nullptr;       // c
  std::int32_t* classLevelWidths = nullptr;        // c
  std::int32_t* classLevelWidthsFixed = nullptr;   // c
  std::int32_t* classLevelWidthsRandom = nullptr;  // c
  std::int32_t* eftLevelWidths = nullptr;          // e
  std::int32_t* eftLevelWidthsFixed = nullptr;     // e
  std::int32_t* eftLevelWidthsRandom = nullptr;    // e
  std::int32_t heldCount = 0;
  std::int32_t onBoundCount = 0;
  std::int32_t residualParmIndex = 0;
  std::int32_t maxIterations = 0;
  std::int64_t maxRowNonzeros = 0;
  std::int64_t nFixedColumns = 0;       // p
  std::int64_t nRandomColumns = 0;      // q
  std::int64_t nColumnsPerSubject = 0;
  std::int64_t mmeOrder = 0;            // m = p + q
  std::int64_t nModelColumns = 0;
  std::int64_t nOptimized = 0;          // f
  std::int64_t nGParms = 0;
  std::int64_t nRParms = 0;
  std::int64_t nSubjects = 0;           // subjects shared by every structure, else 1
  std::int64_t nCovParms = 0;           // k
  std::int64_t solverIteration = 0;
  std::int64_t lastHistoryIteration = 0;
  double solverChange = 0;
  std::int64_t mmeOrder2 = 0;
  std::int64_t rankC = 0, rankG = 0, rankR = 0, rankX = 0, rankZ = 0;
  double bXy = 0;
  double m2LogLike = 0;
  double logDetC = 0, logDetG = 0, logDetR = 0;
  // The RANDOM statement whose G block's condition on the data's scale rejected the last build of
  // G^-1 (-1: none), and that condition.
  std::int32_t gConditionStatement = -1;
  double gCondition = 0;
  double sumLogWeights = 0;
  double yPy = 0;
  double yy = 0, sumWYY = 0, weightedCSS = 0, yMin = 0, yMax = 0, sumY = 0, sumYY = 0;
  double correctedSS = 0, yMean = 0, sumW = 0, sumWY = 0, weightedMean = 0;
  ResponseShift yShift;
  DataUnits units;
  double modelSS = 0, sse = 0, modelDF = 0, errorDF = 0, totalSS = 0;
  std::int64_t nRead = 0;
  std::int64_t nUsed = 0;
  std::int64_t nUtilRows = 0;
  std::int64_t notUsedCounts[11] = {};  // by reason (mme/data_pass.h)
  double sigma2 = 0;                    // the missing value until known
  double* solution = nullptr;           // m: fixed-effect estimates, then random-effect predictions
  // working from the group's equations until its fit has ended; a context that no group's fit
  // works on holds the user's solution, if any.
  SolutionScale solutionScale = SolutionScale::user;
  double* blupSolution = nullptr;       // &solution[p], null when q is 0
  double* cInvDiag = nullptr;           // m
  double* classLevelValues = nullptr;   // c
  double* rowValueBuffer = nullptr;     // m + 2
  MatrixManager* matrixManager = nullptr;
  MatrixObject* mmeMatrix = nullptr;    // C, order m
  MatrixObject* xxMatrix = nullptr;     // X'X, order p
  MatrixObject* zzMatrix = nullptr;     // Z'Z, order q
  MatrixObject* aInverse = nullptr;     // inverse relationship matrix of the pedigree path
  double* rhs = nullptr;                // m
  double* thetaStart = nullptr;         // k
  // The PARMS point the fit starts from (or holds): as given, the rounding of each value given
  // (half a unit of its last digit), and with its UN blocks factored to their roots before any
  // floor. What held values are reported against; null without PARMS.
  double* parmsGiven = nullptr;         // k
  double* parmsRounding = nullptr;      // k
  double* parmsRoot = nullptr;          // k
  double* theta = nullptr;              // k, in the order of the covariance-parameter layout
  char* parmMarksA = nullptr;           // k
  char* parmMarksB = nullptr;           // k
  char* textBuffer = nullptr;           // textLength
  char* levelTextBuffer = nullptr;      // levelTextBufferLength: CLASS slots, then constructed-effect slots
  char* eftLevelTexts = nullptr;        // the constructed-effect slots inside levelTextBuffer
  char* subjectText = nullptr;          // textLength, with a SUBJECT= design
  char* groupText = nullptr;            // textLength, with a GROUP= design
  char* convergenceText = nullptr;      // textLength
  std::int32_t textLength = 0;
  std::int32_t levelTextBufferLength = 0;
  MemPool* byPool = nullptr;
  DdfRec* ddfRec = nullptr;
  std::int16_t rSideBuilt = 0;
  // The root form (mme/root_form.h): the equations' values and right-hand side before the
  // transform, and whether the equations of the point last evaluated are transformed.
  double* rootFormValues = nullptr;
  double* rootFormRhs = nullptr;
  std::int64_t rootFormValueCount = 0;
  std::int16_t rootFormApplied = 0;
};

// Raises the step's return code to at least `code`.
inline void raiseRc(QrvContext* ctx, std::int32_t code) {
  if (ctx->rc < code) ctx->rc = code;
}

}  // namespace qrv
