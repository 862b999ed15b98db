// Design records: one LevContext per design (fixed effects, RANDOM, REPEATED, SUBJECT=, GROUP=,
// each LS-means table) with its CLASS and continuous variable records and its model effects.
#pragma once

#include <cstdint>

#include "levelize/eft_records.h"
#include "levelize/order_tree.h"
#include "platform/datasets.h"

namespace qrv {

struct ParsedEffect;
struct LevContext;

// Variable codes of parsed effects.
inline constexpr std::int32_t kFirstNonVariableCode = -2;
inline constexpr std::int32_t kLastNonVariableCode = -9999999;
inline constexpr std::int32_t kEffectStatementCode = -10000000;  // -10000000 - s: EFFECT statement s

// Reference-level codes of refIndex before resolution.
inline constexpr std::int32_t kRefFirst = -1;
inline constexpr std::int32_t kRefLast = -2;
inline constexpr std::int32_t kRefQuoted = -3;

// Design flags (the pieces that read them disagree on bit positions, so they are named members).
struct DesignFlags {
  bool noNames = false;         // make no column names
  bool acrossBy = false;        // levels collected across BY groups
  bool noOrderNote = false;     // a formatted order turned internal is not recorded
  bool secondary = false;       // the combination pass reads no response, weight or frequency
  bool fullRank = false;        // full-rank CLASS coding
  bool noStandardize = false;   // continuous values used as read
  bool noIntercept = false;
  bool joinConstructed = false;
  bool zeroWeightOk = false;
  bool splitSplines = false;
  bool keepMissingClass = false;  // a missing CLASS value forms a level of its own
  bool namesChanged = false;
  bool ownLevelOrder = false;  // combinations in each variable's own level order, whatever REF= moved
};

struct RawLevel {
  union {
    double number;
    char* bytes;
  };
  std::int32_t length;  // character variables: bytes behind `bytes`
};

// CLASS variable, and the layout shared with response and weight records (`var` first).
struct LevelCache;

struct ClassVarRec {
  VarDescriptor* var;
  std::int32_t nLevels;
  char** levels;          // `width` bytes each, level order
  char** sortedLevels;    // the same buffers in byte order
  std::int32_t* sortedIndex;
  std::int32_t width;
  std::int32_t truncChars;  // TRUNCATE: the characters a level text keeps; 0: all that fit `width`
  std::int32_t labelWidth, rawWidth;
  std::int32_t offset;
  std::int32_t orderLetter;  // 'U' or 0: take the design's letter
  std::int32_t keepBlanks;
  std::int32_t orderChanged;
  std::int32_t truncWarned;
  std::int32_t truncMessage[2];  // catalog, number; 0 0: the standard message
  std::int32_t paramCode;
  std::int32_t classOption;
  std::int32_t mmMember;
  char* refText;           // NUL-terminated quoted REF= value
  std::int32_t refIndex;
  std::int32_t refIndexSaved;
  std::int32_t refInPlace;
  // Where REF= moved a level last: nLevels entries, each level's place in the variable's own
  // order; null where the level order is the own order.
  std::int32_t* ownPlace;
  std::int32_t descending;
  std::int32_t namePrefixLen, labelPrefixLen;
  std::int32_t labelExcluded;
  double* coding;
  RawLevel* rawValues;
  double value;  // value slot of response-side extra records
  LevelCache* levelCache;  // the levels of raw values already looked up (level_cache.h)
};

struct ContVarRec {
  VarDescriptor* var;
  std::int32_t rangeStatus;  // 0 no values, 1 all equal, 2 a range
  double midpoint;
  double halfRange;
};

// Lag design of a LAG constructed effect for the BY group: one row per WITHIN group, one cell
// per period holding the lagged variable's level + 1 (0: none).
struct LagGroupNode {
  TreeNode link;
  std::int32_t ordinal;  // the group's row
  std::int32_t key[1];   // one level per WITHIN variable
};

struct LagDesignTable {
  std::int32_t nGroups;
  std::int32_t* table;
  TreeNode* groupTree;  // empty with one WITHIN variable and no DESIGNROLE=
};

struct EftLagRec {
  std::int32_t nLag;
  std::int32_t nWithin;
  std::int32_t* within;    // CLASS positions
  std::int32_t lagVar;     // CLASS position of the lagged variable
  std::int32_t periodVar;  // CLASS position of the PERIOD= variable
  std::int32_t nPeriods;
  std::int32_t roleVar;    // continuous position of DESIGNROLE=, -1 without it
  std::int32_t lagLevel;   // current lagged level: -1 none, -2 within the first nLag periods
  std::uint8_t detailsLevels;
  std::uint8_t noLagDesign;
  LagGroupNode* probe;     // key node of the group look-ups
  LagDesignTable lagDesign;
  LagDesignTable* roleZeroDesign;  // with DESIGNROLE=: observations whose role value is 0
  LagDesignTable* designOverride;
};

// Constructed-effect record (EFFECT statements fill it; levelization reads it).
struct EftRec {
  const char* name;       // not NUL-terminated
  std::int32_t nameLen;
  const char* label;      // the statement's name
  std::int32_t labelLen;
  std::int32_t kind;      // 1 multimember, 2 collection, 3 spline, 4 polynomial, 5 lag
  std::int32_t nCont;
  std::int32_t* contPos;  // continuous positions (multimember: one WEIGHT= variable per member)
  std::int32_t nClass;    // CLASS members
  std::int32_t* classPos;
  std::int32_t nColumns;
  std::int32_t nValues;
  std::int32_t nVars;
  std::int32_t** levelMaps;
  std::int32_t* memberInverse;
  std::int32_t* classInverse;
  std::int32_t maxLevelNameLen;
  std::int32_t* levelNameLens;
  char** levelNames;
  std::int32_t nSiblings;
  std::int32_t groupFirst;
  std::int32_t nStmtRecords;
  std::uint8_t separated;
  std::uint8_t sharesValues;
  std::uint8_t stmtFirst;
  std::uint8_t computed;
  std::uint8_t details;
  std::uint8_t noEffect;
  std::uint8_t stdize;
  double* values;         // nColumns values of the current observation
  double weightSum;
  char delimiter;
  EftSplineRec* spline;
  EftPolyRec* poly;
  EftLagRec* lag;
};

// Accumulators of polynomial standardization by moments (per continuous variable).
struct EftMomentSums {
  double* sums;
  double* squares;
  double freqSum;
  double nObs;
  double weightSum;
  std::int32_t nUsed;
  std::int32_t* used;  // continuous positions, ascending
};

// Caller-supplied variables added to a design's lists after the statement's own.
struct LevExtraVars {
  std::int32_t nExtraCont;
  std::int32_t nExtraClass;
  void* contData;
  void* classData;
  // (caller data, data set, record to fill, state starting at 0 for each list)
  void (*fill)(void* data, DataSet* ds, void* record, std::int32_t* state);
};

// Which effects and variables a design uses: one "0"/"1" character per entry. Only an active
// mask ("1") makes the walks of the design skip entries.
struct VarMask {
  char active;
  char* effectOn;
  char* eftOn;
  char* contOn;
  char* classOn;
};

struct EffectRec {
  char* name;
  const char* displayName;
  std::int32_t firstColumn, nColumns;
  std::int32_t nClassCols;
  std::int32_t nCont;
  std::int32_t* contList;
  std::int32_t nCrossed;
  std::int32_t* crossed;
  std::int32_t nNested;
  std::int32_t* nested;
  std::int32_t nParts;
  std::int32_t* parts;
  std::int32_t nAllClass;
  std::int32_t* allClass;  // room for 2 * nAllClass; `strides` is its second half
  std::int32_t nCombos, rowLen;
  std::int32_t* combos;    // nCombos rows of nAllClass levels: crossed, then nested
  std::int32_t* nonSingLevels;
  std::int32_t* levelTable;
  std::int32_t* strides;
  std::int32_t nLevVars;
  std::int32_t* levVars;
  std::int32_t* eftArea;
  LevContext* design;
  void* containCache;
  double* columnMeans;
  std::uint8_t keptMissing;
  std::uint8_t expanded;
  const ParsedEffect* parsed;
};

struct EffectCell {
  double value;
  std::int64_t column;
};

struct EftStmtRange {
  std::int32_t first, count;
};

struct LevContext {
  std::int32_t nColumns;
  DesignFlags flags;
  std::int32_t nClass;
  ClassVarRec* classVars;
  std::int32_t nCont;
  ContVarRec* contVars;
  ClassVarRec* freqVar;
  double freqValue;
  std::int32_t nEft;
  std::uint8_t eftDone;
  EftRec* efts;
  std::int32_t nParsed;
  std::int32_t* expansion;
  std::int32_t nEftStmts;
  EftStmtRange* eftStmts;
  std::int32_t nEffects;
  EffectRec* effects;
  EffectCell* effectValues;
  std::int32_t orderLetter;
  std::int32_t paramCode;
  std::int32_t classOption;
  std::int32_t refDefault;
  char levelSeparator;
  std::int32_t descending;
  char** colNames;
  char** colLabels;
  std::int32_t maxNameLen, maxLabelLen;
  std::int32_t levelWidth;  // TRUNCATE: -1 absent, 0 alone, n
  std::int32_t maxWidth;
  std::int32_t sumWidth;
  std::int32_t nameLenLimit;
  VarMask* varMask;
  std::uint8_t effectLabelNames, numberedNames;
  const char* namePrefix;
  std::int32_t namePrefixCount;
  const char* labelJoiner;
  std::int32_t labelJoinerCount;
  LevExtraVars* extraVars;
  EftMomentSums* momentsAcc;
  EftMomentSums* wMomentsAcc;
  std::int32_t nLagDesigns;
  EftLagRec** lagDesigns;
  std::uint8_t hasLag;
  void* hookData;
  std::int32_t rc;
};

// Raises the design's return code to at least `code` (it is never lowered).
inline void raiseDesignRc(LevContext* design, std::int32_t code) {
  if (code > design->rc) design->rc = code;
}

// Width in bytes of a CLASS variable's level text under the TRUNCATE setting, and the number of
// characters the text keeps (0: no limit).
std::int32_t classWidth(const VarDescriptor* var, std::int32_t levelWidth);
std::int32_t classChars(std::int32_t levelWidth);

// Adds the numeric variables among `numbers` that are not yet continuous variables of the design;
// `positions` receives each number's continuous position. Returns 1, adding nothing, when a
// variable that would have to be added is not numeric.
int zlevAddContVars(DataSet* ds, LevContext* design, int n, const std::int32_t* numbers, std::int32_t* positions);
int zlevIsOnClassList(const LevContext* design, int n, const std::int32_t* numbers);
int zlevPosOnClassList(const LevContext* design, std::int32_t number);
int zlevValidateClassList(const LevContext* design, int n, std::int32_t* numbers, std::int32_t* positions);
int zlevMapClassVars(const LevContext* design, int n, std::int32_t* numbers);
int zlevAddToClassList(DataSet* ds, LevContext* design, int n, const std::int32_t* numbers);

}  // namespace qrv
