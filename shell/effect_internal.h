// Shared helpers of the effect-list parser's source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/parser.h"
#include "platform/parse_variables.h"
#include "shell/effect_parser.h"

namespace qrv::effparse {

inline constexpr int kCatalog = 174;
inline constexpr int kStatusError = 2000;
inline constexpr int kStatusFatal = 1012;
inline constexpr std::int32_t kMaxCount = 2147483647;

// The parse area and the current control (either may be null).
ParseArea* area();
EffectParseControl* control();
void setStatus(int status);
bool failed();

// The statement keyword without its blank padding.
std::string_view stmtName(const StmtNode* node);
bool stmtBegins(const StmtNode* node, std::string_view prefix);
bool stmtIs(const StmtNode* node, std::string_view name);

// Slot k of the first statement (the step variable lists: 1 model variables, 2 CLASS).
OptionSlot* firstSlot(int k);
OptionSlot* currentSlot(int k);
// Variable number behind a position of step list 1 or 2 (0 when out of range).
std::int32_t listVariable(int list, std::int32_t position);

// Variable services through the control's hooks or the parse area's variable source.
VariableSource* source();
std::int32_t findVariable(const char* name, int length);
bool variableInfo(std::int32_t number, std::string& name, bool& numeric);
std::string variableName(std::int32_t number);

// Names of the EFFECT statements, unlisted names and the factor names of FACTORS mode.
std::string_view codeName(std::int32_t code);  // codes below -1
bool factorName(const OptionSlot* list, std::int32_t index, std::string_view& name);

// Name matching of the lookup: case-insensitive, trailing blanks ignored.
bool namesMatch(std::string_view a, std::string_view b);

// A token's text; a name literal 'x y'n gives the text between its quotes.
std::string_view literalText(std::string_view text);

// A new zero-filled effect from the step pool, with a zero-filled name buffer when asked.
ParsedEffect* newEffect(bool withName);
int nameBufferSize();

// Appends an effect to an option slot's list; a `fresh` effect (just made, so in no list yet)
// skips the search for a repeat.
void fileEffect(StmtNode* stmt, int slot, ParsedEffect* effect, bool fresh);

// Tree mode: a node from a private pool.
EffectVarNode* newVarNode(MemPool* pool, std::int32_t varNum, std::int32_t position);

}  // namespace qrv::effparse
