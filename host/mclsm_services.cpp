// Supervisor services of the comparison engine's grid record: the remote-link node and macro
// value copies (their text values come from the supervisor's macro table).
#include "host/mclsm_services.h"

#include <atomic>

namespace qrv {

namespace {
std::atomic<const RemoteLink*> gRemoteLink{nullptr};
}

void setRemoteLink(const RemoteLink* link) { gRemoteLink = link; }

const RemoteLink* xytngp(TaskRecord*, std::string_view name) {
  return name == "_GCB_RLINK" ? gRemoteLink.load() : nullptr;
}

void xjundls(char*, std::int64_t*) {}

void xjsymfr(char* value) { delete[] value; }

}  // namespace qrv
