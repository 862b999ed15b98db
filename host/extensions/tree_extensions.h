// Factories of the balanced-tree extension "jzeavl" and the associative-array extension "jzeaa".
#pragma once

#include <memory>

#include "platform/kernel.h"

namespace qrv {

std::unique_ptr<JzExtension> makeAvlExtension();
std::unique_ptr<JzExtension> makeAssocArrayExtension();

}  // namespace qrv
