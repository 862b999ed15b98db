// The multiple-comparison extension "jzmclsm" built into the program.
#pragma once

#include <memory>

#include "platform/mclsm.h"

namespace qrv {

std::unique_ptr<JzExtension> makeMultipleComparisonExtension();

}  // namespace qrv
