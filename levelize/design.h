// Design records: one LevContext per design (fixed effects, RANDOM, REPEATED, SUBJECT=, GROUP=,
// each LS-means table) with its CLASS and continuous variable records and its model effects.
#pragma once

#include <cstdint>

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
};

struct RawLevel {
  union {
    double number;
    char* bytes;
  };
  std::int32_t length;  // character variables: bytes behind `bytes`
};

// CLASS variable, and the layout shared with response and weight records (`var` first).
struct ClassVarRec {
  VarDescriptor* var;
  std::int32_t nLevels;
  char** levels;          // `width` bytes each, level order
  char** sortedLevels;    // the same buffers in byte order
  std::int32_t* sortedIndex;
  std::int32_t width;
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
  std::int32_t descending;
  std::int32_t namePrefixLen, labelPrefixLen;
  std::int32_t labelExcluded;
  double* coding;
  RawLevel* rawValues;
  double value;  // value slot of response-side extra records
};

struct ContVarRec {
  VarDescriptor* var;
  std::int32_t rangeStatus;  // 0 no values, 1 all equal, 2 a range
  double midpoint;
  double halfRange;
};

// Constructed-effect record, as levelization reads it. The EFFECT statements fill the rest.
struct EftRec {
  std::int32_t kind;      // 1 multimember, 2 collection, 3 spline, 4 polynomial, 5 lag
  const char* name;
  std::int32_t nameLen;
  std::int32_t nColumns;
  std::int32_t nClass;    // CLASS members
  std::int32_t* classPos;
  double* values;         // nColumns values of the current observation
  std::int32_t separated;
  char** levelNames;
  std::int32_t* levelNameLens;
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
  void* varMask;
  std::uint8_t hasLag;
  void* hookData;
  std::int32_t rc;
};

// Width of a CLASS variable's level text under the TRUNCATE setting.
std::int32_t classWidth(const VarDescriptor* var, std::int32_t levelWidth);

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
