// The tables that summarise a BY group's fit: the overall analysis of variance of a model without
// covariance structures, the fit statistics with the information criteria, and the ranks.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// 0, or the status of the F distribution when it failed (the table is still complete).
std::int32_t QrvTableOverallANOVA(QrvContext* ctx);
std::int32_t QrvTableFitStatistics(QrvContext* ctx);
std::int32_t QrvTableRanks(QrvContext* ctx);

}  // namespace qrv
