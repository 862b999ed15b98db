/*
 * Gives all callers one shared profile, built thread-safely on first call.
 */
#include "estimate/fit_profile.h"

namespace qrv {

FitProfile& fitProfile() {
  static FitProfile profile;
  return profile;
}

}  // namespace qrv
