// Building a design's effect records from parsed effects.
#pragma once

#include <cstdint>

#include "levelize/design.h"
#include "platform/parser.h"
#include "shell/effect_parser.h"

namespace qrv {

// Builds the fixed-effects design: the continuous and CLASS variables listed in `listsNode`'s
// slots (negative: none) and the effects of `modelNode`'s effect-list slot. Returns 0, or nonzero
// (message written) when an effect uses a constructed effect, which this design cannot take.
int zlevmod(LevContext* design, DataSet* ds, const StmtNode* listsNode, int contSlot, int classSlot,
            const StmtNode* modelNode, int effectSlot, int noIntercept, int fullRank);
int zlevmodef(LevContext* design, DataSet* ds, const StmtNode* node, int effectSlot, int nListedCont, int noIntercept,
              int fullRank);
// Fills one effect record's variable lists, `parsed` and `name` from a parsed effect.
void zlevkvt(EffectRec* effect, const ParsedEffect* parsed);
void zlevMakeEffectName(const LevContext* design, EffectRec* effect);
int zlevMatchKVTEfToEf(const ParsedEffect* parsed, const LevContext* design, const std::int32_t* marks,
                       std::int32_t* position, std::int32_t* count);
void zlevPrepLevList(LevContext* design);
int zlevEliminateListDups(std::int32_t* list, int n);
int zlevEqualKvtEfs(const ParsedEffect* a, const ParsedEffect* b);

}  // namespace qrv
