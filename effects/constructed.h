// Constructed effects of a design for the current BY group: their set-up (level unions, knots,
// centres and scales, lag designs), their values for one observation and their column names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "levelize/run_context.h"
#include "platform/output.h"

namespace qrv {

// Results of zlevefti.
inline constexpr int kEftSetupOk = 0;
inline constexpr int kEftSetupNoData = 1;  // no observation to place percentile knots on
inline constexpr int kEftSetupKnots = 3;    // a percentile sort or a knot placement failed
inline constexpr int kEftSetupMoments = 4;  // a polynomial centre or scale cannot be computed
inline constexpr int kEftSetupLag = 5;      // a lag design failed

// The name of the EFFECT statement a record comes from, as messages show it.
inline std::string_view eftStatementName(const EftRec& x) {
  const char* text = x.label ? x.label : x.name;
  const int length = x.label ? x.labelLen : x.nameLen;
  return {text ? text : "", static_cast<std::size_t>(text ? length : 0)};
}

// Sets up every constructed effect of the run's design for the BY group.
int zlevefti(LevRunContext* run);
// One data pass accumulating the design's moment sums of polynomial standardization.
void zlevStddizeForPolynomials(LevRunContext* run);

// Fills the values of `effect` (or of the record whose values it shares) for the current
// observation.
void zlevGetEftVarCols(LevRunContext* run, EftRec* effect);

// Column level names of one effect (once per BY group), and of every (count 0) or the listed
// constructed effects of the run's design.
void zlevEftVarParmLevName(LevRunContext* run, EftRec* effect);
void zlevEftVarLevNames(LevRunContext* run, int count, const std::int32_t* list);

// Lag designs: the WITHIN groups of the listed records (one data pass), and the group-by-period
// table of one lag effect (0, or 5 after a message).
void zlevLevelizeLagWithin(LevRunContext* run, int count, EftLagRec** list);
int zlevLagDesignCreate(LevRunContext* run, EftLagRec* lag, EftRec* effect);
// The current observation's lagged level (-1 none, -2 within the first NLAG periods), stored.
std::int32_t zlevGetEftLaggedLevel(LevRunContext* run, EftLagRec* lag);

// The DETAILS tables of the design's constructed effects for the BY group, under the group
// ConstructedEffectInfo of `manager`; nothing when no EFFECT statement asked for them.
void zlevPrintEftDetails(YdlObject* manager, const LevContext* design);

}  // namespace qrv
