// The effect-list parser: turns the effect-list actions of the statement parser into parsed
// effects (names resolved to variables; crossing, nesting, bars, ranges and prefixes expanded;
// duplicates dropped; effects named) and appends them to the option slot being parsed.
#pragma once

#include <cstdint>

#include "platform/parser.h"
#include "runtime/avl.h"

namespace qrv {

struct MemPool;

// Variable codes of parsed effects.
inline constexpr std::int32_t kEffectStmtCodeBase = -10000000;  // -10000000 - s: EFFECT statement s
inline constexpr std::int32_t kLowestUnlistedCode = -9999999;    // -2 .. -9999999: unlisted names
inline constexpr std::int32_t kModelClassMark = 4342;            // MODEL effect in DIRECT mode
inline constexpr std::int32_t kModelPartialMark = 3765;          // ... crossing only some CLASS variables

// Chain mode of the random part of CONTRAST and ESTIMATE (after "|"): its effects name effects of
// RANDOM statements, so a name is looked up in the step lists without joining them (a name the
// lists lack gets an unlisted code that matches no effect) and an effect is filed without
// joining the chain of the MODEL statement's parser.
inline constexpr std::int32_t kChainRandomPart = 3;

// Effect types.
inline constexpr std::int32_t kEffectOrdinary = 0;
inline constexpr std::int32_t kEffectResponse = 1;
inline constexpr std::int32_t kEffectAllParms = 2;
inline constexpr std::int32_t kEffectRepeated = 3;

inline constexpr int kNestValueWidth = 16;

struct ParsedEffect {
  ParsedEffect* next;
  std::int32_t nCont, contCap;
  std::int32_t* contList;
  std::int32_t nCrossed, crossedCap;
  std::int32_t* crossed;
  std::int32_t nNested, nestedCap;
  std::int32_t* nested;
  std::int32_t nValueNested, valueNestedCap;
  std::int32_t* valueNested;
  std::int32_t nNestValues, nestValuesCap;
  char* nestValues;  // kNestValueWidth blank-padded characters per value-nested entry
  std::int32_t mark;
  std::int32_t type;
  char* name;  // NUL-terminated display name
  std::int32_t nameLen;
  std::int32_t nameCap;  // bytes of the name buffer (0: none yet)

  int order() const { return nCont + nCrossed + nNested; }
  const char* nestValue(int i) const { return nestValues + static_cast<std::ptrdiff_t>(i) * kNestValueWidth; }
};

// Replacements of the variable services for a host program of the library.
using FindVarHook = int (*)(const char* name, int length, std::int32_t* number);
struct EffectVarInfo {
  const char* name;
  std::int16_t nameLength;
  std::uint8_t type;  // 1 numeric, 2 character
};
using VarInfoHook = int (*)(std::int32_t number, EffectVarInfo* info);

struct EffectParseControl {
  std::int32_t nameLenLimit;
  std::int32_t defaultList;  // 1 model-variable list, 2 CLASS list ("DIRECT")
  std::int32_t chainMode;
  std::int32_t needEffectStmt;
  ParsedEffect* current;
  ParsedEffect* groupHead;
  ParsedEffect** groupTail;  // the link to fill next
  ParsedEffect* chainHead;
  ParsedEffect** chainTail;
  std::int32_t acceptUnlisted;
  std::int32_t nUnlisted;
  char** unlistedNames;
  std::int32_t effectNamesBuilt;
  std::int32_t nEffectNames;
  char** effectNames;
  std::int32_t maxOrder;
  std::int32_t factorSlot;
  std::int32_t itemStartCount;
  std::int32_t action;
  std::int32_t opCount[8];
  std::int32_t randomMode;
  FindVarHook findVarHook;
  VarInfoHook varInfoHook;
  const Token* prefixToken;
  const Token* afterStarToken;
  std::int32_t treeMode;
  double chainCount;
  AvlNode* slotTree;
  AvlNode* chainTree;
  AvlNode* modelVarTree;
  AvlNode* classVarTree;
  AvlNode* singleVarTree;
  MemPool* treePool;
  MemPool* singleVarPool;
  // Outside tree mode the chains are still searched through an ordered index of their effects
  // (the chain's tree root), whose nodes come from this private pool.
  MemPool* indexPool;
};

// The most effects one item with "|" may expand to (v1|...|v16, or more variables with an order
// limit "@"); a larger expansion is refused.
inline constexpr std::int32_t kMaxBarEffects = 65535;

// Tree nodes of tree mode.
struct EffectVarNode {
  AvlNode avl;
  std::int32_t varNum;
  std::int32_t position;
};
struct EffectPtrNode {
  AvlNode avl;
  ParsedEffect* effect;
};

// ----- set-up and the action callback -----
EffectParseControl* zefprsi(std::int32_t nameLenLimit, std::int32_t defaultList);
void zefprss(std::int32_t nameLenLimit, std::int32_t defaultList, EffectParseControl* control);
int zefprsf(ParseArea* area);
void zeffect(ParserRecord* parser, const Token* token, const ActionRecord* action);
int SupportColon();

int AddEffect(ParsedEffect* effect, std::int32_t code, std::int32_t isEffectName);
int AddBarEffects();

// ----- chains, crossing, names and lists -----
void InsertElemInList(std::int32_t code, ParsedEffect* effect, std::int32_t kind, const char* value);
int AddEffToChain(ParsedEffect** effect, ParsedEffect** head, ParsedEffect*** tail, ParsedEffect** found,
                  AvlNode** treeRoot, double* count, std::int32_t mode);
ParsedEffect* CrossEffects(const ParsedEffect* a, const ParsedEffect* b);
ParsedEffect* CopyEffect(const ParsedEffect* a);
void FillEffName(ParsedEffect* effect);
void PrintEffect(const ParsedEffect* effect);
void AddEffToList(StmtNode* stmt, int slot, ParsedEffect* effect);
int zeffre(ParsedEffect** head, ParsedEffect* effect);
int zlstmev(const OptionSlot* nameList, int count, const char* name, int length);
int zlstmem(const void* array, int count, const void* key, int itemLength);
std::int32_t MaxCharWidth();

// Effect comparison: negative, 0 (equal) or positive.
int CompareEffects(const ParsedEffect* a, const ParsedEffect* b, int contrastFlag);
int EqualEffLists(std::int32_t nA, const std::int32_t* a, std::int32_t nB, const std::int32_t* b, int* result);
int EqualEffects(const ParsedEffect* a, const ParsedEffect* b, int contrastFlag, int* result);
EffectPtrNode* zeff_add_ef(AvlNode** root, EffectPtrNode* node, int keyOffset, int contrastFlag);
EffectPtrNode* zeff_find_ef(AvlNode* root, const EffectPtrNode* probe, int keyOffset, int contrastFlag);

// ----- name lookup and the step variable lists -----
std::int32_t BuildEftVarList();
std::int32_t FindVarNum(const Token* token, const char* name, int length, std::int32_t* isEffectName);
std::int32_t FindListElem(std::int32_t code, std::int32_t kind, std::int32_t* position, std::int32_t isEffectName);
// FindListElem for the random part (kChainRandomPart): the same list kinds, but a variable that
// neither step list holds is not appended; it gets an unlisted code (kind 5).
std::int32_t FindRandomPartElem(std::int32_t code, std::int32_t* position, std::int32_t isEffectName);
std::int32_t RepeatedFactor(const Token* token);
std::int32_t GetSimpleEff(const ParsedEffect* effect, const char** name, int* length, std::int32_t* code,
                          std::int32_t* position);
void TruncDfltList(const ParsedEffect* effect, std::int32_t* position, std::int32_t* varNum);

}  // namespace qrv
