/*
 * Looks the fault switch up afresh on every call, caching nothing.
 */
#include "estimate/test_switch.h"

#include "platform/supervisor.h"
#include "runtime/missing_value.h"

namespace qrv {

FitFault fitFault() {
  double value = 0.0;
  if (xjsymgn(xalanch(), "_testfitfault", value, 78) != 0 || isMissing(value) || !(value >= 1 && value <= 3)) return FitFault::none;
  // The cast truncates: 2.7 gives newtonFactorization, while 3.5 already returned none.
  return static_cast<FitFault>(static_cast<int>(value));
}

}  // namespace qrv
