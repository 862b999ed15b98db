/*
 * Keeps a table of procedure images by lower-case module name and runs a module as a step.
 * runProcedureStep finds the entry under the lock, calls it inside the step to get the image's
 * information record, and searches that record for the main routine to run.
 */
#include "host/procedures.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/blas_threads.h"
#include "host/step.h"
#include "platform/messages.h"
#include "platform/procedures.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {

constexpr int kCatalog = 904;

struct Registry {
  std::mutex mutex;
  std::map<std::string, ProcedureImageEntry> images;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Copies the bytes out, since a field in a raw record need not be aligned for T.
template <class T>
T readAt(const unsigned char* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The main routine of the program control block named `module`, or null.
image::MainRoutine findMainRoutine(const unsigned char* info, const std::string& module) {
  if (!info || std::memcmp(info, "VOK_Image_Information=", 22) != 0) return nullptr;
  if (readAt<std::uint32_t>(info, image::kInfoMagicOffset) != image::kInfoMagic) return nullptr;
  auto pcns = readAt<const unsigned char* const*>(info, image::kInfoPcnListOffset);
  for (; pcns && *pcns; ++pcns) {
    const unsigned char* pcn = *pcns;
    // The extra zero byte ends a name that fills the whole field. Only this name is folded, so
    // module must already be in lower case.
    char name[image::kPcnNameLength + 1] = {};
    std::memcpy(name, pcn + image::kPcnNameOffset, image::kPcnNameLength);
    if (lower(name) == module) return readAt<image::MainRoutine>(pcn, image::kPcnMainOffset);
  }
  return nullptr;
}

}  // namespace

void registerProcedureImage(std::string_view module, ProcedureImageEntry entry) {
  std::lock_guard lock(registry().mutex);
  registry().images[lower(module)] = entry;
}

void unregisterProcedureImage(std::string_view module) {
  std::lock_guard lock(registry().mutex);
  registry().images.erase(lower(module));
}

int runProcedureStep(std::string_view module) {
  const std::string key = lower(module);
  ProcedureImageEntry entry = nullptr;
  {
    // The lock covers only the lookup, so code run by the step can register images without locking
    // the mutex twice.
    std::lock_guard lock(registry().mutex);
    if (auto it = registry().images.find(key); it != registry().images.end()) entry = it->second;
  }
  ownBlasThreads();
  return runStep([&] {
    image::MainRoutine main = nullptr;
    if (entry) {
      static char pidbAnchor;
      const void* info = entry(&globalControlBlock(), &pidbAnchor);
      main = findMainRoutine(static_cast<const unsigned char*>(info), key);
    }
    // Covers an unregistered module, an invalid record and a record without that module. The call
    // below relies on xexit not returning.
    if (!main) {
      xpmlog(kCatalog, 5, key);
      xexit(1012);
    }
    main();
  });
}

}  // namespace qrv
