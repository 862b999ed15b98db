/*
 * Prints the least-squares means results of the current fit: a table of means for each usable
 * effect, then its differences and the slice tests where a request has them. QrvTableLSMeans first
 * collects column widths and the largest level counts over the requests, then resolves the slice
 * effects, and prints in a last pass. Table columns are bound to cells in State and in the
 * context, so a row is printed by filling those cells and then emitting it. Cell buffers must
 * therefore be sized before the columns are added and must not move until the table is closed.
 */
#include "inference/lsmeans_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "inference/ddf.h"
#include "inference/effect_containment.h"
#include "inference/group_fit.h"
#include "inference/hermite.h"
#include "inference/line.h"
#include "inference/lmatrix_table.h"
#include "inference/table_cells.h"
#include "levelize/design.h"
#include "levelize/model_effects.h"
#include "mme/covariate_centering.h"
#include "mme/matrix_status.h"
#include "mme/work_bounds.h"
#include "output/effect_names.h"
#include "output/table_kit.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/effect_parser.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

using cells::method;

constexpr std::int32_t kColChar = 6, kColDouble = 5;

// The view borrows the parser's text. A null effect or a null name gives an empty view, and a
// negative length counts as 0.
std::string_view displayText(const ParsedEffect* p) {
  return p && p->name ? std::string_view(p->name, static_cast<std::size_t>(std::max(p->nameLen, 0)))
                      : std::string_view();
}

// A catalog-856 text with text inserts, sized to what it holds.
template <class... A>
std::string catalogText(int number, const A&... inserts) {
  // Leaves 256 characters for the catalog text itself on top of the inserts; with inserts of 5 and
  // 7 characters the buffer holds 268.
  std::size_t room = 256;
  ((room += std::string_view(inserts).size()), ...);
  std::string out(room, ' ');
  const int n = xpmstr(std::span<char>(out.data(), out.size()), 856, number, inserts...);
  // The returned length is clamped to the buffer, so a negative result gives an empty string and
  // an oversized one cannot make the string grow.
  out.resize(static_cast<std::size_t>(std::clamp<int>(n, 0, static_cast<int>(out.size()))));
  return out;
}

void setContents(TableContext* tc, const std::string& text) {
  method(tc->table, kYdlSetDynamics,
         {argText(kKeyContents, ydltxt(text.data(), static_cast<std::int32_t>(text.size())))});
}

void setUp(TableContext* tc, const char* name, const std::string& title, const std::string& contents) {
  QrvSetUpTable(tc, name, title.data(), static_cast<std::int32_t>(title.size()), 0);
  tables::setIntegerDynamic(tc, "printeffect", 0);
  setContents(tc, contents);
}

// The statistics of one table row.
struct RowStats {
  // The order matters: fillSingle, allMissing and slicesTable assign this struct with positional
  // brace lists, so a member inserted or moved here shifts values into the wrong columns.
  double estimate, stdErr, ddf, stat, p, alpha, lower, upper, numDf;
};

// Everything one call keeps: union widths, cells, the line record, the slice effects.
struct State {
  QrvContext* ctx;
  GroupFit fit;
  LevContext* fixed;
  LSMeansSpec* spec;
  // p is the number of fixed-effect columns and m the order of the mixed model equations. A
  // coefficient row is m long once widen has run, with its entries from p on being zero.
  std::int64_t p = 0, m = 0;
  double scale = 0;
  // Indexed by CLASS variable; a width of 0 means that no effect of that kind of table uses the
  // variable. These are unions over the requests, so the tables of one kind share a set of
  // columns.
  std::vector<std::int32_t> classWidths, diffClassWidths, sliceClassWidths;
  std::vector<std::int32_t> eftWidths, diffEftWidths;
  std::int32_t effectWidth = 1, sliceWidth = 1;
  // Largest column count among the usable effects that ask for covariances (K) or correlations
  // (Kr). It sets how many Cov and Corr columns are defined, also for effects with fewer levels.
  std::int32_t K = 0, Kr = 0;
  std::vector<double> covCells, corrCells;
  // Owns the generated column names while the table refers to them. It is reserved before use
  // because a reallocation would move short strings and leave the pointers from c_str() and data()
  // dangling.
  std::vector<std::string> columnNames;
  RowStats row{};
  LineRec line{};
  // Limit and work storage for a line record of a single row; slicesTable points the same record
  // at larger arrays of its own.
  double lb = 0, lcl = 0, work[2] = {0, 0};
  // Second level of a difference.
  std::vector<char> secondText;  // secondSlot characters per CLASS variable
  std::int32_t secondSlot = 1;
  std::vector<double> secondValues;
  std::vector<char> secondEft;
  // Fixed-length text cells without a terminating zero; they are written with memcpy of exactly 3
  // and 5 characters.
  char anomDiff[3] = {'N', 'o', ' '};
  char tails[5] = {'B', 'o', 't', 'h', ' '};
  std::vector<double> average;
  std::vector<double> diffRow;
  // Slice effects, request by request.
  std::vector<std::vector<EffectRec>> slices;
  // Marks, by request and slice, the slices that at least one effect of the request contains; the
  // printing pass skips the others.
  std::vector<std::vector<char>> sliceUsed;
};

std::int32_t nameWidthLimit(const State& s) { return std::max(s.ctx->textLength, 1); }

// An effect can be printed when its rows were formed and it either has constructed parts or is
// made of CLASS variables alone with at least one column. Both passes use this same test, so the
// widths collected in the first cover what the last prints.
bool usable(const LSMeansEntry& e, std::int32_t j, const LevContext* d) {
  if (!e.rows || !e.modelIndex || e.modelIndex[j] < 0 || !e.rows[j]) return false;
  const EffectRec& ef = d->effects[e.modelIndex[j]];
  return ef.nParts > 0 || (ef.nCont == 0 && ef.nAllClass > 0 && ef.nColumns > 0);
}

// The width is kept at 1 or more because 0 is the mark of an unused variable. Variables outside
// the vector are ignored.
void markClass(std::vector<std::int32_t>& widths, const EffectRec& ef, const QrvContext* ctx) {
  for (std::int32_t k = 0; k < ef.nAllClass; ++k) {
    const std::int32_t v = ef.allClass[k];
    if (v >= 0 && static_cast<std::size_t>(v) < widths.size())
      widths[static_cast<std::size_t>(v)] = std::max(ctx->classLevelWidthsFixed[v], 1);
  }
}

// Gives 1 for the CLASS variables of this effect and 0 for the rest. With effects A and A*B
// requested, both tables define columns for A and B, and the table for A passes 0 for B.
std::vector<std::int32_t> classPrint(const State& s, const EffectRec& ef) {
  std::vector<std::int32_t> print(s.classWidths.size(), 0);
  for (std::int32_t k = 0; k < ef.nAllClass; ++k)
    if (ef.allClass[k] >= 0 && static_cast<std::size_t>(ef.allClass[k]) < print.size()) print[ef.allClass[k]] = 1;
  return print;
}

// The counterpart of classPrint for constructed effects, indexed by their position in the design;
// it is empty when State has no constructed widths.
std::vector<std::int32_t> eftPrint(const State& s, const EffectRec& ef) {
  std::vector<std::int32_t> print(s.eftWidths.size(), 0);
  for (std::int32_t k = 0; k < ef.nParts; ++k)
    if (static_cast<std::size_t>(ef.parts[k]) < print.size()) print[ef.parts[k]] = 1;
  return print;
}

void statisticColumns(State& s, TableContext* tc) {
  QrvAddColumnD(tc, "Estimate", &s.row.estimate, 237);
  QrvAddColumnD(tc, "StdErr", &s.row.stdErr, 238);
  QrvAddColumnD(tc, "DF", &s.row.ddf, 239);
  QrvAddColumnD(tc, "tValue", &s.row.stat, 240);
}

void limitColumns(State& s, TableContext* tc) {
  QrvAddColumnD(tc, "Alpha", &s.row.alpha, 242);
  QrvAddColumnD(tc, "Lower", &s.row.lower, 243);
  QrvAddColumnD(tc, "Upper", &s.row.upper, 244);
}

void allMissing(RowStats& r) {
  const double miss = missingValue();
  r = {miss, miss, miss, miss, miss, miss, miss, miss, miss};
}

// The denominator DF of an effect: the request's DF= when given, else the effect's.
double effectDdf(const State& s, const LSMeansEntry& e, std::int32_t model) {
  if (!isMissing(e.df)) return e.df;
  return s.fit.ddf && s.fit.ddf->denDf ? s.fit.ddf->denDf[model] : missingValue();
}

// One estimable row L (p + q doubles): estimate, SE, t and p; everything but the estimate
// missing when the residual variance that scales C is missing.
void fillSingle(State& s, const LSMeansEntry& e, const double* L, double ddf, std::int32_t side) {
  LineRec& l = s.line;
  QrvLineInit(s.fit, &l);
  l.lb = &s.lb;
  l.lcl = &s.lcl;
  l.work = s.work;
  l.nRows = 1;
  l.nCols = static_cast<std::int32_t>(s.m);
  l.L = L;
  l.numDf = 1;
  l.ddf = ddf;
  // An infinite or missing DF selects the z form instead of t. With ddf 12 tFlag is set and the
  // record gets 12; with infinite ddf zFlag is set and the record gets a missing DF, while the
  // printed row still shows infinity.
  const bool infinite = !isMissing(ddf) && std::isinf(ddf);
  l.tFlag = !isMissing(ddf) && !infinite;
  l.zFlag = !l.tFlag;
  if (infinite) l.ddf = missingValue();
  l.clFlag = e.cl;
  l.alpha = e.cl ? e.alpha : missingValue();
  l.side = side;
  QrvLineFill(&l, s.scale);
  // The DF comes from the argument and not from the record, where an infinite value has been
  // replaced by missing. Alpha stays missing unless limits were requested.
  s.row = {l.estimate, l.stdErr, ddf, l.stat, l.p, e.cl ? l.alpha : missingValue(), l.lower, l.upper, 1};
  if (isMissing(s.scale) && s.fit.unitResidual) {
    // Without sigma^2 the variance of C is unscaled: no standard error, limits or test.
    const double miss = missingValue();
    s.row.stdErr = s.row.stat = s.row.p = s.row.lower = s.row.upper = miss;
  }
}

// LS-means rows of p + q doubles (a zero random part).
void widen(State& s, LsmCoef& rows) {
  // Must run once per set of rows and before anything else reads them, because the rest of the
  // code steps by m. With p = 3 and m = 5, row 1 moves from offset 3 to offset 5; a second call
  // would read the wide rows with the narrow step.
  if (s.m == s.p || rows.nRows == 0) return;
  auto* wide = poolArray<double>(tables::groupPool(s.ctx), static_cast<std::size_t>(rows.nRows * s.m),
                                 0x3006 | kPoolNoFail);
  for (std::int32_t i = 0; i < rows.nRows; ++i)
    std::copy(rows.rows + i * s.p, rows.rows + (i + 1) * s.p, wide + i * s.m);
  // The new block belongs to the group's pool, so nothing here frees it and the rows last as long
  // as that pool does.
  rows.rows = wide;
}

// ANOM average row over the effect's rows; false when the weights cannot be formed.
bool anomAverage(State& s, LSMeansEntry& e, std::int32_t j) {
  const LsmCoef& rows = *e.rows[j];
  double* v = e.anomVariances ? e.anomVariances[j] : nullptr;
  const std::int32_t r = rows.nRows;
  double W = 0;
  bool missingRow = !v;
  // One missing coefficient in the rows is enough to give up the average, as is a lack of
  // variances.
  for (std::int64_t k = 0; k < r * s.m && !missingRow; ++k) missingRow = isMissing(rows.rows[k]);
  const std::int32_t* flags = e.rowFlags ? e.rowFlags[j] : nullptr;
  bool anyNonEst = false;
  for (std::int32_t i = 0; i < r && flags; ++i) anyNonEst |= flags[i] != 0;
  if (missingRow) {
    W = missingValue();
  } else if (!anyNonEst && e.lsmMethod != 9) {
    // Inverse-variance weights: variances 1 and 0.5 give W = 1 + 2 = 3, hence weights 1/3 and 2/3.
    // A variance at or below the singularity tolerance makes W missing, which also avoids dividing
    // by zero.
    for (std::int32_t i = 0; i < r && !isMissing(W); ++i) W = v[i] <= e.singular ? missingValue() : W + 1 / v[i];
  } else {
    // With a non-estimable row, or with method 9, the rows count equally. The ones overwrite the
    // entry's variances in place, so that the sum below works for both cases: four rows give W = 4
    // and weights of 1/4.
    for (std::int32_t i = 0; i < r; ++i) v[i] = 1;
    W = r;
  }
  if (isMissing(W) || W < e.singular) {
    // Failure is recorded on the entry itself. The main loop tests groupDiff after the preparation
    // and so prints no Diffs table for this effect, nor for later effects of the same entry.
    e.groupAnom = e.groupDiff = 0;
    return false;
  }
  std::fill(s.average.begin(), s.average.end(), 0.0);
  // Only the first p columns are summed; the random part of the average stays at the zero set
  // above.
  for (std::int32_t i = 0; i < r; ++i)
    for (std::int64_t c = 0; c < s.p; ++c) s.average[static_cast<std::size_t>(c)] += rows.rows[i * s.m + c] / (v[i] * W);
  return true;
}

// Sets the second-level cells before the tables of an effect are printed. Variables outside the
// effect get the not-applicable value and those in it a missing one, which nameSecond can later
// replace with level values.
void anomPreparation(State& s, LSMeansEntry& e, std::int32_t j, const EffectRec& ef) {
  const double na = globalControlBlock().constants->notApplicable;
  std::fill(s.secondValues.begin(), s.secondValues.end(), na);
  for (std::int32_t k = 0; k < ef.nAllClass; ++k)
    s.secondValues[static_cast<std::size_t>(ef.allClass[k])] = missingValue();
  std::memcpy(s.anomDiff, e.groupAnom ? "Yes" : "No ", 3);
  if (!e.groupAnom) return;
  const std::int32_t slot = s.secondSlot;
  std::fill(s.secondText.begin(), s.secondText.end(), ' ');
  // Copying three characters needs slots of at least three; QrvTableLSMeans guarantees this by
  // widening secondSlot whenever a request uses ANOM.
  for (std::int32_t k = 0; k < ef.nAllClass; ++k)
    std::memcpy(s.secondText.data() + static_cast<std::size_t>(ef.allClass[k]) * slot, "Avg", 3);
  // This step has to equal the one secondEft was allocated with. The two agree because this
  // function is called only when anyAnom is set, where the allocation uses the same minimum of 3.
  const std::int32_t ew = std::max(s.ctx->eftLevelWidth, 3);
  std::fill(s.secondEft.begin(), s.secondEft.end(), ' ');
  for (std::int32_t k = 0; k < ef.nParts; ++k)
    std::memcpy(s.secondEft.data() + static_cast<std::size_t>(ef.parts[k]) * ew, "Avg", 3);
  // The result can be dropped, because a failure has already cleared the flags that the main loop
  // looks at.
  anomAverage(s, e, j);
}

// ---- the LSMeans table ---------------------------------------------------------------------

void lsmeansTable(State& s, LSMeansEntry& e, std::int32_t j, const EffectRec& ef, const LsmCoef& rows) {
  QrvContext* ctx = s.ctx;
  TableContext* tc = ctx->tables;
  const std::string_view name = displayText(e.effects[j]);
  const std::int32_t r = rows.nRows;
  const std::int32_t* flags = e.rowFlags ? e.rowFlags[j] : nullptr;
  bool cov = e.cov, corr = e.corr;
  if (cov || corr) {
    // A cell of each column in each of the n rows, and the covariance of the LS-means behind them
    // (packed, with the solves for the rows and a centred copy of them).
    const double n = r, columns = (cov ? s.K : 0) + (corr ? s.Kr : 0);
    // Bytes for the packed triangle plus the solves: with n = 4, m = 10 and centring this is 8 *
    // (10 + 40 * 2) = 720. Computing in double keeps large products from overflowing an integer.
    const double work = 8 * (n * (n + 1) / 2 + n * static_cast<double>(s.m) * (s.fit.fixedCentring ? 2 : 1));
    if (WorkRefusal refusal; !QrvWorkFits(ctx, work + QrvTableBytes(n, columns), &refusal)) {
      const std::string_view which = cov && corr ? "COV CORR" : cov ? "COV" : "CORR";
      xpmlog(856, 1654, which, name, std::int64_t{r}, static_cast<std::int64_t>(n * columns), refusal.need, refusal.held,
             refusal.limit, refusal.memsize);
      raiseRc(ctx, kWarningCode);
      // A refusal costs only the matrix columns. The means are still printed, and the return code
      // is raised to a warning.
      cov = corr = false;
    }
  }
  std::vector<double> V;
  if (cov || corr) {
    const double order = r;
    // Stops when the packed element count passes 2^53, beyond which a double no longer counts
    // exactly, or when its size of 8 bytes per element passes 2^64.
    if (order * (order + 1) / 2 > 9007199254740992.0 || 4.0 * order * (order + 1) > 1.8446744073709552e19) {
      xpmlog(856, 349);
      xexit(1012);
    }
    V.assign(static_cast<std::size_t>(r) * (r + 1) / 2 + 1, 0.0);
    if (!s.fit.mme) {
      xpmlog(856, 1100);
      xexit(1012);
    }
    // The rows are for the columns as read; C may be for fixed covariates about their means.
    std::vector<double> centred;
    const double* forC = rows.rows;
    if (s.fit.fixedCentring) {
      // Centring is done on a copy because fillSingle later needs the rows as they were.
      centred.assign(rows.rows, rows.rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(s.m));
      for (std::int32_t a = 0; a < r; ++a) qrvCentreFixedCoefficients(s.fit.fixedCentring, centred.data() + static_cast<std::size_t>(a) * s.m);
      forC = centred.data();
    }
    qrvMatrixCheck(s.fit.mme->inverseQuadraticForm(forC, V.data(), r, 22));
    if (!isMissing(s.scale))
      for (double& x : V) x *= s.scale;
    else if (s.fit.unitResidual)
      std::fill(V.begin(), V.end(), missingValue());
    for (std::int32_t a = 0; a < r; ++a)
      if (flags && flags[a])
        for (std::int32_t b = 0; b < r; ++b) {
          const std::int64_t hi = std::max(a, b), lo = std::min(a, b);
          // A non-estimable mean loses its row and its column in the packed lower triangle, where
          // element (hi, lo) is at hi * (hi + 1) / 2 + lo; the pair 3 and 1 is at 6 + 1 = 7.
          V[static_cast<std::size_t>(hi * (hi + 1) / 2 + lo)] = missingValue();
        }
  }
  setUp(tc, "LSMeans", catalogText(660, name), catalogText(1074, name));
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, std::min(s.effectWidth, nameWidthLimit(s)), 236);
  if (!s.eftWidths.empty()) {
    const std::vector<std::int32_t> print = eftPrint(s, ef);
    QrvAddColEftPrt(tc, ctx, s.eftWidths.data(), print.data());
  }
  const std::vector<std::int32_t> print = classPrint(s, ef);
  QrvAddColClassPrt(tc, ctx, s.classWidths.data(), print.data(), ctx->levelTextBuffer, ctx->classLevelValues);
  statisticColumns(s, tc);
  QrvAddColumnD(tc, "Probt", &s.row.p, 241);
  if (e.cl) limitColumns(s, tc);
  s.columnNames.clear();
  // Room for all Cov and Corr names at once, so that the earlier c_str() pointers survive the
  // later additions.
  s.columnNames.reserve(static_cast<std::size_t>(s.K + s.Kr));
  // K can exceed this effect's level count; WriteCovCorr leaves the surplus cells missing.
  if (cov)
    for (std::int32_t k = 0; k < s.K; ++k) {
      s.columnNames.push_back("Cov" + std::to_string(k + 1));
      QrvAddColumnDG(tc, s.columnNames.back().c_str(), &s.covCells[static_cast<std::size_t>(k)], nullptr, 680, k + 1,
                     "Cov");
    }
  if (corr)
    for (std::int32_t k = 0; k < s.Kr; ++k) {
      s.columnNames.push_back("Corr" + std::to_string(k + 1));
      QrvAddColumnDG(tc, s.columnNames.back().c_str(), &s.corrCells[static_cast<std::size_t>(k)], nullptr, 681,
                     k + 1, "Corr");
    }
  tables::endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.LSMeans");
  const double ddf = effectDdf(s, e, e.modelIndex[j]);
  for (std::int32_t i = 0; i < r; ++i) {
    // Writes the names and values of level i into the context's cells, which the Effect and CLASS
    // columns are bound to. It must come before the row is emitted.
    EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, s.fixed, &ef, i,
               ctx->maxClassWidth, 0);
    const bool nonEstimable = flags && flags[i];
    if (nonEstimable) allMissing(s.row);
    else fillSingle(s, e, rows.rows + i * s.m, ddf, 0);
    if (cov)
      WriteCovCorr(s.K, s.covCells.data(), V.data(), 'v', r, i, e.singular, nonEstimable);
    if (corr)
      WriteCovCorr(s.Kr, s.corrCells.data(), V.data(), 'r', r, i, e.singular, nonEstimable);
    tables::emitRow(tc);
  }
  QrvCloseTable(tc);
}

// ---- the Diffs table -------------------------------------------------------------------------

// The levels of column c of the effect into the second-level cells.
void nameSecond(State& s, const EffectRec& ef, std::int64_t c) {
  QrvContext* ctx = s.ctx;
  const std::int32_t slot = s.secondSlot;
  std::vector<std::int32_t> lengths(s.secondValues.size(), 0);
  // The constructed-effect texts always go to the context's area: keep the first level's there.
  const std::size_t eftBytes =
      ctx->eftLevelTexts && s.fixed->nEft > 0 ? static_cast<std::size_t>(ctx->eftLevelWidth) * s.fixed->nEft : 0;
  // Where there is no text area eftBytes is 0, which makes this copy empty and skips the restore
  // at the end.
  std::vector<char> keep(ctx->eftLevelTexts, ctx->eftLevelTexts + eftBytes);
  std::vector<char> name(static_cast<std::size_t>(nameWidthLimit(s)) + 1, ' ');
  std::vector<double> raw(s.secondValues.size(), missingValue());
  std::fill(s.secondText.begin(), s.secondText.end(), ' ');
  EffectNam1(name.data(), s.secondText.data(), lengths.data(), raw.data(), s.fixed, &ef, c, slot, 0);
  // Values go through a separate array so that variables the call leaves missing keep what their
  // cell held, such as the not-applicable value from anomPreparation.
  for (std::size_t k = 0; k < raw.size(); ++k)
    if (!isMissing(raw[k])) s.secondValues[k] = raw[k];
  if (eftBytes > 0) {
    // Recovers the step between texts from the buffer size, which was allocated as the number of
    // constructed effects times the step. It can be larger than the context's width, hence the
    // minimum in the copy.
    const std::int32_t ew = static_cast<std::int32_t>(s.secondEft.size() / static_cast<std::size_t>(s.fixed->nEft));
    for (std::int32_t k = 0; k < s.fixed->nEft; ++k)
      std::memcpy(s.secondEft.data() + static_cast<std::size_t>(k) * ew,
                  ctx->eftLevelTexts + static_cast<std::size_t>(k) * ctx->eftLevelWidth,
                  static_cast<std::size_t>(std::min(ew, ctx->eftLevelWidth)));
    // Puts the first level's texts back, since the first-level columns read the context's area
    // when the row is emitted.
    std::memcpy(ctx->eftLevelTexts, keep.data(), eftBytes);
  }
}

// Fills the context's own cells, the first-level side of a difference; nameSecond fills the cells
// in State.
void nameFirst(State& s, const EffectRec& ef, std::int64_t c) {
  QrvContext* ctx = s.ctx;
  EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, s.fixed, &ef, c,
             ctx->maxClassWidth, 0);
}

void secondColumns(State& s, TableContext* tc, const LSMeansEntry& e, const EffectRec& ef) {
  QrvContext* ctx = s.ctx;
  const LevContext* d = ctx->levRun.design;
  if (!d) return;
  const std::int32_t slot = s.secondSlot;
  const std::vector<std::int32_t> print = classPrint(s, ef);
  for (std::int32_t i = 0; i < d->nClass && static_cast<std::size_t>(i) < s.diffClassWidths.size(); ++i) {
    // Variables that no difference table needs get no column. One that another effect needs does
    // get a column, with its print flag at 0 for this effect.
    if (s.diffClassWidths[static_cast<std::size_t>(i)] == 0) continue;
    const OutputVariable described = outputVariable(d->classVars[i].var);  // copied by the column
    const OutputVariable* var = &described;
    s.columnNames.push_back("_" + std::string(var->name));
    const std::string& colName = s.columnNames.back();
    TextHandle text = ydltxt(colName.data(), static_cast<std::int32_t>(colName.size()));
    // Against an ANOM average the cell holds the text Avg, so three characters are enough.
    const std::int32_t width = e.groupAnom ? 3 : s.diffClassWidths[static_cast<std::size_t>(i)];
    // A numeric variable is bound to its value, except for ANOM, where Avg is no number and the
    // text cell has to be used instead.
    if (var->numeric && !e.groupAnom) {
      method(tc->table, kYdlAddColumn,
             {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &s.secondValues[static_cast<std::size_t>(i)]),
              argText(kKeyName, text), argText(kKeyLabel, text), argVariable(kKeyVariable, var),
              argInt(kKeyFormatWidth, width), argText(kKeyTemplate, ydltxt("_NumVar", -1)),
              argText(kKeyDynamicName, ydltxt("prt", -1)), argInt(kKeyDynamicValue, print[static_cast<std::size_t>(i)])});
    } else {
      // Bound to the variable as well, so that a blank is its missing value, as in the numeric form.
      method(tc->table, kYdlAddColumn,
             {argInt(kKeyDataType, kColChar), argCell(kKeyCell, s.secondText.data() + static_cast<std::size_t>(i) * slot),
              argText(kKeyName, text), argText(kKeyLabel, text), argVariable(kKeyVariable, var),
              argInt(kKeyLength, std::min(width, slot)),
              argText(kKeyTemplate, ydltxt("_Var", -1)), argText(kKeyDynamicName, ydltxt("prt", -1)),
              argInt(kKeyDynamicValue, print[static_cast<std::size_t>(i)]), argText(kKeyDynamicName, ydltxt("width", -1)),
              argInt(kKeyDynamicValue, width)});
    }
  }
}

// Adds columns for this effect's own constructed parts only, unlike secondColumns, which goes over
// the union and relies on print flags.
void secondEftColumns(State& s, TableContext* tc, const LSMeansEntry& e, const EffectRec& ef) {
  QrvContext* ctx = s.ctx;
  const LevContext* d = ctx->levRun.design;
  if (!d || !d->efts || ef.nParts == 0 || s.fixed->nEft == 0) return;
  const std::int32_t ew = static_cast<std::int32_t>(s.secondEft.size() / static_cast<std::size_t>(s.fixed->nEft));
  for (std::int32_t k = 0; k < ef.nParts; ++k) {
    const std::int32_t x = ef.parts[k];
    if (x >= d->nEft) continue;
    const EftRec& te = d->efts[x];
    const std::string_view full(te.name ? te.name : "", te.name ? static_cast<std::size_t>(std::max(te.nameLen, 0)) : 0);
    const std::string_view nm = full.substr(0, static_cast<std::size_t>(std::max(ctx->nameLen, 0)));
    const std::int32_t longestLevel =
        ctx->eftLevelWidths ? std::max(ctx->eftLevelWidths[x], te.maxLevelNameLen) : te.maxLevelNameLen;
    s.columnNames.push_back("_" + std::string(nm));
    const std::string& colName = s.columnNames.back();
    TextHandle text = ydltxt(colName.data(), static_cast<std::int32_t>(colName.size()));
    // For ANOM the width leaves room for Avg. The column length is cut to the step between texts
    // below, so a cell never reaches into its neighbour.
    const std::int32_t width = e.groupAnom ? std::max(3, ctx->eftLevelWidth) : std::min(ctx->nameLen, longestLevel);
    method(tc->table, kYdlAddColumn,
           {argInt(kKeyDataType, kColChar), argCell(kKeyCell, s.secondEft.data() + static_cast<std::size_t>(x) * ew),
            argText(kKeyName, text), argText(kKeyLabel, text), argInt(kKeyLength, std::min(width, ew)),
            argText(kKeyTemplate, ydltxt("_Var", -1)), argText(kKeyDynamicName, ydltxt("width", -1)),
            argInt(kKeyDynamicValue, std::min(width, ew))});
  }
}

void diffsTable(State& s, LSMeansEntry& e, std::int32_t j, const EffectRec& ef, LsmCoef& rows) {
  QrvContext* ctx = s.ctx;
  TableContext* tc = ctx->tables;
  const std::int32_t* flags = e.diffFlags ? e.diffFlags[j] : nullptr;
  if (!flags) return;
  const std::string_view name = displayText(e.effects[j]);
  // ANOM takes precedence over the difference kind stored in the entry.
  const std::int32_t kind = e.groupAnom ? kDiffAnom : e.diffKind;
  const bool oneSided = kind == kDiffControlU || kind == kDiffControlL;
  setUp(tc, "Diffs", catalogText(662, name), catalogText(1075, name));
  tables::setIntegerDynamic(tc, "printatvar", 0);
  s.columnNames.clear();
  // An upper bound on the names that secondEftColumns and secondColumns add: one per constructed
  // part and one per CLASS variable.
  s.columnNames.reserve(s.secondValues.size() + static_cast<std::size_t>(ef.nParts) + 1);
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, std::min(s.effectWidth, nameWidthLimit(s)), 236);
  if (!s.diffEftWidths.empty()) {
    const std::vector<std::int32_t> print = eftPrint(s, ef);
    QrvAddColEftPrt(tc, ctx, s.diffEftWidths.data(), print.data());
  }
  secondEftColumns(s, tc, e, ef);
  const std::vector<std::int32_t> print = classPrint(s, ef);
  QrvAddColClassPrt(tc, ctx, s.diffClassWidths.data(), print.data(), ctx->levelTextBuffer, ctx->classLevelValues);
  secondColumns(s, tc, e, ef);
  statisticColumns(s, tc);
  if (s.spec->mixedTails) QrvAddColumnS(tc, "Tails", s.tails, 5, 674);
  QrvAddColumnD(tc, "Probt", &s.row.p, oneSided && e.nControlValues > 0 ? 676 : 241);
  if (e.cl) limitColumns(s, tc);
  if (s.spec->anyAnom) QrvAddColumnS(tc, "AnomDiff", s.anomDiff, 3, 659);
  tables::endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.Diffs");
  // The cell is already bound to its column, but no row has been emitted yet, so setting it here
  // is in time for all rows.
  std::memcpy(s.tails, oneSided ? "Upper" : "Both ", 5);

  const double ddf = effectDdf(s, e, e.modelIndex[j]);
  const std::int32_t r = rows.nRows;
  const std::int32_t side = oneSided ? 1 : 0;
  std::int32_t f = 0;
  // The counter f pairs differences with their estimability flags by order of printing. For three
  // levels and all pairs, (0,1), (0,2) and (1,2) use flags 0, 1 and 2, so changing the loops below
  // would attach flags to the wrong pairs. It advances for non-estimable differences as well.
  auto emit = [&](const double* a, const double* b) {
    for (std::int64_t c = 0; c < s.m; ++c) s.diffRow[static_cast<std::size_t>(c)] = a[c] - b[c];
    if (f < e.nDiffs[j] && flags[f] == 0) fillSingle(s, e, s.diffRow.data(), ddf, side);
    else allMissing(s.row);
    ++f;
    tables::emitRow(tc);
  };
  auto L = [&](std::int32_t i) { return rows.rows + i * s.m; };
  const std::int32_t control = e.controlIndex ? e.controlIndex[j] : 0;
  if (kind == kDiffAll) {
    for (std::int32_t a = 0; a + 1 < r; ++a)
      for (std::int32_t b = a + 1; b < r; ++b) {
        nameFirst(s, ef, a);
        nameSecond(s, ef, b);
        emit(L(a), L(b));
      }
  } else if (kind == kDiffControl || kind == kDiffControlU) {
    // The second level is the same for the whole table, so its name is set once, before the loop.
    nameSecond(s, ef, control);
    for (std::int32_t k = 0; k < r; ++k) {
      if (k == control) continue;
      nameFirst(s, ef, k);
      emit(L(k), L(control));
    }
  } else if (kind == kDiffControlL) {
    for (std::int32_t k = 0; k < r; ++k) {
      if (k == control) continue;
      // The lower-tailed comparison is printed as control minus level, with the same side code as
      // the upper one; swapping the operands turns one tail into the other.
      nameFirst(s, ef, control);
      nameSecond(s, ef, k);
      emit(L(control), L(k));
    }
  } else if (kind == kDiffAnom) {
    for (std::int32_t b = 0; b < r; ++b) {
      nameFirst(s, ef, b);
      // The second-level cells still hold Avg from anomPreparation, which also formed the average
      // row used here.
      emit(L(b), s.average.data());
    }
  }
  QrvCloseTable(tc);
}

// ---- the Slices tables ------------------------------------------------------------------------

// The level combinations of a slice effect: those of the LS-means effect that contains it,
// restricted to the slice's variables, distinct and in order.
void sliceLevels(EffectRec& slice, const EffectRec& ef, MemPool* pool) {
  // Requires the slice's variables to be in ef, which the caller establishes with zlevefc. A
  // variable not found would keep position -1 and index before the level row.
  const std::int32_t n = slice.nAllClass;
  std::vector<std::int32_t> at(static_cast<std::size_t>(n), -1);
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t k = 0; k < ef.nAllClass; ++k)
      if (ef.allClass[k] == slice.allClass[i]) at[static_cast<std::size_t>(i)] = k;
  std::vector<std::vector<std::int32_t>> combos;
  for (std::int64_t c = 0; c < ef.nColumns; ++c) {
    const std::int32_t* row = effectLevelRow(&ef, c);
    if (!row) continue;
    std::vector<std::int32_t> key(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) key[static_cast<std::size_t>(i)] = row[at[static_cast<std::size_t>(i)]];
    combos.push_back(key);
  }
  std::sort(combos.begin(), combos.end());
  // Duplicates are adjacent only after the sort. An effect A*B with levels (1,1), (1,2), (2,1)
  // sliced by A gives the keys 1, 1, 2 and so two slice levels.
  combos.erase(std::unique(combos.begin(), combos.end()), combos.end());
  slice.nCombos = slice.nColumns = static_cast<std::int32_t>(combos.size());
  // The extra element keeps the request above zero when there are no combinations.
  slice.combos = poolArray<std::int32_t>(pool, combos.size() * static_cast<std::size_t>(std::max(n, 1)) + 1,
                                         0x3006 | kPoolNoFail);
  for (std::size_t c = 0; c < combos.size(); ++c)
    std::copy(combos[c].begin(), combos[c].end(), slice.combos + c * static_cast<std::size_t>(n));
  slice.levelTable = nullptr;
}

void slicesTable(State& s, LSMeansEntry& e, const EffectRec& E, std::int32_t j, EffectRec& S, std::int32_t k) {
  QrvContext* ctx = s.ctx;
  TableContext* tc = ctx->tables;
  const LsmCoef& rows = *e.rows[j];
  const std::int32_t* flags = e.rowFlags ? e.rowFlags[j] : nullptr;
  // The levels depend on the containing effect, so they are rebuilt for each pair of effects and
  // overwrite those of the previous one.
  sliceLevels(S, E, tables::groupPool(ctx));
  const std::string_view eName = displayText(e.effects[j]), sName = displayText(e.sliceEffects[k]);
  setUp(tc, "Slices", catalogText(669, eName, sName), catalogText(1076, eName, sName));
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, std::min(s.sliceWidth, nameWidthLimit(s)), 236);
  const std::vector<std::int32_t> print = classPrint(s, S);
  QrvAddColClassPrt(tc, ctx, s.sliceClassWidths.data(), print.data(), ctx->levelTextBuffer, ctx->classLevelValues);
  // The same labels as the Tests and Contrasts tables.
  QrvAddColumnD(tc, "NumDF", &s.row.numDf, 483);
  QrvAddColumnD(tc, "DenDF", &s.row.ddf, 482);
  QrvAddColumnD(tc, "FValue", &s.row.stat, 485);
  QrvAddColumnD(tc, "ProbF", &s.row.p, 487);
  // Any status at or above 0 is success; a warning-level one must not fail the step.
  const std::int32_t status = wobmth(tc->table, nullptr, kYdlEndColumns, 0, nullptr);
  if (status < 0) zydlexit(status);
  QrvOutputTable(tc, "Stat.Quorvel.Slices");
  const double ddf = effectDdf(s, e, e.modelIndex[j]);
  std::vector<double> L, lb, lcl, work;
  for (std::int32_t level = 0; level < S.nColumns; ++level) {
    EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, s.fixed, &S,
               level, ctx->maxClassWidth, 0);
    // The Effect cell shows the LS-means effect.
    tables::putText(ctx->textBuffer, std::min(s.sliceWidth, nameWidthLimit(s)), eName);
    std::vector<std::int32_t> marked;
    // Collects the estimable means whose level agrees with this slice level; non-estimable ones
    // are left out of the test.
    for (std::int32_t i = 0; i < rows.nRows; ++i)
      if (!(flags && flags[i]) && classCompatible(&E, i, &S, level)) marked.push_back(i);
    const std::int32_t m = static_cast<std::int32_t>(marked.size());
    const std::int32_t count = std::max(m - 1, 0);
    // The zero fill supplies the random part of the rows, as the loop writes only the first p
    // columns.
    L.assign(static_cast<std::size_t>(count * s.m), 0.0);
    // Equality of m means is tested as m - 1 differences from the first. Marked rows 0, 2 and 5
    // give the two rows L0 - L2 and L0 - L5, and 2 numerator DF are passed on.
    for (std::int32_t t = 1; t < m; ++t)
      for (std::int64_t c = 0; c < s.p; ++c)
        L[static_cast<std::size_t>((t - 1) * s.m + c)] =
            rows.rows[marked[0] * s.m + c] - rows.rows[marked[static_cast<std::size_t>(t)] * s.m + c];
    // At least one element, so that the record gets real storage even when there is nothing to
    // compare.
    const std::size_t M = static_cast<std::size_t>(std::max(count, 1));
    lb.assign(M, 0.0);
    lcl.assign(M * (M + 1) / 2, 0.0);
    work.assign(2 * M, 0.0);
    LineRec& l = s.line;
    QrvLineInit(s.fit, &l);
    l.lb = lb.data();
    l.lcl = lcl.data();
    l.work = work.data();
    l.nRows = count;
    l.nCols = static_cast<std::int32_t>(s.m);
    l.L = L.data();
    l.numDf = count;
    // As in fillSingle, the record gets a missing DF in place of an infinite one, while the row
    // keeps the infinite value.
    l.ddf = !isMissing(ddf) && std::isinf(ddf) ? missingValue() : ddf;
    QrvLineFill(&l, s.scale);
    const double miss = missingValue();
    // Fewer than two estimable levels: nothing to compare.
    if (count == 0) s.row = {miss, miss, miss, miss, miss, miss, miss, miss, 0.0};
    else s.row = {miss, miss, ddf, l.stat, l.p, miss, miss, miss, l.numDf};
    if (count > 0 && isMissing(s.scale) && s.fit.unitResidual) s.row.stat = s.row.p = miss;
    tables::emitRow(tc);
  }
  QrvCloseTable(tc);
}

}  // namespace

void WriteCovCorr(std::int32_t K, double* cells, const double* V, char kind, std::int32_t n, std::int32_t a,
                  double tolerance, std::int32_t nonEstimable) {
  const double miss = missingValue();
  // Clearing first means that a non-estimable row, or the cells beyond the n levels, come out
  // missing without further work.
  std::fill(cells, cells + K, miss);
  if (nonEstimable) return;
  auto at = [&](std::int32_t x, std::int32_t y) {
    const std::int64_t hi = std::max(x, y), lo = std::min(x, y);
    return V[hi * (hi + 1) / 2 + lo];
  };
  if (kind == 'v') {
    for (std::int32_t k = 0; k < K && k < n; ++k) cells[k] = at(a, k);
    return;
  }
  const double vaa = at(a, a);
  // Without a variance for row a no correlation can be formed, so the whole row stays missing.
  if (isMissing(vaa)) return;
  // The LS-means of an effect share their units: a variance is zero against the largest of them.
  double largest = 0;
  for (std::int32_t k = 0; k < n; ++k)
    if (!isMissing(at(k, k))) largest = std::max(largest, at(k, k));
  for (std::int32_t k = 0; k < K && k < n; ++k) {
    const double vkk = at(k, k), vak = at(a, k);
    if (isMissing(vkk) || isMissing(vak)) continue;
    const double d = vaa * vkk;
    // Variances 4 and 9 with covariance 3 give 3 / 6 = 0.5. The test on d avoids a root of a
    // negative product, and the relative bound leaves correlations with practically zero variances
    // missing.
    if (d > 0 && std::sqrt(d) > tolerance * largest) cells[k] = vak / std::sqrt(d);
  }
}

std::int32_t QrvTableLSMeans(QrvContext* ctx) {
  LSMeansSpec* spec = ctx->lsmeans;
  if (ctx->noFit || !spec) return 0;
  if (ctx->logNote) xpmlog(856, 811);
  if (!ctx->namesMeasured) MaxName(ctx);
  State s;
  s.ctx = ctx;
  s.fit = groupFit(ctx);
  s.fixed = ctx->levRun.design;
  s.spec = spec;
  if (!s.fixed) return 0;
  s.p = ctx->nFixedColumns;
  s.m = ctx->mmeOrder;
  s.scale = s.fit.scale();
  const std::size_t nClass = static_cast<std::size_t>(std::max(s.fixed->nClass, 0));
  s.classWidths.assign(nClass, 0);
  s.diffClassWidths.assign(nClass, 0);
  s.sliceClassWidths.assign(nClass, 0);
  const bool constructed = s.fixed->nEft > 0 && ctx->eftLevelWidths;
  if (constructed) {
    s.eftWidths.assign(static_cast<std::size_t>(s.fixed->nEft), 0);
    s.diffEftWidths.assign(static_cast<std::size_t>(s.fixed->nEft), 0);
  }
  const std::int32_t nRequests = ctx->bookkeeping.nLsmeans;
  // Covers all requests before anything is printed, because the first table already needs the
  // final column set.
  for (std::int32_t r = 0; r < nRequests; ++r) {
    const LSMeansEntry& e = spec->entries[r];
    for (std::int32_t j = 0; j < e.nEffects; ++j) {
      if (!usable(e, j, s.fixed)) continue;
      const EffectRec& ef = s.fixed->effects[e.modelIndex[j]];
      markClass(s.classWidths, ef, ctx);
      if (e.diff) markClass(s.diffClassWidths, ef, ctx);
      if (e.cov) s.K = std::max(s.K, ef.nColumns);
      if (e.corr) s.Kr = std::max(s.Kr, ef.nColumns);
    }
  }
  // One extra element keeps the vectors non-empty when no request asks for these matrices.
  s.covCells.assign(static_cast<std::size_t>(s.K) + 1, 0.0);
  s.corrCells.assign(static_cast<std::size_t>(s.Kr) + 1, 0.0);

  // Slice effects and the LS-means effects of their statement that contain them.
  s.slices.resize(static_cast<std::size_t>(nRequests));
  s.sliceUsed.resize(static_cast<std::size_t>(nRequests));
  for (std::int32_t r = 0; r < nRequests; ++r) {
    const LSMeansEntry& e = spec->entries[r];
    auto& slices = s.slices[static_cast<std::size_t>(r)];
    slices.assign(static_cast<std::size_t>(e.nSlice), EffectRec{});
    s.sliceUsed[static_cast<std::size_t>(r)].assign(static_cast<std::size_t>(e.nSlice), 0);
    for (std::int32_t k = 0; k < e.nSlice; ++k) {
      EffectRec& S = slices[static_cast<std::size_t>(k)];
      zlevkvt(&S, e.sliceEffects[k]);
      S.design = s.fixed;
      bool used = false;
      for (std::int32_t j = 0; j < e.nEffects; ++j) {
        if (!e.modelIndex || e.modelIndex[j] < 0) continue;
        const EffectRec& E = s.fixed->effects[e.modelIndex[j]];
        // Effects with constructed parts cannot be sliced here; they are skipped with a message,
        // and the slice can still be used by the other effects.
        if (E.nParts > 0) {
          const std::string_view nm = displayText(e.effects[j]);
          xpmlog(856, 536, nm);
          continue;
        }
        // A result of 1 means that the effect contains the slice, which sliceLevels depends on.
        if (zlevefc(&E, &S) != 1) continue;
        used = true;
        s.sliceWidth = std::max(s.sliceWidth, static_cast<std::int32_t>(displayText(e.effects[j]).size()));
      }
      if (used) {
        s.sliceUsed[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] = 1;
        markClass(s.sliceClassWidths, S, ctx);
      } else {
        // No effect of the request contains this slice, so it gets no table. The step goes on with
        // a warning code.
        xpmlog(856, 537, displayText(e.sliceEffects[k]));
        raiseRc(ctx, kWarningCode);
      }
    }
  }
  s.average.assign(static_cast<std::size_t>(s.m) + 1, 0.0);
  s.diffRow.assign(static_cast<std::size_t>(s.m) + 1, 0.0);
  // ANOM writes Avg into these slots, hence the minimum of 3 as soon as any request uses it.
  const std::int32_t slot = spec->anyAnom ? std::max(ctx->maxClassWidth, 3) : std::max(ctx->maxClassWidth, 1);
  s.secondSlot = slot;
  s.secondText.assign(nClass * static_cast<std::size_t>(slot) + 1, ' ');
  s.secondValues.assign(std::max<std::size_t>(nClass, 1), missingValue());
  const std::int32_t ew = spec->anyAnom ? std::max(ctx->eftLevelWidth, 3) : std::max(ctx->eftLevelWidth, 1);
  s.secondEft.assign(static_cast<std::size_t>(std::max(s.fixed->nEft, 1)) * static_cast<std::size_t>(ew), ' ');

  for (std::int32_t r = 0; r < nRequests; ++r) {
    LSMeansEntry& e = spec->entries[r];
    for (std::int32_t j = 0; j < e.nEffects; ++j) {
      if (!usable(e, j, s.fixed)) continue;
      const EffectRec& ef = s.fixed->effects[e.modelIndex[j]];
      LsmCoef& rows = *e.rows[j];
      // The column must fit both the name as requested and the name stored in the model, which can
      // differ in length.
      const std::int32_t shown = static_cast<std::int32_t>(
          std::max(displayText(e.effects[j]).size(), ef.name ? std::strlen(ef.name) : std::size_t{0}));
      s.effectWidth = std::max(s.effectWidth, shown);
      if (constructed)
        for (std::int32_t k = 0; k < ef.nParts; ++k) {
          const std::size_t x = static_cast<std::size_t>(ef.parts[k]);
          s.eftWidths[x] = std::max(ctx->eftLevelWidths[x], 1);
          if (e.diff) s.diffEftWidths[x] = s.eftWidths[x];
        }
      widen(s, rows);
      // Comes after widen, since the average steps through rows of length m, and before the test
      // of groupDiff below, which it may clear.
      if (spec->anyAnom) anomPreparation(s, e, j, ef);
      if (e.printCoef) {
        const std::string title = catalogText(679, displayText(e.effects[j]));
        QrvTableLMatrix(ctx, title.data(), static_cast<std::int32_t>(title.size()), &rows, 0, 1);
      }
      lsmeansTable(s, e, j, ef, rows);
      const std::int32_t control = e.controlIndex ? e.controlIndex[j] : 0;
      // A single level has no pairs to compare, though ANOM still compares it with the average. A
      // negative control index also suppresses the table.
      if (e.groupDiff && (rows.nRows > 1 || e.groupAnom) && control >= 0) diffsTable(s, e, j, ef, rows);
    }
    for (std::int32_t k = 0; k < e.nSlice; ++k) {
      if (!s.sliceUsed[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)]) continue;
      EffectRec& S = s.slices[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)];
      for (std::int32_t j = 0; j < e.nEffects; ++j) {
        if (!usable(e, j, s.fixed)) continue;
        const EffectRec& E = s.fixed->effects[e.modelIndex[j]];
        // Repeats the conditions under which the slice was marked, because a marked slice need not
        // be contained in all effects of the request.
        if (E.nParts > 0 || zlevefc(&E, &S) != 1) continue;
        slicesTable(s, e, E, j, S, k);
      }
    }
  }
  return 0;
}

}  // namespace qrv
