// Factory of the format-instance extension "jzefmt" (listed in the host's built-in extensions).
#pragma once

#include <memory>

#include "platform/kernel.h"

namespace qrv {

std::unique_ptr<JzExtension> makeFormatExtension();

}  // namespace qrv
