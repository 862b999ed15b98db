// General supervisor services that the procedure calls: the global control block and the task
// record, the step exit, end-of-task exits, system options, macro variables, the clock, callback
// registration and the module loader. Pools, messages and the kernel have headers of their own,
// included here for convenience.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/kernel.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "platform/status.h"

namespace qrv {

struct QrvContext;  // the procedure context (shell)
struct ParseArea;   // the per-step parse record

// The current task's record: where the procedure publishes its context and the parse area.
struct TaskRecord {
  QrvContext* procedureContext = nullptr;
  ParseArea* parseArea = nullptr;
};

// Numeric constants of the supervisor, copied into table cells unchanged.
struct ConstantsBlock {
  double positiveInfinity;
  double negativeInfinity;
  double notApplicable;  // a NaN outside the missing-value family: "no value applies here"
};
bool isNotApplicable(double v);

// The record of the character encoding in force.
struct EncodingRecord {
  bool multiByte = false;
  std::string name = "UTF-8";
};

struct GlobalControlBlock {
  // Zero: the current task is reached through `task`; otherwise through the running thread's
  // own anchor (see currentTask()).
  std::int32_t threadMode = 0;
  TaskRecord* task = nullptr;
  MemPool* stepPool = nullptr;
  MemPool* taskPool = nullptr;
  JzHandle* kernel = nullptr;
  const std::array<std::uint8_t, 256>* upperCase = nullptr;
  // Translation tables 0 to 4 (2 upper case, 3 lower case).
  const std::array<std::array<std::uint8_t, 256>, 5>* translation = nullptr;
  const EncodingRecord* encoding = nullptr;
  const ConstantsBlock* constants = nullptr;
};

// The global control block (the anchor the supervisor hands to the module).
GlobalControlBlock& globalControlBlock();
// The current task record (through the thread-mode word).
TaskRecord* currentTask();
// Makes `task` the running thread's own anchor (used when threadMode is nonzero).
void setThreadTaskAnchor(TaskRecord* task);

// --- Step end ------------------------------------------------------------------------------
// Ends the step with `code`. Runs the registered end-of-task exits once, while the caller's
// frames still exist, then unwinds to the host's step runner. Module code never catches the
// unwinding. A negative code (an output-service status) ends the step with 120. What the exits
// release that a frame's destructor may still use (pools, the matrix manager) is destroyed by
// the host after the unwind.
[[noreturn]] void xexit(int code, int reserved = 0);
// Registers an end-of-task exit: it runs once at the end of the step, normal or through xexit.
// Exits run in the reverse order of registration. A failure inside an exit is logged; it never
// ends the step again.
void xytexit(std::function<void()> exitRoutine);

// --- System options and macro variables ---------------------------------------------------
// Text value of a system option (DEBUG, VALIDVARNAME, ...); empty when not set.
std::string xoptcgt(std::string_view name);
// Text value of a system option into `value`; 0, or nonzero when the option is unknown.
int xyrcgef(std::string_view name, std::string& value);
// Numeric value of a system option (THREADS, CPUCOUNT, ...): 0, or nonzero when the option has
// no numeric value.
int xyrngef(std::string_view name, double& value);

struct MacroAnchor;
// The macro-variable anchor of the current task.
MacroAnchor* xalanch();
// Numeric value of a macro variable: 0 and the value; negative when the variable does not exist
// (-1) or does not hold a number (-2, the value is then the missing value). typeCode 78 asks for
// a number.
int xjsymgn(MacroAnchor* anchor, std::string_view name, double& value, int typeCode = 78, int reserved = 0);

// --- Clock, callbacks, names --------------------------------------------------------------
// Wall-clock time in seconds.
double zdattim();

// Makes a module routine callable by the supervisor; 0, or nonzero on failure (the handle is then
// left unchanged).
int vir2gStatus();
template <class F>
int vir2g(F routine, F* handle, void* taskAnchor = nullptr, void* programAnchor = nullptr) {
  int rc = vir2gStatus();
  if (rc == 0) *handle = routine;
  return rc;
}

// Longest variable name the supervisor allows (32).
int zvnamlen();
// The supervisor's name rules, in place (mode 0), as the VALIDVARNAME option says: under V7 (the
// default) characters other than letters, digits and underscores become underscores, and so does
// a leading digit; UPCASE also upper-cases letters; ANY leaves the name alone. Trailing blanks are
// padding and stay. The length is kept.
void zname(int mode, char* text, int length);
// Lets the supervisor look at its queues between units of long work; nothing is taken from it.
void wtpoll();

// --- Multi-byte strings (used when the encoding record marks a multi-byte encoding) ------------
// Case-insensitive blank-padded compare: 0 or +/- the 1-based position of the first difference.
int wzsxcmn(const char* a, int lengthA, const char* b, int lengthB, int option);
// Conversion to and from the host's internal character set (source, length, destination,
// length, 1); returns the number of bytes written.
int wzsxcch(const char* source, int sourceLength, char* destination, int destinationLength, int option);
int wzsxrch(const char* source, int sourceLength, char* destination, int destinationLength, int option);
// Upper- and lower-casing in place.
void wzstrup(char* text, int length);
void wzstrlo(char* text, int length);
// Nonzero when the host's character set needs the keyword table translated (never here).
int wztxdotr();

// --- Module loader --------------------------------------------------------------------------
struct ModuleHandle;
// Entry of a run-time module: called with the caller's area and a scratch pointer; 0 on success.
using ModuleEntry = int (*)(void* area, void* scratch);
// Makes a run-time module loadable by name (the host's built-in table lists the modules built
// into the program; tests may register fakes).
void registerModule(std::string_view name, ModuleEntry entry);
void unregisterModule(std::string_view name);
// Loads a module by name into *slot: 0, or nonzero (slot set to null) when no such module exists.
// Nothing is ever loaded from outside the program.
int wiloadv(ModuleHandle** slot, std::string_view name, int a = 3, int b = 1, int c = 0, int d = 1);
// The entry of a loaded module: 0, or nonzero for a null handle.
int viidb2g(ModuleHandle* handle, ModuleEntry* entry);

}  // namespace qrv
