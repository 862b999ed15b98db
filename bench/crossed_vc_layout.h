// The covariance layout of two crossed VC random effects with levelsA and levelsB levels, as the
// BY-group set-up would make it, for benchmarks that build equations without a whole step.
#pragma once

#include <cstdint>
#include <vector>

#include "levelize/design.h"
#include "platform/matrix_service.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv::bench {

inline void layOutCrossedVc(QrvContext& ctx, RandomSpec (&specs)[2], EffectRec (&effects)[2],
                            MatrixObject* (&blocks)[2], std::vector<double>& theta, std::int64_t levelsA,
                            std::int64_t levelsB) {
  const std::int64_t levels[2] = {levelsA, levelsB};
  for (int s = 0; s < 2; ++s) {
    RandomSpec& r = specs[s];
    effects[s].nColumns = static_cast<std::int32_t>(levels[s]);
    r.type = kCovVC;
    r.band = 1;
    r.nEffects = 1;
    r.firstEffectRec = &effects[s];
    r.blockOrder = r.subjectColumns = r.statementColumns = levels[s];
    r.groupCount = r.subjectCount = r.blockParmCount = r.parmCount = 1;
    r.firstParm = s;
    r.firstRandomColumn = s == 0 ? 0 : levelsA;
    r.parmValues = theta.data() + s;
    ctx.matrixManager->createDiagonal(&blocks[s], levels[s]);
    r.blockObjects = &blocks[s];
  }
  ctx.randomSpecs = specs;
}

}  // namespace qrv::bench
