// Spline and polynomial detail records of constructed effects. The EFFECT statements allocate
// them; the constructed-effect code fills what depends on the data.
#pragma once

#include <cstdint>

namespace qrv {

// Knot methods and bases of a spline.
enum : std::uint8_t {
  kKnotEqual = 1,
  kKnotMultiscale = 2,
  kKnotList = 3,
  kKnotRangeFractions = 4,
  kKnotPercentiles = 5,  // PERCENTILES(n) or PERCENTILELIST
  kKnotListWithBoundary = 6,
};
enum : std::uint8_t { kBasisBSpline = 1, kBasisTPF = 2 };
// Power columns of the truncated-power basis.
enum : std::uint8_t { kPowersNone = 0, kPowersOnly = 1, kPowersAndIntercept = 2 };
// Percentile form: PERCENTILES(n); any other value means PERCENTILELIST.
inline constexpr std::int32_t kPercentileCount = 2;

struct EftSplineRec {
  std::uint8_t naturalCubic;
  std::uint8_t separate;      // each variable (and scale) is an effect of its own
  std::uint8_t knotMethod;
  std::uint8_t basis;
  std::uint8_t powerColumns;  // 2, 1 with NOINT, 0 with NOPOWERS
  std::uint8_t dataBoundary;
  std::uint8_t split;         // every basis column is an effect of its own
  std::int32_t startScale, endScale;
  std::int32_t nKnots;        // interior knots per variable (K)
  std::int32_t totalKnots;
  std::int32_t* knotCounts;   // per variable of the record
  std::int32_t* scale;        // MULTISCALE: this record's scale
  std::int32_t degree;
  std::int32_t colsPerVar;
  double* basisScratch;
  double knotMin, knotMax;    // missing when not given or dropped
  double* knotList;           // LIST, RANGEFRACTIONS, LISTWITHBOUNDARY: sorted and cleaned
  double* bsplineScratch;     // 2 * degree doubles
  double** knots;             // per variable of the record
  std::int32_t percentileForm;
  double* percentileList;     // PERCENTILELIST: sorted and cleaned
};

// Standardization modes and methods of a polynomial.
enum : std::uint8_t { kStdNone = 0, kStdCenter = 1, kStdScale = 2, kStdCenterScale = 3 };
enum : std::uint8_t { kStdMoments = 1, kStdWMoments = 2, kStdRange = 3 };

struct EftPolyRec {
  std::uint8_t noSeparate;
  std::uint8_t standardize;   // standardization mode
  std::uint8_t labelStyle;    // 0 exponent style, 1 expanded style
  std::uint8_t includeName;
  std::uint8_t method;        // 1 MOMENTS, 2 WMOMENTS, 3 RANGE; only with a mode
  std::int32_t nVars;
  std::int32_t degree;
  std::int32_t mDegree;       // largest power of one variable in a term
  std::int32_t nTerms;
  std::int32_t* termsPerDegree;  // [degree]
  std::int32_t* degreeEnds;      // [degree + 1]: terms of degree 1 .. d
  std::int32_t* termVars;        // every term's variables, term after term
  std::int32_t* firstFactors;    // [degree * nVars]: row d - 2 for degree d
  double* centers;
  double* scales;
  double* stdValues;
  const char* prefix;
  std::int32_t prefixLen;
  const char* exponent;
  std::int32_t exponentLen;
  const char* product;
  std::int32_t productLen;
};

}  // namespace qrv
