// The NOTE on positions of a REPEATED effect's levels that part from the levels' numbers.
#pragma once

namespace qrv {

struct QrvContext;

// Under AR(1) or TOEP: a NOTE where the positions of the REPEATED effect's levels, by which the
// lags are counted, part from the numbers the levels hold (text levels that sort apart from their
// numbers, numeric levels with unequal gaps). The positions stay as they are.
void QrvNoteRepeatedPositions(const QrvContext* ctx);

}  // namespace qrv
