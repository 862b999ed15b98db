#include "mme/matrix_status.h"

#include "platform/messages.h"
#include "platform/supervisor.h"

namespace qrv {

namespace {
constexpr int kCatalog = 856;
constexpr int kServiceFailureCode = 1012;
constexpr int kOutOfMemoryCode = 1016;
}  // namespace

void qrvMatrixCheck(int status) {
  if (status == kMatrixOk) return;
  xpmlog(kCatalog, 1000 + status);
  // Memory the service could not get ends the step as any other exhausted memory does.
  xexit(status == kMatrixNoMemory ? kOutOfMemoryCode : kServiceFailureCode);
}

MatrixObject& qrvMatrixObject(MatrixObject* object) {
  if (object == nullptr) {
    xpmlog(kCatalog, 1000 + kMatrixMissingOperation);
    xexit(kServiceFailureCode);
  }
  return *object;
}

}  // namespace qrv
