// Option slots and bits of the EFFECT statement. Several kinds share one option block, and some
// bit numbers mean different things for different kinds (bit 1 is NATURALCUBIC of a spline and
// LEVELS of a lag's DETAILS), so every reader names the option it means.
#pragma once

#include "shell/stmt_internal.h"

namespace qrv::eftopt {

using stmt::given;
using stmt::number;

// Common to every kind.
inline constexpr int kSlotName = 1;
inline constexpr int kSlotKind = 2;
inline constexpr int kSlotVariables = 3;
inline constexpr int kSlotDelimiter = 14;
inline constexpr int kBitDetails = 4;

// MULTIMEMBER.
inline constexpr int kSlotWeight = 4;
inline constexpr int kBitNoEffect = 8;
inline constexpr int kBitStdize = 9;

// SPLINE.
inline constexpr int kSlotSplineDegree = 5;
inline constexpr int kSlotKnotMin = 6;
inline constexpr int kSlotKnotMax = 7;
inline constexpr int kSlotKnotCount = 8;  // EQUAL(n), PERCENTILES(n) (presence code 2), PERCENTILELIST
inline constexpr int kSlotKnotList = 9;   // LIST, RANGEFRACTIONS, LISTWITHBOUNDARY
inline constexpr int kSlotBasis = 10;
inline constexpr int kSlotStartScale = 11;
inline constexpr int kSlotEndScale = 12;
inline constexpr int kSlotKnotMethod = 13;
inline constexpr int kBitNaturalCubic = 1;
inline constexpr int kBitSeparate = 2;
inline constexpr int kBitSplit = 3;
inline constexpr int kBitNoInt = 5;
inline constexpr int kBitNoPowers = 6;
inline constexpr int kBitDataBoundary = 7;

// POLY.
inline constexpr int kSlotPolyDegree = 15;
inline constexpr int kSlotStandardize = 16;
inline constexpr int kSlotPrefix = 17;
inline constexpr int kSlotExponent = 18;
inline constexpr int kSlotProduct = 19;
inline constexpr int kSlotMethod = 20;
inline constexpr int kSlotMDegree = 21;
inline constexpr int kBitNoSeparate = 20;
inline constexpr int kBitStandardize = 21;
inline constexpr int kBitNoPrefix = 22;
inline constexpr int kBitExponent = 23;
inline constexpr int kBitExpand = 24;
inline constexpr int kBitIncludeName = 25;
inline constexpr int kBitNoProduct = 26;

// LAG.
inline constexpr int kSlotNLag = 22;
inline constexpr int kSlotWithin = 23;
inline constexpr int kSlotPeriod = 24;
inline constexpr int kSlotDesignRole = 25;
inline constexpr int kBitLevels = 1;  // DETAILS(LEVELS)

}  // namespace qrv::eftopt
