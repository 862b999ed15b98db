// Sorted value files of the percentile-knot variables of a design, and the knots read from them.
#include "effects/percentiles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "levelize/levelize.h"
#include "levelize/order_tree.h"
#include "levelize/run_context.h"
#include "platform/messages.h"
#include "platform/sort.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

static_assert(kPercentilesNoData == kLevNoData, "no usable observation means no valid observations");

constexpr double kWholeTolerance = 1.110223024625157e-13;
constexpr std::int64_t kMaxSortRecords = 10000;

void closeFiles(SortControl* s) {
  for (int k = 0; k < s->nSlots; ++k) {
    if (s->input && s->input[k]) xcclose(s->input[k], 1);
    if (s->sorted && s->sorted[k]) xcclose(s->sorted[k], 1);
  }
  auto release = [](auto*& p) {
    if (p) vmfree_handler(stepPool(), p, -1, 4);
    p = nullptr;
  };
  release(s->input);
  release(s->sorted);
  release(s->slotVars);
  release(s->varSlots);
  s->nSlots = 0;
}

// A utility-file or sort failure: everything is released and the step ends.
[[noreturn]] void failFiles(SortControl* s, int status) {
  s->status = status;
  closeFiles(s);
  xprrlog(0, static_cast<StatusCode>(status));
  xexit(1020);
}

void check(SortControl* s, int status) {
  if (status < 0) failFiles(s, status);
}

// Doubles of a 4 KB page: reading them all costs about one seek per page.
constexpr double kValuesPerPage = 512;

double readAt(SortControl* s, UtilFile* f, std::int64_t i) {
  double v[2] = {0, 0};
  check(s, xcpntd(f, static_cast<double>(i) * s->recordLength));
  const int rc = xcread(f, v, s->recordLength);
  if (rc != 0) failFiles(s, rc < 0 ? rc : -1);
  return v[0];
}

}  // namespace

int zlevSortForPercentiles(LevRunContext* run, SortControl* s) {
  LevContext* d = run->design;
  *s = SortControl{};
  s->recordLength = run->freq ? 16 : 8;
  std::vector<char> marked(static_cast<std::size_t>(std::max(d->nCont, 1)), 0);
  for (int k = 0; k < d->nEft; ++k) {
    const EftRec& x = d->efts[k];
    if (x.kind != 3 || !x.stmtFirst || !x.spline || x.spline->knotMethod != kKnotPercentiles) continue;
    for (int v = 0; v < x.nVars; ++v) marked[static_cast<std::size_t>(x.contPos[v])] = 1;
  }
  const int n = static_cast<int>(std::count(marked.begin(), marked.end(), 1));
  if (n == 0) return kPercentilesReady;

  s->varSlots = poolArray<std::int32_t>(stepPool(), static_cast<std::size_t>(d->nCont));
  s->slotVars = poolArray<std::int32_t>(stepPool(), static_cast<std::size_t>(n));
  for (int v = 0; v < d->nCont; ++v) {
    s->varSlots[v] = -1;  // not a percentile variable
    if (marked[static_cast<std::size_t>(v)]) {
      s->varSlots[v] = s->nSlots;
      s->slotVars[s->nSlots++] = v;
    }
  }
  s->input = poolArray<UtilFile*>(stepPool(), static_cast<std::size_t>(n));
  s->sorted = poolArray<UtilFile*>(stepPool(), static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    check(s, xcopen(&s->input[k], nullptr));
    check(s, xcopen(&s->sorted[k], nullptr));
  }

  std::vector<double> y(static_cast<std::size_t>(std::max(run->nResponse, 1)));
  const bool weighted = run->weights && run->nWeight > 0;
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    double w = 1.0, f = 1.0;
    const std::uint32_t status = zlevrgd(run, y.data(), weighted ? &w : nullptr, run->freq ? &f : nullptr);
    if (status != 0) continue;
    if (weighted && (isMissing(w) || !(w > 0))) continue;
    if (run->freq) {
      if (isMissing(f) || std::floor(f) < 1) continue;
      f = std::floor(f);
      s->freqSum += f;
    }
    s->nObs += 1;
    for (int k = 0; k < n; ++k) {
      const double record[2] = {run->contValues[s->slotVars[k]], f};
      check(s, xcwrite(s->input[k], record, s->recordLength));
    }
  }
  if (s->nObs == 0) {
    // Nothing to take percentiles of; nothing will read the files either.
    closeFiles(s);
    return kPercentilesNoData;
  }

  const std::int64_t bufferRecords = std::min(static_cast<std::int64_t>(s->nObs), kMaxSortRecords);
  std::vector<char> work(static_cast<std::size_t>(bufferRecords * s->recordLength));
  for (int k = 0; k < n; ++k) {
    SortBlock block;
    block.initExit = zsorxci;
    block.termExit = zsorxct;
    block.exits[kSortGetExit] = zxcget;
    block.exits[kSortPutExit] = zxcput;
    block.exits[kSortReturnExit] = zxcrtn;
    SortRequest& r = block.request;
    r.input = s->input[k];
    r.recordLength = s->recordLength;
    r.recordCount = static_cast<std::int64_t>(s->nObs);
    r.workBuffer = work.data();
    r.workBytes = static_cast<std::int64_t>(work.size());
    r.output = s->sorted[k];
    r.keyCount = 1;
    r.keys[0] = SortKey{0, 8, kSortKeyDouble, kSortAscending};
    check(s, xcpoint(s->input[k], 0));
    check(s, xcpoint(s->sorted[k], 0));
    const std::int64_t result = zsort(&block);
    if (result < 0) failFiles(s, static_cast<int>(result));
  }
  return kPercentilesReady;
}

int zlevSortForPercentilesTerm(SortControl* s) {
  closeFiles(s);
  if (s->status < 0) {
    xprrlog(0, static_cast<StatusCode>(s->status));
    xexit(1020);
  }
  return s->status;
}

void zlevPercentileKnots(SortControl* s, const EftSplineRec* spline, std::int32_t var, int K, double* knots) {
  UtilFile* f = s->sorted[s->varSlots[var]];
  check(s, xcpoint(f, 0));
  const double N = s->freqSum != 0 ? s->freqSum : s->nObs;
  const auto count = static_cast<std::int64_t>(s->nObs);
  // With frequencies the file is read forward and the reading carries over between knots; one
  // record is read ahead, for a whole position that ends where the current record ends.
  double current = 0, running = 0;
  bool haveCurrent = false;
  double ahead[2] = {0, 0};
  bool haveAhead = false, atEnd = false;
  auto readAhead = [&] {
    if (haveAhead || atEnd) return;
    const int rc = xcread(f, ahead, 16);
    if (rc == kUtilEnd) atEnd = true;
    else check(s, rc);
    haveAhead = rc == 0;
  };
  // Many knots over few values: the sorted values are read once, not sought twice per knot.
  std::vector<double> values;
  if (s->recordLength == 8 && count > 0 && 2.0 * K * kValuesPerPage >= static_cast<double>(count)) {
    values.resize(static_cast<std::size_t>(count));
    const int rc = xcread(f, values.data(), count * 8);
    if (rc != 0) failFiles(s, rc < 0 ? rc : -1);
  }
  auto valueAt = [&](std::int64_t i) { return values.empty() ? readAt(s, f, i) : values[static_cast<std::size_t>(i)]; };
  for (int k = 1; k <= K; ++k) {
    const double p = spline->percentileForm == kPercentileCount ? static_cast<double>(k) / (K + 1)
                                                                : spline->percentileList[k - 1] / 100.0;
    const double t = p * N;
    const double r = std::floor(t + kWholeTolerance);
    const bool whole = std::fabs(t - r) <= kWholeTolerance;
    if (s->recordLength == 8) {
      const auto i = static_cast<std::int64_t>(r) - 1;
      if (i < 0) knots[k - 1] = valueAt(0);
      else if (i >= count - 1) knots[k - 1] = valueAt(count - 1);
      else {
        const double a = valueAt(i), b = valueAt(i + 1);
        knots[k - 1] = whole ? (a + b) / 2 : b;
      }
      continue;
    }
    // Position r lies in the record whose frequencies reach it (the first record for r = 0);
    // a whole position at the end of that record averages it with the next value, as the
    // unit-frequency rule above does.
    while (r > running || !haveCurrent) {
      readAhead();
      if (!haveAhead) break;
      current = ahead[0];
      running += ahead[1];
      haveCurrent = true;
      haveAhead = false;
    }
    knots[k - 1] = current;
    if (whole && r >= 1 && r == running) {
      readAhead();
      if (haveAhead) knots[k - 1] = (current + ahead[0]) / 2;
    }
  }
}

}  // namespace qrv
