// Data sets and variables: the supervisor's data services as the module calls them.
//
// A data set is known by an opaque handle. Variables are numbered from 1 in data-set order; each
// has a descriptor that the data set owns and that stays valid while the data set is open.
// Statuses: 0 success, a positive code for "no more" (end of group, end of data), a negative code
// for a failure (the failure's message has been written to the log).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/formats.h"
#include "platform/status.h"

namespace qrv {

class DataSet;

inline constexpr int kMaxNameLength = 32;
inline constexpr int kMaxLabelLength = 256;
inline constexpr int kMaxCharLength = 32767;

inline constexpr std::uint8_t kNumericVar = 1;
inline constexpr std::uint8_t kCharVar = 2;

// Status codes of the data services: failures are status words of facility 31 (negative as int).
inline constexpr unsigned kDataFacility = 31;
inline constexpr int kDataOk = 0;
inline constexpr int kDataEnd = 1;  // no further observation or group
inline constexpr int kDataBadArgument = static_cast<int>(makeFailure(kDataFacility, 1));  // unknown variable, bad width or handle
inline constexpr int kDataReadFailed = static_cast<int>(makeFailure(kDataFacility, 2));   // file cannot be read or parsed
inline constexpr int kDataWriteFailed = static_cast<int>(makeFailure(kDataFacility, 3));  // file cannot be written
inline constexpr int kDataBadName = static_cast<int>(makeFailure(kDataFacility, 4));      // library or member name refused
inline constexpr int kDataNotSorted = static_cast<int>(makeFailure(kDataFacility, 5));    // observations out of BY order
inline constexpr int kDataNotFound = static_cast<int>(makeFailure(kDataFacility, 6));     // no such data set or library

// The supervisor's variable descriptor.
struct VarDescriptor {
  char name[kMaxNameLength + 1] = {};   // NUL-terminated
  std::int16_t nameLength = 0;
  std::uint8_t type = kNumericVar;      // 1 numeric, 2 character
  std::int32_t number = 0;              // position in the data set, from 1
  std::int32_t length = 8;              // storage length: 8 for numbers, the width for text
  FormatSpec format;                    // kind kNone: no format
  std::int16_t formatNameLength = 0;    // length of formatName(format)
  std::int32_t defaultWidth = kDefaultNumericWidth;  // what it shows without a format
  char label[kMaxLabelLength + 1] = {};
  std::int16_t labelLength = 0;
  // Set by xfrfilet while a thread-private format instance exists for the variable.
  void* formatHandle = nullptr;
  FormatInstance* formatInstance = nullptr;

  std::string_view nameView() const { return {name, static_cast<std::size_t>(nameLength)}; }
  bool hasFormat() const { return format.kind != FormatKind::kNone || format.width > 0; }
  // The width of the variable's formatted value: its format's width, else its default width.
  int formattedWidth() const { return format.width > 0 ? format.width : defaultWidth; }
};

// ----- opening and closing -----

// Opens an existing data set for reading. `name` is "member" (the data library) or
// "library.member"; names are case-insensitive. On failure the message is logged, *status is
// set (when given) and the result is null.
DataSet* xdsopen(std::string_view name, int* status = nullptr);

// Creates a data set to be written (through xvputi ... xoput). The file appears, complete, when
// the data set is closed (xoclose); until then it is written to a temporary file.
DataSet* xdscreate(std::string_view name, int* status = nullptr);

// The name of the data set most recently created in the run ("" when none): the default for a
// DATA= or OUT= that is not given.
std::string defaultDataSetName();

// Closes a data set; an output data set is completed (renamed into place). Option 1 discards an
// output data set instead. Returns a status.
int xoclose(DataSet* ds, int option);

// ----- variables -----

int xvfind(const DataSet* ds, const char* name, int length, std::int32_t* number, int option);
int xvname(DataSet* ds, std::int32_t number, VarDescriptor** descriptor);
// Every variable of the data set, in data-set order (numbers 1..count).
int xvallvr(DataSet* ds, std::int32_t* count, const std::int32_t** numbers);
int xvsele(DataSet* ds);
// Attaches the variables' own formats (code 'F', 70) for formatted reads.
int xffile(DataSet* ds, int code, const std::int32_t* numbers, int count);
// Nonzero when some BY variable of `input` is not a variable of `other`.
int xbylist(const DataSet* input, const DataSet* other);
// For an error about a character variable where a number is wanted: when the variable is
// character because of a few values among numbers, a note names the first such value, its line
// and its file, as the note written when the data set was read did. Nothing for other variables.
void xvtypnote(const DataSet* ds, std::int32_t number);

// Information items of xoinfo.
inline constexpr int kInfoObsCount = 3;    // int64: observations (or -1)
inline constexpr int kInfoLibrary = 11;    // std::string: library reference
inline constexpr int kInfoMember = 166;    // std::string: member name
int xoinfo(const DataSet* ds, int item, void* out);

// ----- BY groups and observations -----

struct ByVariable {
  std::int32_t number = 0;
  bool descending = false;
};

// Declares the BY variables of an input data set. With `notSorted` a group is any run of
// observations with equal BY values; otherwise the data must be in BY order, and the first
// xbynext refuses data that is not (naming the variable and the observation).
int xbyset(DataSet* ds, const ByVariable* vars, int count, bool notSorted);

// Positions the data set on its next BY group (the whole data set is one group without BY
// variables). True while there is one. Data out of BY order ends the step.
bool xbynext(DataSet* ds);
// Rewinds to the start of the current BY group (code 66, 'B').
int xbyrwnd(DataSet* ds, int code);
// Makes the next observation of the current group current: 1 while there is one, else 0.
int xybyget(DataSet* ds);
// Reading across BY groups: xopnt points before the first observation; xoget makes the next one
// current (0) or reports the end (kDataEnd).
int xopnt(DataSet* ds, int request);
int xoget(DataSet* ds, int request);
// Positions `ds` on the BY group of `current` with equal BY values (0), or reports that it has
// none (kDataEnd) or lacks the BY variables (negative).
int xbysync(DataSet* ds, const DataSet* current);
// The data-set error service: logs a failed status (negative) and returns it.
int xofprc(int status, int option);

// One-based number of the current observation in the data set (0 when none).
std::int64_t currentObservation(const DataSet* ds);

// Values of the current observation.
int xvget1f(DataSet* ds, std::int32_t number, double* value);
// Formatted value in exactly `width` bytes (numbers formatted at that width, text cut).
int xvget1v(DataSet* ds, std::int32_t number, int width, char* buffer);
// Raw characters, blank-padded or cut to `length` bytes.
int xvget1c(DataSet* ds, std::int32_t number, int length, char* buffer);

// Read vectors: describe once which values go where in a buffer, then fetch the current
// observation into a buffer with xyvget.
class ReadVector;
inline constexpr int kValueRaw = 8;        // a double, or the characters of the storage length
inline constexpr int kValueFormatted = 4;  // formatted text of the given length
int xvgeti(DataSet* ds, int count, ReadVector** vector);
int xvgetd(ReadVector* vector, std::int32_t number, std::int64_t offset, int length, int kind);
int xvgete(ReadVector* vector);
int xyvget(ReadVector* vector, void* buffer);
void xvgett(ReadVector* vector);

// ----- thread-private format instances ("jzefmt") -----

// Makes a format instance of each listed variable (through `service` when given, the "jzefmt"
// extension's) and stores it in the variable's descriptor (formatInstance, formatHandle).
// Returns 0, or negative for an unknown variable or an instance the service refused.
int xfrfilet(DataSet* ds, int code, const std::int32_t* numbers, int count, int inputKind,
             int outputKind, JzFormatService* service = nullptr);
// Releases a descriptor's instance and clears it.
int xfrdel(VarDescriptor* descriptor);

// ----- output data sets -----

class OutputDefs;
inline constexpr int kPutUniqueNames = 33;  // xvputi mode: a clashing name gets a number
inline constexpr int kPutPlain = 1;

// Opens the variable definitions of an output data set for up to `count` variables.
int xvputi(DataSet* out, int count, int mode, OutputDefs** defs, int option);
// Copies definitions of input variables (all when `numbers` is null); xyvput copies their values.
int xvputcv(OutputDefs* defs, DataSet* input, const std::int32_t* numbers, int count, int option);
// Initialises a descriptor for a new variable: numeric, length 8, no format, no label.
void xvnamei(VarDescriptor* descriptor);
// Defines a variable whose value is read from `cell` at each write: a double for a numeric
// variable, `length` bytes for a character one.
int xvputd(OutputDefs* defs, const VarDescriptor* descriptor, const void* cell);
// Ends the definitions; names are then fixed.
int xvpute(OutputDefs* defs);
// Copies the current observation of the input into the copied variables.
int xyvput(OutputDefs* defs);
// Writes one observation.
int xoput(OutputDefs* defs);
// The name a defined variable received (after uniqueness), or "" for an unknown position.
std::string outputVariableName(const OutputDefs* defs, int position);

// ----- run settings -----

// The data library (one-level names) and the user's libraries (`--data-dir`, `--lib lib=DIR`);
// "work" is the run's private temporary directory.
void setDataDirectory(const std::string& dir);
int addLibrary(std::string_view library, const std::string& dir);
// The run's private temporary directory (made on first use, removed at exit).
const std::string& runTemporaryDirectory();
// Completes (success) or discards the output data sets still open at the end of a step and
// deletes the step's utility files.
void endStepData(bool success);

}  // namespace qrv
