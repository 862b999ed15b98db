#include "host/data/run_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "host/log.h"

namespace qrv {

namespace {

// Fixed storage, so that the handler never allocates or takes a lock. A slot is free (0), being
// filled (1) or holds a path to remove (2).
constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;

struct Slot {
  std::atomic<int> state{0};
  bool directory = false;
  char path[kPathBytes] = {};
};

Slot gSlots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
constexpr const char* kSignalNames[] = {"SIGINT", "SIGTERM", "SIGHUP", "SIGXFSZ"};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The message of each signal, formatted when the handlers are installed.
char gMessages[kSignalCount][512];
std::size_t gMessageLengths[kSignalCount];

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

void onSignal(int signal) {
  const int saved = errno;
  removeTemporaries();
  for (int k = 0; k < kSignalCount; ++k) {
    if (kSignals[k] != signal) continue;
    ssize_t ignored = ::write(STDERR_FILENO, gMessages[k], gMessageLengths[k]);
    (void)ignored;
  }
  // Ends the process as the signal would have: the parent sees which one. The signal is
  // blocked while this handler runs and is delivered when it returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
  errno = saved;
}

}  // namespace

int registerTemporary(const std::string& path, bool directory) {
  if (path.empty() || path.size() >= kPathBytes) return -1;
  for (int k = 0; k < kSlots; ++k) {
    int expected = 0;
    if (!gSlots[k].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    std::memcpy(gSlots[k].path, path.c_str(), path.size() + 1);
    gSlots[k].directory = directory;
    gSlots[k].state.store(2, std::memory_order_release);
    return k;
  }
  return -1;
}

void forgetTemporary(int slot) {
  if (slot >= 0 && slot < kSlots) gSlots[slot].state.store(0, std::memory_order_release);
}

void removeTemporaries() {
  for (Slot& s : gSlots) {
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    if (s.directory) removeTree(AT_FDCWD, s.path, 0);
    else ::unlink(s.path);
  }
}

void installSignalCleanup() {
  for (int k = 0; k < kSignalCount; ++k) {
    Severity severity = Severity::Error;
    const MsgArg name[] = {MsgArg(kSignalNames[k])};
    const std::string text = formatCatalogMessage(904, 15, MsgArgs(name), &severity);
    const std::string line = std::string(severity == Severity::Error ? "ERROR: " : "NOTE: ") + text + "\n";
    gMessageLengths[k] = std::min(line.size(), sizeof gMessages[k]);
    std::memcpy(gMessages[k], line.data(), gMessageLengths[k]);

    struct sigaction old {};
    if (::sigaction(kSignals[k], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &onSignal;
    // One clean-up at a time: the other signals wait until the process has ended.
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    ::sigaction(kSignals[k], &action, nullptr);
  }
}

}  // namespace qrv
