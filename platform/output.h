// Output objects: the root, managers, data tables, factoids and groups of the output service,
// driven by numbered methods that take lists of keyed argument records. Module code builds the
// records with the helpers below and dispatches through its own class lookup (wobmth); the
// service fills in the classes.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/status.h"

namespace qrv {

// Method statuses are signed: below zero is a failure (a StatusCode with its high bit set).
inline constexpr std::int32_t ydlStatus(StatusCode s) { return static_cast<std::int32_t>(s); }

inline constexpr unsigned kYdlFacility = 63;
// No class along the chain knows the method number.
inline constexpr std::int32_t kYdlUnknownMethod = ydlStatus(kStatusUnknownMethod);
// An argument is missing, of the wrong type, or not known to the method.
inline constexpr std::int32_t kYdlBadArgument = ydlStatus(makeFailure(kYdlFacility, 1));
// The object is not in a state that allows the method (a column after the columns were ended,
// a row before they were, a row after the table was closed, ...).
inline constexpr std::int32_t kYdlBadState = ydlStatus(makeFailure(kYdlFacility, 2));
// The listing could not be written.
inline constexpr std::int32_t kYdlWriteFailed = ydlStatus(makeFailure(kYdlFacility, 3));
// The object was already ended: callers that end objects at clean-up tolerate it.
inline constexpr std::int32_t kYdlAlreadyEnded = ydlStatus(makeFailure(kYdlFacility, 53));

// Method numbers.
enum YdlMethod : std::int32_t {
  kYdlCreate = 147,         // create an object (manager on the root; data table or factoid on a manager)
  kYdlFactoidRow = 164,     // add a labelled value row to a factoid
  kYdlEndColumns = 298,     // end of column definitions
  kYdlClose = 299,          // close a data object: no more rows
  kYdlCreateGroup = 300,    // open a group of output objects on a manager
  kYdlSetDynamics = 316,    // set template dynamics (pairs of keys 311, 287)
  kYdlEmitRow = 329,        // emit the current row: cells are read through their pointers and copied
  kYdlAddColumn = 338,      // add a column
  kYdlNote = 358,           // print a note
  kYdlBindTemplate = 422,   // bind a data table to its template and start output
  kYdlFinishOutput = 428,   // finish the output of a handle
  kYdlConfigure = 439,      // configure a manager
};

// Argument type codes.
enum YdlArgType : std::uint8_t {
  kArgNone = 0,       // an empty argument place; ignored
  kArgByte = 1,       // word 2
  kArgInt32 = 3,      // word 2
  kArgVariable = 7,   // word 2: const OutputVariable*
  kArgObject = 12,    // word 2: YdlObject* (input) or YdlObject** (output slot, word 3 = 1)
  kArgInt32W3 = 13,   // word 3
  kArgCell = 17,      // word 2: the cell a column reads at each emitted row
  kArgCounted = 20,   // word 3 the length, word 4 the characters
  kArgText = 66,      // word 2: TextHandle
};

// Argument keys.
enum YdlKey : std::int16_t {
  kKeyObject = 0,
  kKeyDataType = 103,
  kKeyName = 138,
  kKeyFamily = 143,
  kKeyCreated = 144,
  kKeyKind = 146,
  kKeyParent = 148,
  kKeyVarNumeric = 270,
  kKeyFormatWidth = 272,
  kKeyNoteSwitch = 273,
  kKeyConfig280 = 280,
  kKeyCell = 285,
  kKeyDynamicValue = 287,
  kKeySecondText = 288,
  kKeyLength = 289,
  kKeyLabel = 296,
  kKeyGroupFlag = 301,
  kKeyContents = 310,
  kKeyDynamicName = 311,
  kKeyStreaming = 332,
  kKeyRowCount = 333,
  kKeyRowHint = 336,
  kKeyTemplate = 339,
  kKeyFormatName = 340,
  kKeyNoteFlag = 371,
  kKeyCatalog = 383,
  kKeyConfig440 = 440,
  kKeyText = 577,
  kKeyVariable = 2224,
  kKeyConfig2558 = 2558,
};

// Column data types (key 103). kColText is a cell holding a TextHandle.
enum YdlColumnType : std::int32_t {
  kColChar1 = 1,
  kColInt32 = 3,
  kColInt64 = 4,
  kColDouble = 5,
  kColChar = 6,
  kColText = 66,
};

struct YdlClass;

// Every output object starts with its class.
struct YdlObject {
  const YdlClass* cls = nullptr;
};

struct YdlText;
using TextHandle = const YdlText*;

// A data-set variable as a column formatted like it sees it (key 2224).
struct OutputVariable {
  std::string_view name;
  std::string_view label;
  bool numeric = true;
  std::int32_t length = 8;      // storage length; the width of a character value
  std::string_view formatName;  // "" for none, "BEST", "F" (w.d) or "$"
  std::int32_t formatWidth = 0;
  std::int32_t formatDecimals = 0;
};

// 32 bytes: key, type, then words 2..4.
struct MethodArg {
  std::int16_t key = 0;
  std::uint8_t type = kArgNone;
  union {
    std::int64_t i;
    void* p;
    const void* cp;
  } word2{0};
  std::int64_t word3 = 0;
  const void* word4 = nullptr;
};
static_assert(sizeof(MethodArg) == 32);

inline MethodArg argInt(std::int16_t key, std::int32_t v) {
  MethodArg a;
  a.key = key;
  a.type = kArgInt32;
  a.word2.i = v;
  return a;
}
inline MethodArg argByte(std::int16_t key, std::uint8_t v) {
  MethodArg a;
  a.key = key;
  a.type = kArgByte;
  a.word2.i = v;
  return a;
}
inline MethodArg argIntW3(std::int16_t key, std::int32_t v) {
  MethodArg a;
  a.key = key;
  a.type = kArgInt32W3;
  a.word3 = v;
  return a;
}
inline MethodArg argObject(std::int16_t key, YdlObject* obj) {
  MethodArg a;
  a.key = key;
  a.type = kArgObject;
  a.word2.p = obj;
  return a;
}
inline MethodArg argObjectSlot(std::int16_t key, YdlObject** slot) {
  MethodArg a;
  a.key = key;
  a.type = kArgObject;
  a.word2.p = slot;
  a.word3 = 1;
  return a;
}
inline MethodArg argCell(std::int16_t key, const void* cell) {
  MethodArg a;
  a.key = key;
  a.type = kArgCell;
  a.word2.cp = cell;
  return a;
}
inline MethodArg argVariable(std::int16_t key, const OutputVariable* var) {
  MethodArg a;
  a.key = key;
  a.type = kArgVariable;
  a.word2.cp = var;
  return a;
}
inline MethodArg argCounted(std::int16_t key, std::string_view s) {
  MethodArg a;
  a.key = key;
  a.type = kArgCounted;
  a.word3 = static_cast<std::int64_t>(s.size());
  a.word4 = s.data();
  return a;
}
inline MethodArg argText(std::int16_t key, TextHandle t) {
  MethodArg a;
  a.key = key;
  a.type = kArgText;
  a.word2.cp = t;
  return a;
}

// A method function: (object, the entry's data, the descriptor's word, argument count, arguments).
using YdlMethodFn = std::int32_t (*)(YdlObject* obj, void* data, std::int32_t word, std::int32_t argc,
                                     MethodArg* args);

struct YdlDescriptor {
  YdlMethodFn fn = nullptr;
  const void* reserved = nullptr;
  std::int32_t word = 0;
};

struct YdlMethodEntry {
  YdlMethodEntry* next = nullptr;
  void* data = nullptr;
  const YdlDescriptor* descriptor = nullptr;
  std::int32_t id = 0;
};

struct YdlDirectOp {
  const YdlDescriptor* descriptor = nullptr;
  void* data = nullptr;
};

// Method table of a class: the bucket of method m is m & mask.
struct YdlClass {
  const YdlClass* parent = nullptr;
  YdlMethodEntry* const* buckets = nullptr;
  std::int32_t mask = 0;
  YdlDirectOp setAttributes;  // called with the descriptor's word
  YdlDirectOp destroy;        // called with code 4: ends the object
};

// The end operation's code.
inline constexpr std::int32_t kYdlEndCode = 4;

// Creates the root object of the step's output into *root; 0 or a failure status.
std::int32_t xobinit(YdlObject** root, std::int32_t flags);

// Text handles. Catalog 0 stands for the catalog of the manager that receives the text.
TextHandle ydltxt(const char* text, std::int32_t length);
TextHandle ydlmsg(std::int32_t catalog, std::int32_t number);
TextHandle ydlmsgs(std::int32_t catalog, std::int32_t number, std::int64_t insert);
// A text formatted from (length, text): the format's "%*s" (and "%*v", a variable name) take the
// pair; every other character stands for itself. Callers pass count 3.
TextHandle ydltxts(const char* format, std::int32_t count, std::int32_t length, const char* text);

}  // namespace qrv
