// Finite mixture of normal distributions Σ wᵢ·N(μᵢ, σᵢ²) in logarithms: distribution function,
// upper tail, density and quantiles.
#pragma once

#include <cstdint>

namespace qrv {

struct MixNormal {
  std::int32_t state = 0;       // bit 0: components checked and weights normalised
  std::int32_t request = 0;     // 2 lower-tail quantile, 4 upper-tail quantile, else probabilities
  std::int32_t targetKind = 0;  // 1 lower tail, 2 lower tail with density interpolation, 3 upper tail
  double spare = 0;
  double x = 0;  // the point, or the quantile
  double targetLog = 0;
  double p = 0, q = 0;
  // Working values of the quantile: the bracket with its matched values and slopes.
  double lowX = 0, highX = 0, lowValue = 0, highValue = 0, lowSlope = 0, highSlope = 0;
  double value = 0, slope = 0, targetLower = 0, targetUpper = 0;
  std::int64_t n = 0;
  double* weights = nullptr;  // normalised in place
  double* means = nullptr;    // with a quantile request all three arrays are sorted by mean in place
  double* stdDevs = nullptr;
  double logCdf = 0, logSdf = 0, logDensity = 0;
};

// 0 on success; n + i, i + 2n or 10·n from the component check; 1 or 1000 from the evaluation.
std::int32_t zmxnorm(MixNormal* mix);

namespace mixf {
std::int32_t VerifyQ(MixNormal* mix);
void SortAccordingToTheMeans(MixNormal* mix);
std::int32_t ComputeTheProbOrTheDens(MixNormal* mix);
// log(e^a + e^b), at most 0 when kind is 1.
double LogSumOfExpProb(std::int32_t kind, double a, double b);
void ResetBracket(MixNormal* mix, std::int32_t kind);
}  // namespace mixf

}  // namespace qrv
