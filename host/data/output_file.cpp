#include "host/data/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>

#include "host/data/run_temporaries.h"

namespace qrv {

namespace {

// An unpredictable file name: nothing can be planted at it beforehand.
std::string randomSuffix() {
  static thread_local std::random_device device;
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bits = device();
    for (int k = 0; k < 5; ++k, bits /= 36) s.push_back(kDigits[bits % 36]);
  }
  return s;
}

// Of the target's name a temporary keeps this many bytes at most, so that its own name fits
// where the target's does (the longest name a Linux file system takes is 255 bytes).
constexpr std::size_t kTemporaryStem = 200;

// A name for a file in the target's directory that no data set can have (members do not start
// with a dot), so a file left by a crashed run is never read as data.
std::string temporaryName(const std::string& target) {
  const std::filesystem::path t(target);
  return (t.parent_path() / ("." + t.filename().string().substr(0, kTemporaryStem) + "." + randomSuffix() + ".tmp")).string();
}

std::string directoryOf(const std::string& target) {
  std::string dir = std::filesystem::path(target).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// A name the file system cannot give a file (longer than its directory allows, or a path longer
// than the system takes) is found before anything is written, not at the rename that ends it.
bool nameTooLong(const std::string& target) {
  if (target.size() >= PATH_MAX) return true;
  const std::string name = std::filesystem::path(target).filename().string();
  errno = 0;
  const long limit = ::pathconf(directoryOf(target).c_str(), _PC_NAME_MAX);
  return limit > 0 && name.size() > static_cast<std::size_t>(limit);
}

bool isSpecial(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

// Bytes written to a disk or a partition would overwrite whatever it holds.
constexpr char kBlockDevice[] = "the target is a block device, which is never written";

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::string& target) {
  discard();
  target_ = target;
  error_ = 0;
  refusal_ = nullptr;
  inPlace_ = false;
  // A character device or a FIFO (or a link to one) takes the bytes as they come; it cannot be
  // replaced. A block device is refused.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && isSpecial(st.st_mode)) {
    if (S_ISBLK(st.st_mode)) {
      refuse(kBlockDevice);
      return false;
    }
    fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      fail(errno);
      return false;
    }
    // It may have been swapped since: for a block device, refused; for a regular file, which is
    // replaced as usual.
    if (::fstat(fd_, &st) == 0 && isSpecial(st.st_mode)) {
      if (!S_ISBLK(st.st_mode)) {
        inPlace_ = true;
        return true;
      }
      refuse(kBlockDevice);
    }
    ::close(fd_);
    fd_ = -1;
    if (refusal_ != nullptr) return false;
  }
  if (nameTooLong(target)) {
    fail(ENAMETOOLONG);
    return false;
  }
  fd_ = ::open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a new file of an unpredictable name, never an existing one or a link.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      tempName_ = temporaryName(target);
      // Known before the file exists, so that a signal finds it once it does.
      tempSlot_ = registerTemporary(tempName_, false);
      fd_ = ::open(tempName_.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        const int why = errno;
        dropTemporaryName();
        errno = why;
        if (why != EEXIST) break;
      }
    }
  }
  if (fd_ < 0) {
    fail(errno);
    return false;
  }
  return true;
}

void OutputFile::fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

void OutputFile::refuse(const char* why) {
  if (error_ != 0) return;
  error_ = EINVAL;
  refusal_ = why;
}

std::string OutputFile::reason() const {
  if (error_ == 0) return {};
  return refusal_ != nullptr ? refusal_ : std::strerror(error_);
}

bool OutputFile::write(std::string_view bytes) {
  if (error_ != 0 || fd_ < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd_, p, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      fail(put < 0 ? errno : ENOSPC);
      return false;
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}

// Gives the unnamed file a name of its own in the target's directory.
bool OutputFile::nameTemporary() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName_ = temporaryName(target_);
    tempSlot_ = registerTemporary(tempName_, false);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempName_.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        (errno == ENOENT && ::linkat(fd_, "", AT_FDCWD, tempName_.c_str(), AT_EMPTY_PATH) == 0))
      return true;
    const int why = errno;
    dropTemporaryName();
    if (why != EEXIST) {
      fail(why);
      return false;
    }
  }
  fail(EEXIST);
  return false;
}

void OutputFile::dropTemporaryName() {
  forgetTemporary(tempSlot_);
  tempSlot_ = -1;
  tempName_.clear();
}

bool OutputFile::commit() {
  if (fd_ < 0) {
    fail(EBADF);
    return false;
  }
  if (inPlace_) {
    const bool closed = ::close(fd_) == 0;
    if (!closed && errno != EINTR) fail(errno);
    fd_ = -1;
    return error_ == 0;
  }
  if (error_ == 0 && ::fsync(fd_) != 0) fail(errno);
  // A file that is replaced keeps its permissions.
  struct stat old {};
  if (error_ == 0 && ::lstat(target_.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) fail(EISDIR);
    else if (S_ISREG(old.st_mode) && ::fchmod(fd_, old.st_mode & 07777) != 0) fail(errno);
  }
  if (error_ == 0 && tempName_.empty()) nameTemporary();
  // Once renamed the name is the target's: a signal must not take it. A signal between the two
  // leaves the temporary behind, which is the lesser loss.
  forgetTemporary(tempSlot_);
  tempSlot_ = -1;
  if (error_ == 0 && ::rename(tempName_.c_str(), target_.c_str()) != 0) fail(errno);
  // The data are on disk already: closing cannot lose them.
  ::close(fd_);
  fd_ = -1;
  if (error_ != 0) {
    discard();
    return false;
  }
  dropTemporaryName();
  // The new directory entry is durable too.
  const int dir = ::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inPlace_ = false;
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
  dropTemporaryName();
}

}  // namespace qrv
