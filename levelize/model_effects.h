// Building a design's effect records from parsed effects.
#pragma once

#include <cstdint>

#include "levelize/design.h"
#include "platform/parser.h"
#include "shell/effect_parser.h"

namespace qrv {

// Builds the fixed-effects design: the continuous and CLASS variables listed in `listsNode`'s
// slots (negative: none), the caller's extra variables, and the effects of `modelNode`'s
// effect-list slot. Returns 0, or nonzero (message written) when an effect names an EFFECT
// statement for which the design holds no constructed-effect records.
int zlevmod(LevContext* design, DataSet* ds, const StmtNode* listsNode, int contSlot, int classSlot,
            const StmtNode* modelNode, int effectSlot, int noIntercept, int fullRank);
int zlevmodef(LevContext* design, DataSet* ds, const StmtNode* node, int effectSlot, int nListedCont, int noIntercept,
              int fullRank);
// Fills one effect record's variable lists, `parsed` and `name` from a parsed effect.
void zlevkvt(EffectRec* effect, const ParsedEffect* parsed);
// The same from `pool`, for an effect added to a design later: extra-variable codes and
// constructed parts resolved, `design` set.
void zlevkvtAddLater(LevContext* design, EffectRec* effect, const ParsedEffect* parsed, MemPool* pool);
// nParsed, expansion and nEffects of the statement's effect list (slot of `node`).
void zlevNef(LevContext* design, const StmtNode* node, int slot);
// Gives `copies` records of one expanded effect their constructed records (the last part varies
// fastest) and their names.
void zlevSeparate(LevContext* design, EffectRec* first, int copies);
// Names every effect that has no name yet.
void zlevEffectNames(LevContext* design);
void zlevMakeEffectName(const LevContext* design, EffectRec* effect);
int zlevMatchKVTEfToEf(const ParsedEffect* parsed, const LevContext* design, const std::int32_t* marks,
                       std::int32_t* position, std::int32_t* count);
void zlevPrepLevList(LevContext* design);
int zlevEliminateListDups(std::int32_t* list, int n);
int zlevEqualKvtEfs(const ParsedEffect* a, const ParsedEffect* b);

}  // namespace qrv
