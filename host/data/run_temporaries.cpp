#include "host/data/run_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "host/log.h"

namespace qrv {

namespace {

// Storage the handler can walk without allocating or taking a lock: chunks of slots, the first
// static, later ones mapped when every slot is taken and never given back. They are mapped
// apart from the heap, which a crash may have damaged. A slot is free (0), being filled (1) or
// holds a path to remove (2).
constexpr int kChunkSlots = 64;
constexpr std::size_t kPathBytes = 4096;

struct Slot {
  std::atomic<int> state{0};
  bool directory = false;
  char path[kPathBytes] = {};
};

struct Chunk {
  Slot slots[kChunkSlots];
  std::atomic<Chunk*> next{nullptr};
};

Chunk gFirstChunk;

// How a signal that ends the run is met: the handler removes the temporaries and then ends the
// process by the same signal. A crash then meets the action it had before (the default, or a
// sanitizer's report); any other signal the default action. A fault returns to the instruction
// that faulted, which faults again; the others are raised again.
enum class Ending : unsigned char { kNone, kSignal, kCrash, kFault };

// Every signal whose default action ends the process and that can be caught, but SIGPIPE, which
// the program ignores (a reader that goes away is a listing that cannot be written). Realtime
// signals are added when the handlers are installed (their numbers are known at run time).
struct Caught {
  int signal;
  const char* name;
  Ending ending;
};
constexpr Caught kCaught[] = {
    {SIGINT, "SIGINT", Ending::kSignal},       {SIGTERM, "SIGTERM", Ending::kSignal},
    {SIGHUP, "SIGHUP", Ending::kSignal},       {SIGXFSZ, "SIGXFSZ", Ending::kSignal},
    {SIGQUIT, "SIGQUIT", Ending::kSignal},     {SIGUSR1, "SIGUSR1", Ending::kSignal},
    {SIGUSR2, "SIGUSR2", Ending::kSignal},     {SIGALRM, "SIGALRM", Ending::kSignal},
    {SIGVTALRM, "SIGVTALRM", Ending::kSignal}, {SIGPROF, "SIGPROF", Ending::kSignal},
    {SIGXCPU, "SIGXCPU", Ending::kSignal},     {SIGIO, "SIGIO", Ending::kSignal},
    {SIGPWR, "SIGPWR", Ending::kSignal},       {SIGSTKFLT, "SIGSTKFLT", Ending::kSignal},
    {SIGABRT, "SIGABRT", Ending::kCrash},      {SIGTRAP, "SIGTRAP", Ending::kCrash},
    {SIGSYS, "SIGSYS", Ending::kCrash},        {SIGSEGV, "SIGSEGV", Ending::kFault},
    {SIGBUS, "SIGBUS", Ending::kFault},        {SIGILL, "SIGILL", Ending::kFault},
    {SIGFPE, "SIGFPE", Ending::kFault},
};

// Per signal number: how it ends the run, its message (formatted when the handlers are
// installed) and the action it had before.
Ending gEnding[NSIG];
char gMessages[NSIG][256];
std::size_t gMessageLengths[NSIG];
struct sigaction gPrevious[NSIG];
sigset_t gHandled;

constexpr int kMaxDepth = 16;

// Removes `name` under `parent` with everything in it, using system calls only.
void removeTree(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Entries removed while the directory is read may hide others: read it again until it is
  // gone, a few times at most.
  for (int pass = 0; pass < 4; ++pass) {
    alignas(8) char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        struct Entry {
          std::uint64_t inode;
          std::int64_t offset;
          unsigned short length;
          unsigned char type;
          char name[1];
        };
        const auto* e = reinterpret_cast<const Entry*>(buffer + at);
        at += e->length;
        if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
        if (e->type == DT_DIR) {
          if (depth < kMaxDepth) removeTree(fd, e->name, depth + 1);
        } else if (::unlinkat(fd, e->name, 0) != 0 && errno == EISDIR && depth < kMaxDepth) {
          removeTree(fd, e->name, depth + 1);
        }
      }
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) break;
  }
  ::close(fd);
}

void onSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  removeTemporaries();
  if (signal <= 0 || signal >= NSIG || gEnding[signal] == Ending::kNone) return;
  const Ending ending = gEnding[signal];
  ssize_t ignored = ::write(STDERR_FILENO, gMessages[signal], gMessageLengths[signal]);
  (void)ignored;
  // Ends the process as the signal would have: the parent sees which one.
  struct sigaction next {};
  if (ending == Ending::kSignal) {
    next.sa_handler = SIG_DFL;
    sigemptyset(&next.sa_mask);
  } else {
    next = gPrevious[signal];
  }
  ::sigaction(signal, &next, nullptr);
  // A fault returns to the instruction that faulted, which faults again and meets that action
  // with the state of the crash; a signal sent by a process is sent again. It is blocked while
  // this handler runs and arrives when it returns.
  if (ending != Ending::kFault || info == nullptr || info->si_code <= 0) ::raise(signal);
  errno = saved;
}

// The handler of a crash runs on a stack of its own, so that a stack overflow is handled too.
void ensureAlternateStack() {
  stack_t current {};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // one is set
  constexpr std::size_t kBytes = std::size_t{128} << 10;
  void* stack = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t mine {};
  mine.ss_sp = stack;
  mine.ss_size = kBytes;
  if (::sigaltstack(&mine, nullptr) != 0) ::munmap(stack, kBytes);
}

}  // namespace

int registerTemporary(const std::string& path, bool directory) {
  if (path.empty() || path.size() >= kPathBytes) return -1;
  int base = 0;
  for (Chunk* chunk = &gFirstChunk;; base += kChunkSlots) {
    for (int k = 0; k < kChunkSlots; ++k) {
      Slot& slot = chunk->slots[k];
      int expected = 0;
      if (!slot.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.directory = directory;
      slot.state.store(2, std::memory_order_release);
      return base + k;
    }
    Chunk* next = chunk->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      void* memory = ::mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) return -1;
      auto* fresh = new (memory) Chunk;
      // Another thread may have added one first: that one is used.
      if (chunk->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) {
        next = fresh;
      } else {
        fresh->~Chunk();
        ::munmap(memory, sizeof(Chunk));
      }
    }
    chunk = next;
  }
}

void forgetTemporary(int slot) {
  if (slot < 0) return;
  Chunk* chunk = &gFirstChunk;
  for (; chunk != nullptr && slot >= kChunkSlots; slot -= kChunkSlots) chunk = chunk->next.load(std::memory_order_acquire);
  if (chunk != nullptr) chunk->slots[slot].state.store(0, std::memory_order_release);
}

void removeTemporaries() {
  for (Chunk* chunk = &gFirstChunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire))
    for (Slot& s : chunk->slots) {
      if (s.state.load(std::memory_order_acquire) != 2) continue;
      if (s.directory) removeTree(AT_FDCWD, s.path, 0);
      else ::unlink(s.path);
    }
}

void installSignalCleanup() {
  std::vector<Caught> caught(std::begin(kCaught), std::end(kCaught));
  std::vector<std::string> realtimeNames;
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) realtimeNames.push_back("SIGRTMIN+" + std::to_string(s - SIGRTMIN));
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) caught.push_back({s, realtimeNames[s - SIGRTMIN].c_str(), Ending::kSignal});
  sigemptyset(&gHandled);
  for (const Caught& c : caught) sigaddset(&gHandled, c.signal);

  for (const Caught& c : caught) {
    struct sigaction old {};
    if (c.signal >= NSIG || ::sigaction(c.signal, nullptr, &old) != 0) continue;
    const bool handler = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == &onSignal) continue;  // ours already
    // A signal ignored when the program started stays ignored. A crash may have a handler (a
    // sanitizer's), which takes it after the clean-up; another signal with a handler of someone
    // else's (a profiler's timer) is left to it: that handler need not end the process.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    if (c.ending == Ending::kSignal && handler) continue;

    Severity severity = Severity::Error;
    const MsgArg name[] = {MsgArg(c.name)};
    const std::string text = formatCatalogMessage(904, 15, MsgArgs(name), &severity);
    const std::string line = std::string(severity == Severity::Error ? "ERROR: " : "NOTE: ") + text + "\n";
    gMessageLengths[c.signal] = std::min(line.size(), sizeof gMessages[c.signal]);
    std::memcpy(gMessages[c.signal], line.data(), gMessageLengths[c.signal]);
    gPrevious[c.signal] = old;
    gEnding[c.signal] = c.ending;

    struct sigaction action {};
    action.sa_sigaction = &onSignal;
    action.sa_flags = SA_SIGINFO | (c.ending == Ending::kSignal ? 0 : SA_ONSTACK);
    // One clean-up at a time: the other signals wait until the process has ended.
    action.sa_mask = gHandled;
    ::sigaction(c.signal, &action, nullptr);
  }
  ensureAlternateStack();
}

}  // namespace qrv
