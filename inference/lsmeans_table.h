// The LS-means tables of a BY group: per LSMEANS statement and effect the LSMeans table (with
// covariance or correlation cells), the Diffs table of differences, and after the statement's
// effects one Slices table per SLICE= effect and LS-means effect that contains it.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct EffectRec;

std::int32_t QrvTableLSMeans(QrvContext* ctx);

// The K cells of row a of an LS-means covariance V (packed, order n): covariances (kind 'v') or
// correlations ('r'); missing beyond the effect's n levels and for a non-estimable row, and a
// correlation with a variance that is zero against the tolerance times the largest of V's.
void WriteCovCorr(std::int32_t K, double* cells, const double* V, char kind, std::int32_t n, std::int32_t a,
                  double tolerance, std::int32_t nonEstimable);

}  // namespace qrv
