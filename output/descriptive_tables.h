// The tables that describe a BY group before its fit: ModelInfo and ClassLevels after the
// levelization, NObs, Dimensions and SimpleStatistics after the data pass. Each returns 0 and
// prints nothing when its condition does not hold.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

std::int32_t QrvTableModelInfo(QrvContext* ctx);
std::int32_t QrvTableClassLev(QrvContext* ctx);
std::int32_t QrvTableNObs(QrvContext* ctx);
std::int32_t QrvTableDimensions(QrvContext* ctx);
std::int32_t QrvTableSimpleStatistics(QrvContext* ctx);

}  // namespace qrv
