// Factory of the thread-puddle extension "jzepdl" (listed in the host's built-in extensions).
#pragma once

#include <memory>

#include "platform/kernel.h"

namespace qrv {

std::unique_ptr<JzExtension> makePuddleExtension();

}  // namespace qrv
