// How callers of the matrix service report its outcomes.
#pragma once

#include "platform/matrix_service.h"

namespace qrv {

// 0 passes. Any other status writes message 856/(1000 + status) and ends the step with 1012, or
// 1016 when the service ran out of memory; a missing operation (100) thereby reads as 856/1100,
// like a missing object.
void qrvMatrixCheck(int status);

// The object, or message 856/1100 and the end of the step with 1012 when it is missing.
MatrixObject& qrvMatrixObject(MatrixObject* object);

}  // namespace qrv
