// What a run leaves on disk only while it runs: its private temporary directory and the named
// temporaries of the files it writes. A signal that ends the run removes them before the
// process ends.
#pragma once

#include <string>

namespace qrv {

// Registers a path to remove should a signal end the process (a directory with everything in
// it); its slot, or -1 when no memory can be had for one.
int registerTemporary(const std::string& path, bool directory);
// The path of `slot` is gone or has become a real file: it is no longer removed.
void forgetTemporary(int slot);

// Removes every registered path now; safe to call from a signal handler.
void removeTemporaries();

// Catches every signal whose default action ends the process and that can be caught (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ, the realtime signals and the rest), but
// SIGPIPE, which the program ignores: the handler removes the registered temporaries, writes
// message 904/15 to standard error and ends the process by the same signal. A crash (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) then meets the action it had before (the
// default, or a sanitizer's report); its handler runs on a stack of its own, so a stack overflow
// is handled too. A signal ignored when the program started stays ignored, and one that is not a
// crash and already has a handler (a profiler's) keeps it.
void installSignalCleanup();

}  // namespace qrv
