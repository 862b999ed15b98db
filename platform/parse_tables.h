// The parse-table format shared by the module's generated grammar and the platform's statement
// parser: the control block the module hands over, the coding of its tables, and the numbers of
// the semantic routines its actions name.
//
// Symbols in prdlst: 1 .. kTerminalCount a terminal code; kFirstNonterminal + k nonterminal k;
// -a - 1 semantic action a. Right-hand sides are stored right to left after their length.
// The row of nonterminal k in prslst starts at prsndx[k] and is indexed by terminal code: p + 1
// predicts production p, -(p + 1) the empty production p; a cell belongs to row k only when its
// production's left side (lhstbl) is k.
#pragma once

#include <cstdint>

namespace qrv {

struct TokenAnchor;

inline constexpr int kTerminalCount = 393;
inline constexpr int kFirstNonterminal = 394;
inline constexpr int kKeywordTableBytes = 2765;
inline constexpr int kTokenClassTerminals = 19;
inline constexpr int kNoRepairCost = 127;

// The control block handed to the parser: the header words of the table format and the fifteen
// tables in the coding above.
struct ParseControlBlock {
  std::int16_t format = 1;
  std::int16_t firstNonterminal = kFirstNonterminal;
  std::int16_t terminalCount = kTerminalCount;
  std::int16_t parseListEntries = 0;  // entries of prslst
  const std::int16_t* prdlst = nullptr;
  const std::int16_t* prdndx = nullptr;
  const std::int16_t* lhstbl = nullptr;
  const std::int16_t* prslst = nullptr;
  const std::int16_t* prsndx = nullptr;
  const std::int16_t* actmap = nullptr;
  const std::int16_t* argndx = nullptr;
  const std::int16_t* argtbl = nullptr;
  const unsigned char* symtbl = nullptr;  // length byte + upper-case text per terminal
  const std::int16_t* symndx = nullptr;   // offset of terminal i in symtbl
  const std::int16_t* symmap = nullptr;   // code of terminal i (i + 1)
  const unsigned char* delcost = nullptr; // cost of deleting terminal i
  const unsigned char* inscost = nullptr; // cost of inserting symbol c, at c - 1
  const std::int16_t* insndx = nullptr;   // insertion string of nonterminal k in instbl
  const std::int16_t* instbl = nullptr;   // count, then terminal codes
  std::int16_t noRepairCost = kNoRepairCost;
  std::int16_t header130 = 63;
  std::int16_t insertionEntries = 0;  // entries of instbl
  std::int16_t tokenClassTerminals = kTokenClassTerminals;
  int (*tokenRoutine)() = nullptr;
  int (*semanticRoutine)() = nullptr;
  TokenAnchor* anchor = nullptr;
};

namespace tables {

// Nonterminals the driver knows by number.
inline constexpr int kStartNonterminal = 0;      // start -> statement ENDJB $$$
inline constexpr int kStatementNonterminal = 1;  // one of the statements

// Semantic routines (actmap) and their arguments (argtbl).
enum Routine : std::int16_t {
  kProcStart = 1,        // start of the procedure statement
  kSharedBlock = 2,      // BY, CLASS, ID, WEIGHT: write into the procedure statement's block
  kOpenBlock = 3,        // (n): open the statement's block of n slots
  kCloseBlock = 4,       // end of the statement's block
  kSetBit = 5,           // (k): option bit k
  kStore = 6,            // (k[, kind]): the value just read into slot k; kind 1 number, 2 number
                         // where a list may stand, 5 the quoted text, 8 a name
  kAppend = 7,           // (k, kind): append the number (1) or quoted text (5) just read to slot k
  kStartList = 8,        // (k, kind[, k2]): slot k's list is the current list from here on (15: an
                         // effect list); slot k2's list starts here too
  kVariableStart = 9,    // a variable-list item starts at the next token
  kVariableItem = 10,    // (n): the item: 1 name, 2 a-b, 3 a--b, 4 NUMERIC range, 5 CHARACTER
                         // range, 6 prefix:, 7 _NUMERIC_, 8 _CHARACTER_, 9 _ALL_
  kDataSetStart = 11,    // a data-set name follows
  kDataSet = 17,         // (slot, nine codes): the data set just named goes into the slot
  kDefaultDataSet = 18,  // (slot, nine codes): the default data set when none was named
  kValueItem = 19,       // (1) start value, (2) TO value, (3) BY step, (4) end of a TO item,
                         // (5) an item of one value
  kBounds = 20,          // (low[, high]): bounds of the number that follows
  kMinus = 21,           // a minus sign before a number
  kVariant = 22,         // (v[, k]): variant code v, appended to slot k as -v when k is given
  kOutputName = 25,      // (k): the name just read is an output variable name in slot k
  kByItem = 29,          // (0) end, (1) a variable item, (2) DESCENDING, (3) NOTSORTED
  kSubList = 31,         // (a, b[, mode]): slot a receives slot b's count: mode 0 the items since
                         // the list started, as an integer; 1 all items, as an integer; 2 the
                         // items since the list started, as a number; 3 CLASS REF= per variable
  kLookupIn = 32,        // (11): variable names come from the data set of the procedure block
  kChoice = 33,          // (k, v): the choice v into slot k
  kDataSetOptions = 36,  // (1) start, (2) end of data-set options in parentheses
  kEffectAction = 39,    // (code[, value]): an action of the effect-list parser
  kWholeNumber = 40,     // the number that follows must be a whole number
  kClassItem = 41,       // end of a CLASS variable item: repeats dropped
  kAppendEmptyText = 43, // (k): an empty text appended to slot k
  kAppendInteger = 44,   // (k, v): the integer v appended to slot k
  kAppendMissing = 45,   // (k): the missing value appended to slot k
  kBitWhenSecond = 46,   // (bit, k): option bit when slot k holds two or more items
  kCapValues = 47,       // (k): slot k's numbers held to the integer range
  kMissingWord = 48,     // (k): the name just read must be MISSING; the missing value into slot k
  kOpenBounds = 49,      // (low[, high]): as kBounds, with low itself refused
};

}  // namespace tables

}  // namespace qrv
