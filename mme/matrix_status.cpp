#include "mme/matrix_status.h"

#include "platform/messages.h"
#include "platform/supervisor.h"

namespace qrv {

namespace {
constexpr int kCatalog = 856;
constexpr int kServiceFailureCode = 1012;
}  // namespace

void qrvMatrixCheck(int status) {
  if (status == kMatrixOk) return;
  xpmlog(kCatalog, 1000 + status);
  xexit(kServiceFailureCode);
}

MatrixObject& qrvMatrixObject(MatrixObject* object) {
  if (object == nullptr) {
    xpmlog(kCatalog, 1000 + kMatrixMissingOperation);
    xexit(kServiceFailureCode);
  }
  return *object;
}

}  // namespace qrv
