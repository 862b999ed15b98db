// The name maker: turns variables, their levels and the parts of a design column into a column
// name (a valid variable name) and a readable column label. It knows nothing of designs: callers
// describe each variable or constructed effect in a naming record with its chained levels, and
// each column in a column record that points at the level of every part.
//
// Texts are fixed-width and blank-padded; the length of a text is its length without trailing
// blanks. Name fields are kNameField wide, labels kLabelField; n, the longest name, is the
// supervisor's limit but never more than the field.
#pragma once

#include <cstdint>

#include "platform/pools.h"

namespace qrv {

inline constexpr int kNameField = 32;
inline constexpr int kLabelField = 256;

struct LevelNameNode;

// Naming record of one variable or constructed effect.
struct ClassInfoName {
  char name[kNameField];
  char reflev[kNameField];
  char workText[kLabelField];
  char label[kLabelField];
  std::int32_t nfl;      // format length: a default prefix leaves max(nfl, 2) characters for the level
  std::int32_t nflen;
  std::int32_t cprefix;  // characters of name before a level in names; -1: by rule
  std::int32_t lprefix;  // characters of label before a level in labels; -1: by rule
  std::int32_t nameLimit;
  std::int32_t sepnvLen;
  const char* sepnv;     // between label prefix and level text; null: one blank
  LevelNameNode* firstLevel;
  char spareName[kNameField];
  char order;
  std::int32_t varnum, nclasses, classnum, index;
  std::int16_t numeric;  // non-zero: drop the leading blanks all level labels share
  std::int16_t reflevfound, firstinfun, orthcoding;
};

struct LevelNameNode {
  LevelNameNode* next;
  char cls[kNameField];          // the level as text
  char label[kLabelField];       // the level's label; becomes the full level label
  char codedName[kNameField];    // name piece for coded (crossed) use
  char codedLabel[kLabelField];  // label for coded use
  ClassInfoName* owner;
  char namePart[kNameField];     // name piece for nested use
  double freq;
  std::int32_t addflag;
};

// One continuous variable: its name, then its label.
struct QuantNameRec {
  char name[kNameField];
  char label[kLabelField];
};

// One design column.
struct ColumnNameRec {
  char name[kNameField];
  char label[kLabelField];
  LevelNameNode** levelNodes;  // nways: the level of every class-like part
  QuantNameRec** quantNames;   // nquant continuous variables
  std::int32_t nways, nquant;
  std::int32_t ncoded;         // the first ncoded parts are named by their coded forms
  std::int32_t sepintLen;
  const char* sepint;          // joiner of label parts; null: " * "
  std::int16_t quantFirst;
  std::int32_t funcNum, effectNum;
};

// The longest name: the supervisor's limit, bounded by the name field.
int zmnNameLength();

// `count` zero-filled naming records from the pool, names and labels blank, prefixes by rule;
// null when the pool gives nothing.
ClassInfoName* zmnalcl(int count, MemPool* pool);
// Prepares the level labels and name pieces of `count` consecutive naming records.
void zmnprcl(ClassInfoName* records, int count);
// Composes name and label of `count` consecutive column records.
void zmname(ColumnNameRec* records, int count);
// Makes a text usable in a variable name, in place: with `flag` the supervisor's name rules;
// otherwise left-aligned, cut at a zero byte, and number-like texts cleaned (+ P, - N, . D).
void zmzname(int mode, char* text, int length, int flag);
// out = a then b (each without trailing blanks), blank-padded and cut at outLen.
void zmnconc(char* out, const char* a, const char* b, int outLen, int aLen, int bLen);
// Appends text to the accumulator, the separator in front when the accumulator is not empty;
// cut at accLen. Returns the text's length.
int zmnlcon(char* accumulator, const char* text, int accLen, int textLen, const char* separator, int sepLen);
// out = the non-blank characters of a, then those of b, at most outLen.
void zmncomp(char* out, const char* a, const char* b, int outLen, int aLen, int bLen);
// The n characters of source from its first non-blank up to a zero byte, blank-padded.
void zmnjust(const char* source, char* out);
// Puts a suffix on the names of `count` column records.
void zmnsuff(ColumnNameRec* records, int count, int maxLen, const char* suffix, int suffixLen, int atEnd);
// Diagnostic dumps to the log.
void zmnduef(const ColumnNameRec* records, int count);
void zmnducl(const ClassInfoName* records, int count);

}  // namespace qrv
