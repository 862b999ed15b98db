// The OUTPUT data set. The input data set and UTOUT are read in step: UTOUT holds one row per
// observation of the BY group, in the input's order, written by the data pass.
#include "mme/solve.h"
#include "output/out_dataset.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inference/ddf.h"
#include "inference/group_fit.h"
#include "inference/line.h"
#include "mme/covariate_centering.h"
#include "mme/equations.h"
#include "mme/matrix_status.h"
#include "mme/pattern_inverse.h"
#include "mme/root_form.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "platform/datasets.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;

// Default names by value-cell index (2 (type - 1) + form); the label is message 310 + index.
constexpr const char* kDefaultNames[kOutputCells] = {
    "PredPA",  "Pred",  "StdErrPA", "StdErr", "ResidPA",   "Resid",   "LCLPA",      "LCL",
    "UCLPA",   "UCL",   "StudentPA", "Student", "PearsonPA", "Pearson", "VariancePA", "Variance"};

bool hasEffects(const QrvContext* ctx) { return ctx->nFixedColumns + ctx->nRandomColumns > 0; }

// A failed definition of the data set ends the step.
void setupFailed(QrvContext* ctx, int status) {
  if (status < 0) xprrlog(0, static_cast<StatusCode>(status));
  raiseRc(ctx, 1012);
  xexit(ctx->rc);
}

// Lower triangle by rows of a root block L replaced by L L' in place: row i of the result needs
// rows i and j <= i of L only, so rows go from the last upward, and within a row from the diagonal
// leftward.
void rootToProduct(double* a, std::int64_t n) {
  auto at = [a](std::int64_t i, std::int64_t j) -> double& { return a[i * (i + 1) / 2 + j]; };
  for (std::int64_t i = n - 1; i >= 0; --i)
    for (std::int64_t j = i; j >= 0; --j) {
      double s = 0;
      for (std::int64_t k = 0; k <= j; ++k) s += at(i, k) * at(j, k);
      at(i, j) = s;
    }
}

std::int32_t writeObservation(QrvContext* ctx, OutputSpec* out) { return writeOutputRow(ctx, out->record); }

void presetMissing(OutputSpec* out) {
  for (int i = 0; i < kOutputCells; ++i) out->values[i] = missingValue();
}

std::int32_t writeAllMissing(QrvContext* ctx, OutputSpec* out) {
  if (int st = xbyrwnd(ctx->dataSet, 66); st < 0) {
    xprrlog(0, static_cast<StatusCode>(st));
    raiseRc(ctx, 1012);
    return 9;
  }
  while (xybyget(ctx->dataSet) == 1) {
    presetMissing(out);
    if (writeObservation(ctx, out) != 0) return 9;
  }
  return 0;
}

struct RowStats {
  double y, m, c, vc, vm, r, V, rMinusVc, vMinusVm;
  bool conditional;
};

}  // namespace

std::int32_t writeOutputRow(QrvContext* ctx, OutputDefs* record) {
  int st = xyvput(record);
  if (st == 0) st = xoput(record);
  if (st == 0) return 0;
  xofprc(st, 0);
  if (st < 0) xprrlog(0, static_cast<StatusCode>(st));
  raiseRc(ctx, 1012);
  return 9;
}

DataSet* createOutputDataSet(const DataSetName* name) {
  std::string full = name->library[0] != '\0' && name->library[0] != ' '
                         ? std::string(name->library) + "." + name->member
                         : std::string(name->member);
  while (!full.empty() && full.back() == ' ') full.pop_back();
  return xdscreate(full);
}

std::int32_t outputSetup(QrvContext* ctx) {
  OutputSpec* out = ctx->output;
  out->values = stepRecords<double>(kOutputCells);
  int st = 0;
  out->outSet = createOutputDataSet(out->outData);
  if (out->outSet == nullptr) setupFailed(ctx, 0);
  std::vector<std::int32_t> copied;
  // The BY list keeps the statement's DESCENDING and NOTSORTED marks beside the numbers.
  for (std::int32_t i = 0; i < ctx->nBy; ++i) copied.push_back(ctx->byVars[i] & kByVariableMask);
  if (!out->noVar && ctx->nId > 0) {
    for (std::int32_t i = 0; i < ctx->nId; ++i) {
      bool isBy = false;
      for (std::int32_t b = 0; b < ctx->nBy; ++b) isBy = isBy || copied[static_cast<std::size_t>(b)] == ctx->idVars[i];
      if (!isBy) copied.push_back(ctx->idVars[i]);
    }
  } else if (!out->noVar) {
    const std::int32_t* all = nullptr;
    std::int32_t n = 0;
    xvallvr(ctx->dataSet, &n, &all);
    copied.assign(all, all + n);
  }
  out->nCopied = static_cast<std::int32_t>(copied.size());
  st = xvputi(out->outSet, out->nCopied + out->nStats, out->uniqueNames ? kPutUniqueNames : kPutPlain, &out->record, 1);
  if (st == 0 && !copied.empty())
    st = xvputcv(out->record, ctx->dataSet, copied.data(), static_cast<int>(copied.size()), 0);
  if (st != 0) setupFailed(ctx, st);
  const double alpha = out->alpha;
  for (OutputStatNode* node = out->firstStat; node; node = node->next) {
    VarDescriptor d;
    xvnamei(&d);
    const std::string_view name = node->name ? std::string_view(node->name->text, static_cast<std::size_t>(node->name->length))
                                             : std::string_view(kDefaultNames[node->bufIndex]);
    const std::size_t n = std::min<std::size_t>(name.size(), kMaxNameLength);
    std::memcpy(d.name, name.data(), n);
    d.nameLength = static_cast<std::int16_t>(n);
    const int message = 310 + node->bufIndex;
    const bool limit = node->type == kStatLcl || node->type == kStatUcl;
    const int length = limit ? xpmstr(std::span<char>(d.label, kMaxLabelLength), kCatalog, message,
                                      100.0 * (1.0 - alpha), 1.0 - alpha)
                             : xpmstr(std::span<char>(d.label, kMaxLabelLength), kCatalog, message);
    d.labelLength = static_cast<std::int16_t>(std::max(0, std::min(length, kMaxLabelLength)));
    d.label[d.labelLength] = '\0';
    st = xvputd(out->record, &d, out->values + node->bufIndex);
    if (st != 0) setupFailed(ctx, st == kDataBadName ? 0 : st);  // a refused name is logged by the data service
  }
  st = xvpute(out->record);
  if (st != 0) setupFailed(ctx, st);
  out->defined = 1;
  if (!hasEffects(ctx)) out->condSeNeeded = out->margSeNeeded = 0;
  return 0;
}

std::int32_t QrvOutput(QrvContext* ctx, std::int32_t fitted) {
  OutputSpec* out = ctx->output;
  if (out == nullptr || ctx->bookkeeping.nOutput == 0 || out->outData == nullptr) return 0;
  if (ctx->repeated && ctx->repeated->groupIndex >= 0) {
    xpmlog(kCatalog, 326);
    raiseRc(ctx, 1012);
    xexit(ctx->rc);
  }
  const double start = zdattim();
  struct Timer {
    QrvContext* ctx;
    double start;
    ~Timer() {
      if (ctx->perform) ctx->perform->secOutput += zdattim() - start;
    }
  } timer{ctx, start};
  if (!out->defined && outputSetup(ctx) != 0) setupFailed(ctx, 0);
  // Fewer than two used observations: statistics missing, or nothing with NOMISS. Without a fit
  // every observation is written with missing statistics, whatever NOMISS says.
  if (ctx->nUsed < 2) return out->noMiss ? 0 : writeAllMissing(ctx, out);
  if (!fitted) return writeAllMissing(ctx, out);
  if (ctx->logNote) xpmlog(kCatalog, 812);
  const GroupFit fit = groupFit(ctx);
  const std::int64_t p = ctx->nFixedColumns, q = ctx->nRandomColumns, m = p + q;
  const bool random = ctx->nRandom > 0;
  const double sigma2 = ctx->sigma2;
  const double scale = fit.scale();
  const bool profiled = fit.unitResidual;

  // Limits need the residual DF of the fit (or DDFM=NONE's infinity); the BLUP option has none.
  LineRec line;
  double lb = 0, lcl = 0;
  const bool limitsReady = out->needLimits && (ctx->ddfm == 3 || (!ctx->blup && fit.ddf));
  if (limitsReady) {
    QrvLineInit(fit, &line);
    line.nRows = line.nCols = 1;
    line.clFlag = 1;
    line.alpha = out->alpha;
    line.V = nullptr;
    line.b = nullptr;
    line.C = nullptr;
    line.lb = &lb;
    line.lcl = &lcl;
    line.tFlag = ctx->ddfm != 3;
    line.ddf = ctx->ddfm == 3 ? globalControlBlock().constants->positiveInfinity : fit.ddf->residualDf;
  }

  // Equations in root form (an end at a singular G) meet a row's block columns times the blocks'
  // roots, taken before the blocks are built again below.
  std::optional<RootFormLayout> rootForm;
  if (ctx->rootFormApplied) rootForm.emplace(ctx, kRootFormActive);
  std::vector<std::int64_t> rootCols;
  std::vector<double> rootValues;
  // G blocks at absolute scale for V; a root block holds L and becomes L L'.
  if (out->margVarNeeded && random) {
    QrvBuildGmat(ctx);
    for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
      RandomSpec& r = ctx->randomSpecs[s];
      if (r.type != kCovUN && r.type != kCovCHOL) continue;
      for (std::int64_t b = 0; b < r.groupCount; ++b)
        if (r.blockObjects && r.blockObjects[b]) rootToProduct(r.blockObjects[b]->packedData, r.blockOrder);
    }
  }
  MatrixObject* rBlock = nullptr;
  if (out->residVarNeeded && ctx->repeated) {
    QrvBuildRmat(ctx, 0);
    rBlock = ctx->repeated->blockObjects ? ctx->repeated->blockObjects[0] : nullptr;
  }

  UtilFile* utout = ctx->utilFiles ? ctx->utilFiles->out : nullptr;
  if (utout == nullptr) {
    xpmlog(kCatalog, 6);
    raiseRc(ctx, 1012);
    xexit(ctx->rc);
  }
  if (int st = xcpntd(utout, 0.0); st != 0) {
    xprrlog(0, static_cast<StatusCode>(st));
    raiseRc(ctx, 1012);
    xexit(ctx->rc);
  }
  if (int st = xbyrwnd(ctx->dataSet, 66); st < 0) {
    xprrlog(0, static_cast<StatusCode>(st));
    raiseRc(ctx, 1012);
    xexit(ctx->rc);
  }
  std::vector<std::int64_t> index(static_cast<std::size_t>(m + 2));
  std::vector<double> value(static_cast<std::size_t>(m + 2)), dense(static_cast<std::size_t>(m));
  // Prediction variances from the inverse on the equations' pattern: a solve per row grows with
  // the rows times the factor.
  const bool anyQuadratic = out->condSeNeeded || out->margSeNeeded || (!random && out->residVarNeeded);
  std::optional<PatternInverse> pattern;
  if (anyQuadratic && ctx->mmeMatrix) pattern.emplace(ctx->mmeMatrix, std::nothrow);
  std::vector<std::int64_t> touchedBlocks;
  UtilRow row;
  row.index = index.data();
  row.value = value.data();
  const double miss = missingValue();
  const bool anyVariance = out->condSeNeeded || out->margSeNeeded;
  const ResponseShift& shift = ctx->yShift;
  const double* solution = userSolution(ctx);
  std::int32_t status = 0;
  // C may be for fixed covariates about their means: the rows meet it so, the rest as read.
  const double* centre = ctx->yShift.centring && shift.columnCentre && shift.centreConstant ? shift.columnCentre : nullptr;
  std::vector<std::int64_t> centredColumns;
  // Those carried by e: a row holds them or 0 - the mean (an interaction's column is held with its
  // carrier, and is 0 without it).
  for (std::int64_t j = 0; centre && j < ctx->nFixedColumns; ++j)
    if (centre[j] != 0.0 && !(shift.centreCarrier && shift.centreCarrier[j] >= 0)) centredColumns.push_back(j);
  std::vector<double> centredValue;

  while (xybyget(ctx->dataSet) == 1) {
    presetMissing(out);
    const std::int64_t type = readUtilRow(utout, fitColumns(ctx), row);
    bool conditional = false, haveY = false;
    switch (type) {
      case 0: case 4: case 8: conditional = haveY = true; break;
      case 1: case 5: case kRowOutputOnly: haveY = true; break;
      case 2: case 6: conditional = true; break;
      default: break;  // 3, 7: marginal statistics without y; 9: none
    }
    // Without RANDOM the conditional form is the marginal one: no random part is missing.
    if (!random) conditional = true;
    // A row of type 11 misses a value no MODEL effect needs (one that does makes the row a header
    // alone), so its fixed part is whole: its marginal statistics are formed.
    const bool computable = rowHasArrays(type) && type != kRowHeaderOnly;
    if (!(type == 0 || type == 4 || type == 8) && out->noMiss) continue;
    if (!computable) {
      if ((status = writeObservation(ctx, out)) != 0) return status;
      continue;
    }
    const std::int64_t n = row.n, nf = row.fixedCount();
    // x'b and the residuals about the response's shift, which the row's fixed part carries
    // x'e times, so that a large mean costs the residuals no digits. X e = 1 over the used rows
    // exactly: there 1 is taken as it is, not with the rounding of e times the shift.
    // Where the fit works about the fixed effects' own fit b0 too, x'b0 is taken off y and put
    // back into the predictions the same way.
    double xb = 0, zu = 0, carried = 0, xf = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      if (k < nf && shift.shifted) {
        xb += row.value[k] * shift.shifted[row.index[k]];
        if (shift.constant) carried += row.value[k] * shift.constant[row.index[k]];
        if (shift.fitted) xf += row.value[k] * shift.fitted[row.index[k]];
      } else {
        (k < nf ? xb : zu) += row.value[k] * solution[row.index[k]];
      }
    }
    if (shift.shifted && shift.constant && (type == 0 || type == 4 || type == 8)) carried = 1.0;
    if (type == 8) zu = 0;
    const double y = haveY ? row.response() - carried * shift.value - xf : miss;
    const double predM = xb + xf + carried * shift.value,
                 predC = conditional ? xb + zu + xf + carried * shift.value : miss;
    const double residM = isMissing(y) ? miss : y - xb, residC = isMissing(y) || !conditional ? miss : y - (xb + zu);

    // Only the row's own entries are spread, and cleared again when the row is written.
    for (std::int64_t k = 0; k < n; ++k) dense[static_cast<std::size_t>(row.index[k])] = row.value[k];
    struct Clear {
      std::vector<double>& dense;
      const UtilRow& row;
      ~Clear() {
        for (std::int64_t k = 0; k < row.n; ++k) dense[static_cast<std::size_t>(row.index[k])] = 0.0;
      }
    } clear{dense, row};

    double r = miss;
    if (out->residVarNeeded) {
      double raw = sigma2;
      if (rBlock) {
        const std::int64_t s = row.repeatedPosition();
        raw = miss;
        if (s >= 0) rBlock->get(s, s, &raw);
      }
      const double w = row.weight();
      if (!isMissing(raw)) r = !ctx->hasWeight ? raw : (!isMissing(w) && w > 0 ? raw / w : miss);
    }
    double V = miss;
    if (out->margVarNeeded && conditional && !isMissing(r)) {
      V = r;
      // z' G z over the blocks the row's random entries fall in (the other blocks add 0).
      touchedBlocks.clear();
      for (std::int64_t k = nf; k < n; ++k) {
        const std::int64_t col = row.index[k];
        for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
          const RandomSpec& rs = ctx->randomSpecs[s];
          const std::int64_t first = p + rs.firstRandomColumn;
          if (col < first || col >= first + rs.statementColumns || rs.blockOrder <= 0) continue;
          const std::int64_t block = (col - first) / rs.blockOrder;
          const std::int64_t start = first + block * rs.blockOrder;
          if (std::find(touchedBlocks.begin(), touchedBlocks.end(), start) != touchedBlocks.end()) break;
          touchedBlocks.push_back(start);
          const std::int64_t g = block % rs.groupCount;
          if (rs.blockObjects && rs.blockObjects[g]) {
            // Through the block, which may hold the diagonal alone.
            double zGz = 0;
            qrvMatrixCheck(rs.blockObjects[g]->quadraticForm(dense.data() + start, &zGz, 1, 0, rs.blockOrder - 1));
            V += zGz;
          }
          break;
        }
      }
    }
    double vc = miss, vm = miss, rMinusVc = miss, vMinusVm = miss;
    const bool badScale = profiled && (isMissing(sigma2) || sigma2 <= 0);
    // l' C^- l over the row's first `entries` entries (the fixed ones alone for the marginal
    // form); a row the pattern cannot serve is spread and solved.
    auto quadratic = [&](std::int64_t entries) {
      double v = 0;
      const double* values = row.value;
      std::size_t present = 0;
      if (centre) {
        centredValue.assign(row.value, row.value + n);
        for (std::int64_t k = 0; k < nf; ++k)
          if (const double c = centre[row.index[k]]; c != 0.0) {
            centredValue[static_cast<std::size_t>(k)] -= c;
            if (!(shift.centreCarrier && shift.centreCarrier[row.index[k]] >= 0)) ++present;
          }
        values = centredValue.data();
      }
      const bool absent = present < centredColumns.size();
      if (rootForm) {
        rootForm->rowToEquations(row.index, values, static_cast<std::size_t>(entries), rootCols, rootValues);
        const std::int64_t count = static_cast<std::int64_t>(rootCols.size());
        if (!pattern || absent || !pattern->form(rootCols.data(), rootValues.data(), count, &v)) {
          std::vector<double> spread(static_cast<std::size_t>(m), 0.0);
          if (centre)
            for (std::int64_t j : centredColumns) spread[static_cast<std::size_t>(j)] = -centre[j];
          for (std::int64_t k = 0; k < count; ++k) spread[static_cast<std::size_t>(rootCols[k])] = rootValues[k];
          qrvMatrixCheck(ctx->mmeMatrix->inverseQuadraticForm(spread.data(), &v, 1, 22));
        }
      } else if (!pattern || absent || !pattern->form(row.index, values, entries, &v)) {
        for (std::int64_t k = entries; k < n; ++k) dense[static_cast<std::size_t>(row.index[k])] = 0.0;
        // A row without a covariate's entry holds 0 - its mean there.
        if (centre) {
          for (std::int64_t j : centredColumns) dense[static_cast<std::size_t>(j)] = -centre[j];
          for (std::int64_t k = 0; k < nf; ++k) dense[static_cast<std::size_t>(row.index[k])] = values[k];
        }
        qrvMatrixCheck(ctx->mmeMatrix->inverseQuadraticForm(dense.data(), &v, 1, 22));
        if (centre) {
          for (std::int64_t j : centredColumns) dense[static_cast<std::size_t>(j)] = 0.0;
          for (std::int64_t k = 0; k < nf; ++k) dense[static_cast<std::size_t>(row.index[k])] = row.value[k];
        }
      }
      return isMissing(scale) ? v : v * scale;
    };
    // A prediction variance is zero where rounding could leave it: at or below SINGRES= times the
    // size of its terms, (sum_k |x_k| sqrt(c_kk))^2 on the same scale, which changes with the
    // units as the variance does.
    auto floored = [&](double v, std::int64_t entries) {
      if (isMissing(v)) return v;
      double root = 0;
      // The terms are those C is summed from: of the covariates about their means where it is so.
      const bool centred = centre && shift.centredDiagonal && centredValue.size() >= static_cast<std::size_t>(entries);
      for (std::int64_t k = 0; k < entries && ctx->cInvDiag; ++k) {
        const bool fixedTerm = centred && k < nf;
        const double c = fixedTerm ? shift.centredDiagonal[row.index[k]] : ctx->cInvDiag[row.index[k]];
        if (c > 0) root += std::fabs(fixedTerm ? centredValue[static_cast<std::size_t>(k)] : row.value[k]) * std::sqrt(c);
      }
      const double size = root * root * (isMissing(scale) ? 1.0 : scale);
      return v > 0 && v > ctx->singRes * size ? v : miss;
    };
    if (!badScale && ctx->mmeMatrix) {
      if (!random) {
        if (anyVariance || out->residVarNeeded) {
          vc = quadratic(n);
          if (!isMissing(r)) rMinusVc = vMinusVm = r - vc;
          vm = vc = floored(vc, n);
        }
      } else {
        if (conditional && out->condSeNeeded) {
          vc = quadratic(n);
          if (!isMissing(r)) rMinusVc = r - vc;
          vc = floored(vc, n);
        }
        if (out->margSeNeeded) {
          vm = quadratic(nf);
          if (!isMissing(V)) vMinusVm = V - vm;
          vm = floored(vm, nf);
        }
      }
    }
    if (!hasEffects(ctx)) {
      if (isMissing(rMinusVc)) rMinusVc = r;
      if (isMissing(vMinusVm)) vMinusVm = V;
    }

    double* cell = out->values;
    auto limits = [&](double estimate, double variance, double* lo, double* hi) {
      if (!limitsReady || isMissing(estimate) || isMissing(variance)) return;
      lb = estimate;
      lcl = variance;
      QrvLineEstFill(&line, 0);
      *lo = line.lower;
      *hi = line.upper;
    };
    auto fill = [&](int t, bool cond) {
      if (cond && !conditional) return;  // no random part: every conditional statistic stays missing
      const double pred = cond ? predC : predM;
      const double resid = cond ? residC : residM;
      const double v = cond ? vc : vm;
      const int i = 2 * (t - 1) + (cond ? 1 : 0);
      switch (t) {
        case kStatPred: cell[i] = pred; break;
        case kStatStdErr: if (!isMissing(v)) cell[i] = std::sqrt(v); break;
        case kStatResid: if (!isMissing(resid)) cell[i] = resid; break;
        case kStatLcl: case kStatUcl: {
          double lo = miss, hi = miss;
          limits(pred, v, &lo, &hi);
          cell[i] = t == kStatLcl ? lo : hi;
          break;
        }
        case kStatStudent: {
          // r - v_c (V - v_m) is zero where rounding could leave it: against r (V), its size.
          const double d = cond ? rMinusVc : vMinusVm, size = cond ? r : V;
          if (!isMissing(resid) && !isMissing(d) && d > 0 && d > ctx->singular * size)
            cell[i] = resid / std::sqrt(d);
          break;
        }
        case kStatPearson: {
          const double d = cond ? r : V;
          if (!isMissing(resid) && !isMissing(d) && d > 0) cell[i] = resid / std::sqrt(d);
          break;
        }
        case kStatVariance: cell[i] = cond ? r : V; break;
        default: break;
      }
    };
    cell[0] = predM;
    cell[1] = predC;
    for (OutputStatNode* node = out->firstStat; node; node = node->next) {
      if (node->type == kStatPred) continue;
      fill(node->type, node->conditional != 0);
      // Without RANDOM both forms are one: the computed form fills the other's cell too.
      if (!random) cell[node->bufIndex ^ 1] = cell[node->bufIndex];
    }
    if ((status = writeObservation(ctx, out)) != 0) return status;
  }
  return status;
}

}  // namespace qrv
