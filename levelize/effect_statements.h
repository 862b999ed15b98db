// EFFECT statements into the constructed-effect records of the fixed-effects design.
#pragma once

#include "levelize/design.h"
#include "platform/datasets.h"

namespace qrv {

// Turns every EFFECT statement of the step into constructed-effect records of `design`: one per
// statement, or per variable, scale or column of a separated spline, or per term of a separated
// polynomial. `eftStmts` receives the first record and record count of each statement, in
// statement order. Returns 0 and sets eftDone, or 1 (or the option parser's code) after a
// message, with the design's return code raised; records made before stay allocated.
int zlevProcessEffectStatements(LevContext* design, DataSet* ds, EftStmtRange** eftStmts);

}  // namespace qrv
