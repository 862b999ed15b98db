// The fit's test switch: the macro variable _testfitfault (--macro _testfitfault=N) makes one fault
// happen where a test of the program needs it and no data set brings it about on demand. No such
// variable, or 0, in every ordinary run.
#pragma once

namespace qrv {

enum class FitFault {
  none = 0,
  trialGradientNotFinite = 1,  // the gradient at each trial point of the judgment is NaN
  newtonFactorization = 2,     // the factorization of the judgment's Newton model fails
  endValueUnset = 3,           // the judged end leaves -2 l_R as its last trial point left it
};

// The fault the switch asks for.
FitFault fitFault();

}  // namespace qrv
