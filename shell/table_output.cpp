#include "shell/table_output.h"

namespace qrv {

std::int32_t wobmth(YdlObject* obj, const YdlClass* cls, std::int32_t method, std::int32_t argc, MethodArg* args) {
  if (!cls) cls = obj ? obj->cls : nullptr;
  for (; cls; cls = cls->parent) {
    if (!cls->buckets) continue;
    for (const YdlMethodEntry* e = cls->buckets[method & cls->mask]; e; e = e->next)
      if (e->id == method && e->descriptor && e->descriptor->fn)
        return e->descriptor->fn(obj, e->data, e->descriptor->word, argc, args);
  }
  return kYdlUnknownMethod;
}

std::int32_t bogus(YdlObject*, void*, std::int32_t, std::int32_t, MethodArg*) { return 1; }

}  // namespace qrv
