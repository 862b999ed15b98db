// The covariance-parameter layout of a BY group: where each RANDOM and REPEATED structure's
// parameters stand in theta, their names, the G and R block objects, and which parameters are
// held or profiled.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "estimate/optim_status.h"
#include "levelize/effect_queries.h"
#include "mme/by_group.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr std::int64_t kUnlimited = kBandFull;

// Parameters of a banded lower triangle: band b of order n.
std::int64_t bandedCount(std::int64_t b, std::int64_t n) {
  // The size is formed in double and checked first, so an oversized order is seen before the
  // integer product below could overflow.
  checkElementCount(static_cast<double>(b) * static_cast<double>(2 * n - b + 1) / 2.0);
  // Row i of the triangle holds min(i, b) entries: for n = 4 and b = 2 that is 1 + 2 + 2 + 2 = 7,
  // and the formula gives 2 x 7 / 2 = 7. It holds only for b <= n, so an unlimited band has to be
  // replaced by n before the call.
  return b * (2 * n - b + 1) / 2;
}

// The name list of one block, its names formatted into the group pool.
class NameList {
 public:
  // A block without parameters gets no list at all: names() is then null, and the count test in
  // add keeps it from being written.
  NameList(QrvContext* ctx, std::int64_t count) : ctx_(ctx), count_(count) {
    names_ = count > 0 ? groupArray<char*>(ctx, count) : nullptr;
  }
  char** names() const { return names_; }

  // A name that widens the name column.
  void addMeasured(std::string_view text) {
    ctx_->covParmNameWidth = std::max(ctx_->covParmNameWidth, static_cast<std::int32_t>(text.size()));
    add(text);
  }
  void add(std::string_view text) {
    // Names beyond the block's parameter count are dropped, so a caller may offer a fixed set
    // without overrunning the list.
    if (next_ >= count_) return;
    // The extra byte is the string's end. Only the text itself is copied, so the names depend on
    // groupArray handing out zeroed memory.
    char* s = groupArray<char>(ctx_, static_cast<std::int64_t>(text.size()) + 1);
    std::memcpy(s, text.data(), text.size());
    names_[next_++] = s;
  }
  // Formatted in the context's text buffer, as the other texts of the tables are.
  void addFormatted(const char* fmt, long a, long b = 0, bool measured = false) {
    const int length =
        ctx_->textBuffer ? std::snprintf(ctx_->textBuffer, static_cast<std::size_t>(ctx_->textLength), fmt, a, b) : -1;
    // Covers both a missing text buffer and a formatting error. The entry is skipped rather than
    // reused, so later names stay beside their own parameters.
    if (length < 0) {
      if (next_ < count_) ++next_;  // a failed format leaves its entry null
      return;
    }
    // snprintf returns the length the full text would have had, so a name cut off by the buffer is
    // limited here to what was really written.
    const std::string_view text(ctx_->textBuffer, std::min(length, ctx_->textLength - 1));
    measured ? addMeasured(text) : add(text);
  }
  // "UN(i,j)" or "CHOL(i,j)" by rows of the lower triangle, within the band.
  void addTriangle(const char* fmt, std::int64_t n, std::int64_t band) {
    // The order must match qrvExpandBandedRoot, which reads theta in the same sequence. For n = 3
    // and band 2 the names are (1,1), (2,1), (2,2), (3,2), (3,3); (3,1) lies outside the band and
    // has no parameter.
    for (std::int64_t i = 1; i <= n && next_ < count_; ++i)
      for (std::int64_t j = std::max<std::int64_t>(1, i - band + 1); j <= i && next_ < count_; ++j)
        addFormatted(fmt, static_cast<long>(i), static_cast<long>(j), true);
  }

 private:
  QrvContext* ctx_;
  std::int64_t count_;
  std::int64_t next_ = 0;
  char** names_ = nullptr;
};

enum class BlockKind { none, diagonal, dense };

// Chooses the storage that qrvFillGBlock will write. TOEP of order 1 repeats a single variance
// down the diagonal, so it needs no off-diagonal elements.
BlockKind randomBlockKind(std::int32_t type, std::int64_t band) {
  switch (type) {
    case kCovVC: return BlockKind::diagonal;
    case kCovCS: case kCovUN: case kCovCHOL: case kCovAR: case kCovCSH: case kCovUCH: case kCovUC: return BlockKind::dense;
    case kCovTOEP: return band == 1 ? BlockKind::diagonal : band == kUnlimited ? BlockKind::dense : BlockKind::none;
    default: return BlockKind::none;
  }
}

// Returns one object pointer per GROUP level, since each level has its own parameter values and so
// its own block. For kind none the array exists but no object is created in it.
MatrixObject** createBlocks(QrvContext* ctx, BlockKind kind, std::int64_t groups, std::int64_t n) {
  auto** blocks = allocatorArray<MatrixObject*>(ctx, groups);
  if (kind == BlockKind::none) return blocks;
  // Only a dense block stores n(n+1)/2 values; a diagonal one stores n, so this check does not
  // apply to it.
  if (kind == BlockKind::dense) checkElementCount(static_cast<double>(n) * static_cast<double>(n + 1) / 2.0);
  MatrixManager* manager = ctx->matrixManager;
  for (std::int64_t g = 0; g < groups; ++g)
    qrvMatrixCheck(kind == BlockKind::dense ? manager->createDense(&blocks[g], n) : manager->createDiagonal(&blocks[g], n));
  return blocks;
}

// The statement's order as given: the layout narrows `band` of UN and CHOL to the block order,
// and the next BY group must start again from the statement's order.
template <class Spec>
std::int64_t statementBand(Spec& spec) {
  // Zero means that no order has been saved yet. If an unlimited UN meets a first group with n =
  // 3, band becomes 3; without the saved value a second group with n = 5 would be laid out as a
  // band of 3.
  if (spec.bandGiven == 0) spec.bandGiven = spec.band;
  return spec.bandGiven;
}

// An explicit order larger than the block ends the step with a message. Once this has passed,
// taking the smaller of order and n in the callers changes only an unlimited order. Type 15 is
// exempt.
void checkOrder(std::int32_t type, std::int64_t band, std::int64_t n) {
  if (band != kUnlimited && type != 15 && band > n) {
    xpmlog(856, 21, band, n);
    xexit(3000);
  }
}

// Places one RANDOM statement at the current ends of theta and of the random columns, then moves
// both totals past it. Statements must therefore be laid out in order, each exactly once per
// group.
void layoutRandom(QrvContext* ctx, RandomSpec& r, std::int64_t& parmRun, std::int64_t& columnRun) {
  r.firstParm = parmRun;
  r.firstRandomColumn = columnRun;
  std::int64_t n = 0;
  for (int e = 0; e < r.nEffects; ++e) n += r.firstEffectRec[e].nColumns;
  // With effects of 3 and 2 columns, 4 GROUP levels and 10 subjects, the block order is 5, a
  // subject has 20 columns and the statement has 200.
  r.blockOrder = n;
  r.subjectColumns = checkedProduct(n, r.groupCount);
  r.statementColumns = checkedProduct(r.subjectColumns, r.subjectCount);
  ctx->nColumnsPerSubject = checkedSum(ctx->nColumnsPerSubject, r.subjectColumns);
  columnRun = checkedSum(columnRun, r.statementColumns);

  const std::int64_t given = statementBand(r);
  checkOrder(r.type, given, n);
  const bool triangle = r.type == kCovUN || r.type == kCovCHOL;
  if (triangle) r.band = static_cast<std::int32_t>(std::min(given, n));
  const std::int64_t band = triangle ? r.band : given;
  r.blockObjects = createBlocks(ctx, randomBlockKind(r.type, given), r.groupCount, n);
  r.blockParmCount = randomBlockParmCount(r.type, band, kUnlimited, n, r.nEffects);

  NameList names(ctx, r.blockParmCount);
  switch (r.type) {
    case kCovVC:
      for (int e = 0; e < r.nEffects; ++e) {
        const char* name = r.firstEffectRec[e].name;
        // An effect without a name still takes an entry, an empty one, so that name e stays with
        // the variance of effect e.
        names.addMeasured(name ? std::string_view(name) : std::string_view());
      }
      break;
    case kCovCS: names.add("Variance"); names.add("CS"); break;
    case kCovUC: names.add("Variance"); names.add("UC"); break;
    case kCovUN: names.addTriangle("UN(%ld,%ld)", n, band); break;
    case kCovCHOL: names.addTriangle("CHOL(%ld,%ld)", n, band); break;
    case kCovAR: names.add("Variance"); names.addFormatted("AR(%ld)", static_cast<long>(band)); break;
    case kCovTOEP:
      names.add("Variance");
      // TOEP(j) names theta[j - 1], the covariance of columns j - 1 apart; the variance itself is
      // theta[0].
      for (std::int64_t j = 2; j <= r.blockParmCount; ++j) names.addFormatted("TOEP(%ld)", static_cast<long>(j));
      break;
    case kCovCSH: case kCovUCH:
      // The n variances come first and the correlation last, because qrvFillGBlock reads the
      // correlation from theta[n].
      for (std::int64_t i = 1; i <= n; ++i) names.addFormatted("Var(%ld)", static_cast<long>(i), 0, true);
      names.add(r.type == kCovCSH ? "CSH" : "UC");
      break;
    default: break;
  }
  // The list covers one block only and serves every GROUP level, whereas parmCount counts the
  // parameters of all levels.
  r.parmNames = names.names();
  r.parmCount = checkedProduct(r.blockParmCount, r.groupCount);
  parmRun = checkedSum(parmRun, r.parmCount);
}

// Places the REPEATED parameters directly after those of the RANDOM statements. It reads nGParms
// and nRandomColumns, so the caller must have set both for this group first.
void layoutRepeated(QrvContext* ctx, RepeatedSpec& rep) {
  rep.firstParm = ctx->nGParms;
  const std::int64_t n = rep.effectRec ? rep.effectRec->nColumns : 0;
  rep.blockOrder = n;
  // Without random columns, VC with one GROUP level is a model without covariance structures.
  // GROUP levels change with the data, so the kind is decided for every group.
  if (ctx->nRandomColumns == 0) ctx->covKind = rep.type == kCovVC && rep.groupCount == 1 ? 0 : 3;
  const std::int64_t cells = checkedProduct(rep.subjectCount, rep.groupCount);
  rep.blockRows = allocatorArray<std::int64_t>(ctx, cells);
  rep.subjectIds = allocatorArray<std::int64_t>(ctx, cells);

  const std::int64_t given = statementBand(rep);
  checkOrder(rep.type, given, n);
  const bool triangle = rep.type == kCovUN || rep.type == kCovCHOL;
  if (triangle) rep.band = static_cast<std::int32_t>(std::min(given, n));
  const std::int64_t band = triangle ? rep.band : given;
  const bool known = rep.type == kCovVC || triangle || rep.type == kCovAR;
  rep.blockObjects = createBlocks(ctx, known ? BlockKind::dense : BlockKind::none, rep.groupCount, n);
  rep.blockParmCount = repeatedBlockParmCount(rep.type, band, n, ctx->noProfile != 0);

  switch (rep.type) {
    case kCovVC: {
      // The list has one entry even when the variance is profiled and blockParmCount is 0: the
      // residual variance is still a parameter of the group and needs a name.
      NameList names(ctx, 1);
      if (!rep.groupEffectRec && !ctx->noProfile) names.add("Residual (VC)");
      else names.addMeasured(rep.effectRec && rep.effectRec->name ? rep.effectRec->name : "");
      rep.parmNames = names.names();
      break;
    }
    case kCovUN: case kCovCHOL: {
      NameList names(ctx, rep.blockParmCount);
      names.addTriangle(rep.type == kCovUN ? "UN(%ld,%ld)" : "CHOL(%ld,%ld)", n, band);
      rep.parmNames = names.names();
      break;
    }
    case kCovAR: {
      NameList names(ctx, rep.blockParmCount);
      // Under noProfile the variance precedes the correlation, the order in which qrvFillRBlock
      // reads them. When profiled, the block owns the correlation alone.
      if (ctx->noProfile) names.add("Variance");
      names.addFormatted("AR(%ld)", static_cast<long>(band));
      rep.parmNames = names.names();
      break;
    }
    default: rep.parmNames = nullptr; break;
  }
  rep.parmCount = checkedProduct(rep.blockParmCount, rep.groupCount);
  // Profiling adds one residual variance shared by all GROUP levels. AR with 2 levels has 2 x 1 +
  // 1 = 3 parameters when profiled and 2 x 2 = 4 when not.
  ctx->nRParms = rep.parmCount + (ctx->noProfile ? 0 : 1);
}

// Containment of two SUBJECT= effects: 0 the same, 1 a contains b, -1 a is contained in b,
// 999 unrelated.
int subjectContainment(const LevContext* design, std::int32_t a, std::int32_t b) {
  if (a == b) return 0;
  std::vector<EffectSummary> s;
  // The order a, then b decides the sign of the result, so the two must not be swapped.
  for (std::int32_t e : {a, b}) {
    const EffectRec& ef = design->effects[e];
    s.push_back({ef.nAllClass, ef.nCont, ef.nParts, ef.allClass, ef.contList, ef.parts});
  }
  return levefc_all(0, 1, s.data());
}

// Finds the subject count that all structures share. The walk starts from the REPEATED subject
// effect, or else from the first RANDOM statement, and moves to a statement's effect whenever the
// current one contains it. With 40 REPEATED subjects and a contained RANDOM effect of 8, the
// result is 8. A RANDOM statement without a subject, or with an unrelated one, makes the whole
// group a single subject.
std::int64_t commonSubjects(const QrvContext* ctx) {
  const LevContext* design = ctx->subjectDesign;
  std::int32_t reference = -1;
  std::int64_t count = 1;
  if (ctx->repeated && ctx->repeated->subjectEffectRec) {
    reference = ctx->repeated->subjectIndex;
    count = ctx->repeated->subjectCount;
  } else if (ctx->nRandom > 0) {
    reference = ctx->randomSpecs[0].subjectEffectRec ? ctx->randomSpecs[0].subjectIndex : -1;
    count = ctx->randomSpecs[0].subjectCount;
  } else {
    return 1;
  }
  for (int i = 0; i < ctx->nRandom; ++i) {
    const RandomSpec& r = ctx->randomSpecs[i];
    if (!r.subjectEffectRec || reference < 0 || !design) return 1;
    const int relation = subjectContainment(design, reference, r.subjectIndex);
    if (relation == 999) return 1;
    if (relation == 1) {
      reference = r.subjectIndex;
      count = r.subjectCount;
    }
  }
  return count;
}

// Sets the flags and the count of held parameters. The flags are expected to be zero on entry, and
// heldCount must equal the number of flags set, because the caller compares it with the parameter
// count.
void markHeld(QrvContext* ctx) {
  const std::int64_t k = ctx->nCovParms;
  const ParmsSpec* parms = ctx->parms;
  std::int64_t held = 0;
  if (parms && parms->nHold == -1) {
    for (std::int64_t i = 0; i < k; ++i) ctx->heldFlags[i] = 1;
    held = k;
  } else if (parms && parms->holdList) {
    for (std::int32_t h = 0; h < parms->nHold; ++h) {
      const double v = parms->holdList[h];
      // Positions count from 1 and a fraction is cut off: with k = 4, 4.9 holds the fourth
      // parameter while 5.0 and 0.5 are ignored. The range is tested before the conversion because
      // converting an out-of-range double to an integer is undefined. With k = 0 nothing passes,
      // so the flags are not touched.
      if (isMissing(v) || !(v >= 1.0) || !(v < static_cast<double>(k) + 1.0)) continue;
      const auto index = static_cast<std::int64_t>(v) - 1;
      // A position listed twice counts once; otherwise heldCount could reach k with a parameter
      // still free.
      if (ctx->heldFlags[index]) continue;
      ctx->heldFlags[index] = 1;
      ++held;
    }
  }
  ctx->heldCount = static_cast<std::int32_t>(held);
}

}  // namespace

std::int64_t randomBlockParmCount(std::int32_t type, std::int64_t band, std::int64_t secondBand, std::int64_t n,
                                  std::int64_t effectCount) {
  const bool unlimited = band == kUnlimited;
  switch (type) {
    case kCovVC: return effectCount;
    case kCovCS: case kCovAR: case kCovUC: return 2;
    // Taking the smaller value turns an unlimited band into the full triangle, n(n+1)/2
    // parameters.
    case kCovUN: case kCovCHOL: return bandedCount(std::min(band, n), n);
    case kCovTOEP: return unlimited ? n : band;
    // One variance per column and one common correlation: n = 3 gives 4.
    case kCovCSH: case kCovUCH: case 5: case 16: return n + 1;
    case 13: return 3;
    case 14: return bandedCount(band, n) + (secondBand == kUnlimited ? n : secondBand);
    case 15: return band;
    case 18: return unlimited ? 2 * n - 1 : n - 1 + band;
    case 20: return 2 * n - 1;
    case 21: return unlimited ? bandedCount(n, n) : bandedCount(band, n);
    case 29: return 1;
    default: return 0;
  }
}

std::int64_t repeatedBlockParmCount(std::int32_t type, std::int64_t band, std::int64_t n, bool noProfile) {
  switch (type) {
    // A profiled VC has no parameter of its own, since its variance is the residual variance that
    // layoutRepeated adds to nRParms.
    case kCovVC: return noProfile ? 1 : 0;
    case kCovUN: case kCovCHOL: return bandedCount(std::min(band, n), n);
    case kCovAR: return noProfile ? 2 : 1;
    default: return 0;
  }
}

// Theta holds the RANDOM statements' parameters in statement order, then those of REPEATED. The
// counts have to be complete before the vectors are allocated, the vectors before the flags are
// marked, and the flags before profiling is settled.
void QrvLayoutCovParms(QrvContext* ctx) {
  std::int64_t parmRun = 0, columnRun = 0;
  for (int i = 0; i < ctx->nRandom; ++i) layoutRandom(ctx, ctx->randomSpecs[i], parmRun, columnRun);
  ctx->nGParms = parmRun;
  ctx->nRandomColumns = columnRun;
  ctx->mmeOrder = ctx->mmeOrder2 = checkedSum(ctx->nFixedColumns, columnRun);
  // Without a REPEATED statement the residual variance is the only R parameter; layoutRepeated
  // replaces this value.
  ctx->nRParms = 1;
  if (ctx->repeated) layoutRepeated(ctx, *ctx->repeated);

  const std::int64_t k = checkedSum(ctx->nGParms, ctx->nRParms);
  ctx->nCovParms = k;
  ctx->nSubjects = commonSubjects(ctx);
  if (k > 0) {
    ctx->theta = allocatorArray<double>(ctx, k);
    ctx->thetaStart = allocatorArray<double>(ctx, k);
    OptimStatus* status = ctx->optimStatus;
    status->x = allocatorArray<double>(ctx, k);
    status->lower = allocatorArray<double>(ctx, k);
    status->upper = allocatorArray<double>(ctx, k);
    status->gradientCopy = allocatorArray<double>(ctx, k);
    status->binaryScale = allocatorArray<double>(ctx, k);
    status->scaledLower = allocatorArray<double>(ctx, k);
    status->scaledUpper = allocatorArray<double>(ctx, k);
    status->shownX = allocatorArray<double>(ctx, k);
    status->eigenOrder = allocatorArray<double>(ctx, k);
    status->rootVariance = allocatorArray<char>(ctx, k);
    ctx->heldFlags = allocatorArray<std::int16_t>(ctx, k);
    ctx->parmMarksA = allocatorArray<char>(ctx, k + 1);
    ctx->parmMarksB = allocatorArray<char>(ctx, k + 1);
    ctx->undeterminedMarks = allocatorArray<char>(ctx, k + 1);
    std::fill(ctx->undeterminedMarks, ctx->undeterminedMarks + k + 1, 0);
  }
  ctx->sigma2 = missingValue();
  markHeld(ctx);
  // With every parameter held, the residual variance is fixed too and cannot be profiled out. The
  // residual index, unitResidual and nOptimized below all depend on this, so it must come before
  // them.
  if (k == ctx->heldCount) ctx->noProfile = 1;
  const bool repeatedAr = ctx->repeated && isAutoregressiveType(ctx->repeated->type);
  // The residual variance is normally last in theta. An unprofiled AR block ends with variance,
  // then correlation, so with k = 5 the variance is at index 3 and not 4.
  ctx->residualParmIndex = static_cast<std::int32_t>(repeatedAr && ctx->noProfile ? k - 2 : k - 1);
  ctx->unitResidual = ctx->repeated && ctx->covKind != 0 && ctx->noProfile ? 0 : 1;
  // A profiled residual variance is left out of the optimization. Held parameters are still
  // included in this count.
  ctx->nOptimized = !ctx->noProfile ? k - 1 : ctx->covKind == 0 ? 0 : k;
  // parmValues points into theta and is not a copy, so the block builders see each new parameter
  // point at once. The pointers must be set again for every group, after theta is allocated.
  for (int i = 0; i < ctx->nRandom; ++i) ctx->randomSpecs[i].parmValues = ctx->theta + ctx->randomSpecs[i].firstParm;
  if (ctx->repeated) ctx->repeated->parmValues = ctx->theta + ctx->repeated->firstParm;
}

}  // namespace qrv
