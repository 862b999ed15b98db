// Utility files: real binary files in the run's private temporary directory. Every file a step
// opens is closed and deleted when the step ends, whatever the module did.
#include "platform/utilfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/data/data_log.h"
#include "host/data/dataset.h"

namespace qrv {

class UtilFile {
 public:
  std::string path;
  std::FILE* file = nullptr;
  std::vector<char> buffer;
  bool writing = false;  // last operation was a write (a read must seek first)
};

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

std::mutex gMutex;
std::set<UtilFile*> gOpen;
long gCounter = 0;

std::string memberPart(const UtilRequest* req) {
  std::string m;
  if (req == nullptr) return "util";
  for (char c : std::string_view(req->member, sizeof req->member)) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u == '_') m.push_back(static_cast<char>(std::tolower(u)));
  }
  return m.empty() ? "util" : m;
}

int failure(UtilFile* f, int status, const char* what) {
  datalog::write(20, {f ? f->path : std::string(), what, std::strerror(errno)});
  return status;
}

}  // namespace

int xcopen(UtilFile** handle, const UtilRequest* request) {
  if (handle == nullptr) return kUtilBadRequest;
  *handle = nullptr;
  const std::string& dir = runTemporaryDirectory();
  if (dir.empty()) return kUtilCreateFailed;  // the log says why the folder cannot be made
  auto f = std::make_unique<UtilFile>();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    f->path = dir + "/ut-" + std::to_string(::getpid()) + "-" + std::to_string(++gCounter) + "-" + memberPart(request) +
              ".bin";
  }
  // A new file of its own: whatever already stands at the name (a link planted to make the
  // run write elsewhere, a file another run left) is an error, never opened.
  const int fd = ::open(f->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(f.get(), kUtilCreateFailed, "the file cannot be created");
  f->file = ::fdopen(fd, "w+b");
  if (f->file == nullptr) {
    const int why = errno;
    ::close(fd);
    ::unlink(f->path.c_str());
    errno = why;
    return failure(f.get(), kUtilCreateFailed, "the file cannot be created");
  }
  f->buffer.resize(kBufferSize);
  std::setvbuf(f->file, f->buffer.data(), _IOFBF, f->buffer.size());
  std::lock_guard<std::mutex> lock(gMutex);
  gOpen.insert(f.get());
  *handle = f.release();
  return 0;
}

int xcwrite(UtilFile* f, const void* data, std::int64_t length) {
  if (f == nullptr || length < 0 || (length > 0 && data == nullptr)) return kUtilBadRequest;
  if (!f->writing) {
    // Switching from reading to writing needs a positioning call.
    if (std::fseek(f->file, 0, SEEK_CUR) != 0) return failure(f, kUtilSeekFailed, "the file cannot be positioned");
    f->writing = true;
  }
  if (length > 0 && std::fwrite(data, 1, static_cast<std::size_t>(length), f->file) != static_cast<std::size_t>(length))
    return failure(f, kUtilWriteFailed, "the file cannot be written");
  return 0;
}

int xcread(UtilFile* f, void* data, std::int64_t length) {
  if (f == nullptr || length < 0 || (length > 0 && data == nullptr)) return kUtilBadRequest;
  if (f->writing) {
    if (std::fseek(f->file, 0, SEEK_CUR) != 0) return failure(f, kUtilSeekFailed, "the file cannot be positioned");
    f->writing = false;
  }
  if (length == 0) return 0;
  std::size_t got = std::fread(data, 1, static_cast<std::size_t>(length), f->file);
  if (got == static_cast<std::size_t>(length)) return 0;
  if (std::ferror(f->file)) return failure(f, kUtilReadFailed, "the file cannot be read");
  if (got == 0) return kUtilEnd;
  datalog::write(21, {f->path, std::to_string(length), std::to_string(got)});
  return kUtilShortRead;
}

int xcpntd(UtilFile* f, double position) {
  if (f == nullptr) return kUtilBadRequest;
  if (position == -2.0) {
    // Written again from the start: the old rows must not survive past the new end. The file
    // open is emptied, not opened again by its name.
    if (std::fflush(f->file) != 0 || ::ftruncate(::fileno(f->file), 0) != 0 || std::fseek(f->file, 0, SEEK_SET) != 0)
      return failure(f, kUtilSeekFailed, "the file cannot be emptied");
    f->writing = true;
    return 0;
  }
  if (!(position >= 0.0) || position > 9.0e15) return kUtilBadRequest;
  if (std::fseek(f->file, static_cast<long>(position), SEEK_SET) != 0) return failure(f, kUtilSeekFailed, "the file cannot be positioned");
  f->writing = false;
  return 0;
}

int xcpoint(UtilFile* f, int) { return xcpntd(f, 0.0); }

int xcclose(UtilFile* f, int option) {
  if (f == nullptr) return kUtilBadRequest;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gOpen.erase(f);
  }
  int rc = 0;
  if (f->file != nullptr && std::fclose(f->file) != 0) rc = kUtilWriteFailed;
  if (option == 1) std::remove(f->path.c_str());
  delete f;
  return rc;
}

int openUtilityFileCount() {
  std::lock_guard<std::mutex> lock(gMutex);
  return static_cast<int>(gOpen.size());
}

void closeStepUtilityFiles() {
  std::vector<UtilFile*> files;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    files.assign(gOpen.begin(), gOpen.end());
  }
  for (UtilFile* f : files) xcclose(f, 1);
}

}  // namespace qrv
