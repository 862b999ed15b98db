#include "mme/data_pass.h"
#include "estimate/working_scale.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "levelize/effect_queries.h"
#include "levelize/levelize.h"
#include "mme/by_group.h"
#include "mme/covariate_centering.h"
#include "mme/repeated_positions.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "output/effect_names.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgSubjectsApart = 1757;
constexpr int kMsgLevelRepeated = 1756;
constexpr int kMsgBlockOverfull = 62;
constexpr int kMsgPassStarts = 802;
constexpr int kMsgBeyondCount = 1312;
constexpr int kMsgSquaresOverflow = 1112;
constexpr int kMsgSquaresUnderflow = 1751;
constexpr int kLayoutError = 1008;
constexpr int kOverflowCode = 1012;
constexpr double kVarianceFloor = 1.110223024625157e-16;

double* zeroedDoubles(MemPool* pool, std::int64_t n) {
  return poolArray<double>(pool, static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0x3006 | kPoolNoFail);
}

std::string_view effectName(const EffectRec* ef) { return ef && ef->name ? std::string_view(ef->name) : std::string_view(); }

// Where the SUBJECT= (or GROUP=) index of a statement comes from, and the runs that number it
// when its effect has continuous variables.
struct IndexSource {
  const LevContext* design = nullptr;  // null: the statement has no such effect (index 0)
  std::int32_t entry = -1;
  const EffectRec* effect = nullptr;
  bool inDataOrder = false;
  EffectRun runs;
  std::int64_t number = 0;  // the current observation's run

  IndexSource(const LevContext* d, std::int32_t index, const EffectRec* ef) {
    if (!d || !ef || index < 0) return;
    design = d;
    entry = index;
    effect = ef;
    inDataOrder = ef->nCont > 0;
  }
  void advance(double tolerance) {
    if (!inDataOrder) return;
    number = runs.next(design->effectValues[entry], tolerance);
  }
  std::int64_t index() const {
    if (!design) return 0;
    return inDataOrder ? number : design->effectValues[entry].column;
  }
};

// The text of the current observation's level of `source` (of level `index` where given): its
// levels as the tables show them, or the value of an effect of continuous variables.
std::string blockText(const IndexSource& source, std::int64_t index = -1) {
  if (!source.design || !source.effect) return {};
  if (source.effect->nCont > 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", source.design->effectValues[source.entry].value);
    return text;
  }
  // As large as EffectName writes: the design's CLASS widths and 300.
  std::int64_t widths = 0;
  for (std::int32_t i = 0; i < source.design->nClass; ++i) {
    const ClassVarRec& c = source.design->classVars[i];
    widths += std::max({c.width, c.labelWidth, c.rawWidth, 0});
  }
  std::vector<char> text(static_cast<std::size_t>(std::max<std::int64_t>(widths, source.design->sumWidth)) + 301);
  const std::int32_t length = EffectName(text.data(), source.design, source.effect, index < 0 ? source.index() : index, 1);
  std::string_view shown(text.data(), static_cast<std::size_t>(std::max(length, 0)));
  while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
  while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
  return std::string(shown);
}

// The index, or the end of the step when it is not below the count that the set-up found.
std::int64_t checkedIndex(const IndexSource& source, std::int64_t count, std::string_view keyword, std::string_view statement) {
  const std::int64_t i = source.index();
  if (i >= 0 && i < count) return i;
  xpmlog(kCatalog, kMsgBeyondCount, keyword, effectName(source.effect), statement, count);
  xexit(kLayoutError);
}

// Count, mean and sum of squared deviations of values with weights, updated value by value
// (West's form of Welford's updates) about the first value, so that the sum of squares keeps
// its digits however large the mean is beside the spread: the running mean of the deviations
// from the first value is rounded on their own scale, not on the scale of the values. The mean is
// their plain sum over the weight, exact where the deviations are whole numbers.
struct Moments {
  double origin = 0, weight = 0, sum = 0, m2 = 0;  // sum: of the weighted values less origin
  bool any = false;

  void add(double x, double w) {
    if (!any) origin = x;
    any = true;
    const double v = x - origin, before = mean();
    weight += w;
    sum += w * v;
    m2 += w * (v - before) * (v - mean());
  }
  double mean() const { return weight != 0.0 ? sum / weight : 0.0; }
  double center() const { return origin + mean(); }
  double total() const { return weight * center(); }
  double sumOfSquares() const { return m2 + weight * center() * center(); }
};

// Running sums of the used observations.
struct ResponseSums {
  Moments plain, weighted;  // `weighted` only with WEIGHT, else `plain` stands for it
  double yMin = 0, yMax = 0;
  bool any = false, hasWeight = false;

  void add(double y, double w) {
    if (!any) yMin = yMax = y;
    any = true;
    yMin = std::min(yMin, y);
    yMax = std::max(yMax, y);
    plain.add(y, 1.0);
    if (hasWeight) weighted.add(y, w);
  }

  // The sums, and the shift of the response when columns are there to carry it: the weighted
  // mean, about which y'Wy is the weighted corrected sum of squares.
  void store(QrvContext* ctx) const {
    const Moments& w = hasWeight ? weighted : plain;
    ctx->yMin = yMin;
    ctx->yMax = yMax;
    ctx->sumY = plain.total();
    ctx->sumYY = plain.sumOfSquares();
    ctx->correctedSS = plain.m2;
    ctx->yMean = plain.center();
    ctx->sumWYY = w.sumOfSquares();
    ctx->sumW = w.weight;
    ctx->sumWY = w.total();
    if (w.weight != 0.0) {
      ctx->weightedMean = w.center();
      ctx->weightedCSS = w.m2;
    } else {
      ctx->weightedMean = ctx->weightedCSS = missingValue();
    }
    ResponseShift& shift = ctx->yShift;
    if (shift.columns > 0 && w.weight != 0.0) {
      shift.value = w.center();
      ctx->yy = w.m2;
    } else {
      shift = ResponseShift{};
      ctx->yy = ctx->sumWYY;
    }
  }
};

// SIMPLE statistics: the continuous MODEL variables, then the weight.
struct SimpleSums {
  VarStats* slots = nullptr;
  int nCont = 0;
  bool weighted = false;
  std::vector<Moments> moments;

  SimpleSums(QrvContext* ctx, const LevContext* model) {
    if (!ctx->printFlags.simple || !ctx->varStats) return;
    slots = ctx->varStats;
    nCont = model->nCont;
    weighted = ctx->hasWeight != 0;
    moments.assign(static_cast<std::size_t>(nCont + (weighted ? 1 : 0)), Moments{});
  }
  void add(std::size_t i, double x, bool first) {
    VarStats& s = slots[i];
    if (first) s.min = s.max = x;
    s.min = std::min(s.min, x);
    s.max = std::max(s.max, x);
    moments[i].add(x, 1.0);
  }
  void add(const double* cont, double w, bool first) {
    if (!slots) return;
    for (int j = 0; j < nCont; ++j) add(static_cast<std::size_t>(j), cont[j], first);
    if (weighted) add(static_cast<std::size_t>(nCont), w, first);
  }
  void finish(std::int64_t nUsed) {
    const double n = static_cast<double>(nUsed);
    for (std::size_t i = 0; i < moments.size(); ++i) {
      const double variance = moments[i].m2 / (n - 1.0);
      slots[i].stdDev = variance > kVarianceFloor ? std::sqrt(variance) : 0.0;
      slots[i].mean = moments[i].center();
    }
  }
};

// Rows per block of the REPEATED statement, with subjects numbered in data order: a subject's
// used rows must be adjacent, and each level of the REPEATED effect occurs once in a block.
struct RepeatedBlocks {
  RepeatedSpec* spec = nullptr;
  std::int64_t subject = -1;
  std::int64_t lastId = 0;
  // The observation of each (GROUP level, position) of the current subject.
  std::unordered_map<std::int64_t, std::int64_t> seen;

  // `observation` is the row's number in the data set, named with the subject's text (`subject`
  // names the SUBJECT= effect) when the subjects are found apart, or a level repeats (`level`
  // names it with the REPEATED effect). True when the row begins a new subject.
  template <class SubjectText, class LevelText>
  bool add(std::int64_t id, std::int64_t g, std::int64_t position, std::int64_t observation, std::string_view subjectName,
           SubjectText subjectText, LevelText level) {
    const std::int64_t nBlocks = spec->subjectCount * spec->groupCount;
    const bool begins = subject < 0 || id != lastId;
    if (begins) {
      ++subject;
      const std::int64_t base = subject * spec->groupCount;
      if (base >= nBlocks || spec->blockRows[base] > 0) {
        xpmlog(kCatalog, kMsgSubjectsApart, subjectText(), subjectName, observation, subject + 1, spec->subjectCount);
        xexit(kLayoutError);
      }
      spec->subjectIds[base] = id;
      lastId = id;
      seen.clear();
    }
    const auto [at, first] = seen.try_emplace(g * spec->blockOrder + position, observation);
    if (!first) {
      const auto [levelText, effect] = level();
      xpmlog(kCatalog, kMsgLevelRepeated, subjectText(), levelText, effect, observation, at->second);
      xexit(kLayoutError);
    }
    ++spec->blockRows[subject * spec->groupCount + g];
    return begins;
  }
};

// The used rows of the current REPEATED subject, held back so that UTDATA receives them by GROUP=
// level: every reader of the R side takes a subject's rows block by block, level 0 first, and
// the data may give a subject's levels in any order. Within a level the rows keep data order.
class SubjectRows {
 public:
  void add(std::int64_t group, const UtilRow& row) {
    const auto words = static_cast<std::size_t>(row.n + 2);
    held_.push_back({group, row.type, row.n, index_.size()});
    index_.insert(index_.end(), row.index, row.index + words);
    value_.insert(value_.end(), row.value, row.value + words);
  }
  void writeTo(UtilRowWriter& writer) {
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.group < b.group; });
    for (const Held& h : held_) writer.add({h.type, h.n, index_.data() + h.at, value_.data() + h.at});
    held_.clear();
    index_.clear();
    value_.clear();
  }

 private:
  struct Held {
    std::int64_t group, type, n;
    std::size_t at;  // of its arrays in index_ and value_
  };
  std::vector<Held> held_;
  std::vector<std::int64_t> index_;
  std::vector<double> value_;
};

struct Designs {
  LevContext* model;
  LevContext* random;
  LevContext* subject;
  LevContext* group;
  LevContext* repeated;
};

// What the secondary designs say of the current observation.
struct Secondary {
  bool problem = false;          // the random part cannot be formed
  bool randomMissing = false, subjectMissing = false, groupMissing = false;
  int levelsReason = -1;         // the first design whose levels do not hold the observation
  std::int64_t position = -1;    // REPEATED position
};

static_assert(sizeof(QrvContext::notUsedCounts) / sizeof(std::int64_t) == kNotUsedReasons);

// The one reason an observation that is not used is counted under: the first that applies.
int notUsedReason(std::uint32_t model, bool responseMissing, bool weightBad, double weight, const Secondary& sec) {
  if (responseMissing) return kNotUsedResponseMissing;
  if (weightBad) return isMissing(weight) ? kNotUsedWeightMissing : kNotUsedWeightNotPositive;
  if (model & kContMissing) return kNotUsedContinuousMissing;
  if (model & kLevelNotFound) return kNotUsedClassValue;
  if (model & (kNotInDesign | kDesignMissing)) return kNotUsedModelLevels;
  if (sec.levelsReason >= 0) return sec.levelsReason;
  return kNotUsedOtherMissing;
}

// The status of the observation just read for the MODEL design `model`, for another design.
// A design over the same variable records finds the values and level indices in place.
std::uint32_t statusOf(LevRunContext* run, LevContext* design, const LevContext* model) {
  run->design = design;
  run->valuesCurrent = design->classVars == model->classVars && design->nClass == model->nClass &&
                       design->contVars == model->contVars && design->nCont == model->nCont &&
                       model->flags.noStandardize && design->flags.noStandardize;
  const std::uint32_t status = zlevrgd(run, nullptr, nullptr, nullptr);
  run->valuesCurrent = 0;
  return status;
}

// A further design's status that keeps the observation's random part from being formed.
constexpr std::uint32_t kPartNotFormed = kNotInDesign | kDesignMissing;

// The REPEATED position of the observation just read: its level of the REPEATED effect, or -1
// where it has none (missing or unknown), and so no place in its subject's R block. A value
// missing elsewhere does not concern the position.
std::int64_t repeatedPosition(LevRunContext* run, LevContext* repeated, const LevContext* model, std::int64_t order) {
  const std::uint32_t st = statusOf(run, repeated, model);
  const std::int64_t column = repeated->effectValues[0].column;
  return (st & kNotInDesign) || column < 0 || column >= order ? -1 : column;
}

// Back to the group's first observation, through the run record's data access.
void rewindGroup(LevRunContext* run) {
  if (!run->access.getInit || !run->access.getNext) {
    run->access.getInit = runGetInit;
    run->access.getNext = runGetNext;
  }
  run->access.getInit(run);
}

// Reads every observation of the group, only counting them.
std::int64_t countObservations(LevRunContext* run) {
  std::int64_t n = 0;
  rewindGroup(run);
  while (run->access.getNext(run)) ++n;
  return n;
}

class DataPass {
 public:
  explicit DataPass(QrvContext* ctx)
      : ctx_(ctx),
        run_(&ctx->levRun),
        d_{run_->design, ctx->randomDesign, ctx->subjectDesign, ctx->groupDesign, ctx->repeatedDesign},
        p_(ctx->nFixedColumns),
        output_(ctx->output != nullptr),
        simple_(ctx, d_.model) {}

  std::int32_t run();

 private:
  void prepareBuffers();
  std::int64_t fixedPart();
  Secondary secondaryDesigns(bool buildRandomRow, bool excluded);
  std::int64_t randomPart(std::int64_t n);
  void finish();
  void chooseShiftColumns();
  void markShiftColumns(std::int64_t nFixed);
  void prepareSpreads();
  void storeSpreads();
  double rootMeanSquare(std::int64_t slot) const;
  void addSquares(std::int64_t nFixed, double weight);
  void refuseUnderflow() const;
  [[noreturn]] void randomOverflow(std::int64_t slot);
  const EffectRec* randomEffectOf(std::int64_t slot) const;

  QrvContext* ctx_;
  LevRunContext* run_;
  Designs d_;
  std::int64_t p_;
  bool output_;
  std::int64_t* index_ = nullptr;
  double* value_ = nullptr;
  double* randomRow_ = nullptr;
  double* columnSums_ = nullptr;
  std::vector<IndexSource> subjects_, groups_;  // one per RANDOM statement, then the REPEATED statement
  std::int64_t counts_[kNotUsedReasons] = {};
  std::int64_t nRead_ = 0, nUsed_ = 0, nRows_ = 0;
  ResponseSums sums_;
  SimpleSums simple_;
  RepeatedBlocks blocks_;
  RepeatedOrder order_;
  SubjectRows subjectRows_;
  // Sums of squares and counts of the nonzero random entries by RANDOM statement and effect
  // (flat, from spreadBase_ of the statement), over the used rows; the row's own entries wait in
  // rowSpread_ until the row is known to be used.
  std::vector<std::int64_t> spreadBase_;
  std::vector<double> spreadSums_;
  std::vector<std::int64_t> spreadCounts_;
  std::vector<std::pair<std::int64_t, double>> rowSpread_;
  // The weighted sums of squares of the fixed columns over the used rows: the diagonal of X'WX.
  std::vector<double> squares_;
  std::vector<char> nonzero_;  // by fixed column: a used row holds a value other than 0
  // Weighted sums of the covariates the fit centres (centred_ by slot), about the first value
  // each met, so that a large mean costs the spread about it no digits.
  struct CentreSums {
    double origin = 0, weight = 0, sum = 0, squares = 0;
    bool started = false;
    void add(double x, double w) {
      if (!started) {
        origin = x;
        started = true;
      }
      const double d = x - origin;
      weight += w;
      sum += w * d;
      squares += w * d * d;
    }
  };
  std::vector<bool> centred_;
  std::vector<CentreSums> centreSums_;
  // The same for the covariates of VC blocks whose location is kept (located_ by slot; the row's
  // values, zeros among them, wait in rowLocated_).
  std::vector<bool> located_;
  std::vector<std::pair<std::int64_t, double>> rowLocated_;
  // The same for the fixed covariates the fit may centre (by column; empty where none may), and
  // how many used rows store each.
  std::vector<CentreSums> fixedCentreSums_;
  std::vector<std::int64_t> fixedStored_;
  // Per column of a CLASS effect's interaction with a covariate: the columns of the CLASS effect
  // alone that may carry its centre (first, count), and the one every row storing it holds at 1
  // (-1 until a row shows it, -2 where rows disagree).
  struct CarrierCandidate {
    std::int64_t first = -1, count = 0, column = -1;
  };
  std::vector<CarrierCandidate> fixedCarriers_;
  void addFixedCentreSums(std::int64_t nFixed, double weight);
  void storeFixedCentres();
  static const EffectRec* classCarrier(const LevContext* m, std::int32_t e);
};

// The MODEL effect of fixed column `column`.
const EffectRec* fixedEffectOf(const LevContext* m, std::int64_t column) {
  for (int e = 0; e < m->nEffects; ++e)
    if (column >= m->effects[e].firstColumn && column < m->effects[e].firstColumn + m->effects[e].nColumns) return &m->effects[e];
  return nullptr;
}

// Adds the used row's fixed entries to the diagonal of X'WX. One that overflows would reach the
// equations as an infinite value: the step ends here, naming the effect and the observation.
void DataPass::addSquares(std::int64_t nFixed, double weight) {
  for (std::int64_t k = 0; k < nFixed; ++k) {
    if (index_[k] < 0 || static_cast<std::size_t>(index_[k]) >= squares_.size()) continue;
    const auto c = static_cast<std::size_t>(index_[k]);
    double& sum = squares_[c];
    sum += weight * value_[k] * value_[k];
    if (value_[k] != 0.0) nonzero_[c] = 1;
    if (std::isfinite(sum)) continue;
    xpmlog(kCatalog, kMsgSquaresOverflow, effectName(fixedEffectOf(d_.model, index_[k])), currentObservation(run_->data->dataSet));
    xexit(kOverflowCode);
  }
}

// A column with values whose sum of squares falls below the smallest normal number lost its digits
// in the equations (or all of them, where it underflowed to 0), and its inverse would overflow: a
// fixed one would be dropped as if it depended on the columns before it. The step ends, naming the
// effect, as for an overflow.
void DataPass::refuseUnderflow() const {
  for (std::size_t c = 0; c < squares_.size(); ++c) {
    if (!nonzero_[c] || squares_[c] >= DBL_MIN) continue;
    xpmlog(kCatalog, kMsgSquaresUnderflow, effectName(fixedEffectOf(d_.model, static_cast<std::int64_t>(c))), squares_[c],
           DBL_MIN);
    xexit(kOverflowCode);
  }
  // So for a random covariate, whose variance would be taken on the scale of its lost squares.
  for (std::size_t slot = 0; slot < spreadSums_.size(); ++slot) {
    if (spreadCounts_[slot] == 0 || spreadSums_[slot] >= DBL_MIN) continue;
    xpmlog(kCatalog, kMsgSquaresUnderflow, effectName(randomEffectOf(static_cast<std::int64_t>(slot))), spreadSums_[slot],
           DBL_MIN);
    xexit(kOverflowCode);
  }
}

// The RANDOM effect of a spread slot.
const EffectRec* DataPass::randomEffectOf(std::int64_t slot) const {
  for (std::int32_t i = ctx_->nRandom - 1; i >= 0; --i) {
    const std::int64_t base = spreadBase_[static_cast<std::size_t>(i)];
    const RandomSpec& r = ctx_->randomSpecs[i];
    if (slot >= base && slot < base + r.nEffects) return &d_.random->effects[r.firstEffect + (slot - base)];
  }
  return nullptr;
}

// A random entry whose square overflows, by its spread slot: the same end, naming the RANDOM effect.
void DataPass::randomOverflow(std::int64_t slot) {
  xpmlog(kCatalog, kMsgSquaresOverflow, effectName(randomEffectOf(slot)), currentObservation(run_->data->dataSet));
  xexit(kOverflowCode);
}

void DataPass::prepareBuffers() {
  // The group's row buffers (m + 2 entries) hold any row.
  index_ = ctx_->rowBuffers->rowIndexBuffer;
  value_ = ctx_->rowValueBuffer;
  // The RANDOM design row of constructed effects is built apart from the utility row.
  if (ctx_->randomUsesEft && d_.random) randomRow_ = zeroedDoubles(ctx_->byPool, d_.random->nColumns);
  if (ctx_->lsmeans) columnSums_ = zeroedDoubles(stepPool(), ctx_->nModelColumns);
}

// The fixed entries of the observation into the row arrays; returns their count.
std::int64_t DataPass::fixedPart() {
  const LevContext* m = d_.model;
  std::int64_t n = 0;
  if (ctx_->modelUsesEft && m->nEft > 0) {
    std::fill(value_, value_ + p_, 0.0);
    zlevrgx(run_, run_->contValues, run_->levelIndex, value_);
    // Compacted in place: an entry never moves to a later position.
    for (std::int64_t c = 0; c < p_; ++c) {
      const double x = value_[c];
      if (std::fabs(x) >= ctx_->ssZero) {
        index_[n] = c;
        value_[n++] = x;
      }
    }
    return n;
  }
  for (int e = 0; e < m->nEffects; ++e) {
    const EffectRec& ef = m->effects[e];
    const EffectCell& cell = m->effectValues[e];
    if (cell.column < 0 || cell.column >= ef.nColumns) continue;
    index_[n] = ef.firstColumn + cell.column;
    value_[n++] = cell.value;
  }
  return n;
}

Secondary DataPass::secondaryDesigns(bool buildRandomRow, bool excluded) {
  Secondary out;
  if (d_.random) {
    const std::uint32_t st = statusOf(run_, d_.random, d_.model);
    if (st & kNotInDesign) out.levelsReason = kNotUsedRandomLevels;
    if ((st & kPartNotFormed) && !ctx_->pedigree) out.problem = true;
    if (st & kDesignMissing) out.randomMissing = true;
    if (randomRow_ && buildRandomRow && !(excluded && out.problem)) {
      std::fill(randomRow_, randomRow_ + d_.random->nColumns, 0.0);
      zlevrgx(run_, run_->contValues, run_->levelIndex, randomRow_);
    }
  }
  for (LevContext* d : {d_.subject, d_.group}) {
    if (!d) continue;
    const std::uint32_t st = statusOf(run_, d, d_.model);
    if (st & kNotInDesign) {
      if (out.levelsReason < 0) out.levelsReason = d == d_.subject ? kNotUsedSubjectLevels : kNotUsedGroupLevels;
      out.problem = true;
    }
    if (st & kDesignMissing) {
      out.problem = true;
      (d == d_.subject ? out.subjectMissing : out.groupMissing) = true;
    }
  }
  if (d_.repeated) {
    out.position = repeatedPosition(run_, d_.repeated, d_.model, ctx_->repeated->blockOrder);
    if (out.position < 0) {
      if (out.levelsReason < 0) out.levelsReason = kNotUsedRepeatedLevel;
      out.problem = true;
    }
  }
  run_->design = d_.model;
  // The data-order runs advance over the observations the set-up counted them over.
  if (!out.randomMissing && !out.subjectMissing && !out.groupMissing) {
    for (IndexSource& s : subjects_) s.advance(ctx_->singular);
    for (IndexSource& g : groups_) g.advance(ctx_->singular);
  }
  return out;
}

// The random entries behind the n fixed ones; returns the new count.
std::int64_t DataPass::randomPart(std::int64_t n) {
  const LevContext* rd = d_.random;
  std::int64_t offset = p_;
  for (std::int32_t i = 0; i < ctx_->nRandom; ++i) {
    const RandomSpec& r = ctx_->randomSpecs[i];
    if (r.subjectCount != 0) {
      const std::int64_t s = checkedIndex(subjects_[static_cast<std::size_t>(i)], r.subjectCount, "SUBJECT=", "RANDOM");
      const std::int64_t g = checkedIndex(groups_[static_cast<std::size_t>(i)], r.groupCount, "GROUP=", "RANDOM");
      const std::int64_t base = offset + s * r.subjectColumns + g * r.blockOrder;
      std::int64_t before = 0;  // columns of the statement's earlier effects
      for (std::int32_t e = 0; e < r.nEffects; ++e) {
        const EffectRec& ef = rd->effects[r.firstEffect + e];
        const std::int64_t slot = spreadBase_[static_cast<std::size_t>(i)] + e;
        if (located_[static_cast<std::size_t>(slot)]) {
          double x = 0.0;
          if (randomRow_) x = randomRow_[ef.firstColumn];
          else if (const EffectCell& cell = rd->effectValues[r.firstEffect + e]; cell.column == 0) x = cell.value;
          rowLocated_.emplace_back(slot, x);
        }
        if (centred_[static_cast<std::size_t>(slot)]) {
          // Written even where it is 0: the fit takes the column about its mean, which the row
          // then holds.
          double x = 0.0;
          if (randomRow_) x = randomRow_[ef.firstColumn];
          else if (const EffectCell& cell = rd->effectValues[r.firstEffect + e]; cell.column == 0) x = cell.value;
          index_[n] = base + before;
          value_[n++] = x;
          rowSpread_.emplace_back(slot, x);
        } else if (randomRow_) {
          for (std::int32_t c = 0; c < ef.nColumns; ++c) {
            const double x = randomRow_[ef.firstColumn + c];
            if (std::fabs(x) < ctx_->ssZero) continue;
            index_[n] = base + before + c;
            value_[n++] = x;
            rowSpread_.emplace_back(slot, x);
          }
        } else {
          const EffectCell& cell = rd->effectValues[r.firstEffect + e];
          if (cell.column >= 0 && cell.column < ef.nColumns) {
            index_[n] = base + before + cell.column;
            value_[n++] = cell.value;
            rowSpread_.emplace_back(slot, cell.value);
          }
        }
        before += ef.nColumns;
      }
    }
    offset += r.statementColumns;
  }
  return n;
}

// The fixed columns that sum to 1 in every used row, so that the fit can carry a shift of the
// response: the intercept, or under NOINT the first MODEL effect of CLASS variables alone,
// wherever it stands (each used row has exactly one of its columns).
void DataPass::chooseShiftColumns() {
  ResponseShift& shift = ctx_->yShift;
  shift = ResponseShift{};
  const LevContext* m = d_.model;
  if (p_ == 0 || m->nEffects == 0 || m->flags.fullRank) return;
  const EffectRec* chosen = nullptr;
  for (std::int32_t e = 0; e < m->nEffects && !chosen; ++e) {
    const EffectRec& ef = m->effects[e];
    if (ef.nCont > 0 || ef.nParts > 0 || ef.nColumns <= 0) continue;
    const bool intercept = !ctx_->noInt && !m->flags.noIntercept && ef.nAllClass == 0 && ef.nColumns == 1;
    const bool classCells = ctx_->noInt && ef.nAllClass > 0;
    if (intercept || classCells) chosen = &ef;
  }
  if (!chosen) return;
  shift.firstColumn = chosen->firstColumn;
  shift.columns = chosen->nColumns;
  shift.used = poolArray<std::uint8_t>(ctx_->byPool, static_cast<std::size_t>(shift.columns), 0x3006 | kPoolNoFail);
  std::fill(shift.used, shift.used + shift.columns, std::uint8_t{0});
  shift.columnSums = zeroedDoubles(ctx_->byPool, p_);
  // The covariates may be taken about their means, before that effect too (NOINT with `t` listed
  // first): the rank decision is of the columns as the fit takes them.
  // So may the columns of a CLASS effect's interaction with one covariate, each about its mean over
  // the rows of its level, where the CLASS effect stands alone before it (the carrier).
  for (std::int32_t e = 0; e < m->nEffects; ++e) {
    const EffectRec& ef = m->effects[e];
    if (&ef == chosen) continue;
    const EffectRec* carrier = qrvCentrableEffect(ef) ? nullptr : classCarrier(m, e);
    if (!qrvCentrableEffect(ef) && !carrier) continue;
    if (fixedCentreSums_.empty()) {
      fixedCentreSums_.assign(static_cast<std::size_t>(p_), CentreSums{});
      fixedStored_.assign(static_cast<std::size_t>(p_), -1);
      fixedCarriers_.assign(static_cast<std::size_t>(p_), CarrierCandidate{});
    }
    for (std::int64_t j = ef.firstColumn; j < ef.firstColumn + (carrier ? ef.nColumns : 1); ++j) {
      fixedStored_[static_cast<std::size_t>(j)] = 0;
      if (carrier) fixedCarriers_[static_cast<std::size_t>(j)] = {carrier->firstColumn, carrier->nColumns, -1};
    }
  }
}

// The effect of CLASS variables alone before effect `e` whose levels are those of `e`'s columns,
// where `e` is their interaction with one covariate: null where none is.
const EffectRec* DataPass::classCarrier(const LevContext* m, std::int32_t e) {
  const EffectRec& ef = m->effects[e];
  if (ef.nCont != 1 || ef.nAllClass == 0 || ef.nParts != 0 || ef.nColumns <= 0) return nullptr;
  const auto variables = [](const EffectRec& r) {
    std::vector<std::int32_t> v(r.allClass, r.allClass + r.nAllClass);
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::int32_t> own = variables(ef);
  for (std::int32_t c = 0; c < e; ++c) {
    const EffectRec& cand = m->effects[c];
    if (cand.nCont == 0 && cand.nParts == 0 && cand.nAllClass == ef.nAllClass && cand.nColumns == ef.nColumns &&
        cand.firstColumn + cand.nColumns <= ef.firstColumn && variables(cand) == own)
      return &cand;
  }
  return nullptr;
}

void DataPass::addFixedCentreSums(std::int64_t nFixed, double weight) {
  if (fixedStored_.empty()) return;
  for (std::int64_t k = 0; k < nFixed; ++k) {
    const auto j = static_cast<std::size_t>(index_[k]);
    if (j >= fixedStored_.size() || fixedStored_[j] < 0) continue;
    fixedCentreSums_[j].add(value_[k], weight);
    ++fixedStored_[j];
    CarrierCandidate& carrier = fixedCarriers_[j];
    if (carrier.first < 0 || carrier.column == -2) continue;
    std::int64_t held = -2;
    for (std::int64_t c = 0; c < nFixed; ++c)
      if (index_[c] >= carrier.first && index_[c] < carrier.first + carrier.count && value_[c] == 1.0) held = index_[c];
    carrier.column = carrier.column == -1 || carrier.column == held ? held : -2;
  }
}

// A covariate is taken about its mean where every used row stores it (so that no row gains an
// entry) and, as a random one, where its mean lies beyond kCentreBeyondSpreads of its spreads
// about it from 0.
void DataPass::storeFixedCentres() {
  ResponseShift& shift = ctx_->yShift;
  if (shift.columns == 0 || fixedStored_.empty()) return;
  for (std::size_t j = 0; j < fixedStored_.size(); ++j) {
    const CentreSums& c = fixedCentreSums_[j];
    // An interaction's column is stored in exactly the rows that hold its carrier at 1.
    const std::int64_t carrier = fixedCarriers_[j].first < 0 ? -1 : fixedCarriers_[j].column;
    const std::int64_t rows = carrier < 0 ? nUsed_ : static_cast<std::int64_t>(shift.columnSums[carrier]);
    if ((fixedCarriers_[j].first >= 0 && carrier < 0) || fixedStored_[j] != rows || !(c.weight > 0.0)) continue;
    const double shiftBy = c.sum / c.weight, spread = std::sqrt(std::max(c.squares / c.weight - shiftBy * shiftBy, 0.0));
    const double mean = c.origin + shiftBy;
    if (!(spread > 0.0) || !std::isfinite(spread) || !std::isfinite(mean)) continue;
    if (!(std::fabs(mean) > kCentreBeyondSpreads * spread)) continue;
    if (!shift.columnCentre) {
      shift.columnCentre = zeroedDoubles(ctx_->byPool, p_);
      shift.centreConstant = zeroedDoubles(ctx_->byPool, p_);
      std::copy(shift.constant, shift.constant + p_, shift.centreConstant);
    }
    shift.columnCentre[j] = mean;
    if (carrier >= 0) {
      if (!shift.centreCarrier) {
        shift.centreCarrier = poolArray<std::int64_t>(ctx_->byPool, static_cast<std::size_t>(p_), 0x3006 | kPoolNoFail);
        std::fill(shift.centreCarrier, shift.centreCarrier + p_, std::int64_t{-1});
      }
      shift.centreCarrier[j] = carrier;
    }
  }
}

void DataPass::markShiftColumns(std::int64_t nFixed) {
  const ResponseShift& shift = ctx_->yShift;
  if (shift.columns == 0) return;
  for (std::int64_t k = 0; k < nFixed; ++k) {
    shift.columnSums[index_[k]] += value_[k];
    if (index_[k] >= shift.firstColumn && index_[k] < shift.firstColumn + shift.columns)
      shift.used[index_[k] - shift.firstColumn] = 1;
  }
}

std::int32_t DataPass::run() {
  const LevContext* m = d_.model;
  ctx_->yShift = ResponseShift{};
  fixedCentreSums_.clear();
  fixedStored_.clear();
  fixedCarriers_.clear();
  // Nothing of the previous group's units may stand for this group's.
  ctx_->units = DataUnits{};
  for (std::int32_t i = 0; i < ctx_->nRandom; ++i) {
    ctx_->randomSpecs[i].effectSpread = nullptr;
    ctx_->randomSpecs[i].columnCentre = nullptr;
    ctx_->randomSpecs[i].rootAsRead = 0;
    ctx_->randomSpecs[i].centredRowCarrier = nullptr;
    ctx_->randomSpecs[i].covariateMean = nullptr;
    ctx_->randomSpecs[i].covariateSpread = nullptr;
  }
  if (ctx_->mmeOrder == 0 && (m->nEffects > 0 || ctx_->nRandomEffects > 0)) {
    ctx_->nRead = countObservations(run_);
    return 0;
  }
  if (ctx_->logNote) xpmlog(kCatalog, kMsgPassStarts);
  prepareBuffers();
  chooseShiftColumns();
  prepareSpreads();
  sums_.hasWeight = ctx_->hasWeight != 0;
  for (std::int32_t i = 0; i <= ctx_->nRandom; ++i) {
    const bool rep = i == ctx_->nRandom;
    if (rep && !ctx_->repeated) break;
    const std::int32_t si = rep ? ctx_->repeated->subjectIndex : ctx_->randomSpecs[i].subjectIndex;
    const std::int32_t gi = rep ? ctx_->repeated->groupIndex : ctx_->randomSpecs[i].groupIndex;
    const EffectRec* se = rep ? ctx_->repeated->subjectEffectRec : ctx_->randomSpecs[i].subjectEffectRec;
    const EffectRec* ge = rep ? ctx_->repeated->groupEffectRec : ctx_->randomSpecs[i].groupEffectRec;
    subjects_.emplace_back(d_.subject, si, se);
    groups_.emplace_back(d_.group, gi, ge);
  }
  const double start = ctx_->perform ? zdattim() : 0.0;

  if (!ctx_->utilFiles) ctx_->utilFiles = poolRecord<UtilFileSet>(stepPool(), 0x3006 | kPoolNoFail);
  UtilFileSet* files = ctx_->utilFiles;
  if (prepareUtilFile(files, UtilFileKind::Data) != 0) return 7;
  if (output_ && prepareUtilFile(files, UtilFileKind::Out) != 0) return 7;

  if (RepeatedSpec* rep = ctx_->repeated) {
    blocks_.spec = rep;
    order_ = RepeatedOrder(ctx_);
    std::fill(rep->blockRows, rep->blockRows + rep->subjectCount * rep->groupCount, 0);
  }
  ctx_->yMean = ctx_->weightedCSS = ctx_->weightedMean = missingValue();
  ctx_->maxRowNonzeros = 0;
  ctx_->yMin = ctx_->yMax = ctx_->sumY = ctx_->sumYY = ctx_->correctedSS = 0;
  ctx_->sumW = ctx_->sumWY = ctx_->sumWYY = ctx_->yy = 0;

  squares_.assign(static_cast<std::size_t>(std::max<std::int64_t>(p_, 0)), 0.0);
  nonzero_.assign(squares_.size(), 0);
  UtilRowWriter dataRows(files->data), outRows(files->out);
  rewindGroup(run_);
  while (run_->access.getNext(run_)) {
    double weight = 1.0;
    const std::uint32_t s = zlevrgd(run_, ctx_->responseValues, ctx_->hasWeight ? &weight : nullptr, nullptr);
    const double y = ctx_->responseValues[0];
    std::int64_t type = kRowUsed;
    bool excluded = false;
    if (s & kNotInDesign) {
      type = kRowHeaderOnly;
      excluded = true;
    } else if (s & kDesignMissing) {
      type = kRowOutputOnly;
      excluded = !output_;
    }
    const bool responseMissing = (s & kResponseMissing) != 0;
    bool weightBad = false;
    const double weightRead = weight;
    if (ctx_->hasWeight && (s & kBadWeight)) {
      weight = missingValue();
      weightBad = true;
    }

    rowSpread_.clear();
    rowLocated_.clear();
    std::int64_t n = excluded ? 0 : fixedPart();
    const std::int64_t nFixed = n;
    const Secondary sec = secondaryDesigns(!excluded, excluded);
    if (!excluded && type != kRowOutputOnly) type = (sec.problem ? kRowRandomProblem : kRowUsed) + (responseMissing ? kRowResponseMissing : 0);
    if (!excluded && !sec.problem) n = randomPart(n);
    if (weightBad && type < kRowBadWeight) type += kRowBadWeight;

    std::int64_t level = -1;  // the row's REPEATED GROUP= level, where its subject's rows are held back
    if (type == kRowUsed && blocks_.spec) {
      const RepeatedSpec& rep = *blocks_.spec;
      const std::size_t r = static_cast<std::size_t>(ctx_->nRandom);
      const std::int64_t g = checkedIndex(groups_[r], rep.groupCount, "GROUP=", "REPEATED");
      const std::string_view subjectName = effectName(rep.subjectEffectRec);
      const auto subjectText = [&] { return blockText(subjects_[r]); };
      const auto levelText = [&] {
        return std::make_pair(blockText(IndexSource(d_.repeated, 0, rep.effectRec), sec.position), effectName(rep.effectRec));
      };
      const bool begins = blocks_.add(subjects_[r].index(), g, sec.position, currentObservation(run_->data->dataSet),
                                      subjectName, subjectText, levelText);
      order_.add(begins, sec.position);
      if (begins) subjectRows_.writeTo(dataRows);
      if (rep.groupCount > 1) level = g;
    }

    if (type == kRowHeaderOnly) {
      if (output_) outRows.add({kRowHeaderOnly, 0, nullptr, nullptr});
    } else if (!excluded) {
      ctx_->maxRowNonzeros = std::max(ctx_->maxRowNonzeros, n);
      index_[n] = nFixed;
      index_[n + 1] = sec.position;
      value_[n] = y;
      value_[n + 1] = weight;
      const UtilRow row{type, n, index_, value_};
      if (output_) outRows.add(row);
      if (type == kRowUsed) {
        level >= 0 ? subjectRows_.add(level, row) : dataRows.add(row);
        ++nRows_;
      }
    }

    if (type == kRowUsed) {
      for (const auto& [slot, x] : rowSpread_) {
        if (centred_[static_cast<std::size_t>(slot)]) centreSums_[static_cast<std::size_t>(slot)].add(x, weight);
        if (x == 0.0) continue;
        if (!std::isfinite(weight * x * x)) randomOverflow(slot);
        spreadSums_[static_cast<std::size_t>(slot)] += x * x;
        ++spreadCounts_[static_cast<std::size_t>(slot)];
      }
      for (const auto& [slot, x] : rowLocated_) centreSums_[static_cast<std::size_t>(slot)].add(x, weight);
      sums_.add(y, weight);
      addSquares(nFixed, weight);
      markShiftColumns(nFixed);
      addFixedCentreSums(nFixed, weight);
      simple_.add(run_->contValues, weight, nUsed_ == 0);
      if (columnSums_)
        for (std::int64_t k = 0; k < nFixed; ++k) columnSums_[index_[k]] += value_[k];
      ++nUsed_;
    }
    if (type != kRowUsed) ++counts_[notUsedReason(s, responseMissing, weightBad, weightRead, sec)];
    ++nRead_;
  }
  subjectRows_.writeTo(dataRows);
  dataRows.flush();
  if (output_) outRows.flush();

  if (ctx_->perform) ctx_->perform->secDataPass += zdattim() - start;
  finish();
  return 0;
}

void DataPass::prepareSpreads() {
  spreadBase_.clear();
  std::int64_t slots = 0;
  for (std::int32_t i = 0; i < ctx_->nRandom; ++i) {
    spreadBase_.push_back(slots);
    slots += ctx_->randomSpecs[i].nEffects;
  }
  spreadSums_.assign(static_cast<std::size_t>(slots), 0.0);
  spreadCounts_.assign(static_cast<std::size_t>(slots), 0);
  centred_.assign(static_cast<std::size_t>(slots), false);
  located_.assign(static_cast<std::size_t>(slots), false);
  centreSums_.assign(static_cast<std::size_t>(slots), CentreSums{});
  for (std::int32_t i = 0; i < ctx_->nRandom; ++i) {
    const RandomSpec& r = ctx_->randomSpecs[i];
    if (!d_.random || r.subjectCount == 0) continue;
    const bool centred = qrvCentrableStatement(ctx_, r), located = qrvLocatedStatement(r);
    if (!centred && !located) continue;
    for (std::int32_t e = 0; e < r.nEffects; ++e)
      (centred ? centred_ : located_)[static_cast<std::size_t>(spreadBase_[static_cast<std::size_t>(i)] + e)] =
          qrvCentrableEffect(d_.random->effects[r.firstEffect + e]);
  }
}

// An effect's spread is the root mean square of its nonzero values: 1 for the columns of CLASS
// effects and intercepts, a covariate's own size otherwise.
double DataPass::rootMeanSquare(std::int64_t slot) const {
  const std::size_t s = static_cast<std::size_t>(slot);
  const double spread = spreadCounts_[s] > 0 ? std::sqrt(spreadSums_[s] / static_cast<double>(spreadCounts_[s])) : 0.0;
  return spread > 0.0 && std::isfinite(spread) ? spread : 1.0;
}

// Each effect's spread, a covariate taken about its mean its spread about it; a block whose
// bounds or holds leave no parameter to carry the intercept's part about the means is taken as
// read (qrvRootAsRead).
void DataPass::storeSpreads() {
  for (std::int32_t i = 0; i < ctx_->nRandom; ++i) {
    RandomSpec& r = ctx_->randomSpecs[i];
    r.effectSpread = poolArray<double>(ctx_->byPool, static_cast<std::size_t>(std::max(r.nEffects, 1)), 0x3006 | kPoolNoFail);
    std::int64_t column = 0;  // of the effect in the block
    for (std::int32_t e = 0; e < r.nEffects; column += r.firstEffectRec[e++].nColumns) {
      const std::size_t slot = static_cast<std::size_t>(spreadBase_[static_cast<std::size_t>(i)] + e);
      r.effectSpread[e] = rootMeanSquare(static_cast<std::int64_t>(slot));
      const CentreSums& c = centreSums_[slot];
      if (located_[slot] && c.weight > 0.0) {
        const double shift = c.sum / c.weight, about = std::sqrt(std::max(c.squares / c.weight - shift * shift, 0.0));
        const double mean = c.origin + shift;
        if (!(about > 0.0) || !std::isfinite(about) || !std::isfinite(mean) ||
            !(std::fabs(mean) > kCentreBeyondSpreads * about))
          continue;
        if (!r.covariateMean) {
          r.covariateMean = zeroedDoubles(ctx_->byPool, std::max(r.nEffects, 1));
          r.covariateSpread = zeroedDoubles(ctx_->byPool, std::max(r.nEffects, 1));
        }
        r.covariateMean[e] = mean;
        r.covariateSpread[e] = about;
        continue;
      }
      if (!centred_[slot] || !(c.weight > 0.0)) continue;
      // A column constant over the used rows is the intercept's: it is left as read. So is one
      // whose mean lies within kCentreBeyondSpreads of its spreads about it from 0: the
      // intercept at 0 is then among the data, and the fit loses nothing to the origin.
      const double shift = c.sum / c.weight, centred = std::sqrt(std::max(c.squares / c.weight - shift * shift, 0.0));
      const double mean = c.origin + shift;
      if (!(centred > 0.0) || !std::isfinite(centred) || !std::isfinite(mean)) continue;
      if (!(std::fabs(mean) > kCentreBeyondSpreads * centred)) continue;
      if (!r.columnCentre) {
        r.columnCentre = zeroedDoubles(ctx_->byPool, r.blockOrder);
      }
      r.columnCentre[column] = mean;
      r.effectSpread[e] = centred;
    }
    if (r.columnCentre) {
      std::int32_t* carrier =
          poolArray<std::int32_t>(ctx_->byPool, static_cast<std::size_t>(std::max<std::int64_t>(r.blockOrder, 1)), 0x3006 | kPoolNoFail);
      switch (qrvRootAsRead(ctx_, r, carrier)) {
        case RootAsRead::none: break;
        case RootAsRead::carried: r.rootAsRead = 1, r.centredRowCarrier = carrier; break;
        case RootAsRead::uncentred:
          r.columnCentre = nullptr;
          for (std::int32_t e = 0; e < r.nEffects; ++e) r.effectSpread[e] = rootMeanSquare(spreadBase_[static_cast<std::size_t>(i)] + e);
          break;
      }
    }
  }
}

void DataPass::finish() {
  refuseUnderflow();
  if (const RepeatedSpec* rep = ctx_->repeated) {
    const std::int64_t nBlocks = rep->subjectCount * rep->groupCount;
    if (std::any_of(rep->blockRows, rep->blockRows + nBlocks, [&](std::int64_t rows) { return rows > rep->blockOrder; })) {
      xpmlog(kCatalog, kMsgBlockOverfull);
      xexit(kLayoutError);
    }
    order_.note(ctx_);
  }
  ctx_->nRead = nRead_;
  ctx_->nUtilRows = nRows_;
  ctx_->nUsed = nUsed_;
  ctx_->rankR = nUsed_;
  std::copy(counts_, counts_ + kNotUsedReasons, ctx_->notUsedCounts);
  storeSpreads();
  if (nUsed_ < nRead_) DataReport(ctx_);
  if (nUsed_ < 2) {
    ctx_->yShift = ResponseShift{};
    if (columnSums_) vmfree_handler(stepPool(), columnSums_, -1, kPoolSizeUnknown);
    return;
  }
  if (simple_.slots) simple_.finish(nUsed_);
  sums_.store(ctx_);
  if (ResponseShift& shift = ctx_->yShift; shift.columns > 0) {
    // Until the factor of X'X says otherwise, the constant is carried by the effect's columns
    // that some used row has.
    shift.constant = zeroedDoubles(ctx_->byPool, p_);
    for (std::int64_t k = 0; k < shift.columns; ++k)
      if (shift.used[k]) shift.constant[shift.firstColumn + k] = 1.0;
    storeFixedCentres();
  }
  if (ctx_->yy > 0.0 && std::isfinite(ctx_->yy)) ctx_->units.response = std::sqrt(ctx_->yy / static_cast<double>(nUsed_));
  if (ctx_->lsmeans) {
    double* means = zeroedDoubles(ctx_->byPool, d_.model->nEffects);
    zlevEfMeans(run_, columnSums_, means, nullptr, 1.0 / static_cast<double>(nUsed_));
    ctx_->lsmeans->effectMeans = means;
    vmfree_handler(stepPool(), columnSums_, -1, kPoolSizeUnknown);
  }
}

}  // namespace

std::int32_t QrvData(QrvContext* ctx) {
  ctx->levRun.threaded = ctx->perform ? ctx->perform->threadLevelize : 0;
  DataPass pass(ctx);
  return pass.run();
}

bool QrvObservationUsed(QrvContext* ctx) {
  LevRunContext* run = &ctx->levRun;
  LevContext* model = run->design;
  double weight = 1.0;
  const std::uint32_t s = zlevrgd(run, ctx->responseValues, ctx->hasWeight ? &weight : nullptr, nullptr);
  bool used = !(s & (kPartNotFormed | kResponseMissing)) && !(ctx->hasWeight && (s & kBadWeight));
  for (LevContext* d : {ctx->randomDesign, ctx->subjectDesign, ctx->groupDesign})
    if (used && d && (statusOf(run, d, model) & kPartNotFormed) && !(d == ctx->randomDesign && ctx->pedigree)) used = false;
  if (used && ctx->repeatedDesign && ctx->repeated)
    used = repeatedPosition(run, ctx->repeatedDesign, model, ctx->repeated->effectRec ? ctx->repeated->effectRec->nColumns : 0) >= 0;
  run->design = model;
  return used;
}

void DataReport(QrvContext* ctx) {
  writeNotUsedReport(ctx->nRead - ctx->nUsed, ctx->notUsedCounts, ctx->textLength > 0 ? ctx->textLength : 300);
}

}  // namespace qrv
