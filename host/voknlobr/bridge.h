#pragma once
// Entry points of the optimizer module (the host's module table lists it as "voknlobr").
#include <cstdint>

#include "platform/optimizer.h"

namespace qrv {

// Creates the bridge's records in the area and fills its operations; returns 0.
int32_t voknlobrEntry(OptimBridge& area, void* scratch);
// The same as a module entry (area, scratch) for the module loader.
int voknlobrModuleEntry(void* area, void* scratch);

}  // namespace qrv
