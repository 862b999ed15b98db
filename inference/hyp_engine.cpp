/*
 * Turns the rows of a Hermite form, in place, into the Type 3 rows of one effect F. Operation 0
 * eliminates the columns of effects that do not contain F and moves substitute rows into F's
 * positions. Operation 3 projects the remaining rows off the active rows outside F, on worker
 * threads when the problem is large enough. The two steps communicate through the rows and their
 * active flags, so operation 0 has to come first; after operation 3 only rows of F can still be
 * flagged.
 */
#include "inference/hyp_engine.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/messages.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

struct View {
  double** h;
  std::int32_t* flags;
  double x;
  std::int64_t p;
};

// The view points at the source's own rows and flags, so changes made through it carry over to the
// next operation and to the caller.
View viewOf(const HypRowSource* src) {
  return {src->rows, src->hActive(src), src->hZeta(src), src->modNumberOf(src, 1)};
}

double dot(const double* a, const double* b, std::int64_t n) {
  double s = 0;
  for (std::int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void Eliminate(std::int64_t r, std::int64_t j, const View& v) {
  double* row = v.h[r];
  const double pivot = row[j];
  // A pivot within tolerance changes nothing and leaves the row active. Otherwise, with row r =
  // (2, 4), another active row (3, 7) and j = 0, row r becomes (1, 2) and the other row (0, 1).
  if (std::fabs(pivot) <= v.x) return;
  if (pivot != 1.0)
    for (std::int64_t c = 0; c < v.p; ++c) row[c] /= pivot;
  // Cleared before the loop, or row r would be eliminated against itself and become zero.
  v.flags[r] = 0;
  for (std::int64_t i = 0; i < v.p; ++i) {
    if (!v.flags[i]) continue;
    double* other = v.h[i];
    const double f = other[j];
    if (std::fabs(f) > v.x) {
      for (std::int64_t c = 0; c < v.p; ++c) other[c] -= f * row[c];
    } else if (f != 0.0) {
      other[j] = 0.0;
    }
  }
}

std::int64_t firstActive(const View& v, std::int64_t col, std::int64_t from, std::int64_t to) {
  for (std::int64_t k = from; k < to; ++k)
    if (v.flags[k] && std::fabs(v.h[k][col]) > v.x) return k;
  return -1;
}

void Initialize(HypRowSource* src, std::int32_t f) {
  const View v = viewOf(src);
  const std::int64_t nEffects = src->modNumberOf(src, 0);
  const bool noInt = src->modOption(src, 2) == 1;
  // In an upper triangular H only row 0 has an entry in column 0, so switching that row off
  // removes the intercept without elimination.
  if (!noInt && f != 0) v.flags[0] = 0;
  for (std::int64_t i = noInt ? 0 : 1; i < nEffects; ++i) {
    if (i == f || src->modEffCompare(src, static_cast<std::int32_t>(i), f) == 1) continue;
    const HypEffectEntry& e = src->effects[i];
    const std::int64_t first = e.numberOf(&e, 1), count = e.numberOf(&e, 0);
    for (std::int64_t j = first; j < first + count; ++j) {
      const std::int64_t k = firstActive(v, j, 0, v.p);
      if (k >= 0) Eliminate(k, j, v);
    }
  }
  const HypEffectEntry& fe = src->effects[f];
  const std::int64_t first = fe.numberOf(&fe, 1), last = first + fe.numberOf(&fe, 0) - 1;
  for (std::int64_t c = first; c <= last; ++c) {
    if (v.flags[c]) continue;
    // Row c is no longer active, but F's rows are read by position, so an active row outside F
    // with an entry in column c takes its place. Eliminate retires row k and clears column c from
    // the other active rows before the copy.
    std::int64_t k = firstActive(v, c, 0, first);
    if (k < 0) k = firstActive(v, c, last + 1, v.p);
    if (k < 0) continue;
    Eliminate(k, c, v);
    std::memcpy(v.h[c], v.h[k], sizeof(double) * static_cast<std::size_t>(v.p));
    v.flags[c] = 1;
  }
  for (std::int64_t k = 0; k < v.p; ++k) {
    if (!v.flags[k]) continue;
    bool small = true;
    // A row that has cancelled to nothing would otherwise be counted as a hypothesis row.
    for (std::int64_t c = 0; c < v.p && small; ++c) small = std::fabs(v.h[k][c]) < v.x;
    if (small) v.flags[k] = 0;
  }
}

// Projects row k off the pivot row (squared norm s).
void project(double* row, const double* pivot, double s, double x, std::int64_t p) {
  // With row (3, 1), pivot (1, 1) and s = 2, o is 2 and the row becomes (1, -1), orthogonal to the
  // pivot.
  const double o = dot(row, pivot, p) / s;
  if (std::fabs(o) > x)
    for (std::int64_t c = 0; c < p; ++c) row[c] -= o * pivot[c];
}

void orthocb(void* /*context*/, void* item) {
  auto* w = static_cast<OrthoItem*>(item);
  HypThreads* t = w->shared;
  // Items cover disjoint slices of the active list, and the pivot row is not in it, so workers
  // write different rows without a lock.
  for (std::int32_t n = w->first; n < w->end; ++n) project(t->rows[t->active[n]], t->pivot, t->norm, t->tolerance, t->p);
}

void orthopudi(HypThreads* t, std::int64_t p, double** rows) {
  t->running = false;
  // On failure running stays false and Orthogonalize does the same projections serially.
  if (zpudi(&t->puddle, t->threads, 0, orthocb) != 0) {
    zpudt(&t->puddle);
    xpmlog(172, 600);
    return;
  }
  t->running = true;
  t->rows = rows;
  t->p = p;
  t->active = poolArray<std::int32_t>(taskPool(), static_cast<std::size_t>(p), 0x3006 | kPoolNoFail);
  t->items = poolArray<OrthoItem>(taskPool(), static_cast<std::size_t>(t->threads), 0x3006 | kPoolNoFail);
}

void orthopudt(HypThreads* t) {
  if (!t->running) return;
  vmfree_handler(taskPool(), t->items, -1, 4);
  vmfree_handler(taskPool(), t->active, -1, 4);
  t->items = nullptr;
  t->active = nullptr;
  zpudt(&t->puddle);
  t->running = false;
}

// Projects every active row off the pivot; split over the puddle when enough rows remain.
void orthodispatch(HypThreads* t, const View& v, const double* pivot, double s) {
  std::int32_t k = 0;
  for (std::int64_t i = 0; i < v.p; ++i)
    if (v.flags[i]) t->active[k++] = static_cast<std::int32_t>(i);
  if (k < t->minRows) {
    for (std::int32_t n = 0; n < k; ++n) project(v.h[t->active[n]], pivot, s, v.x, v.p);
    return;
  }
  t->tolerance = v.x;
  t->norm = s;
  t->pivot = pivot;
  // The last item takes the remainder: 302 rows on 4 threads give 75, 75, 75 and 77.
  const std::int32_t chunk = k / t->threads;
  for (std::int32_t c = 0; c < t->threads; ++c) {
    OrthoItem& item = t->items[c];
    item.first = c * chunk;
    item.end = c + 1 == t->threads ? k : (c + 1) * chunk;
    item.shared = t;
    zpudenq(&t->puddle, &item);
  }
  // The next pivot may be a row this batch changes, and the items are reused, so the batch must
  // finish here.
  zpudwt(&t->puddle);
}

void Orthogonalize(HypRowSource* src, std::int32_t f) {
  const View v = viewOf(src);
  HypThreads* t = src->threads;
  if (t && (v.p >= 300 || t->force)) orthopudi(t, v.p, v.h);
  const bool threaded = t && t->running;
  const HypEffectEntry& fe = src->effects[f];
  const std::int64_t first = fe.numberOf(&fe, 1), end = first + fe.numberOf(&fe, 0);
  for (std::int64_t i = 0; i < v.p; ++i) {
    if (!v.flags[i] || (i >= first && i < end)) continue;
    // Retired first so that the row is not projected off itself. Later rows outside F are
    // projected too, which makes the pivots mutually orthogonal, so one pass removes their span
    // from F's rows.
    v.flags[i] = 0;
    const double* pivot = v.h[i];
    const double s = dot(pivot, pivot, v.p);
    if (s <= v.x) continue;
    if (threaded) {
      orthodispatch(t, v, pivot, s);
    } else {
      for (std::int64_t k = 0; k < v.p; ++k)
        if (v.flags[k]) project(v.h[k], pivot, s, v.x, v.p);
    }
  }
  if (t) orthopudt(t);
}

}  // namespace

HypRowSource* zss(std::int32_t operation, HypRowSource* src, std::int32_t effect) {
  if (operation == 0) Initialize(src, effect);
  else if (operation == 3) Orthogonalize(src, effect);
  return src;
}

}  // namespace qrv
