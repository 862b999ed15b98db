// Math errors of kernel threads. A registered thread runs with floating-point traps on; a trap, or
// an integer division fault, arrives as SIGFPE on the faulting thread, whose registration (a
// thread-local) names the handler. The handler leaves through jumpBack, a siglongjmp to the
// thread's recovery point. Faults of threads without a registration go to the action that was in
// place before ours (a sanitizer's report, or the default end of the process).
#include "host/math_errors.h"

#include <fenv.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace qrv {

struct JzMathRegistration {
  JzThread* thread;
  JzMathErrorHandler handler;
  void* argument;
  int savedTraps;  // traps enabled before the registration, restored at its end
};

namespace hostcore {
namespace {

constexpr int kTrapped = FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID;

thread_local JzMathRegistration* tlsRegistration = nullptr;

struct sigaction previousAction;
std::once_flag installOnce;

std::int32_t codeOf(int siCode) {
  switch (siCode) {
    case FPE_INTDIV: return kMathIntegerDivide;
    case FPE_INTOVF: return kMathIntegerOverflow;
    case FPE_FLTDIV: return kMathDivideByZero;
    case FPE_FLTOVF: return kMathOverflow;
    case FPE_FLTUND: return kMathUnderflow;
    case FPE_FLTRES: return kMathInexact;
    case FPE_FLTINV: return kMathInvalid;
    case FPE_FLTSUB: return kMathSubscript;
    default: return kMathUnknown;
  }
}

void passOn(int signal, siginfo_t* info, void* context) {
  if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
    previousAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
    return;
  }
  // Back to the default action: the faulting instruction runs again and ends the process.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGFPE, &fallback, nullptr);
}

void onMathSignal(int signal, siginfo_t* info, void* context) {
  JzMathRegistration* r = tlsRegistration;
  if (r == nullptr) {
    passOn(signal, info, context);
    return;
  }
  r->handler(r->thread, r->argument, codeOf(info->si_code));
  // The failing operation cannot be resumed, and the handler did not jump back.
  static constexpr char kText[] = "math error: the thread's handler returned instead of jumping back\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kText, sizeof kText - 1);
  std::abort();
}

void install() {
  struct sigaction action = {};
  action.sa_sigaction = &onMathSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, &previousAction);
}

}  // namespace

JzMathRegistration* registerMathHandler(JzThread* current, JzThread* thread, JzMathErrorHandler handler,
                                        void* argument) {
  if (thread == nullptr || thread != current || handler == nullptr || tlsRegistration != nullptr) return nullptr;
  std::call_once(installOnce, install);
  auto* r = new JzMathRegistration{thread, handler, argument, fegetexcept()};
  tlsRegistration = r;
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(kTrapped);
  return r;
}

void unregisterMathHandler(JzMathRegistration* registration) {
  if (registration == nullptr || registration != tlsRegistration) return;
  fedisableexcept(FE_ALL_EXCEPT);
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(registration->savedTraps);
  tlsRegistration = nullptr;
  delete registration;
}

void endThreadMathErrors() { unregisterMathHandler(tlsRegistration); }

void jumpBack(JzJumpBuffer* buffer) {
  // A signal handler starts with the default floating-point environment (no traps), and a jump
  // does not restore the interrupted one: set the registration's traps again.
  feclearexcept(FE_ALL_EXCEPT);
  if (tlsRegistration != nullptr) feenableexcept(kTrapped);
  siglongjmp(buffer->env, 1);
}

}  // namespace hostcore
}  // namespace qrv
