// A LineRec over given rows with the input of the adjusted statistics, and its buffers.
#pragma once

#include <vector>

#include "inference/group_fit.h"
#include "inference/line.h"

namespace qrv::test {

// The pointers are borrowed: AdjustedLine copies them into its LineRec, not the arrays, which must
// outlive its use.
struct AdjustedInput {
  std::int32_t rows = 0, cols = 0, nCovParms = 0, method = 0;
  const double *L = nullptr, *V = nullptr, *phi = nullptr, *b = nullptr, *W = nullptr;
  double* const* derivatives = nullptr;
  double ddfCap = 0;
};

// line points into the vectors beside it, so they must keep their size once the constructor has
// run.
struct AdjustedLine {
  std::vector<double> lb, lcl, work;
  std::vector<char> flags;
  LineRec line;

  // lcl has room for a packed triangle: 3 rows give 6 elements, with 3 in lb, 6 in work and 4
  // flags.
  explicit AdjustedLine(const AdjustedInput& in)
      : lb(in.rows), lcl(in.rows * (in.rows + 1) / 2), work(2 * in.rows), flags(in.rows + 1) {
    GroupFit fit;
    fit.p = in.cols;
    QrvLineInit(fit, &line);
    line.nRows = in.rows;
    line.L = in.L;
    line.V = in.V;
    line.adjustedCov = in.phi;
    line.b = in.b;
    line.W = in.W;
    line.nCovParms = in.nCovParms;
    line.derivatives = in.derivatives;
    line.ddfMethod = in.method;
    line.ddfCap = in.ddfCap;
    line.numDf = in.rows;
    // Set only for a single row, where numDf is 1.
    line.tFlag = in.rows == 1;
    line.lb = lb.data();
    line.lcl = lcl.data();
    line.work = work.data();
    line.sweepFlags = flags.data();
    line.tolerance = 1e-12;
  }
};

}  // namespace qrv::test
