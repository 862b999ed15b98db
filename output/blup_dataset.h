// The BLUE/BLUP data set of the BLUP option: one observation per fixed-effect parameter and per
// random-effect parameter, named by effect, levels, group and subject, with its solution.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// Writes the parameters of the current BY group, defining the data set on the first call of the
// step. 0, or 9 after a failed write (reported; the step code is raised, so the data set is not
// kept). Nothing without the BLUP option and its data set.
std::int32_t QrvWriteBLUP(QrvContext* ctx);

}  // namespace qrv
