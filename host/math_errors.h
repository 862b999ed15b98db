// The host's side of math errors on kernel threads (the thread services call these).
#pragma once

#include "platform/kernel_threads.h"

namespace qrv::hostcore {

// `current` is the calling thread's kernel object (null on a thread the kernel did not start).
JzMathRegistration* registerMathHandler(JzThread* current, JzThread* thread, JzMathErrorHandler handler,
                                        void* argument);
void unregisterMathHandler(JzMathRegistration* registration);
// Drops a registration left in place when a kernel thread's routine returns.
void endThreadMathErrors();
[[noreturn]] void jumpBack(JzJumpBuffer* buffer);

}  // namespace qrv::hostcore
