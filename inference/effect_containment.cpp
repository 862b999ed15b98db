/*
 * Decides whether one effect of a design contains another, and whether two effect columns agree in
 * the CLASS levels they share. Containment is read from the variable lists where they settle it;
 * where constructed parts leave it open, X'X is swept to see whether one effect's columns lie in
 * the span of the other's. zlevefi has to run before that numeric test can answer: it hangs one
 * shared record, with a copy of X'X and a cache of pair results, on the effects with constructed
 * parts. zlevefcCached goes through that cache, and zleveft takes the record down. Results are 0
 * for the same, 1 when the first contains the second, -1 for the reverse and 999 for neither or
 * undecided.
 */
#include "inference/effect_containment.h"

#include <cmath>
#include <cstring>

#include "levelize/design.h"
#include "levelize/effect_queries.h"
#include "levelize/order_tree.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "platform/sweep.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

constexpr double kVanishing = 1.110223024625157e-9;
constexpr std::int32_t kMultimember = 1, kCollection = 2, kSpline = 3, kLag = 5;

// Settles empty lists here and leaves the rest to the list comparison. Callers read 0 as equal, -1
// as a inside b and 1 as b inside a, so an empty a against a filled b gives -1.
int multiset(const std::int32_t* a, int na, const std::int32_t* b, int nb) {
  if (na == 0 && nb == 0) return 0;
  if (na == 0) return -1;
  if (nb == 0) return 1;
  return zlstcmpMul(a, na, b, nb, 4);
}
int set(const std::int32_t* a, int na, const std::int32_t* b, int nb) {
  if (na == 0 && nb == 0) return 0;
  if (na == 0) return -1;
  if (nb == 0) return 1;
  return zlstcmp(a, na, b, nb, 4);
}

int contM(const EffectRec* a, const EffectRec* b) { return multiset(a->contList, a->nCont, b->contList, b->nCont); }
int classM(const EffectRec* a, const EffectRec* b) {
  return multiset(a->allClass, a->nAllClass, b->allClass, b->nAllClass);
}
int partsM(const EffectRec* a, const EffectRec* b) { return multiset(a->parts, a->nParts, b->parts, b->nParts); }

const LevContext* designOf(const EffectRec* e) { return e->design; }
const EftRec* partOf(const EffectRec* e, int k) { return &e->design->efts[e->parts[k]]; }
EftContainRec* recordOf(const EffectRec* e) { return static_cast<EftContainRec*>(e->containCache); }

// The numeric test in both directions, with the record given.
std::int32_t numeric(const EffectRec* e1, const EffectRec* e2, const EftContainRec* rec) {
  const std::int32_t r = EFTContain(e1, e2, rec);
  if (r == 0 || r == 1) return r;
  const std::int32_t r2 = EFTContain(e2, e1, rec);
  return r2 == 1 ? -1 : r2;
}

// Both effects have constructed parts.
std::int32_t bothConstructed(const EffectRec* e1, const EffectRec* e2) {
  const EftContainRec* rec = recordOf(e1);
  if (contM(e1, e2) == 0 && partsM(e1, e2) == 0) return set(e1->allClass, e1->nAllClass, e2->allClass, e2->nAllClass);
  auto inside = [](const EffectRec* small, const EffectRec* big) {
    const int c = classM(small, big);
    return contM(small, big) == 0 && (c == 0 || c == -1) && partsM(small, big) == -1;
  };
  const EffectRec *bigger, *smaller;
  if (inside(e1, e2)) {
    bigger = e2;
    smaller = e1;
  } else if (inside(e2, e1)) {
    bigger = e1;
    smaller = e2;
  } else {
    return numeric(e1, e2, rec);
  }
  // Every part the smaller effect lacks must be a collection of CLASS members only.
  for (int k = 0; k < bigger->nParts; ++k) {
    int inSmall = 0, before = 0;
    for (int j = 0; j < smaller->nParts; ++j) inSmall += smaller->parts[j] == bigger->parts[k];
    for (int j = 0; j < k; ++j) before += bigger->parts[j] == bigger->parts[k];
    // Repeated parts are matched copy by copy. If the bigger effect has parts 2, 2, 5 and the
    // smaller has 2, the first 2 is matched (0 < 1), while the second 2 (1 < 1 fails) and the 5
    // must pass the test below.
    if (before < inSmall) continue;
    const EftRec* part = partOf(bigger, k);
    if (part->kind != kCollection || part->nCont != 0) return numeric(e1, e2, rec);
  }
  return bigger == e1 ? 1 : -1;
}

// Exactly one effect, w, has constructed parts.
std::int32_t oneConstructed(const EffectRec* e1, const EffectRec* e2, const EffectRec* w, const EffectRec* v) {
  const LevContext* d = designOf(w);
  if (!d || !d->efts) return 999;
  const EftContainRec* rec = recordOf(w);
  const std::int32_t wins = w == e1 ? 1 : -1;
  auto N = [&] { return numeric(e1, e2, rec); };
  const int classVW = classM(v, w), contVW = contM(v, w);
  if (w->nParts == 1) {
    const EftRec* p = partOf(w, 0);
    if (v->nCont > 0) {
      // The continuous variables of v must match those of the part or those of w itself; with
      // neither, w cannot contain v by this rule and no sweep is tried.
      if (multiset(v->contList, v->nCont, p->contPos, p->nCont) != 0 && contVW != 0) return 999;
      if (v->nAllClass > 0 || p->nCont > 0) return N();
      if (w->nCont == 0) return 999;
      if (p->kind != kCollection || p->nClass == 0) return N();
      return contVW == 0 ? wins : N();
    }
    if (v->nAllClass == 0) {
      // v has no variables here, as an intercept has none, so the kind of part decides. B-spline
      // functions, for example, add up to one within their range, which reproduces a constant
      // column; other spline bases go to the sweep.
      const bool holds = (p->kind == kMultimember && p->nClass == 1) || (p->kind == kCollection && p->nClass >= 1) ||
                         (p->kind == kSpline && p->spline && p->spline->basis == kBasisBSpline) || p->kind == kLag;
      return holds ? wins : N();
    }
    if (p->nClass == 0) return w->nAllClass == 0 ? 999 : N();
    if (w->nAllClass == 0 || w->nCont > 0 || p->nCont > 0) return N();
    return classVW == 0 ? wins : N();
  }
  // With several parts, c totals their CLASS members, k their continuous variables, and n counts
  // the collections.
  int c = 0, k = 0, n = 0;
  for (int j = 0; j < w->nParts; ++j) {
    const EftRec* p = partOf(w, j);
    c += p->nClass;
    k += p->nCont;
    n += p->kind == kCollection;
  }
  // Settles containment without a sweep only if the parts are all collections, w has the same
  // continuous variables as v, and the CLASS variables of v are equal to or inside those of w.
  auto stepF = [&] {
    if (n != w->nParts) return N();
    return w->nCont > 0 && contVW == 0 && (classVW == 0 || classVW == -1) ? wins : N();
  };
  if (c == 0) {
    if (v->nCont > 0) return k != 0 ? N() : stepF();
    if (v->nAllClass == 0) return N();
    if (w->nAllClass == 0) return 999;
    if (k != 0 || w->nCont > 0) return N();
    return classVW == 0 ? wins : N();
  }
  if (k != 0) return N();
  if (v->nCont == 0) {
    if (v->nAllClass == 0 || w->nCont > 0 || w->nAllClass == 0) return N();
    return classVW == 0 ? wins : N();
  }
  return stepF();
}

// Position in a lower triangle packed by rows; the indices are swapped when needed, as the matrix
// is symmetric. Row 1, column 3 becomes 3 * 4 / 2 + 1 = 7.
std::int64_t packedIndex(std::int64_t r, std::int64_t c) { return r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r; }

// Index of v among the members, -1 when it is none.
std::int32_t memberIndex(const EftRec* part, std::int32_t v) {
  for (std::int32_t m = 0; m < part->nClass; ++m)
    if (part->classPos[m] == v) return m;
  return -1;
}

// The constructed-part column of column a: a over the classical block when the effect has CLASS
// variables, a itself otherwise.
std::int64_t partColumn(const EffectRec* e, std::int64_t a) {
  // The CLASS combination varies fastest within a part column, so with 3 combinations column 7
  // belongs to part column 7 / 3 = 2.
  return e->nAllClass > 0 && e->nClassCols > 0 ? a / e->nClassCols : a;
}

}  // namespace

const std::int32_t* effectLevelRow(const EffectRec* ef, std::int64_t c) {
  // The CLASS levels are the last nAllClass entries of a table row. With rowLen 5 and two CLASS
  // variables, column 3 starts at 15 + 3 = 18. The result is null when the effect has neither
  // table, and callers must allow for that.
  if (ef->levelTable) return ef->levelTable + c * ef->rowLen + (ef->rowLen - ef->nAllClass);
  return ef->combos ? ef->combos + c * ef->nAllClass : nullptr;
}

// Without constructed parts, containment needs the same continuous variables, and then the CLASS
// lists decide: A against A*B gives -1, as the second effect is the larger.
std::int32_t zlevefc(const EffectRec* a, const EffectRec* b) {
  if (a == b) return 0;
  if (a->nParts == 0 && b->nParts == 0) {
    if (contM(a, b) != 0) return 999;
    return set(a->allClass, a->nAllClass, b->allClass, b->nAllClass);
  }
  if (a->nParts > 0 && b->nParts > 0) return bothConstructed(a, b);
  return a->nParts > 0 ? oneConstructed(a, b, a, b) : oneConstructed(a, b, b, a);
}

// Copies the cross products of both effects' columns into a small packed matrix, f first, and
// sweeps the columns of f. What then remains on the diagonal of g is the part f does not explain,
// so g lies in the span of f only when all of it vanishes. Equal column counts then report 0,
// different ones 1. The record's matrix itself is not changed, so it can serve further pairs.
std::int32_t EFTContain(const EffectRec* f, const EffectRec* g, const EftContainRec* rec) {
  if (!rec || !rec->xpx) return 999;
  const std::int64_t nf = f->nColumns, ng = g->nColumns, n = nf + ng;
  if (n == 0) return nf != ng ? 1 : 0;
  MemPool* pool = stepPool();
  auto* a = poolArray<double>(pool, static_cast<std::size_t>(n * (n + 1) / 2), 0x3004 | kPoolNoFail);
  auto* work = poolArray<double>(pool, static_cast<std::size_t>(2 * n), 0x3004 | kPoolNoFail);
  auto* flags = poolArray<char>(pool, static_cast<std::size_t>(n) + 1, 0x3004 | kPoolNoFail);
  // The first n entries are scratch space for the sweep; the second half keeps the diagonal as it
  // was before sweeping.
  double* diag = work + n;
  auto column = [&](std::int64_t k) { return k < nf ? f->firstColumn + k : g->firstColumn + (k - nf); };
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j <= i; ++j) a[i * (i + 1) / 2 + j] = rec->xpx[packedIndex(column(i), column(j))];
    diag[i] = a[i * (i + 1) / 2 + i];
    flags[i] = '0';
  }
  std::int32_t result = nf != ng ? 1 : 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // The columns of f come first, so they have all been offered to the sweep before a column of g
    // is tested. The singularity limit scales with the original diagonal: for 100 it is 100 *
    // kVanishing. The test on g uses kVanishing unscaled.
    if (i < nf) {
      const double d = std::fabs(diag[i]);
      zsweep(a, static_cast<std::int32_t>(i), static_cast<std::int32_t>(n), flags, work,
             d > kVanishing ? d * kVanishing : kVanishing);
    } else if (std::fabs(a[i * (i + 1) / 2 + i]) > kVanishing) {
      result = 999;
      break;
    }
  }
  vmfree_handler(pool, flags, -1, kPoolSizeUnknown);
  vmfree_handler(pool, work, -1, kPoolSizeUnknown);
  vmfree_handler(pool, a, -1, kPoolSizeUnknown);
  return result;
}

std::int32_t zlevefcCached(const LevContext* d, std::int32_t i, std::int32_t j) {
  const EffectRec* a = &d->effects[i];
  const EffectRec* b = &d->effects[j];
  // Either effect may carry the record, as effects without constructed parts get none. If neither
  // has it, or an index is outside the cache, the pair is computed afresh and not stored.
  EftContainRec* rec = recordOf(a) ? recordOf(a) : recordOf(b);
  if (!rec || i >= rec->nEffects || j >= rec->nEffects) return zlevefc(a, b);
  std::int32_t& entry = rec->cache[i][j];
  if (entry != kContainNotComputed) return entry;
  entry = zlevefc(a, b);
  // The mirrored pair is stored with 1 and -1 exchanged, so asking in the other order needs no
  // second sweep; 0 and 999 read the same both ways.
  rec->cache[j][i] = entry == 1 ? -1 : entry == -1 ? 1 : entry;
  return entry;
}

// Creates the record at the first effect with constructed parts that has none and shares it with
// the later ones. packedXpx must hold the unswept lower triangle of order p, since the numeric
// test sweeps from it. Returns 1 when memory or the maps fail; no effect is given the record
// before it is complete.
int zlevefi(LevContext* d, const double* packedXpx, std::int64_t p, int buildMaps, MemPool* pool) {
  if (!pool) pool = stepPool();
  EftContainRec* rec = nullptr;
  for (std::int32_t e = 0; e < d->nEffects; ++e) {
    EffectRec& ef = d->effects[e];
    if (ef.nParts == 0 || ef.containCache) continue;
    if (!rec) {
      rec = poolRecord<EftContainRec>(pool, 0x3006);
      if (!rec) return 1;
      rec->pool = pool;
      rec->order = p;
      rec->nEffects = d->nEffects;
      const std::size_t packed = static_cast<std::size_t>(p * (p + 1) / 2);
      rec->xpx = poolArray<double>(pool, packed + 1, 0x3004);
      rec->cache = poolArray<std::int32_t*>(pool, static_cast<std::size_t>(d->nEffects) + 1, 0x3006);
      if (!rec->xpx || !rec->cache) return 1;
      // A private copy keeps the numeric test independent of what later happens to the caller's
      // matrix.
      if (packed > 0) std::memcpy(rec->xpx, packedXpx, sizeof(double) * packed);
      for (std::int32_t r = 0; r < d->nEffects; ++r) {
        rec->cache[r] = poolArray<std::int32_t>(pool, static_cast<std::size_t>(d->nEffects), 0x3004);
        if (!rec->cache[r]) return 1;
        // Zero is a real answer (the same effect), so entries not yet computed need their own
        // mark.
        for (std::int32_t c = 0; c < d->nEffects; ++c) rec->cache[r][c] = kContainNotComputed;
      }
      if (buildMaps && zlevMapEftLevInverse(pool, d) != 0) return 1;
    }
    ef.containCache = rec;
  }
  return 0;
}

// Clears the pointers as well as returning the memory, so calling it again frees nothing twice.
void zleveftmap(MemPool* pool, LevContext* d) {
  if (!d || d->nEft == 0 || !d->efts) return;
  if (!pool) {
    const EftContainRec* rec = d->nEffects > 0 ? recordOf(&d->effects[0]) : nullptr;
    if (!rec) return;
    pool = rec->pool;
  }
  for (std::int32_t k = 0; k < d->nEft; ++k) {
    EftRec& x = d->efts[k];
    if (x.memberInverse) vmfree_handler(pool, x.memberInverse, -1, kPoolSizeUnknown);
    if (x.classInverse) vmfree_handler(pool, x.classInverse, -1, kPoolSizeUnknown);
    x.memberInverse = x.classInverse = nullptr;
  }
}

void zleveft(LevContext* d) {
  if (!d) return;
  EftContainRec* rec = nullptr;
  for (std::int32_t e = 0; e < d->nEffects && !rec; ++e)
    if (recordOf(&d->effects[e]) && recordOf(&d->effects[e])->pool) rec = recordOf(&d->effects[e]);
  // The maps and the record live in the BY-group pool; clearing the pointers is enough when the
  // pool is dropped with the group, and returning them is right while it still stands.
  if (rec) {
    zleveftmap(rec->pool, d);
    // The record goes last, because its pool, effect count and cache pointers are read until then.
    for (std::int32_t r = 0; r < rec->nEffects; ++r) vmfree_handler(rec->pool, rec->cache[r], -1, kPoolSizeUnknown);
    vmfree_handler(rec->pool, rec->cache, -1, kPoolSizeUnknown);
    vmfree_handler(rec->pool, rec->xpx, -1, kPoolSizeUnknown);
    vmfree_handler(rec->pool, rec, -1, kPoolSizeUnknown);
  } else if (d->efts) {
    for (std::int32_t k = 0; k < d->nEft; ++k) d->efts[k].memberInverse = d->efts[k].classInverse = nullptr;
  }
  // Several effects share the one record, so the pointer must be cleared in each of them, or
  // zlevefi would skip them and the tests would read released memory.
  for (std::int32_t e = 0; e < d->nEffects; ++e) d->effects[e].containCache = nullptr;
}

// With search set, v is a CLASS variable to be looked up among the members; without it, v is
// already a member index. A result of -1 means that the column gives no level for that variable.
// Lag parts answer with the column number itself, even for a variable that is not a member.
std::int32_t zlevEftClassLevel(const EftRec* part, std::int64_t i, std::int32_t v, int search) {
  const std::int32_t m = search ? memberIndex(part, v) : v;
  if (m < 0 || m >= part->nClass) {
    if (part->kind == kLag) return static_cast<std::int32_t>(i);
    return -1;
  }
  switch (part->kind) {
    case kMultimember:
      if (!part->memberInverse || i < 0 || i >= part->nColumns) return -1;
      return part->memberInverse[static_cast<std::int64_t>(m) * part->nColumns + i];
    case kCollection: {
      // The continuous columns of a collection come first and have no level. With 7 columns, 2 of
      // them continuous, member 1 at column 4 is read from entry 1 * 5 + (4 - 2) = 7.
      if (i < part->nCont || i >= part->nColumns || !part->classInverse) return -1;
      const std::int64_t width = part->nColumns - part->nCont;
      return part->classInverse[m * width + (i - part->nCont)];
    }
    case kLag: return static_cast<std::int32_t>(i);
    default: return -1;
  }
}

// Only CLASS variables found in both effects can conflict: A*B at levels (1, 2) agrees with B*C at
// (2, 0). Effects with no variable in common, or without level rows, count as compatible.
int classCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b) {
  if (e1->nAllClass == 0 || e2->nAllClass == 0) return 1;
  const std::int32_t* r1 = effectLevelRow(e1, a);
  const std::int32_t* r2 = effectLevelRow(e2, b);
  if (!r1 || !r2) return 1;
  for (std::int32_t i = 0; i < e1->nAllClass; ++i)
    for (std::int32_t j = 0; j < e2->nAllClass; ++j)
      if (e1->allClass[i] == e2->allClass[j] && r1[i] != r2[j]) return 0;
  return 1;
}

int zlevEftCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b) {
  const std::int64_t i1 = partColumn(e1, a), i2 = partColumn(e2, b);
  for (int x = 0; x < e1->nParts; ++x) {
    const EftRec* p = partOf(e1, x);
    if (p->nClass == 0) continue;
    for (int y = 0; y < e2->nParts; ++y) {
      const EftRec* q = partOf(e2, y);
      // Lag parts are compared only with lag parts, since their levels are plain column numbers.
      if (q->nClass == 0 || (p->kind == kLag) != (q->kind == kLag)) continue;
      for (std::int32_t k = 0; k < p->nClass; ++k) {
        const std::int32_t e = memberIndex(q, p->classPos[k]);
        if (e < 0) continue;
        const std::int32_t g = zlevEftClassLevel(p, i1, k, 0), l = zlevEftClassLevel(q, i2, e, 0);
        // When both sides are the same part and it is not a collection, differing answers conflict
        // even if one is -1. Otherwise -1 says nothing about the variable, so 2 against -1 passes
        // and 2 against 3 does not.
        if (p == q && p->kind != kCollection) {
          if (g != l) return 0;
        } else if (g >= 0 && l >= 0 && g != l) {
          return 0;
        }
      }
    }
  }
  return 1;
}

int zlevCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b) {
  const std::int32_t* r1 = e1->nAllClass > 0 ? effectLevelRow(e1, a) : nullptr;
  const std::int32_t* r2 = e2->nAllClass > 0 ? effectLevelRow(e2, b) : nullptr;
  if (r1 && r2)
    for (std::int32_t i = 0; i < e1->nAllClass; ++i)
      for (std::int32_t j = 0; j < e2->nAllClass; ++j)
        if (e1->allClass[i] == e2->allClass[j] && r1[i] != r2[j]) return 0;
  // CLASS variables of one effect against the members of the other's constructed parts.
  auto membersAgree = [](const EffectRec* c, const std::int32_t* row, const EffectRec* t, std::int64_t col) {
    if (!row) return true;
    for (std::int32_t i = 0; i < c->nAllClass; ++i)
      for (int k = 0; k < t->nParts; ++k) {
        const EftRec* part = partOf(t, k);
        if (part->nClass == 0 || part->kind == kLag || memberIndex(part, c->allClass[i]) < 0) continue;
        const std::int32_t level = zlevEftClassLevel(part, col, c->allClass[i], 1);
        if (level != -1 && level != row[i]) return false;
      }
    return true;
  };
  if (e1->nAllClass > 0) {
    // With CLASS variables of its own, e2 counts its columns over the CLASS combinations too, so b
    // is first reduced to the part column.
    const std::int64_t c = e2->nAllClass > 0 ? partColumn(e2, b) : b;
    if (e2->nParts > 0 && !membersAgree(e1, r1, e2, c)) return 0;
  } else if (e2->nAllClass > 0) {
    if (e1->nParts > 0 && !membersAgree(e2, r2, e1, a)) return 0;
  }
  if (e1->nParts > 0 && e2->nParts > 0) return zlevEftCompatible(e1, a, e2, b);
  return 1;
}

int effectsCompatible(const EffectRec* e1, std::int64_t a, const EffectRec* e2, std::int64_t b) {
  // classCompatible does not look inside constructed parts, so it serves only when neither effect
  // has any.
  return e1->nParts > 0 || e2->nParts > 0 ? zlevCompatible(e1, a, e2, b) : classCompatible(e1, a, e2, b);
}

}  // namespace qrv
