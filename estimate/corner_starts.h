// Starts from the corners of structured blocks.
//
// A block whose G (or R) has several ways to be singular has a criterion with a valley towards
// each: a CSH or UCH block loses rank where any one variance is 0 or where its correlation is at a
// limit, and a block of one GROUP level can be 0 altogether. -2 l_R can have a local minimum in
// more than one of them, each certified where it stands (CSH over 3 times: all variances positive
// at 76.669, Var(1) 0 and the correlation 1 at 75.030), and which one the fit ends in follows its
// starting values. A REPEATED AR(1) per GROUP level can end with one level's correlation near 1
// where the optimum has it near 0.5 (six series of 23 years: 7.8 above). So where the model holds
// such blocks, the fit's end is compared with runs from their corners, and the lowest end is kept.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
class RunBudget;

// Whether the fit has blocks whose corners are tried: CSH and UCH G blocks of three or more
// columns with a correlation, AR(1) G blocks by GROUP= level, and REPEATED AR(1) blocks by GROUP=
// level, none of whose parameters is held, in a fit that iterates. Known before the first run (it
// adds the Start column to the Iteration History).
bool hasCornerStarts(const QrvContext* ctx);

// From the end of the fit's own start (certified, or not certified where its search or its judgment
// stopped; not after a limit or a failure): the corners of each such block, and the residual
// variance's, are taken from that end (see addCorners) and evaluated, and runs start from them,
// the lowest corner of each block in turn, after one start with every level of a CSH or UCH
// statement with GROUP= near 0 together (it takes no turn of the blocks'). A run whose end is lower (or as low and certified where
// the end before was not) becomes the fit's end, judged as the first run's is; where it is lower by
// more than kCornerGain the corners are taken again from it. The search stops after kCornerMisses
// runs in a row that end no lower, or when the fit's budget is spent. The log names every run
// from a corner and the start whose end is kept.
int cornerStarts(QrvContext* ctx, RunBudget& budget, int result);

}  // namespace qrv
