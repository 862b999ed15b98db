// Work that a BY group could never finish is refused before it is allocated.
#pragma once

#include <cstdint>
#include <string>

namespace qrv {

struct QrvContext;

// After levelization, before the covariance structures are laid out: 0 when the work of the group
// whose size is known now fits the memory the step may use (MEMSIZE, else the machine's): what it
// holds throughout (the fixed effects' dense matrices, the equations, the covariance blocks)
// together with each piece that comes and goes beside it (the PARMS grid, the rows of a CONTRAST
// or ESTIMATE statement, the LS-means and their differences, the tables that grow with the
// equations). Otherwise an ERROR that names the work and the MEMSIZE that would do, and 1 (the
// group is skipped). The step code is raised to 4 with BY groups (a group not fitted), else to 1016.
int QrvCheckGroupWork(QrvContext* ctx);

// The same for the `sets` of `parms` covariance parameters that PARMSDATA= gives the group, once
// they are counted and before they are kept.
int QrvCheckParmsSets(QrvContext* ctx, std::int64_t sets, std::int64_t parms);

// The figures of optional work that does not fit: its need, what the group holds beside it, the
// limit and the MEMSIZE that would do.
struct WorkRefusal {
  std::string need, held, limit, memsize;
};

// Whether `bytes` of optional work fit beside what the group holds at this point; when they do
// not and `refusal` is given, it receives the figures for the caller's message.
bool QrvWorkFits(const QrvContext* ctx, double bytes, WorkRefusal* refusal = nullptr);

// What a table of `rows` rows of `cells` cells takes while the output service holds it.
double QrvTableBytes(double rows, double cells);

// Before the estimation: 0 when the data can carry the covariance parameters to be estimated;
// otherwise an ERROR and 1 (the group is not fitted). The step code is raised to 4 with BY
// groups, else to 1012.
int QrvCheckParmsSupported(QrvContext* ctx);

}  // namespace qrv
