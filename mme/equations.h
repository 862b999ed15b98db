// Cross-products and the mixed model equations of a BY group, assembled from the used utility
// rows, and the G and R blocks of every covariance structure that enter them.
#pragma once

#include <cstdint>

#include "mme/cov_blocks.h"

namespace qrv {

struct QrvContext;
struct RandomSpec;

// Modes of QrvSetUpMMEq.
inline constexpr std::int32_t kMmePattern = 1;        // every column, Z'WZ kept, G^- positions as explicit zeros
inline constexpr std::int32_t kMmeFullRankG = 2;      // every column, full-rank G^- required
inline constexpr std::int32_t kMmeActiveColumns = 3;  // only the columns whose structure is active
inline constexpr std::int32_t kMmeRSide = 4;          // T'W^1/2 R^-1 W^1/2 T + G^- (QrvSetUpWRWG)

// X'X (X'WX) of the fixed columns into xxMatrix, finished. 0.
int QrvBuildXX(QrvContext* ctx);
int QrvBuildXWX(QrvContext* ctx);

// The coefficient matrix M and the right-hand side of the mixed model equations. 0, or
// kQrvPointRejected when a G or R block of the current parameters is not positive semidefinite.
int QrvSetUpMMEq(QrvContext* ctx, std::int32_t mode);
int QrvSetUpWRWG(QrvContext* ctx);

// Adds the inverse G block of every RANDOM statement, subject by subject, into M, and records the
// variance parameter of every VC column in columnParmMap. 0.
int QrvAddGinv(QrvContext* ctx);

// Rewrites the G^- positions of M in place (Z'Z block plus the current inverse G block) on the
// pattern of a mode-1 build, without another pass over the rows. 0.
int QrvUpdateMMEq(QrvContext* ctx);

// Adds scale x A^-1 of the pedigree at (firstColumn + i, firstColumn + j), once for each effect of
// the statement, the column advancing by the pedigree's order. 0.
int QrvAddAinv(QrvContext* ctx, const RandomSpec& spec, std::int64_t firstColumn, double scale);

// G blocks from theta. 0.
int QrvBuildGmat(QrvContext* ctx);
// G blocks inverted in place, with logDetG and rankG summed over blocks and subjects. With the
// flag, a rank-deficient block ends the step (message 106). 0, or kQrvPointRejected (logDetG
// missing) when a block is not positive semidefinite.
int QrvBuildGinv(QrvContext* ctx, std::int16_t flag);
// Whether every G block inverted by QrvBuildGinv kept all its pivots: a block of less than full
// rank (a pivot at or below SINGRES= of its diagonal, as near a correlation's limit) got a
// generalized inverse, whose -2 l_R lies below the block's own, so the point is no covariance of
// the model there. Statements in root form take no inverse; with `heldAsGiven`, neither do blocks
// with a parameter held (a variance held at 0 leaves its columns out of the equations).
bool qrvGBlocksFullRank(const QrvContext* ctx, bool heldAsGiven = false);
// R blocks from theta: flag 1 the form of the equations, 0 absolute scale. 0.
int QrvBuildRmat(QrvContext* ctx, std::int32_t flag);
// R blocks inverted, with rankR and logDetR over subjects. 0, or kQrvPointRejected.
int QrvBuildRinv(QrvContext* ctx);

}  // namespace qrv
