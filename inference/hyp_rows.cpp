/*
 * Forms the coefficient rows L that test one model effect. QrvTest serves a BY group: Type 3 runs
 * the row engine on a private copy of the Hermite form, and Type 1 sweeps X'X in model order and
 * reads a row before each sweep of the effect's columns. Type 2 is reached through zlevss, with
 * one preparing call (effect -1) followed by calls per effect that share the request's swept
 * matrix and column states. Work happens in scratch memory, while the rows QrvTest hands back
 * belong to the BY-group pool.
 */
#include "inference/hyp_rows.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "inference/ddf.h"
#include "inference/effect_containment.h"
#include "inference/group_fit.h"
#include "inference/hyp_engine.h"
#include "levelize/design.h"
#include "levelize/order_tree.h"
#include "mme/covariate_centering.h"
#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "platform/sweep.h"
#include "runtime/pool.h"
#include "runtime/threads.h"
#include "shell/context.h"

namespace qrv {

std::int32_t listContainment(const LevContext* design, std::int32_t i, std::int32_t j) {
  if (i == j) return 0;
  const EffectRec& a = design->effects[i];
  const EffectRec& b = design->effects[j];
  // Differing first lists rule out containment; only when they match do the class lists decide
  // between same, containing, contained and unrelated.
  if (zlstcmpMul(a.contList, a.nCont, b.contList, b.nCont, 4) != 0) return 999;
  return zlstcmp(a.allClass, a.nAllClass, b.allClass, b.nAllClass, 4);
}

EffectContainment& effectContainment() {
  // One routine serves the whole process. It is returned by reference, so assigning to the result
  // redirects later containment questions of type2 and ModEffCompare.
  static EffectContainment routine = zlevefcCached;
  return routine;
}

namespace {

// The engine reaches flags and tolerance through src->request, so the request must outlive the row
// source.
std::int32_t* HActive(const HypRowSource* src) { return static_cast<HypRequest*>(src->request)->colFlags; }
double HZeta(const HypRowSource* src) { return static_cast<HypRequest*>(src->request)->tolerance; }

std::int64_t EfNumberOf(const HypEffectEntry* e, std::int32_t which) {
  if (which == 1) return e->effect->firstColumn;
  if (which == 0) return e->effect->nColumns;
  return 0;
}
const char* EfName(const HypEffectEntry* e) { return e->effect->name; }

std::int64_t ModNumberOf(const HypRowSource* src, std::int32_t which) {
  if (which == 1) return src->design->nColumns;
  if (which == 0) return src->design->nEffects;
  return 0;
}
std::int32_t ModOption(const HypRowSource* src, std::int32_t option) {
  return option == 2 && src->design->flags.noIntercept ? 1 : 0;
}
std::int32_t ModEffCompare(const HypRowSource* src, std::int32_t i, std::int32_t j) {
  return effectContainment()(src->design, i, j);
}

template <class F>
void registered(F routine, F* slot) {
  if (vir2g(routine, slot) != 0) xexit(1012);
}

constexpr HypCallbacks kZlevssCallbacks{HActive,     HZeta,     EfNumberOf,   EfName,
                                        ModNumberOf, ModOption, ModEffCompare};

// Runs the engine on the request and reads F's rows back from their positions. H and colFlags are
// used up: afterwards they describe this effect alone, so each effect needs a fresh copy.
LsmCoef type3(std::int32_t effect, HypRequest* req, MemPool* pool, const HypCallbacks& cb) {
  const LevContext* d = req->design;
  const std::int64_t n = d->nColumns;
  MemPool* step = stepPool();
  HypRowSource src{};
  registered(cb.hActive, &src.hActive);
  registered(cb.hZeta, &src.hZeta);
  registered(cb.modNumberOf, &src.modNumberOf);
  registered(cb.modOption, &src.modOption);
  registered(cb.modEffCompare, &src.modEffCompare);
  src.request = req;
  src.design = d;
  src.rows = poolArray<double*>(step, static_cast<std::size_t>(n) + 1, 0x3006 | kPoolNoFail);
  // These pointers lead into req->H, so the engine's changes appear there. The engine copies row
  // contents and never exchanges pointers, which is why row c can be read from H + c * n below.
  for (std::int64_t k = 0; k < n; ++k) src.rows[k] = req->H + k * n;
  src.effects = poolArray<HypEffectEntry>(step, static_cast<std::size_t>(d->nEffects) + 1, 0x3006 | kPoolNoFail);
  for (std::int32_t e = 0; e < d->nEffects; ++e) {
    registered(cb.efNumberOf, &src.effects[e].numberOf);
    registered(cb.efName, &src.effects[e].name);
    src.effects[e].effect = &d->effects[e];
  }
  std::uint8_t threadsOn = 0;
  std::int32_t count = 1;
  zquerythreads(&threadsOn, &count);
  HypThreads threads;
  // With a single thread src.threads stays null and the engine works serially.
  if (threadsOn && count > 1) {
    threads.threads = count;
    src.threads = &threads;
  }
  // The reduction settles which rows are active and where F's rows lie; the orthogonalisation then
  // uses the active rows outside F as pivots, so the order is fixed.
  zss(0, &src, effect);
  zss(3, &src, effect);

  const EffectRec& f = d->effects[effect];
  LsmCoef out;
  // The row count is the number of F's columns still flagged. For an intercept and a three-level
  // effect, the third level is dependent, and the rows left are (0, 1, 0, -1) and (0, 0, 1, -1),
  // so the count is 2.
  for (std::int32_t c = f.firstColumn; c < f.firstColumn + f.nColumns; ++c) out.nRows += req->colFlags[c] ? 1 : 0;
  if (out.nRows > 0) {
    out.rows = poolArray<double>(pool, static_cast<std::size_t>(out.nRows * n), 0x3004 | kPoolNoFail);
    std::int32_t r = 0;
    for (std::int32_t c = f.firstColumn; c < f.firstColumn + f.nColumns; ++c)
      if (req->colFlags[c])
        std::memcpy(out.rows + static_cast<std::int64_t>(r++) * n, req->H + c * n, sizeof(double) * n);
  }
  vmfree_handler(step, src.effects, -1, 4);
  vmfree_handler(step, src.rows, -1, 4);
  return out;
}

double& packedAt(double* a, std::int64_t i, std::int64_t j) {
  // Only the lower triangle is stored, row by row, and either index order reaches the same cell:
  // (2, 1) and (1, 2) both give 2 * 3 / 2 + 1 = 4.
  return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
}

void sweepColumn(HypRequest* req, std::int64_t n, std::int64_t j) {
  // Read before the call, because the sweep overwrites the diagonal. type2 also uses this function
  // on a swept column to bring it back to the unswept state.
  const double diag = std::fabs(packedAt(req->xpx, j, j));
  zsweep(req->xpx, static_cast<std::int32_t>(j), static_cast<std::int32_t>(n), req->sweepFlags, req->work,
         -(req->tolerance * diag));
}

// Sweeps the columns of X'X in order; a column whose diagonal is below the tolerance (relative
// to its original value) stays unswept and counts as dependent.
void type2Prepare(HypRequest* req) {
  const std::int64_t n = req->design->nColumns;
  std::memset(req->sweepFlags, '0', static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < 3 * n; ++j) req->state[j] = -1;
  double* original = req->state + 2 * n;  // scratch: the diagonal before any sweep
  for (std::int64_t j = 0; j < n; ++j) original[j] = packedAt(req->xpx, j, j);
  for (std::int64_t j = 0; j < n; ++j) {
    const double diag = packedAt(req->xpx, j, j);
    // The test against zero also rejects a column whose original diagonal was 0. With tolerance
    // 1e-8 and an original diagonal of 50 the limit is 5e-7, so a remainder of 1e-9 leaves the
    // column unswept.
    if (diag > 0 && diag > req->tolerance * std::fabs(original[j])) {
      sweepColumn(req, n, j);
      continue;
    }
    req->state[j] = 1;
    // The cleared diagonal makes the column fail the pivot tests of type2 for a positive
    // tolerance, and type2 then moves it from state 1 to 0.
    for (std::int64_t k = 0; k < n; ++k) packedAt(req->xpx, j, k) = 0;
  }
  for (std::int64_t j = 2 * n; j < 3 * n; ++j) req->state[j] = -1;
}

// Needs a request that type2Prepare has set up. The matrix and states stay as the previous effect
// left them, and the loops below move them to the arrangement this effect needs.
LsmCoef type2(std::int32_t effect, HypRequest* req, MemPool* pool) {
  const LevContext* d = req->design;
  const std::int64_t n = d->nColumns;
  double* s = req->state;
  // A target of -1 means swept and +1 unswept. F and the effects containing it are to be unswept
  // and all others swept, so F is adjusted for every effect that does not contain it.
  std::vector<double> target(static_cast<std::size_t>(n), -1.0);
  const EffectRec& f = d->effects[effect];
  for (std::int32_t e = 0; e < d->nEffects; ++e) {
    if (e != effect && effectContainment()(d, e, effect) != 1) continue;
    for (std::int32_t c = d->effects[e].firstColumn; c < d->effects[e].firstColumn + d->effects[e].nColumns; ++c)
      target[static_cast<std::size_t>(c)] = 1.0;
  }
  auto trySweep = [&](std::int64_t j) {
    const double diag = packedAt(req->xpx, j, j);
    // Undoing a sweep is unconditional, while a new sweep needs a diagonal of at least the
    // tolerance to divide by.
    if (s[j] < 0 || std::fabs(diag) >= req->tolerance) {
      sweepColumn(req, n, j);
      return true;
    }
    return false;
  };
  // Each change brings a column to its target or sets it to 0, and both are skipped afterwards, so
  // the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::int64_t j = 0; j < n; ++j) {
      if (s[j] == target[static_cast<std::size_t>(j)] || s[j] == 0) continue;
      if (trySweep(j)) s[j] = -s[j];
      else s[j] = 0;
      changed = true;
    }
  }
  // F is swept last, once the other columns are in place, so its pivots show what F adds to them.
  // A column whose pivot has vanished gets state 0 and no row.
  for (std::int32_t c = f.firstColumn; c < f.firstColumn + f.nColumns; ++c)
    if (s[c] > 0 && packedAt(req->xpx, c, c) >= req->tolerance) {
      sweepColumn(req, n, c);
      s[c] = -1;
    } else if (s[c] > 0) {
      s[c] = 0;
    }
  LsmCoef out;
  for (std::int32_t c = f.firstColumn; c < f.firstColumn + f.nColumns; ++c) out.nRows += s[c] < 0 ? 1 : 0;
  if (out.nRows == 0) return out;
  out.rows = poolArray<double>(pool, static_cast<std::size_t>(out.nRows * n), 0x3006 | kPoolNoFail);
  std::int32_t r = 0;
  for (std::int32_t l = f.firstColumn; l < f.firstColumn + f.nColumns; ++l) {
    if (s[l] >= 0) continue;
    double* row = out.rows + static_cast<std::int64_t>(r++) * n;
    // The coefficient is 1 on the row's own column and 0 on the other swept columns. In the j < l
    // case s[j] can only be 0 or 1, so the factor drops a state-0 column and otherwise leaves the
    // negated entry.
    for (std::int64_t j = 0; j < n; ++j) {
      if (j == l) row[j] = 1;
      else if (s[j] < 0) row[j] = 0;
      else if (j < l) row[j] = -packedAt(req->xpx, l, j) * s[j];
      else row[j] = packedAt(req->xpx, j, l);
    }
  }
  return out;
}

}  // namespace

LsmCoef zlevss(std::int32_t type, std::int32_t effect, HypRequest* request, MemPool* pool) {
  return zlevssWith(type, effect, request, pool, kZlevssCallbacks);
}

LsmCoef zlevssWith(std::int32_t type, std::int32_t effect, HypRequest* request, MemPool* pool,
                   const HypCallbacks& callbacks) {
  // The callbacks serve type 3 alone; type 2 asks effectContainment() directly. A type 3 effect
  // index is not range-checked, so the caller must pass a valid one.
  if (type == 3) return type3(effect, request, pool, callbacks);
  if (type == 2) {
    if (effect == -1) type2Prepare(request);
    else if (effect >= 0 && effect < request->design->nEffects) return type2(effect, request, pool);
  }
  return {};
}

namespace {

// Type 1: row i of the effect is row i of X'X swept on the columns before i, normalised by its
// diagonal (the rows of the unit upper factor of X'X); a column whose diagonal has vanished
// depends on earlier columns and gives no row.
std::int32_t type1(const GroupFit& fit, const EffectRec& f, LsmCoef* out) {
  MatrixObject* m = fit.q > 0 ? fit.xpx : fit.mme;
  const std::int64_t p = fit.p;
  const std::size_t n = static_cast<std::size_t>(p);
  auto* a = static_cast<double*>(managerAllocate(fit, sizeof(double) * n * (n + 1) / 2));
  auto* work = static_cast<double*>(managerAllocate(fit, sizeof(double) * n));
  auto* flags = static_cast<char*>(managerAllocate(fit, n + 1));
  const int status = qrvMatrixObject(m).packedCopy(a, 1);
  qrvMatrixCheck(status);
  std::memset(flags, '0', n);
  out->rows = poolArray<double>(fit.byPool, static_cast<std::size_t>(f.nColumns) * n + 1, 0x3006 | kPoolNoFail);
  out->nRows = 0;
  // Columns before the effect are swept without giving rows, which adjusts the effect for them.
  // The loop stops at the effect's last column because later effects play no part in a sequential
  // test.
  for (std::int64_t j = 0; j < f.firstColumn + f.nColumns; ++j) {
    const double diag = packedAt(a, j, j);
    if (j >= f.firstColumn && diag > fit.singChol) {
      double* row = out->rows + static_cast<std::int64_t>(out->nRows++) * p;
      // Must precede the sweep of j, which overwrites these cells. With X'X rows (4, 2) and (2,
      // 3), column 0 gives (1, 0.5); its sweep leaves 3 - 2 * 2 / 4 = 2 on the next diagonal, so
      // column 1 gives a 1 there.
      for (std::int64_t k = j; k < p; ++k) row[k] = packedAt(a, k, j) / diag;
      // Rows of equations whose covariates are about their means, for the columns as read.
      if (fit.fixedCentring) qrvUserFixedCoefficients(fit.fixedCentring, row);
    }
    zsweep(a, static_cast<std::int32_t>(j), static_cast<std::int32_t>(p), flags, work, fit.singChol);
  }
  managerFree(fit, flags);
  managerFree(fit, work);
  managerFree(fit, a);
  return status;
}

}  // namespace

std::int32_t QrvTest(const GroupFit& fit, std::int32_t type, std::int32_t effect, LsmCoef* out) {
  *out = {};
  // Scratch for this call only. Rows returned in out come from fit.byPool and so survive the
  // release of this pool.
  MemPool* pool = xmpoolc(0, 1024, 0);
  if (!pool) xexit(1016);
  const EffectRec& f = fit.design->effects[effect];
  std::int32_t status = 0;
  if (type == 3 && !(fit.hermite && fit.hermite->H)) {
    fit.ddf->numDf[effect] = 0;  // no Hermite form: no rows, and the test shows missing statistics
  } else if (type == 3) {
    const std::int64_t p = fit.p;
    if (!hermiteSizeOk(p)) {
      xmpoold(pool);
      xpmlog(856, 349);
      xexit(1012);
    }
    const std::size_t n = static_cast<std::size_t>(p);
    HypRequest req;
    req.design = fit.design;
    req.tolerance = fit.zeta;
    // The engine rewrites its input, so it gets copies: the group's own Hermite form must stay
    // intact for other effects and for estimability tests.
    req.H = static_cast<double*>(managerAllocate(fit, sizeof(double) * n * n));
    req.colFlags = static_cast<std::int32_t*>(managerAllocate(fit, sizeof(std::int32_t) * n));
    std::memcpy(req.H, fit.hermite->H, sizeof(double) * n * n);
    std::memcpy(req.colFlags, fit.hermite->colFlags, sizeof(std::int32_t) * n);
    const LsmCoef rows = zlevss(3, effect, &req, pool);
    fit.ddf->numDf[effect] = rows.nRows;
    out->nRows = rows.nRows;
    if (rows.nRows > 0) {
      const std::size_t count = static_cast<std::size_t>(rows.nRows) * n;
      out->rows = poolArray<double>(fit.byPool, count, 0x3004 | kPoolNoFail);
      // The source rows lie in the scratch pool, so they are copied out before it is released, and
      // any centring conversion is applied to the copy.
      std::memcpy(out->rows, rows.rows, sizeof(double) * count);
      // The Hermite form is of the columns as the fit takes them.
      if (fit.fixedCentring)
        for (std::int32_t r = 0; r < rows.nRows; ++r) qrvUserFixedCoefficients(fit.fixedCentring, out->rows + static_cast<std::size_t>(r) * n);
    }
    managerFree(fit, req.colFlags);
    managerFree(fit, req.H);
  } else if (type == 1) {
    status = type1(fit, f, out);
  }
  xmpoold(pool);
  return status;
}

std::int32_t QrvTest(QrvContext* ctx, std::int32_t type, std::int32_t effect, LsmCoef* out) {
  *out = {};
  // Checked before groupFit is called; out is already cleared, so the caller sees zero rows.
  if (ctx->nTest == 0) return 0;
  return QrvTest(groupFit(ctx), type, effect, out);
}

}  // namespace qrv
