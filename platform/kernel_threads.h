// Kernel events, threads and waits, the math-error handler of kernel threads, the supervisor's task
// wait (wait elements), and the thread-puddle extension "jzepdl". Reached through the kernel
// handle's `threads` slot (jzThreads()).
//
// An event carries a 64-bit status while it is signalled; a thread is a kernel thread running a
// start routine, which signals an end event when the routine returns; a wait blocks until one (or
// every) listed event is signalled. A puddle is a fixed set of worker threads bound to one work
// routine, fed through a queue and waited on as a whole.
#pragma once

#include <setjmp.h>

#include <cstdint>

#include "platform/kernel.h"
#include "platform/status.h"

namespace qrv {

inline constexpr StatusCode kStatusWaitTimedOut = 0x803FC00Bu;     // no event within the time-out
inline constexpr StatusCode kStatusPuddleStopped = 0x803FC00Cu;    // the puddle takes no more items
inline constexpr StatusCode kStatusPuddleBusy = 0x803FC00Du;       // a completion event is pending

struct WaitElement;

// Attribute record of an event (32 bytes, all zero for a plain event). An event bound to a
// supervisor wait element also posts that element when it is signalled.
struct JzEventAttributes {
  WaitElement* waitElement = nullptr;
  std::uint64_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(JzEventAttributes) == 32);

class JzEvent {
 public:
  // Makes the event signalled with `status` (a second signal replaces the status).
  virtual void signal(std::uint64_t status) = 0;
  // True while signalled, with the low 32 bits of its status stored; the event stays signalled.
  virtual bool test(std::uint32_t* status) = 0;
  virtual void reset() = 0;
  // Destroys the event; nobody may wait on it any more.
  virtual void destroy() = 0;

 protected:
  ~JzEvent() = default;
};

// --- Math errors on kernel threads ------------------------------------------------------------
// A thread that registers a math-error handler runs with floating-point division by zero, overflow
// and invalid operations trapping; such an error, or an integer division by zero, calls the handler
// on that thread with one of these codes. The handler leaves through jumpBack to a recovery point
// the thread made earlier. Code that runs under a registration compares missing values with
// isMissing, never with < or >: an ordered comparison with a NaN is an invalid operation.
enum JzMathErrorCode : std::int32_t {
  kMathIntegerDivide = 0,    // integer division by zero
  kMathIntegerOverflow = 1,
  kMathDivideByZero = 2,     // floating-point division by zero, or a pole such as log(0)
  kMathOverflow = 3,
  kMathUnderflow = 4,        // not trapped; listed for completeness of the kinds
  kMathInexact = 5,          // not trapped
  kMathInvalid = 6,          // 0/0, inf - inf, sqrt(-1), log(-1), an ordered comparison with a NaN
  kMathSubscript = 7,        // subscript out of range
  kMathUnknown = 8,          // a math error of no kind above
};

class JzThread;
using JzMathErrorHandler = int (*)(JzThread* thread, void* argument, std::int32_t code);
struct JzMathRegistration;

// The recovery point of a thread: JZ_RECOVERY_POINT(&buffer) returns 0 when made, and nonzero when
// jumpBack resumes the thread there. It must be made in a frame that is still active at the jump,
// and the frames between the recovery point and the math error must own nothing with a destructor
// (a jump does not unwind them): keep such state in pools or in the thread's own records.
struct JzJumpBuffer {
  sigjmp_buf env;
};
#define JZ_RECOVERY_POINT(buffer) sigsetjmp((buffer)->env, 1)

// An object that can wait: a kernel thread, or the kernel's default wait object.
class JzWaiter {
 public:
  // Waits for the events: with `all` 0 until any of them is signalled (*index = its position;
  // the lowest when several are), with `all` 1 until every one is (*index = 0). `timeoutMs` 0
  // waits without limit; on a time-out *index = count and the result is kStatusWaitTimedOut.
  virtual StatusCode wait(int count, JzEvent* const* events, int* index, std::uint8_t all,
                          std::int32_t timeoutMs) = 0;

 protected:
  ~JzWaiter() = default;
};

using JzThreadRoutine = int (*)(void* argument);

// Creation record of a kernel thread (80 bytes): start routine, argument, and the event the
// kernel signals (status = the routine's result) when the routine returns.
struct JzThreadCreateRecord {
  JzThreadRoutine routine = nullptr;
  std::uint64_t reserved1 = 0;
  std::uint64_t reserved2 = 0;
  void* argument = nullptr;
  std::uint64_t reserved4 = 0;
  JzEvent* endEvent = nullptr;
  std::uint64_t reserved6 = 0;
  std::uint32_t flags = 0x80000000u;
  std::uint32_t reserved7 = 0;
  std::uint64_t reserved8 = 0;
  std::uint64_t reserved9 = 0;
};
static_assert(sizeof(JzThreadCreateRecord) == 80);

class JzThread : public JzWaiter {
 public:
  // 1 when the routine has returned, else 0; never blocks.
  virtual int ended(int a = 0, int b = 0) = 0;
  // Waits until the routine has returned.
  virtual void join() = 0;
  // Releases the handle, joining the thread first.
  virtual void release() = 0;

 protected:
  ~JzThread() = default;
};

struct JzThreadServices {
  virtual ~JzThreadServices() = default;
  // A new event (not signalled), or null.
  virtual JzEvent* createEvent(const JzEventAttributes* attributes, int a = 0, int b = 0) = 0;
  // Starts a thread on the record's routine; null when it cannot be started.
  virtual JzThread* createThread(const JzThreadCreateRecord& record) = 0;
  // The calling thread's object: a thread the kernel started has one, others have none.
  virtual JzThread* currentThread() = 0;
  // The wait object for callers without a thread object.
  virtual JzWaiter* defaultWaiter() = 0;

  // Registers `handler` (with `argument`) for the math errors of `thread`, which must be the
  // calling thread's own object; math errors trap on that thread from now on. Null when refused:
  // not the calling kernel thread, no handler, or a registration already in place.
  virtual JzMathRegistration* registerMathHandler(JzThread* thread, JzMathErrorHandler handler, void* argument,
                                                  int reserved = 0) {
    return nullptr;
  }
  // Ends a registration of the calling thread; math errors stop trapping. Null is ignored.
  virtual void unregisterMathHandler(JzThread* thread, JzMathRegistration* registration) {}
  // Continues the calling thread at the recovery point made on `buffer` (JZ_RECOVERY_POINT then
  // returns nonzero), with math errors trapping again as they did before the error.
  [[noreturn]] virtual void jumpBack(JzThread* thread, JzJumpBuffer* buffer) { siglongjmp(buffer->env, 1); }
};

// The kernel's thread services (events, threads, waits).
JzThreadServices& jzThreads();

// --- Supervisor task wait -------------------------------------------------------------------
// A wait element: prepared with wtforev, posted by an event bound to it, waited on with wtgwait.
// Its state is the supervisor's and needs no release.
struct WaitElement {
  std::uint32_t armed = 0;
  std::uint32_t posted = 0;
};
// Prepares (or re-arms) a wait element: not posted.
void wtforev(WaitElement* element);
// Waits until `needed` (at least 1, at most `count`) of the `count` elements are posted; the
// first argument is reserved. 0, or kStatusNoWaitable for an empty list.
int wtgwait(int reserved, int count, int needed, WaitElement* const* list);

// --- Thread puddles: the extension "jzepdl" --------------------------------------------------
// The work routine: (the puddle's context, one work item).
using PuddleRoutine = void (*)(void* context, void* item);

// Puddle creation record (thirteen 64-bit words, zero unless stated): words 0 and 1 the thread
// count, word 2 the value 1, word 3 the work routine, word 6 the value 0x80000000; word 7 is the
// context handed to the routine.
struct PuddleCreateRecord {
  std::uint64_t word[13] = {};
};

class JzPuddle {
 public:
  // Queues one item; the puddle's threads run the routine on it. 0, or kStatusPuddleStopped.
  virtual StatusCode enqueue(void* item, int a = 0, int b = 0, int c = 0) = 0;
  // Asks for `event` to be signalled once every item enqueued so far is done (at once when none
  // is pending). 0, or nonzero when the request is refused.
  virtual StatusCode signalWhenIdle(JzEvent* event) = 0;
  // Makes the puddle ready for the next batch after the completion event has been seen.
  virtual StatusCode reset() = 0;
  // Lets the threads finish the queued items and end; no item is taken afterwards.
  virtual StatusCode stop(int a = 0, int b = 0, int c = 0) = 0;
  // Stops (when not stopped), joins the threads and frees the puddle.
  virtual void destroy() = 0;

 protected:
  ~JzPuddle() = default;
};

class JzPuddleExtension : public JzExtension {
 public:
  // A puddle made from the creation record, or null when it is refused (no routine, no threads,
  // or a thread that cannot be started).
  virtual JzPuddle* createPuddle(const PuddleCreateRecord& record) = 0;
};

}  // namespace qrv
