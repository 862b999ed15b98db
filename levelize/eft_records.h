// Spline and polynomial detail records of constructed effects. The EFFECT statements allocate
// them; the constructed-effect code fills what depends on the data.
#pragma once

#include <cstdint>

namespace qrv {

struct EftSplineRec {
  std::uint8_t naturalCubic;
  std::uint8_t separated;
  std::uint8_t knotMethod;
  std::uint8_t basis;
  std::uint8_t powerColumns;  // 2, 1 with NOINT, 0 with NOPOWERS
  std::uint8_t split;         // SPLIT given, or the design splits every spline
  std::uint8_t spare[2];
  std::int32_t startScale, endScale;
  std::int32_t nKnots;
  std::int32_t degree;
  std::int32_t* knotCounts;   // per variable
  double** knots;             // per variable
  std::int32_t* scale;        // MULTISCALE
};

struct EftPolyRec {
  std::uint8_t noSeparate;
  std::int32_t standardize;   // standardization mode
  std::int32_t method;        // 1 MOMENTS, 2 WMOMENTS, 3 RANGE
  std::int32_t nVars;
  std::int32_t degree;
  std::int32_t nTerms;
  std::int32_t* termsPerDegree;
  std::int32_t* termFactors;
};

}  // namespace qrv
