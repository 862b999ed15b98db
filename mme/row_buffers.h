// Work vectors of the mixed model equations, renewed for every BY group (QrvLev).
#pragma once

#include <cstdint>

namespace qrv {

struct RowBuffers {
  double* workRow = nullptr;          // m, dense: one row of the equations (group pool, zero-filled)
  double* infoBlockH = nullptr;       // m x f, column-major: right-hand sides of the information matrix
  double* infoBlockX = nullptr;       // m x f: their solutions
  double* gradientRhs = nullptr;      // m: right-hand side of a gradient solve
  double* gradientSolution = nullptr; // m: its solution
  double* freeParms = nullptr;        // f
  std::int64_t* columnParmMap = nullptr;   // q: index in theta of the VC variance of each random column
  std::int64_t* rowIndexBuffer = nullptr;  // m + 2: column indices of one utility row
};

}  // namespace qrv
