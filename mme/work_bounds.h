// Work that a BY group could never finish is refused before it is allocated.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;

// After levelization, before the covariance structures are laid out: 0 when the fixed effects'
// dense matrices and the covariance blocks fit the memory the step may use; otherwise an ERROR
// with the estimate and 1 (the group is skipped). The step code is raised to 4 with BY groups (a
// group not fitted), else to 1016.
int QrvCheckGroupWork(QrvContext* ctx);

// Before the estimation: 0 when the data can carry the covariance parameters to be estimated;
// otherwise an ERROR and 1 (the group is not fitted). The step code is raised to 4 with BY
// groups, else to 1012.
int QrvCheckParmsSupported(QrvContext* ctx);

}  // namespace qrv
