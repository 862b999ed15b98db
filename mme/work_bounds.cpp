#include "mme/work_bounds.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "levelize/design.h"
#include "levelize/model_effects.h"
#include "mme/by_group.h"
#include "platform/messages.h"
#include "runtime/memory_budget.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
// The code of a BY group that is not fitted (a warning): the other groups go on.
constexpr std::int32_t kGroupNotFitted = 4;

// A fixed block of p columns is held densely several times over: X'X and its sweep (packed),
// the Hermite form H = (X'X)^- X'X (p x p), and their work copies; a one-way model of p levels
// peaks at 24 p^2 bytes above the program's base (bench/memsize_peaks.py).
constexpr double kFixedBytesPerSquare = 25.0;
// Beside random columns the mixed model equations hold the fixed block once more, in their sparse
// form and its factor (a one-way model of 1,500 levels beside a RANDOM statement of 40 levels
// peaks 2.3 p^2 bytes above the fixed block alone).
constexpr double kSparseFixedBytesPerSquare = 3.0;

// Each random column of the mixed model equations: its vectors (solution, diagonal of the
// inverse, right-hand side, row buffer, flags), its level and name records, and its share of the
// sparse matrix, the factor and their orderings where the columns do not meet (a random effect of
// 500,000 levels peaks 354 bytes a column above its levelized data). The fixed columns' share is
// in the fixed block's measure.
constexpr double kBytesPerRandomColumn = 400.0;

// The rows of a CONTRAST or ESTIMATE statement over the m columns of the equations are held three
// times (the fixed part, the random part, the joined rows); a CONTRAST's n rows are tested jointly
// through L C L' (packed, 4 n^2 bytes), which the Kenward-Roger and Satterthwaite degrees of
// freedom copy twice more and hold once in full.
constexpr double kRowCopies = 3.0;
constexpr double kJointSquaresAdjusted = 4.0;

// The output service holds each cell of a table until the table is written (117 bytes measured):
// a PARMS grid point is a row of the Parameter Search table (the parameters and the objective), an
// ESTIMATE row one of the Estimates table.
constexpr double kTableBytesPerCell = 128.0;
constexpr double kEstimateCells = 12.0;
// Cells of a table row besides its CLASS levels: the effect, the statistics (estimate, standard
// error, DF, t, p) and with CL the level and the limits.
constexpr double kStatisticCells = 6.0;
constexpr double kLimitCells = 3.0;

// Catalog texts that name a piece of work in a refusal.
enum Label : int {
  kLabelFixed = 1645,
  kLabelEquations = 1646,
  kLabelCovariance = 1647,
  kLabelRows = 1648,
  kLabelGrid = 1649,
  kLabelTable = 1650,
  kLabelLSMeans = 1651,
  kLabelParmsData = 1652,
};

// Types whose G blocks the service holds densely: the block and its inverse, n(n+1)/2 each.
bool denseRandomBlock(std::int32_t type, std::int64_t band) {
  switch (type) {
    case kCovVC: return false;
    case kCovTOEP: return band == kBandFull;
    default: return true;
  }
}

double triangle(double n) { return n * (n + 1) / 2; }

// A count estimated in double, for a message.
std::int64_t count(double n) { return static_cast<std::int64_t>(std::min(n, 9e18)); }

template <class... A>
std::string label(int number, const A&... inserts) {
  std::array<char, 512> text{};
  const int length = xpmstr(std::span<char>(text), kCatalog, number, inserts...);
  return std::string(text.data(), static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(text.size()))));
}

std::string_view nameOf(const EffectRec& e) {
  const char* n = e.displayName ? e.displayName : e.name;
  return n ? std::string_view(n) : std::string_view();
}

bool tablesPrinted(const QrvContext* ctx) { return !ctx->noPrint && !ctx->blup && !ctx->noFit; }

// The columns of a RANDOM statement's effects: one G block.
double blockColumns(const RandomSpec& r) {
  double n = 0;
  for (int e = 0; e < r.nEffects; ++e) n += static_cast<double>(r.firstEffectRec[e].nColumns);
  return n;
}

// The statement's columns of Z: its block for every GROUP level and subject.
double statementColumns(const RandomSpec& r) {
  return blockColumns(r) * static_cast<double>(std::max<std::int64_t>(r.groupCount, 1)) *
         static_cast<double>(std::max<std::int64_t>(r.subjectCount, 1));
}

double randomColumns(const QrvContext* ctx) {
  double q = 0;
  for (int i = 0; i < ctx->nRandom; ++i) q += statementColumns(ctx->randomSpecs[i]);
  return q;
}

struct Work {
  std::string label;
  double bytes = 0;
};

// What a BY group holds from its set-up to the end of its tables: the fixed block, the
// equations, the covariance structures. Other work comes and goes beside them.
struct Held {
  double fixed = 0, equations = 0, covariance = 0;
  double parms = 0, largestBlock = 0;

  double bytes() const { return fixed + equations + covariance; }
};

Held heldWork(const QrvContext* ctx) {
  Held h;
  const double p = static_cast<double>(ctx->nFixedColumns);
  h.equations = kBytesPerRandomColumn * randomColumns(ctx);
  h.fixed = (kFixedBytesPerSquare + (h.equations > 0 ? kSparseFixedBytesPerSquare : 0)) * p * p;
  double bytes = 0;
  for (int i = 0; i < ctx->nRandom; ++i) {
    const RandomSpec& r = ctx->randomSpecs[i];
    const double n = blockColumns(r);
    const double groups = static_cast<double>(std::max<std::int64_t>(r.groupCount, 1));
    const std::int64_t band = r.bandGiven != 0 ? r.bandGiven : r.band;
    if (denseRandomBlock(r.type, band)) bytes += 2 * 8 * groups * triangle(n);
    const auto order = static_cast<std::int64_t>(std::min(n, static_cast<double>(kMaxOrder)));
    h.parms += groups * static_cast<double>(randomBlockParmCount(r.type, band, kBandFull, order, r.nEffects));
    h.largestBlock = std::max(h.largestBlock, n);
  }
  if (const RepeatedSpec* rep = ctx->repeated) {
    const double n = rep->effectRec ? static_cast<double>(rep->effectRec->nColumns) : 0;
    const double groups = static_cast<double>(std::max<std::int64_t>(rep->groupCount, 1));
    bytes += 2 * 8 * groups * triangle(n);
    const std::int64_t band = rep->bandGiven != 0 ? rep->bandGiven : rep->band;
    h.parms += groups * static_cast<double>(repeatedBlockParmCount(rep->type, band, static_cast<std::int64_t>(n), true));
    h.largestBlock = std::max(h.largestBlock, n);
  }
  // The optimizer's Hessian, the information matrix and the covariance of the estimates; and
  // the blocks of the gradient and information, a column of the equations for each parameter
  // (twice), which the BLUP option's solve for given parameters does without.
  h.covariance = bytes + 3 * 8 * triangle(h.parms);
  if (!ctx->blup) h.covariance += 2 * 8 * h.parms * (p + randomColumns(ctx));
  return h;
}

// The held work's names and sizes for a refusal, in the unit of its figures.
std::string heldText(const std::vector<Work>& held, double budget) {
  std::string text;
  for (const Work& w : held) {
    if (w.bytes <= 0) continue;
    if (!text.empty()) text += ", ";
    text += w.label + " (" + memoryRefusal(w.bytes, budget).need + ")";
  }
  return text;
}

// 0 when `item` fits beside the `held` work. Otherwise the ERROR: `alone` writes the item's own
// refusal when the item by itself is too large (the MEMSIZE that would do counts the held work
// too), else the one that counts them together; 1.
template <class Alone>
int checkBeside(const std::vector<Work>& held, const Work& item, Alone alone) {
  double heldBytes = 0, budget = 0;
  for (const Work& w : held) heldBytes += w.bytes;
  if (overMemoryBudget(item.bytes, &budget)) {
    MemoryRefusal r = memoryRefusal(item.bytes, budget);
    r.memsize = memoryRefusal(heldBytes + item.bytes, budget).memsize;
    alone(r);
    return 1;
  }
  if (!overMemoryBudget(heldBytes + item.bytes, &budget)) return 0;
  const MemoryRefusal r = memoryRefusal(heldBytes + item.bytes, budget);
  xpmlog(kCatalog, 1644, item.label, memoryRefusal(item.bytes, budget).need, heldText(held, budget),
         memoryRefusal(heldBytes, budget).need, r.need, r.limit, r.memsize);
  return 1;
}

// The rows of each CONTRAST or ESTIMATE statement over m columns, beside the held work.
int checkContrastRows(const QrvContext* ctx, const std::vector<Work>& held, const ContrastSpec* spec, double m) {
  if (ctx->noFit || spec == nullptr) return 0;
  const bool adjusted = ctx->ddfm == 4 || ctx->ddfm == 5;
  for (std::int32_t k = 0; k < spec->nEntries; ++k) {
    const ContrastEntry& e = spec->entries[k];
    if (!e.valid) continue;
    const double n = std::max<std::int32_t>({e.nRows, e.nFixedRowCounts, e.nRandomRowCounts, 1});
    double bytes = kRowCopies * 8 * n * m;
    if (e.kind == 'c') bytes += 8 * triangle(n) * (adjusted ? 1 + kJointSquaresAdjusted : 1);
    else bytes += kTableBytesPerCell * kEstimateCells * n;
    const std::string_view keyword = e.kind == 'c' ? "CONTRAST" : "ESTIMATE";
    const Work item{label(kLabelRows, keyword, static_cast<std::int64_t>(e.line)), bytes};
    if (checkBeside(held, item, [&](const MemoryRefusal& r) {
          xpmlog(kCatalog, 1573, keyword, static_cast<std::int64_t>(e.line), count(n), count(m), r.need, r.limit,
                 r.memsize);
        }) != 0)
      return 1;
  }
  return 0;
}

// Points and parameters of the PARMS grid, 0 points when there is none to search. One list
// beside a model of one covariance parameter is a grid over it.
double gridPoints(const QrvContext* ctx, double* parms) {
  const ParmsSpec* p = ctx->parms;
  *parms = 0;
  if (p == nullptr || p->parmsData != nullptr) return 0;
  const bool oneParameter =
      ctx->nRandom == 0 && (ctx->repeated == nullptr || (ctx->repeated->type == kCovVC && ctx->repeated->groupCount <= 1));
  if (p->singleGroup) {
    *parms = oneParameter ? 1 : p->nValues;
    return oneParameter ? std::max(p->nValues, 1) : 1;
  }
  double points = 1;
  for (std::int32_t i = 0; i < p->nGroups; ++i) points *= std::max(p->groupSizes[i], 1.0);
  *parms = p->nGroups;
  return points;
}

// The Parameter Search table of the PARMS grid.
double gridBytes(const QrvContext* ctx) {
  if (ctx->noPrint || ctx->blup) return 0;
  double parms = 0;
  const double points = gridPoints(ctx, &parms);
  return kTableBytesPerCell * points * (parms + 1.0);
}

int checkParmsGrid(const QrvContext* ctx, const std::vector<Work>& held) {
  double parms = 0;
  const double points = gridPoints(ctx, &parms), bytes = gridBytes(ctx);
  if (points <= 1 || bytes <= 0) return 0;
  return checkBeside(held, Work{label(kLabelGrid), bytes}, [&](const MemoryRefusal& r) {
    xpmlog(kCatalog, 1574, count(points), r.need, r.limit, r.memsize);
  });
}

// The Mixed Model Equations table: a packed copy of the equations and a row of cells for each.
int checkMMEqTable(const QrvContext* ctx, const std::vector<Work>& held, double m) {
  if (!tablesPrinted(ctx) || !ctx->printFlags.mmeq) return 0;
  const LevContext* fixed = ctx->levRun.design;
  const double labels = 3.0 + (fixed ? fixed->nClass : 0) + (ctx->subjectDesign ? 1 : 0) + (ctx->groupDesign ? 1 : 0);
  const double bytes = 8 * (triangle(m) + m) + kTableBytesPerCell * m * (m + 1 + labels);
  return checkBeside(held, Work{label(kLabelTable, std::string_view("MMEq")), bytes}, [&](const MemoryRefusal& r) {
    xpmlog(kCatalog, 1641, std::string_view("MMEq"), std::string_view("MMEQ"), count(m), count(m + 1 + labels), r.need,
           r.limit, r.memsize);
  });
}

// The Solution for Random Effects table of the RANDOM statements with SOLUTION.
int checkRandomSolution(const QrvContext* ctx, const std::vector<Work>& held) {
  if (!tablesPrinted(ctx)) return 0;
  double rows = 0;
  for (int i = 0; i < ctx->nRandom; ++i)
    if (ctx->randomSpecs[i].solution) rows += statementColumns(ctx->randomSpecs[i]);
  if (rows == 0) return 0;
  const LevContext* fixed = ctx->levRun.design;
  const double cells = kStatisticCells + kLimitCells + (fixed ? fixed->nClass : 0) + 2;
  const double bytes = kTableBytesPerCell * rows * cells;
  return checkBeside(held, Work{label(kLabelTable, std::string_view("SolutionR")), bytes},
                     [&](const MemoryRefusal& r) {
                       xpmlog(kCatalog, 1641, std::string_view("SolutionR"), std::string_view("RANDOM / SOLUTION"),
                              count(rows), count(cells), r.need, r.limit, r.memsize);
                     });
}

// The LS-means of each LSMEANS effect: their rows over the fixed columns, their table and the
// table of their differences.
int checkLSMeans(const QrvContext* ctx, const std::vector<Work>& held) {
  const LSMeansSpec* spec = ctx->lsmeans;
  const LevContext* d = ctx->levRun.design;
  if (!spec || !d || ctx->noFit) return 0;
  const double p = static_cast<double>(ctx->nFixedColumns);
  const bool printed = tablesPrinted(ctx);
  for (std::int32_t k = 0; k < ctx->bookkeeping.nLsmeans; ++k) {
    const LSMeansEntry& e = spec->entries[k];
    for (std::int32_t j = 0; j < e.nEffects; ++j) {
      std::int32_t position = -1, matches = 0;
      zlevMatchKVTEfToEf(e.effects[j], d, nullptr, &position, &matches);
      if (position < 0) continue;
      const EffectRec& ef = d->effects[position];
      const double n = ef.nColumns;
      double diffs = 0;
      if (e.anom) diffs = n;
      else if (e.diff) diffs = e.diffKind == kDiffAll ? n * (n - 1) / 2 : n - 1;
      const double cells = kStatisticCells + (e.cl ? kLimitCells : 0) + ef.nAllClass;
      double bytes = 8 * n * p + 4 * diffs;
      if (printed) bytes += kTableBytesPerCell * (n * cells + diffs * (cells + ef.nAllClass));
      const Work item{label(kLabelLSMeans, nameOf(ef)), bytes};
      if (checkBeside(held, item, [&](const MemoryRefusal& r) {
            xpmlog(kCatalog, 1642, count(n), nameOf(ef), count(diffs), r.need, r.limit, r.memsize);
          }) != 0)
        return 1;
    }
  }
  return 0;
}

// A refusal costs only its BY group when other groups may still be fitted; a step without BY
// groups has nothing else to fit and ends with `code`.
int refuse(QrvContext* ctx, std::int32_t code) {
  raiseRc(ctx, ctx->nBy > 0 ? kGroupNotFitted : code);
  return 1;
}

}  // namespace

int QrvCheckGroupWork(QrvContext* ctx) {
  const Held h = heldWork(ctx);
  const double p = static_cast<double>(ctx->nFixedColumns), q = randomColumns(ctx), m = p + q;
  std::vector<Work> held;
  // The pieces that stay for the whole group, each beside those before it.
  const Work fixed{label(kLabelFixed), h.fixed};
  if (checkBeside(held, fixed, [&](const MemoryRefusal& r) {
        xpmlog(kCatalog, 1570, ctx->nFixedColumns, r.need, r.limit, r.memsize);
      }) != 0)
    return refuse(ctx, 1016);
  held.push_back(fixed);
  const Work equations{label(kLabelEquations), h.equations};
  if (checkBeside(held, equations, [&](const MemoryRefusal& r) {
        xpmlog(kCatalog, 1640, count(m), count(q), r.need, r.limit, r.memsize);
      }) != 0)
    return refuse(ctx, 1016);
  held.push_back(equations);
  const Work covariance{label(kLabelCovariance), h.covariance};
  if (checkBeside(held, covariance, [&](const MemoryRefusal& r) {
        xpmlog(kCatalog, 1571, count(h.parms), count(h.largestBlock), r.need, r.limit, r.memsize);
      }) != 0)
    return refuse(ctx, 1016);
  held.push_back(covariance);
  // The pieces that come and go one at a time: the grid while the estimation starts, the tables.
  if (checkParmsGrid(ctx, held) != 0 || checkContrastRows(ctx, held, ctx->contrasts, m) != 0 ||
      checkContrastRows(ctx, held, ctx->estimates, m) != 0 || checkLSMeans(ctx, held) != 0 ||
      checkMMEqTable(ctx, held, m) != 0 || checkRandomSolution(ctx, held) != 0)
    return refuse(ctx, 1016);
  return 0;
}

int QrvCheckParmsSets(QrvContext* ctx, std::int64_t sets, std::int64_t parms) {
  const Held h = heldWork(ctx);
  const std::vector<Work> held{{label(kLabelFixed), h.fixed},
                               {label(kLabelEquations), h.equations},
                               {label(kLabelCovariance), h.covariance}};
  const double n = static_cast<double>(sets), k = static_cast<double>(parms);
  // Each set as read and as a vector of its own, and its row of the Parameter Search table.
  double bytes = n * (16 * k + 64);
  if (!ctx->noPrint && !ctx->blup) bytes += kTableBytesPerCell * n * (k + 1);
  if (checkBeside(held, Work{label(kLabelParmsData), bytes}, [&](const MemoryRefusal& r) {
        xpmlog(kCatalog, 1643, sets, parms, r.need, r.limit, r.memsize);
      }) == 0)
    return 0;
  return refuse(ctx, 1016);
}

bool QrvWorkFits(const QrvContext* ctx, double bytes, WorkRefusal* refusal) {
  double held = heldWork(ctx).bytes(), budget = 0;
  if (ctx->gridSearchActive) held += gridBytes(ctx);
  if (!overMemoryBudget(held + bytes, &budget)) return true;
  if (refusal) {
    const MemoryRefusal r = memoryRefusal(held + bytes, budget);
    *refusal = {memoryRefusal(bytes, budget).need, memoryRefusal(held, budget).need, r.limit, r.memsize};
  }
  return false;
}

double QrvTableBytes(double rows, double cells) { return kTableBytesPerCell * rows * cells; }

int QrvCheckParmsSupported(QrvContext* ctx) {
  if (ctx->noIter) return 0;
  const std::int64_t free = ctx->nCovParms - ctx->heldCount;
  // REML draws on the n - rank(X) error contrasts of the data alone.
  const std::int64_t contrasts = ctx->nUsed - ctx->rankX;
  if (free <= std::max<std::int64_t>(contrasts, 1)) return 0;
  xpmlog(kCatalog, 1572, free, contrasts);
  return refuse(ctx, 1012);
}

}  // namespace qrv
