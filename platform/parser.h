// The statement parser of the platform: tokens, statement nodes, option slots, the per-step parse
// area and the parse driver entry. The module hands its grammar (a ParseControlBlock) to xsproc
// through xsparse; the parser fills one option block per statement and passes effect-list actions
// to the module's effect-list callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qrv {

struct ParseControlBlock;
struct EffectParseControl;
struct Token;
struct Lexer;
struct TokenAnchor;

// Item types of an option slot.
enum : std::uint8_t {
  kItemNumber = 1,       // value.number
  kItemText = 2,         // quoted text: items -> chars, value.list.count = length + 1
  kItemDataSet = 3,      // value.handle -> DataSetName
  kItemNumberList = 4,   // items -> double[count]
  kItemTextList = 5,     // items -> TextItem[count]
  kItemNameList = 9,     // items -> first NameListBlock
  kItemIntList = 11,     // items -> int32[count] (variable numbers, positions, codes)
  kItemEffectList = 15,  // items -> ParsedEffect*[count] (filled by the effect-list parser)
};

struct OptionSlot {
  std::uint8_t present = 0;  // nonzero when stored; 2 = a single number where a list may stand; 3 = appended by the effect parser
  std::uint8_t itemType = 0;
  union Value {
    double number;
    struct {
      std::int32_t count;
      std::int32_t capacity;
    } list;
    void* handle;
  } value{};
  void* items = nullptr;

  std::int32_t count() const { return present ? value.list.count : 0; }
};
static_assert(sizeof(OptionSlot) == 24, "option slots are 24-byte records");

// BY-statement items are variable numbers with these flags.
inline constexpr std::int32_t kByDescendingFlag = 0x40000000;
inline constexpr std::int32_t kByNotSortedFlag = 0x20000000;
inline constexpr std::int32_t kByVariableMask = 0x0FFFFFFF;

// One quoted text of a text list.
struct TextItem {
  std::int32_t length;
  const char* text;
};

// A data set named in a statement (library blank for a one-level name).
struct DataSetName {
  char library[33];
  char member[33];
  bool isDefault;  // supplied as the default data set, not named
};

// Name lists are chains of blocks: word 1 the next block, word 3 the index of the block's last
// name, from word 4 on each name as a length byte followed by its characters.
struct NameListBlock {
  std::uint64_t reserved0;
  NameListBlock* next;
  std::uint64_t reserved2;
  std::int64_t lastIndex;
  unsigned char names[1];  // variable length
};

inline constexpr int kStmtNameWidth = 16;

struct StmtNode {
  StmtNode* next = nullptr;
  char stmtName[kStmtNameWidth];  // keyword as written, upper case, blank-padded
  std::uint8_t* optionBits = nullptr;
  std::int32_t nOptionBits = 0;
  OptionSlot* options = nullptr;
  std::int32_t nOptions = 0;
  std::int32_t line = 0;  // where the statement starts, for messages
  // Per option slot, for messages: the line and column of its value (a list: of its first
  // value); 0 where nothing was stored, or no places are kept (null).
  std::int32_t* places = nullptr;
  // Per option slot holding a list of numbers, for each number the place value of its last digit
  // as written (0.0001 for 0.9991, 1e-8 for 5.4006e-4): the rounding it was given to. 0 for a
  // number written without a decimal point, which is exact. Null where no digits are kept.
  double** lastDigits = nullptr;

  bool bit(int k) const { return k >= 0 && k < nOptionBits && (optionBits[k / 8] & (0x80 >> (k % 8))) != 0; }
  const OptionSlot* slot(int k) const { return (k >= 0 && k < nOptions) ? &options[k] : nullptr; }
  std::int32_t placeLine(int k) const { return places && k >= 0 && k < nOptions ? places[2 * k] : 0; }
  std::int32_t placeColumn(int k) const { return places && k >= 0 && k < nOptions ? places[2 * k + 1] : 0; }
};

// The action record handed to the effect-list callback: words[2] is the action, words[3] its argument.
struct ActionRecord {
  std::int16_t words[4];
  int code() const { return words[2]; }
  int argument() const { return words[3]; }
};

// What the effect-list callback receives as the parser record.
struct ParserRecord {
  Lexer* lexer;
};

using EffectCallback = void (*)(ParserRecord* parser, const Token* token, const ActionRecord* action);
using StatementCallback = int (*)();

// Per-step parse record (made by the module's xinit, kept in the task record).
struct ParseArea {
  StmtNode* firstStmt = nullptr;
  StmtNode* currentStmt = nullptr;
  std::int16_t parseStatus = 0;
  std::int16_t effectSlot = 0;
  void* varSource = nullptr;  // handle for the variable services (the DATA= data set)
  EffectParseControl* effectParser = nullptr;
  void* procParseState = nullptr;
  EffectCallback effectCallback = nullptr;
  std::int32_t logLineSize = 0;
  std::int32_t printLineSize = 0;
  std::int32_t messageLineSize = 0;
  char* printLine = nullptr;
  std::uint8_t traceSyntax = 0;
  std::uint8_t traceSemantics = 0;
};

// Zeroed by the caller; word 5 the after-statement callback, word 6 the before-statement callback.
struct ParseOptionBlock {
  void* words[5] = {};
  StatementCallback afterStatement = nullptr;
  StatementCallback beforeStatement = nullptr;
  void* tail[3] = {};
};

// The parse area of the current step (stored in the task record by xinit).
ParseArea* currentParseArea();
void setCurrentParseArea(ParseArea* area);

// The supervisor's parse routine: parses the program text set for the step (setStepProgram)
// against the grammar; returns 0, or the parse status after an error.
int xsproc(ParseControlBlock* block, ParseArea* area, int mode, ParseOptionBlock* options, void*, void*);

// The program text of the current step, from the host's step runner; `firstLine` numbers its lines.
void setStepProgram(std::string_view text, int firstLine = 1);

// Token services.
TokenAnchor* xtanch();
void xttkid(TokenAnchor* anchor, std::string_view text);
const Token* xttkcur(TokenAnchor* anchor);
// Token text into buffer (at most size - 1 characters, NUL-terminated); returns the length, or -1
// when the text had to be cut to 32 characters. mode 100 keeps the case, 102 upper-cases.
int xtoknam(const Token* token, char* buffer, int size, int mode);
// Numeric value of a number token (0 on success, 1 when the token is no number).
int xtoknum(const Token* token, double* value);
// The token after `token`, without consuming it; null at the end of the statement text.
const Token* yttkpk(Lexer* lexer, const Token* token, ParserRecord* parser);
// Re-reads a look-ahead ";" in place (our tokens are read once, so it is the token itself).
const Token* ytokrla(Lexer* lexer, const Token* token);
// The token's terminal code (ENDJB 1, NAMEX 2, QS 3, ... "(" 20 ... "|" 392), its line and column.
int tokenCode(const Token* token);
int tokenLine(const Token* token);
int tokenColumn(const Token* token);
std::string_view tokenText(const Token* token);

// Keyword-table translation for non-ASCII host character sets (wztxdotr, in supervisor.h, says
// whether it is needed; it never is here).
int xsfixsym(int nClasses, int nTerminals, int tableBytes, ParseControlBlock** block);

// Element `position` (from 0) of a text or number list as blank-padded text; null past the end.
const char* zparm(const OptionSlot* list, int position, int* length);

}  // namespace qrv
