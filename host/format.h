// The host's formatting engine (see platform/messages.h for the conversions).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/messages.h"

namespace qrv::hostcore {

// Formats `format` with `values`, appending to `out`; at each "%n" calls lineEnd(out).
void formatPieces(std::string_view format, MsgArgs values, const std::function<void(std::string&)>& lineEnd,
                  std::string& out);

}  // namespace qrv::hostcore
