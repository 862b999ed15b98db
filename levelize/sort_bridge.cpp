// The bridge to the supervisor's external sort, and name-list membership.
#include <cstddef>
#include <cstring>

#include "levelize/order_tree.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "shell/parse_driver.h"

namespace qrv {
namespace {

// The saved initialization exit waits in the first callable slot until the sort calls it.
constexpr int kSavedInit = 0;

SortBlock* blockOf(SortRequest* request) {
  return reinterpret_cast<SortBlock*>(reinterpret_cast<char*>(request) - offsetof(SortBlock, request));
}

void clearCallables(SortBlock* b) {
  for (SortExit& e : b->callableExits)
    if (e) e = nullptr;
}

}  // namespace

int init_wrapper(SortRequest* request, void* record, int status) {
  SortBlock* b = blockOf(request);
  SortExit saved = b->callableExits[kSavedInit];
  b->callableExits[kSavedInit] = nullptr;
  const int rc = saved ? saved(request, record, status) : 0;
  for (int k = 0; k < 8; ++k)
    if (b->exits[k]) vir2g(b->exits[k], &b->callableExits[k]);
  return rc;
}

void wrapper_cleanup(SortRequest* request) { clearCallables(blockOf(request)); }

std::int64_t zsort(SortBlock* block) {
  block->callableExits[kSavedInit] = block->initExit;
  SortExit wrapper = init_wrapper;
  // Without the wrapper the sort calls the plain exits; the saved exit must not pose as one.
  if (vir2g(wrapper, &block->callableInit) != 0) block->callableExits[kSavedInit] = nullptr;
  if (block->termExit) vir2g(block->termExit, &block->callableTerm);
  const std::int64_t result = zsortap(block);
  clearCallables(block);
  return result;
}

int zlstmel(const OptionSlot* names, int n, const char* name, int length) {
  for (int i = 0; i < n; ++i) {
    const char* text = nullptr;
    int len = 0;
    if (zgetnmr(names, i, &text, &len) == 0 && len == length && std::memcmp(text, name, static_cast<std::size_t>(length)) == 0)
      return i;
  }
  return n;
}

}  // namespace qrv
