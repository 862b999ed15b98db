// Request records of the RANDOM, REPEATED, PARMS, TEST, CONTRAST, ESTIMATE, LSMEANS and OUTPUT
// statements. The statement routines fill them once after parsing; later subsystems read them and
// add their per-BY-group fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/stmt_internal.h"

namespace qrv {

struct EffectRec;
struct LevContext;
struct LsmCoef;
class MatrixObject;
class DataSet;
class OutputDefs;
struct ParsedEffect;
struct QrvContext;

// Covariance TYPE codes of RANDOM and REPEATED.
inline constexpr std::int32_t kCovVC = 1;
inline constexpr std::int32_t kCovCS = 2;
inline constexpr std::int32_t kCovUN = 3;
inline constexpr std::int32_t kCovAR = 4;
inline constexpr std::int32_t kCovTOEP = 6;
inline constexpr std::int32_t kCovCSH = 17;
inline constexpr std::int32_t kCovCHOL = 27;
inline constexpr std::int32_t kCovUC = 30;
inline constexpr std::int32_t kCovUCH = 31;

// The order the grammar stores for UN, CHOL and TOEP without (n), and the band it becomes.
inline constexpr std::int32_t kOrderFull = -999;
inline constexpr std::int32_t kBandFull = 2147483647;
// Orders written beyond this are clamped to it before the TYPE checks refuse them.
inline constexpr std::int64_t kMaxOrder = kBandFull - 1;

// The autoregressive family of TYPE codes (only AR of them is in this grammar).
constexpr bool isAutoregressiveType(std::int32_t type) {
  return type == 4 || type == 5 || type == 13 || type == 19 || type == 20 || type == 22;
}

// One RANDOM statement.
struct RandomSpec {
  std::int32_t firstEffect;   // position of the first effect in the RANDOM design
  std::int32_t subjectIndex;  // position in the SUBJECT design, -1 without SUBJECT=
  std::int32_t groupIndex;    // position in the GROUP design, -1 without GROUP=
  std::int32_t band;          // the order: 1, or kBandFull for UN and CHOL
  std::int32_t nEffects;
  std::int32_t type;
  std::int32_t typeVariant;
  std::int16_t solution;      // SOLUTION, or CL
  std::int16_t cl;            // CL, or ALPHA= given
  double alpha;
  std::int16_t tableSwitch1, tableSwitch2, tableSwitch3, tableSwitch4, tableSwitch5;
  std::int16_t switch17;
  EffectRec* firstEffectRec;
  EffectRec* subjectEffectRec;
  EffectRec* groupEffectRec;
  ParsedEffect* const* effects;  // the statement's effects, nEffects of them
  ParsedEffect* subjectEffect;
  ParsedEffect* groupEffect;

  // Layout of the BY group (rewritten for every group; counts are 64-bit so that subjects times
  // columns cannot wrap).
  std::int64_t blockParmCount;     // parameters of one G block
  std::int64_t blockOrder;         // n: columns of the statement's effects
  std::int64_t groupCount;         // GROUP= levels, 1 without GROUP=
  std::int64_t subjectCount;       // subjects, 1 without SUBJECT=
  std::int64_t subjectColumns;     // n x groupCount
  std::int64_t statementColumns;   // subjectColumns x subjectCount: the statement's columns of Z
  std::int64_t parmCount;          // blockParmCount x groupCount
  std::int64_t firstParm;          // first parameter in theta
  std::int64_t firstRandomColumn;  // Z columns of the statements before it
  char** parmNames;                // blockParmCount names, shared by every GROUP level
  double* parmValues;              // &theta[firstParm]
  MatrixObject** blockObjects;     // one G block per GROUP level (null for TYPEs without one)
  std::int32_t bandGiven;          // the statement's order, kept while `band` is narrowed per group
  double statementLogDetG;         // log|G| of the statement over its blocks and subjects
  std::int64_t statementRankG;     // rank of G likewise
  std::int16_t pedigreeEffect;     // the animal effect: G = variance x A, A of the pedigree
  double* effectSpread;            // per effect: root mean square of its nonzero column values
                                   // over the used rows (1 when it has none); the data pass sets it
  std::int16_t* spannedByFixed;    // per GROUP level and effect: 1 where every column of the effect
                                   // lies in the fixed effects' column space (null when none does)
  double* columnCentre;            // per block column: the mean the fit takes it about (0 where
                                   // it is taken as read); null when no column of the block is
                                   // centred (mme/covariate_centering.h)
  std::int16_t rootForm;           // kRootForm* of mme/root_form.h
  std::int16_t rootAsRead;         // 1 where the block's parameters are the root for its
                                   // covariates as read while its columns are centred: LOWERB=,
                                   // UPPERB= or HOLD= of a part bound that root
                                   // (mme/covariate_centering.h)
  std::int32_t* centredRowCarrier; // with rootAsRead, per block column j up to the intercept's:
                                   // the row whose parameter in column j is the intercept's entry
                                   // of the centred factor there, or -1
  double* covariateMean;           // per effect of a VC block with SUBJECT= and the intercept: a
  double* covariateSpread;         // covariate's mean over the used rows and its spread about it,
                                   // where the mean lies beyond kCentreBeyondSpreads of them (both
                                   // 0 elsewhere; null when no effect's does)
};

// The REPEATED statement.
struct RepeatedSpec {
  std::int32_t subjectIndex;
  std::int32_t groupIndex;  // -1 without GROUP=
  std::int32_t band;
  std::int32_t nEffects;
  std::int32_t type;        // VC, UN, AR or CHOL
  // Subject positions (from 0) of the R-matrix tables: element 0 is the count.
  std::int32_t* rList;
  std::int32_t* rcList;
  std::int32_t* rciList;
  std::int32_t* rcorrList;
  std::int32_t* riList;
  EffectRec* effectRec;
  EffectRec* subjectEffectRec;
  EffectRec* groupEffectRec;
  ParsedEffect* effect;
  ParsedEffect* subjectEffect;
  ParsedEffect* groupEffect;

  // Layout of the BY group, as for RandomSpec.
  std::int64_t subjectCount;
  std::int64_t blockParmCount;
  std::int64_t blockOrder;         // columns of the REPEATED effect
  std::int64_t groupCount;
  std::int64_t parmCount;
  std::int64_t firstParm;          // = nGParms
  double* parmValues;
  std::int64_t* blockRows;         // subjectCount x groupCount, zero-filled; the data pass fills them
  std::int64_t* subjectIds;        // likewise
  char** parmNames;
  MatrixObject** blockObjects;     // one R block per GROUP level
  std::int32_t bandGiven;
};

// The PARMS statement.
struct ParmsSpec {
  std::int16_t singleGroup;  // one value per covariance parameter
  const double* values;      // every value in order
  const double* lastDigits;  // the place value of each value's last digit as written, 0 when exact
  const double* holdList;    // HOLD= parameter numbers (null with HOLDALL)
  const double* groupSizes;  // values in each parenthesized group
  std::int32_t nHold;        // -1: every parameter is held
  std::int32_t nValues;
  std::int32_t nGroups;
  std::int32_t nParms;
  const DataSetName* parmsData;  // PARMSDATA=, or null
};

// One TEST statement.
struct TestSpec {
  std::int32_t nEffects;  // after the post-parse set-up: the matched MODEL effects
  std::int16_t htype1, htype2, htype3;
  std::int16_t switch1, switch2;
  std::int16_t printCoef;  // E or E3
  std::int16_t chisq;
  ParsedEffect* const* effects;
  std::int32_t* modelEffects;  // positions of the matched MODEL effects
  double df;                   // DF=, or the missing value
};

// One CONTRAST statement, or one ESTIMATE statement with its rows.
struct ContrastEntry {
  std::int16_t valid;   // 0: refused by its statement, never computed
  std::int16_t active;  // computed in the current BY group (reset to valid in every group)
  std::int16_t chisq;
  std::int16_t printCoef;
  std::int16_t cl;
  std::int16_t side;  // ESTIMATE: -1 LOWER, 1 UPPER (tests and limits one-sided), 0 two-sided
  std::int16_t hasRandomPart;
  std::int32_t nRows;
  std::int32_t nFixedEffects, nRandomEffects;
  std::int32_t nFixedCoefCounts, nRandomCoefCounts;
  std::int32_t nSubjectRows, nGroupRows;
  std::int32_t nFixedRowCounts, nRandomRowCounts;
  std::int32_t* labelLens;  // ESTIMATE: each row's label length
  std::int32_t labelLen;    // CONTRAST
  char kind;                // 'c' CONTRAST, 'e' ESTIMATE
  std::int32_t line;        // where the statement starts, for messages
  const char** labels;      // ESTIMATE: each row's label
  const char* label;        // CONTRAST
  const double* subjectRowCounts;
  const double* groupRowCounts;
  double* divisors;  // ESTIMATE: one per row, or null
  std::int32_t* nonEstimable;  // per row, 1 when the fixed row is not estimable; set in each BY group
  std::int32_t nNonEstimable;  // rows flagged in the BY group
  std::int32_t lastModelEffect;  // MODEL effect of the last fixed term, -1 none; per BY group
  const double* fixedCoefs;
  const double* randomCoefs;
  const double* subjectCoefs;
  const double* groupCoefs;
  double alpha;
  double df;
  double singular;
  ParsedEffect* const* fixedEffects;
  ParsedEffect* const* randomEffects;
  const std::int32_t* fixedCoefCounts;
  const std::int32_t* randomCoefCounts;
  const std::int32_t* fixedRowCounts;
  const std::int32_t* randomRowCounts;
};

struct ContrastSpec {
  std::int32_t nEntries;
  std::int32_t maxLabelLen;  // longest label of the valid entries
  ContrastEntry* entries;
};

// LSMEANS DIFF= kinds as the grammar stores them.
inline constexpr std::int32_t kDiffAll = -1;
inline constexpr std::int32_t kDiffControl = -2;
inline constexpr std::int32_t kDiffControlU = -3;
inline constexpr std::int32_t kDiffControlL = -4;
inline constexpr std::int32_t kDiffAnom = -5;

// One accepted LSMEANS statement.
struct LSMeansEntry {
  std::int16_t anom;
  std::int16_t control;
  std::int16_t cl;
  std::int16_t cov;
  std::int16_t corr;
  std::int16_t diff;
  std::int16_t printCoef;
  ParsedEffect* const* effects;
  ParsedEffect* const* sliceEffects;
  double alpha;
  double df;
  double singular;
  const std::int32_t* diffSpec;       // the DIFF= item codes
  const std::int32_t* controlCounts;  // CONTROL values per effect
  std::int32_t lsmMethod;
  std::int32_t diffKind;
  std::int32_t nEffects;
  std::int32_t nSlice;
  std::int32_t nControlValues;
  const OptionSlot* controlValues;  // the CONTROL level texts or names
  std::int32_t nControlGroups;      // parenthesised groups of CONTROL values, one per effect

  // Per BY group, made by the first solve and the estimability check (from the group's pool),
  // one entry per effect. The switches start from the statement's in every group.
  std::int32_t* modelIndex;       // -1: not a MODEL effect
  LsmCoef** rows;                 // null: no LS-means for the effect
  std::int32_t** rowFlags;        // 1: the LS-mean is not estimable
  std::int32_t** diffFlags;       // one per difference row
  std::int32_t* nDiffs;
  double** anomVariances;         // l'(X'X)^- l per row, with ANOM
  std::int32_t* controlIndex;     // the control level's row; -1 when the values name none
  std::int16_t groupDiff, groupAnom;
};

struct LSMeansSpec {
  std::int16_t anyCl, anyCov, anyCorr, anySlice, anyDiff, mixedTails, anyAnom;
  std::int32_t nEffectsTotal;
  LSMeansEntry* entries;
  double* effectMeans;  // per MODEL effect: its mean design value over the used observations (the data pass)
};

// OUTPUT statistics.
enum OutputStatType : std::int32_t {
  kStatPred = 1,
  kStatStdErr = 2,
  kStatResid = 3,
  kStatLcl = 4,
  kStatUcl = 5,
  kStatStudent = 6,
  kStatPearson = 7,
  kStatVariance = 8,
};
inline constexpr int kOutputStatTypes = 8;

// A variable name of the OUTPUT data set, as the statement gave it.
struct OutputName {
  OutputName* link;
  std::int64_t length;
  char text[1];  // `length` characters, NUL-terminated
};

// One statistic of the OUTPUT data set.
struct OutputStatNode {
  std::int32_t type;
  std::int32_t conditional;  // 1 conditional (BLUP), 0 marginal
  std::int32_t ordinal;      // occurrence of the keyword in the statement, from 0
  std::int32_t bufIndex;     // 2 * (type - 1) + conditional
  std::int16_t isAuto;       // added without the statement asking for it
  std::int16_t user;
  OutputName* name;
  OutputStatNode* next;
};

struct OutputSpec {
  std::int16_t allStats;
  std::int16_t needLimits;
  std::int16_t noMiss;
  std::int16_t noVar;
  std::int16_t condSeNeeded;
  std::int16_t margSeNeeded;
  std::int16_t anyConditional;
  std::int16_t margVarNeeded;
  std::int16_t residVarNeeded;
  std::int16_t uniqueNames;
  const DataSetName* outData;
  double alpha;
  std::int16_t statPresent[2 * kOutputStatTypes];
  std::int32_t nStats;
  std::int32_t nUserStats;
  std::int32_t nAutoStats;
  OutputStatNode* firstStat;
  OutputStatNode* lastStat;
  // The defined OUT= data set, kept open for the step (null until the first BY group).
  DataSet* outSet;
  OutputDefs* record;
  double* values;  // kOutputCells statistic cells, bound to the variables
  std::int32_t nCopied;
  std::int16_t defined;
};
inline constexpr int kOutputCells = 2 * kOutputStatTypes;

// ---- tools of the statement routines that fill these records ----------------------------------

// The step code a warning that drops a request raises the step to.
inline constexpr int kWarningCode = 4;

// Catalog 856 message of a PARMS HOLD= value that names no parameter.
inline constexpr int kMsgBadParameterNumber = 1311;

// The statements whose name begins with `keyword`, in statement order.
struct StmtList {
  int count;
  StmtNode** nodes;
};
StmtList statementNodes(std::string_view keyword);

// Zero-filled step-pool storage (exhaustion ends the step).
inline void* stepBytes(std::size_t size) {
  return vmalcp_handler(stepPool(), size > 0 ? size : 1, 0x3006 | kPoolNoFail);
}
template <class T>
T* stepRecords(std::int64_t n) {
  return static_cast<T*>(stepBytes(sizeof(T) * static_cast<std::size_t>(n > 0 ? n : 1)));
}

// Writes a message and ends the step with `code`.
template <class... A>
[[noreturn]] void refuseStatement(int catalog, int number, int code, const A&... inserts) {
  xpmlog(catalog, number, inserts...);
  xexit(code);
}

// Writes a message that refuses the value of option slot `slot` of `node`, then its place, and
// ends the step with `code`.
template <class... A>
[[noreturn]] void refuseOption(const StmtNode* node, int slot, int catalog, int number, int code, const A&... inserts) {
  xpmlog(catalog, number, inserts...);
  stmt::notePlace(node, slot);
  xexit(code);
}

// The ALPHA= value of option slot `slot` (0.05 when not given): outside (0, 1) it is replaced by
// 0.05 with message 856/757 naming `keyword`, and the value's place.
double checkedAlpha(QrvContext* ctx, const StmtNode* node, int slot, std::string_view keyword);

// A degrees-of-freedom value `value` of option `option` (DF or DDF) of `keyword`, given at option
// slot `slot`: one that is not positive is replaced by the missing value (the default degrees of
// freedom) with message 856/759 and the value's place.
double checkedDf(QrvContext* ctx, const StmtNode* node, int slot, std::string_view keyword, std::string_view option, double value);

// A design of request effects (RANDOM, REPEATED, SUBJECT=, GROUP=) with room for `nEffects`
// effects, sharing the MODEL design's variables and constructed-effect records.
LevContext* newRequestDesign(QrvContext* ctx, int nEffects);
// Completes a request design once its effect records are filled.
void finishRequestDesign(LevContext* design);

// The CONTRAST or ESTIMATE request with its longest valid label, or null when every entry was refused.
ContrastSpec* keepValidEntries(ContrastSpec* spec);

}  // namespace qrv
