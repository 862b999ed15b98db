// The kernel handle: extensions by name, properties and kernel pools.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "host/builtin_extensions.h"
#include "host/host_internal.h"
#include "host/step.h"
#include "platform/kernel.h"

namespace qrv {
namespace hostcore {
StatusCode readIntProperty(std::string_view name, std::int64_t& value);
StatusCode readTextProperty(std::string_view name, std::string& value);
}  // namespace hostcore

namespace {

// The mutex guards both containers. Keys in registered are upper-cased on every access, so names
// match without regard to case. Instances in loaded are owned here, and callers only hold raw
// pointers to them.
struct ExtensionRegistry {
  std::mutex mutex;
  std::map<std::string, ExtensionFactory> registered;
  // Loaded instances, with whether the running step loaded them.
  std::vector<std::pair<std::unique_ptr<JzExtension>, bool>> loaded;
};

// The registry is never deleted, so destructors that run at process exit can still unregister a
// factory.
ExtensionRegistry& extensions() {
  static ExtensionRegistry* r = new ExtensionRegistry;  // usable during static initialisation
  return *r;
}

// The program's built-in table: constant-initialised, so installing it from another object's
// static initialiser needs no order between the two.
std::span<const BuiltinExtension> gBuiltinExtensions;
std::span<const BuiltinModule> gBuiltinModules;

// Each code point from 128 up becomes one '?', so the result is plain ASCII and keeps the length
// of the name.
std::string fromKernelName(std::u32string_view name) {
  std::string s;
  for (char32_t c : name) s.push_back(c < 128 ? static_cast<char>(c) : '?');
  return s;
}

}  // namespace

// Only the spans are stored, so the arrays behind them must outlive every lookup. A second call
// replaces both tables.
void installBuiltins(std::span<const BuiltinExtension> extensions, std::span<const BuiltinModule> modules) {
  gBuiltinExtensions = extensions;
  gBuiltinModules = modules;
}

std::span<const BuiltinExtension> builtinExtensions() { return gBuiltinExtensions; }
std::span<const BuiltinModule> builtinModules() { return gBuiltinModules; }

namespace hostcore {
ModuleEntry builtinModule(std::string_view name) {
  for (const BuiltinModule& m : builtinModules())
    if (upperKey(m.name) == upperKey(name)) return m.entry;
  return nullptr;
}
}  // namespace hostcore

std::u32string toKernelName(std::string_view ascii) {
  std::u32string s;
  // Going through unsigned char matters where char is signed: byte 0xE9 must become 0xE9, not the
  // sign-extended 0xFFFFFFE9.
  for (char c : ascii) s.push_back(static_cast<unsigned char>(c));
  return s;
}

void registerExtension(std::string_view name, ExtensionFactory factory) {
  auto& r = extensions();
  std::lock_guard lock(r.mutex);
  r.registered[hostcore::upperKey(name)] = std::move(factory);
}

void unregisterExtension(std::string_view name) {
  auto& r = extensions();
  std::lock_guard lock(r.mutex);
  r.registered.erase(hostcore::upperKey(name));
}

// Each successful call creates a new instance, even for a name loaded before. Null means that no
// factory has the name or that the factory returned null.
JzExtension* JzHandle::loadExtension(std::string_view name, int) {
  auto& r = extensions();
  ExtensionFactory factory;
  {
    // The factory is copied under the lock but called after it is released, so a factory may
    // itself register or load extensions without deadlocking on this non-recursive mutex.
    std::lock_guard lock(r.mutex);
    if (auto it = r.registered.find(hostcore::upperKey(name)); it != r.registered.end()) factory = it->second;
  }
  // Built-in entries are consulted only when nothing is registered under the name, so a
  // registration overrides a built-in.
  if (!factory) {
    for (const BuiltinExtension& b : builtinExtensions())
      if (hostcore::upperKey(b.name) == hostcore::upperKey(name)) factory = b.factory;
  }
  if (!factory) return nullptr;
  std::unique_ptr<JzExtension> instance = factory();
  if (!instance) return nullptr;
  JzExtension* raw = instance.get();
  std::lock_guard lock(r.mutex);
  r.loaded.emplace_back(std::move(instance), stepActive());
  return raw;
}

JzExtension* JzHandle::loadExtension(std::u32string_view name, int flags) {
  return loadExtension(fromKernelName(name), flags);
}

void JzHandle::releaseExtension(JzExtension* extension) {
  if (!extension) return;
  // Declared outside the locked scope so that the extension's destructor runs after the mutex is
  // released and may call back into the registry.
  std::unique_ptr<JzExtension> doomed;
  {
    auto& r = extensions();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.loaded.begin(), r.loaded.end(), [&](auto& e) { return e.first.get() == extension; });
    // A pointer that is not in the list is ignored, for instance one whose instance
    // releaseStepExtensions has already destroyed.
    if (it == r.loaded.end()) return;
    doomed = std::move(it->first);
    r.loaded.erase(it);
  }
}

StatusCode JzHandle::readProperty(std::string_view name, std::int64_t& value) const {
  return hostcore::readIntProperty(name, value);
}
StatusCode JzHandle::readProperty(std::string_view name, std::string& value) const {
  return hostcore::readTextProperty(name, value);
}
StatusCode JzHandle::readProperty(std::u32string_view name, std::int64_t& value) const {
  // The temporary string lives until the end of the full expression, so the view stays valid
  // throughout the call.
  return readProperty(std::string_view(fromKernelName(name)), value);
}
StatusCode JzHandle::readProperty(std::u32string_view name, std::string& value) const {
  return readProperty(std::string_view(fromKernelName(name)), value);
}

MemPool* JzHandle::createPool(std::u32string_view) { return xmpoolc(0, 1024, 0); }
void JzHandle::destroyPool(MemPool* pool) { xmpoold(pool); }

JzHandle& jzKernel() {
  static JzHandle kernel;
  return kernel;
}

namespace hostcore {
void releaseStepExtensions() {
  std::vector<std::unique_ptr<JzExtension>> doomed;
  {
    auto& r = extensions();
    std::lock_guard lock(r.mutex);
    for (auto& [e, inStep] : r.loaded)
      if (inStep) doomed.push_back(std::move(e));
    // Moving the step's instances out left null pointers behind, and those entries are erased
    // here. The instances themselves are destroyed on return, after the lock is gone.
    std::erase_if(r.loaded, [](auto& e) { return !e.first; });
  }
}
}  // namespace hostcore

}  // namespace qrv
