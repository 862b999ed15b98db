// Runs a test with a chosen character service in the kernel handle (or none) and puts the
// kernel's own back afterwards.
#pragma once

#include "platform/kernel.h"
#include "platform/nls.h"

namespace qrv::testing {

class NlsServiceScope {
 public:
  explicit NlsServiceScope(JzNlsService* service) : saved_(jzNlsService()) { jzKernel().nls = service; }
  ~NlsServiceScope() { jzKernel().nls = saved_; }
  NlsServiceScope(const NlsServiceScope&) = delete;
  NlsServiceScope& operator=(const NlsServiceScope&) = delete;

 private:
  JzNlsService* saved_;
};

}  // namespace qrv::testing
