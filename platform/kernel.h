// The run-time kernel handle (JzHandle): extension loading by name, properties and kernel pools.
// Further kernel services (events, threads, waits, the character service) live in headers of
// their own and reach the handle through its service slots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/pools.h"
#include "platform/status.h"

namespace qrv {

// A loaded run-time extension. Each extension ("jzesm", "jzepdl", ...) derives its own operation
// table from this; callers cast to the type the extension's header declares.
class JzExtension {
 public:
  virtual ~JzExtension() = default;
};

using ExtensionFactory = std::function<std::unique_ptr<JzExtension>()>;

// Makes an extension loadable by name. Callable at any time, also during static initialisation;
// a later registration of the same name replaces the earlier one (tests install fakes this way).
// Extensions built into the program are also listed in the host's built-in table, so that they
// load even when nothing else refers to their object files.
void registerExtension(std::string_view name, ExtensionFactory factory);
// Removes a registration made with registerExtension (the built-in table is consulted again).
void unregisterExtension(std::string_view name);

// Service slots that other kernel headers define.
struct JzNlsService;       // character service (may be absent)
struct JzThreadServices;   // events, threads, waits

class JzHandle {
 public:
  // Loads an extension by name (4-byte characters). Returns null when none has that name.
  // Each load gives a new instance, owned by the kernel until releaseExtension or the end of the step.
  JzExtension* loadExtension(std::u32string_view name, int flags = 0);
  JzExtension* loadExtension(std::string_view name, int flags = 0);
  template <class T>
  T* loadExtensionAs(std::string_view name) {
    return dynamic_cast<T*>(loadExtension(name));
  }
  // Releases a loaded extension; null is ignored.
  void releaseExtension(JzExtension* extension);

  // Reads a property by name: "host.cpucount" (integer), "JZNLS.DUX_SESSION_CEI" (integer, an encoding of platform/nls.h), ...
  StatusCode readProperty(std::u32string_view name, std::int64_t& value) const;
  StatusCode readProperty(std::u32string_view name, std::string& value) const;
  StatusCode readProperty(std::string_view name, std::int64_t& value) const;
  StatusCode readProperty(std::string_view name, std::string& value) const;

  // A kernel memory pool (thread-safe); destroyPool releases it with every block.
  MemPool* createPool(std::u32string_view name);
  void destroyPool(MemPool* pool);

  JzNlsService* nls = nullptr;
  JzThreadServices* threads = nullptr;
};

// The kernel handle of the process (also held by the global control block).
JzHandle& jzKernel();

// 4-byte-character text of an ASCII name, for calls that want kernel names.
std::u32string toKernelName(std::string_view ascii);

}  // namespace qrv
