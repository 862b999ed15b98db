// The control level of LS-means differences against a control: the quoted CONTROL values of one
// effect turned into the position of that level among the effect's levels.
#pragma once

#include <cstdint>

namespace qrv {

struct EffectRec;
struct LevContext;
struct OptionSlot;

// Position (from 0) of the level that values first .. first + n - 1 of the list name, 0 when
// n is 0, -1 after a message when the values are too few or name no level. Values compare
// without leading and trailing blanks, letter case significant.
std::int32_t zmccntl(std::int32_t n, const OptionSlot* list, std::int32_t first, const LevContext* design,
                     const EffectRec* effect);

}  // namespace qrv
