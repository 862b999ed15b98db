/*
 * Answers questions about the effects of a levelized design: which class levels stand behind a
 * column, which column given class values select, what the column means are and which effects
 * contain which. An effect names its constructed parts by index into the shared efts array.
 * zlevMapEftLevInverse has to run before zlevGetEfClassLevels, which reads the inverse maps and
 * reports -1 where one is null. The row-filling functions mark records stale, zero their columns
 * and hand the filling to zlevEffectBlock. zlevhier compares effects pairwise through containment,
 * which builds on the multiset comparison in cont_lstcmp.
 */
#include "levelize/effect_queries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "levelize/coding.h"
#include "levelize/levelize.h"
#include "levelize/order_tree.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {
namespace {

// Values of EftRec::kind; they have to agree with the numbers stored by the code that builds the
// records.
constexpr int kMultimember = 1, kCollection = 2, kSpline = 3, kPoly = 4, kLag = 5;

// Starts with -1 in all n entries, so a column that no level reaches reads as "no level". Returns
// null when the allocation fails.
std::int32_t* inverseMap(MemPool* pool, std::int64_t n) {
  auto* map = static_cast<std::int32_t*>(vmalcp_handler(pool, sizeof(std::int32_t) * static_cast<std::size_t>(n), 0x3004));
  if (map) std::fill(map, map + n, -1);
  return map;
}

int memberLevels(const LevContext* d, const EftRec& x, int m) { return d->classVars[x.classPos[m]].nLevels; }

// A separated record also clears the first record of its group, so that neither is taken for
// current. A groupFirst outside the record range is ignored.
void clearComputed(LevContext* d, int record) {
  EftRec& x = d->efts[record];
  x.computed = 0;
  if (x.separated && x.groupFirst >= 0 && x.groupFirst < d->nEft) d->efts[x.groupFirst].computed = 0;
}

// The result is a view into text, not a copy, so it lives only as long as the caller's buffer. A
// negative length counts as empty, and an all-blank text gives an empty view.
std::string_view trimmed(const char* text, int length) {
  int first = 0, last = std::max(length, 0);
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return {text + first, static_cast<std::size_t>(last - first)};
}

bool sameText(const char* value, const char* text, int length) {
  return strjscmp(value, static_cast<int>(std::strlen(value)), text, length) == 0;
}

}  // namespace

// Builds, per record, a table from (member, column) back to the member's level. Returns 1 if any
// record was empty or could not be allocated, otherwise 0; the failing record is left with a null
// map, which readers have to test for.
int zlevMapEftLevInverse(MemPool* pool, LevContext* d) {
  if (!pool) pool = stepPool();
  int rc = 0;
  // An empty record gets no map; the records after it still get theirs.
  for (int k = 0; k < d->nEft; ++k) {
    EftRec& x = d->efts[k];
    if (x.kind == kMultimember) {
      x.memberInverse = nullptr;
      const std::int64_t n = static_cast<std::int64_t>(x.nClass) * x.nColumns;
      if (n <= 0 || !(x.memberInverse = inverseMap(pool, n))) {
        rc = 1;
        continue;
      }
      for (int m = 0; m < x.nClass; ++m) {
        const int L = memberLevels(d, x, m);
        // A member without a level map keeps its row of -1. If two levels share a column, the
        // higher level index is the one that remains.
        for (int l = 0; l < L && x.levelMaps && x.levelMaps[m]; ++l) {
          const int u = x.levelMaps[m][l];
          if (u >= 0 && u < x.nColumns) x.memberInverse[static_cast<std::int64_t>(m) * x.nColumns + u] = l;
        }
      }
    } else if (x.kind == kCollection && x.nColumns != x.nCont) {
      x.classInverse = nullptr;
      // The map covers only the class columns, so its column 0 is the record's column nCont.
      // Readers subtract nCont before indexing.
      const std::int64_t W = x.nColumns - x.nCont;
      const std::int64_t n = W * x.nClass;
      if (n <= 0 || !(x.classInverse = inverseMap(pool, n))) {
        rc = 1;
        continue;
      }
      // j is not reset between members, because their levels occupy consecutive columns. With
      // members of 2 and 3 levels and W = 5, row 0 becomes 0 1 -1 -1 -1 and row 1 becomes -1 -1 0
      // 1 2.
      std::int64_t j = 0;
      for (int m = 0; m < x.nClass; ++m) {
        // Under fullRank each member gives up its last level, so the next member's columns start
        // one earlier.
        const int L = memberLevels(d, x, m) - (d->flags.fullRank ? 1 : 0);
        for (int l = 0; l < L && j < W; ++l, ++j) x.classInverse[m * W + j] = l;
      }
    }
  }
  return rc;
}

void zlevGetEfCols(LevRunContext* run, int e, double* row) {
  LevContext* d = run->design;
  const EffectRec& ef = d->effects[e];
  // The parts' values for the current observation are the constructed-effect code's; this only
  // marks them stale and crosses them in.
  for (int p = 0; p < ef.nParts; ++p) clearComputed(d, ef.parts[p]);
  double* block = row + ef.firstColumn;
  if (ef.nColumns > 0) std::memset(block, 0, sizeof(double) * static_cast<std::size_t>(ef.nColumns));
  zlevEffectBlock(run, e, block);
}

// Fills the columns of several consecutive effects and returns how many columns were cleared. A
// count of 0 asks for the run to be detected here, a negative count only zeroes the first effect's
// columns, and a count past the last effect is cut back. The effects' columns must be adjacent,
// since one memset starting at the first effect covers them all.
int zlevGetEfNosepCols(LevRunContext* run, int e, int count, double* row) {
  LevContext* d = run->design;
  const EffectRec& first = d->effects[e];
  if (count == 0) {
    count = 1;
    while (e + count < d->nEffects && d->effects[e + count].expanded && d->effects[e + count].nParts == first.nParts) ++count;
  }
  // Unlike zlevGetEfCols, this marks the whole record array stale, not just the parts of one
  // effect.
  for (int k = 0; k < d->nEft; ++k) d->efts[k].computed = 0;
  if (count < 1) {
    if (first.nColumns > 0) std::memset(row + first.firstColumn, 0, sizeof(double) * static_cast<std::size_t>(first.nColumns));
    return first.nColumns;
  }
  count = std::min(count, d->nEffects - e);
  int total = 0;
  for (int j = 0; j < count; ++j) total += d->effects[e + j].nColumns;
  if (total > 0) std::memset(row + first.firstColumn, 0, sizeof(double) * static_cast<std::size_t>(total));
  for (int j = 0; j < count; ++j) {
    // Later effects in the run take over the first one's value just before their own block is
    // filled.
    if (j > 0) d->effectValues[e + j] = d->effectValues[e];
    zlevEffectBlock(run, e + j, row + d->effects[e + j].firstColumn);
  }
  return total;
}

// Writes the class levels behind one column and returns the number of entries: first those of
// multimember and collection parts, one per member, then the effect's own class variables. Other
// kinds of part add nothing. An entry of -1 means the member has no level in this column; a column
// out of range writes nothing and returns 0.
int zlevGetEfClassLevels(const EffectRec* ef, int column, std::int32_t* out) {
  const LevContext* d = ef->design;
  int written = 0;
  if (column < 0 || column >= ef->nColumns) return 0;
  const std::int32_t* row = ef->levelTable ? ef->levelTable + static_cast<std::int64_t>(column) * ef->rowLen : nullptr;
  if (row) {
    // A level table row starts with one column number per part, followed by the levels of the
    // effect's own class variables.
    for (int p = 0; p < ef->nParts; ++p) {
      const EftRec& x = d->efts[ef->parts[p]];
      const int c = row[p];
      if (x.kind == kMultimember) {
        for (int m = 0; m < x.nClass; ++m)
          out[written++] = x.memberInverse && c >= 0 && c < x.nColumns ? x.memberInverse[static_cast<std::int64_t>(m) * x.nColumns + c] : -1;
      } else if (x.kind == kCollection) {
        const int W = x.nColumns - x.nCont;
        for (int m = 0; m < x.nClass; ++m)
          out[written++] = x.classInverse && c >= x.nCont && c < x.nColumns ? x.classInverse[static_cast<std::int64_t>(m) * W + (c - x.nCont)] : -1;
      }
    }
    row += ef->nParts;
  } else if (ef->combos && ef->nParts == 0) {
    // An effect without parts can do without the level table, as its combination list has one row
    // per column.
    row = ef->combos + static_cast<std::int64_t>(column) * ef->nAllClass;
  }
  for (int i = 0; i < ef->nAllClass; ++i) out[written++] = row ? row[i] : -1;
  return written;
}

// means[i] is the sum over the effect's columns times scale, so sums 2, 4, 6 with scale 0.5 give
// 6. A missing or zero divisor leaves it undivided. Effects with a spline, a polynomial or a
// collection holding continuous columns also get a columnMeans array from levelPool, replacing the
// previous one.
void zlevEfMeans(LevRunContext* run, const double* colSums, double* means, const double* divisors, double scale) {
  if (!colSums || !means) return;
  LevContext* d = run->design;
  MemPool* pool = run->data->levelPool;
  for (int i = 0; i < d->nEffects; ++i) {
    EffectRec& ef = d->effects[i];
    const int nc = ef.nColumns;
    const double* F = colSums + ef.firstColumn;
    double s = 0.0;
    for (int c = 0; c < nc; ++c) s += F[c];
    means[i] = s * scale;
    if (divisors && !isMissing(divisors[i]) && divisors[i] != 0.0) means[i] /= divisors[i];

    int nCollect = 0, nSpline = 0, nSplit = 0, nPoly = 0, nSep = 0;
    std::vector<int> remembered;
    for (int p = 0; p < ef.nParts; ++p) {
      const EftRec& x = d->efts[ef.parts[p]];
      if (x.kind == kCollection && x.nCont > 0) {
        ++nCollect;
      } else if (x.kind == kSpline) {
        ++nSpline;
        nSplit += x.spline && x.spline->split;
      } else if (x.kind == kPoly) {
        ++nPoly;
        nSep += x.separated != 0;
      } else {
        continue;
      }
      // Holds positions within ef.parts, not record indexes, because the level table is indexed by
      // part position.
      remembered.push_back(p);
    }
    if (nCollect + nSpline + nPoly == 0) continue;
    if (ef.columnMeans) vmfree_handler(pool, ef.columnMeans, -1, kPoolSizeUnknown);
    ef.columnMeans = nc > 0 ? poolArray<double>(pool, static_cast<std::size_t>(nc), 0x3006 | kPoolNoFail) : nullptr;
    if (nc == 0) continue;
    double* cm = ef.columnMeans;
    const bool ownClass = ef.nAllClass > 0;
    // At least 1, otherwise the block loop below would not advance.
    const int blockLen = std::max(ef.nClassCols, 1);
    if (nPoly > 0) {
      if (!ownClass) {
        for (int c = 0; c < nc; ++c) cm[c] = F[c] * scale;
      } else if (nSep == nPoly) {
        std::fill(cm, cm + nc, means[i]);
      } else {
        // Each block of blockLen columns shares its sum. Sums 1, 3, 2, 6 with blockLen 2 and scale
        // 0.5 give 2, 2, 4, 4; two class variables then halve these to 1, 1, 2, 2.
        for (int b = 0; b < nc; b += blockLen) {
          double sum = 0.0;
          for (int c = b; c < std::min(b + blockLen, nc); ++c) sum += F[c];
          for (int c = b; c < std::min(b + blockLen, nc); ++c) cm[c] = sum * scale;
        }
        if (ef.nAllClass > 1)
          for (int c = 0; c < nc; ++c) cm[c] *= 1.0 / ef.nAllClass;
      }
    }
    // Runs after the polynomial step and writes the whole array, so in an effect with both kinds
    // the spline result stands.
    if (nSpline > 0) {
      if (ef.nParts == 1 && !ownClass) {
        for (int c = 0; c < nc; ++c) cm[c] = F[c] * scale;
      } else if (nSplit == nSpline) {
        std::fill(cm, cm + nc, means[i]);
      } else {
        // The grouping below needs the level table, so it is requested here if absent. Should it
        // still be null, all keys are equal and the columns form a single group.
        if (!ef.levelTable) zlevLevelsAll(run, 1, &i);
        std::fill(cm, cm + nc, 1.0);
        // Columns with the same spline columns form a group and share their average.
        const std::vector<int> keyParts(remembered.end() - nSpline, remembered.end());
        // With spline columns 0, 1, 0, 1 in the table, columns 0 and 2 form one group and 1 and 3
        // another; sums 2, 4, 6, 8 then average to 4 and 6.
        std::map<std::vector<std::int32_t>, std::vector<int>> groups;
        std::vector<const std::vector<int>*> order;
        for (int c = 0; c < nc; ++c) {
          std::vector<std::int32_t> key;
          for (int p : keyParts) key.push_back(ef.levelTable ? ef.levelTable[static_cast<std::int64_t>(c) * ef.rowLen + p] : 0);
          auto [it, fresh] = groups.try_emplace(key);
          // Keeping the pointer is valid because std::map does not move its elements on later
          // insertions.
          if (fresh) order.push_back(&it->second);
          it->second.push_back(c);
        }
        for (const std::vector<int>* g : order) {
          double sum = 0.0;
          for (int c : *g) sum += F[c];
          for (int c : *g) cm[c] = sum / static_cast<double>(g->size());
        }
        for (int c = 0; c < nc; ++c) cm[c] *= scale;
      }
    } else if (nCollect > 0 && ef.nParts <= 1) {
      const EftRec& r = d->efts[ef.parts[remembered.front()]];
      const double m = r.nCont + r.nClass;
      if (ownClass) {
        // One block per continuous variable, then one per class member, each widened by blockLen.
        // With one continuous variable, members of 2 and 3 levels and blockLen 2, the lengths are
        // 2, 4 and 6.
        std::vector<int> blocks;
        for (int k = 0; k < r.nCont; ++k) blocks.push_back(blockLen);
        for (int k = 0; k < r.nClass; ++k) blocks.push_back(memberLevels(d, r, k) * blockLen);
        int at = 0;
        for (std::size_t k = 0; at < nc; ++k) {
          // Columns left over after the listed blocks form one last block, which also guarantees
          // that the loop ends.
          const int len = k < blocks.size() ? blocks[k] : nc - at;
          const int end = std::min(at + len, nc);
          double sum = 0.0;
          for (int c = at; c < end; ++c) sum += F[c];
          for (int c = at; c < end; ++c) cm[c] = sum;
          at = end;
        }
        for (int c = 0; c < nc; ++c) cm[c] *= m * scale;
      } else {
        for (int c = 0; c < nc; ++c) cm[c] = c < r.nCont ? F[c] * m * scale : m;
      }
    }
  }
}

// Lists the record's columns that are active for the current levels in run->levelIndex and returns
// their number, or -1 for a kind or lag state that has no such list. out needs room for nClass
// entries, and for multimember records seen is scratch space of nColumns bytes.
int zlevLSMBylevel(LevRunContext* run, const EftRec* x, std::int32_t* out, char* seen) {
  const LevContext* d = run->design;
  int count = 0;
  switch (x->kind) {
    case kMultimember:
      std::fill(out, out + x->nClass, 0);
      std::fill(seen, seen + x->nColumns, 0);
      for (int m = 0; m < x->nClass; ++m) {
        const int l = run->levelIndex[x->classPos[m]];
        if (l < 0 || !x->levelMaps || !x->levelMaps[m]) continue;
        const int u = x->levelMaps[m][l];
        // Members that share a level count once: two members both mapped to column 3 yield a
        // single 3.
        if (u < 0 || u >= x->nColumns || seen[u]) continue;
        out[count++] = u;
        seen[u] = 1;
      }
      return count;
    case kCollection: {
      int offset = x->nCont;
      for (int m = 0; m < x->nClass; ++m) {
        const int l = run->levelIndex[x->classPos[m]];
        if (l >= 0) out[count++] = offset + l;
        // The offset moves on even when the member has no current level, so later members keep
        // their columns. With nCont 1, members of 2 and 3 levels and current levels 1 and 0, the
        // result is columns 2 and 3.
        offset += memberLevels(d, *x, m);
      }
      return count;
    }
    case kLag:
      if (!x->lag || x->lag->lagLevel < 0) return -1;
      out[0] = x->lag->lagLevel;
      return 1;
    default:
      return -1;
  }
}

// Turns class values into a position, or -1 if nothing matches. A part equal to nParts stands for
// the effect's own class variables and yields a combination index; a smaller part yields a column
// within that record. Texts match regardless of leading and trailing blanks.
int zlevEftClValParm(const EffectRec* ef, int part, const char* const* values, int count) {
  const LevContext* d = ef->design;
  if (part == ef->nParts) {
    if (count < ef->nAllClass || !ef->combos) return -1;
    for (int i = 0; i < ef->nCombos; ++i) {
      const std::int32_t* combo = ef->combos + static_cast<std::int64_t>(i) * ef->nAllClass;
      bool all = true;
      for (int k = 0; k < ef->nAllClass && all; ++k) {
        const ClassVarRec& c = d->classVars[ef->allClass[k]];
        all = sameText(values[k], c.levels[combo[k]], c.width);
      }
      if (all) return i;
    }
    return -1;
  }
  if (part < 0 || part > ef->nParts) return -1;
  const EftRec& x = d->efts[ef->parts[part]];
  if (x.kind == kMultimember || x.kind == kLag) {
    if (count < 1 || !x.levelNames) return -1;
    for (int c = 0; c < x.nColumns; ++c) {
      const int len = x.levelNameLens ? x.levelNameLens[c] : static_cast<int>(std::strlen(x.levelNames[c]));
      if (sameText(values[0], x.levelNames[c], len)) return c;
    }
    return -1;
  }
  if (x.kind == kCollection) {
    int member = -1;
    const int given = std::min(x.nClass, count);
    // Exactly one member of a collection may be given; the others are passed as blank strings.
    // Values beyond nClass are ignored.
    for (int m = 0; m < given; ++m) {
      if (trimmed(values[m], static_cast<int>(std::strlen(values[m]))).empty()) continue;
      if (member >= 0) return -1;
      member = m;
    }
    if (member < 0) return -1;
    // With nCont 1, members of 2 and 3 levels and the second member's level 1 given, the column is
    // 1 + 2 + 1 = 4.
    int offset = x.nCont;
    for (int m = 0; m < member; ++m) offset += memberLevels(d, x, m);
    const ClassVarRec& c = d->classVars[x.classPos[member]];
    for (int k = 0; k < c.nLevels; ++k)
      if (sameText(values[member], c.levels[k], c.width)) return offset + k;
    return -1;
  }
  return -1;
}

// Tells how many values zlevEftClValParm looks at for the same part number, including nParts for
// the effect's own class variables.
int zlevEftClValN(const EffectRec* ef, int part) {
  if (part == ef->nParts) return ef->nAllClass;
  if (part < 0 || part > ef->nParts) return 0;
  const EftRec& x = ef->design->efts[ef->parts[part]];
  switch (x.kind) {
    case kMultimember: case kLag: return 1;
    case kCollection: return x.nClass;
    default: return 0;
  }
}

int zlevEfClValN(const EffectRec* ef) {
  int n = 0;
  // The bound is inclusive so that the effect's own class variables are counted too.
  for (int p = 0; p <= ef->nParts; ++p) n += zlevEftClValN(ef, p);
  return n;
}

// Returns the absolute variable number on a match and stores its position in out if given.
// Otherwise out is untouched, and the result is -1 if the model has continuous variables but none
// of that name, or 0 if it has none or the name is blank or null.
int zlevFindContVarInModel(const LevContext* d, const char* name, std::int32_t* out) {
  const int nameLen = name ? wzstrip(name, static_cast<int>(std::strlen(name))) : 0;
  if (nameLen <= 0) return 0;
  int notFound = 0;
  auto check = [&](int pos) {
    notFound = -1;
    const VarDescriptor* v = d->contVars[pos].var;
    if (!v || wzstcmn(v->name, wzstrip(v->name, v->nameLength), name, nameLen) != 0) return false;
    if (out) *out = pos;
    return true;
  };
  for (int e = 0; e < d->nEffects; ++e) {
    const EffectRec& ef = d->effects[e];
    for (int p = 0; p < ef.nParts; ++p) {
      const EftRec& x = d->efts[ef.parts[p]];
      if (x.nCont > 0) notFound = -1;
      for (int m = 0; m < x.nCont; ++m)
        if (check(x.contPos[m])) return std::abs(d->contVars[x.contPos[m]].var->number);
    }
    for (int m = 0; m < ef.nCont; ++m)
      if (check(ef.contList[m])) return std::abs(d->contVars[ef.contList[m]].var->number);
  }
  return notFound;
}

// Compares two lists as multisets, in any order: 0 for equal, 1 if lhs contains rhs, -1 if rhs
// contains lhs, 999 if neither. {1,2,3} against {1,3} gives 1, and {1} against {1,1} gives -1.
int cont_lstcmp(const std::int32_t* lhs, int nl, const std::int32_t* rhs, int nr) {
  std::vector<char> used(static_cast<std::size_t>(std::max(nr, 0)), 0);
  int n = 0;
  for (int i = 0; i < nl; ++i)
    for (int j = 0; j < nr; ++j)
      if (!used[static_cast<std::size_t>(j)] && rhs[j] == lhs[i]) {
        // Each rhs entry can be matched once only, which is what makes repeated variables count.
        used[static_cast<std::size_t>(j)] = 1;
        ++n;
        break;
      }
  if (n == nl) return n < nr ? -1 : 0;
  return n < nr ? 999 : 1;
}

int strjscmp(const char* lhs, int nl, const char* rhs, int nr) {
  const std::string_view a = trimmed(lhs, nl), b = trimmed(rhs, nr);
  return wzstcom(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
}

namespace {

// Gives 1 if effect a contains b, -1 for the reverse, 0 for equal and 999 if unrelated. The
// continuous, class and part lists must not point in opposite directions: a extending b in classes
// while b extends a in continuous variables makes them unrelated. With classOnly, two effects
// without class variables are unrelated as well.
int containment(int a, int b, const EffectSummary* s, bool classOnly) {
  if (a == b) return 0;
  const EffectSummary& x = s[a];
  const EffectSummary& y = s[b];
  if (classOnly && x.nClass == 0 && y.nClass == 0) return 999;
  const int results[3] = {cont_lstcmp(x.contList, std::abs(x.nCont), y.contList, std::abs(y.nCont)),
                          zlstcmp(x.classList, x.nClass, y.classList, y.nClass, 4),
                          cont_lstcmp(x.partList, std::abs(x.nParts), y.partList, std::abs(y.nParts))};
  bool up = false, down = false;
  for (int r : results) {
    if (r == 999) return 999;
    up |= r == 1;
    down |= r == -1;
  }
  if (up && down) return 999;
  for (int r : results)
    if (r != 0) return r;
  return 0;
}

// Sorted multiset of the given indexes.
std::int32_t* sortedCopy(MemPool* pool, std::vector<std::int32_t> items) {
  std::sort(items.begin(), items.end());
  // The extra element keeps the request above zero bytes for an empty list.
  auto* out = poolArray<std::int32_t>(pool, items.size() + 1, 0x3004 | kPoolNoFail);
  std::copy(items.begin(), items.end(), out);
  return out;
}

}  // namespace

int levefc_all(int a, int b, const EffectSummary* summaries) { return containment(a, b, summaries, false); }
int levefc_class(int a, int b, const EffectSummary* summaries) { return containment(a, b, summaries, true); }

// Fills, for each effect, the effects it contains and those containing it. The counts in q are
// incremented, so they must be zero on entry. Returns 0 on success, also when the modes ask for no
// comparison, and -2 for an empty design or a failed allocation. An intercept at index 0 is
// skipped.
int zlevhier(EffectHierarchy* q) {
  MemPool* pool = xmpoolc(0, 1024, 0);
  if (!pool) return -2;
  const LevContext* d = q->run->design;
  const int nE = d->nEffects;
  const int first = d->flags.noIntercept ? 0 : 1;
  if (nE == 0) {
    xmpoold(pool);
    return -2;
  }
  std::vector<EffectSummary> s(static_cast<std::size_t>(nE));
  for (int e = 0; e < nE; ++e) {
    const EffectRec& ef = d->effects[e];
    EffectSummary& x = s[static_cast<std::size_t>(e)];
    x = {ef.nAllClass, ef.nCont, ef.nParts, ef.allClass, ef.contList, ef.parts};
    if (ef.nParts == 0) continue;
    // A separated polynomial counts by its continuous variables, not as a part.
    std::vector<std::int32_t> cont(ef.contList, ef.contList + ef.nCont), parts;
    for (int p = 0; p < ef.nParts; ++p) {
      const EftRec& r = d->efts[ef.parts[p]];
      if (r.kind == kPoly && r.poly && !r.poly->noSeparate) cont.insert(cont.end(), r.contPos, r.contPos + r.nCont);
      else parts.push_back(ef.parts[p]);
    }
    // The rebuilt counts are stored negated; containment takes their absolute value. The lists
    // live in the local pool, which therefore has to outlast the comparisons.
    x.nCont = -static_cast<std::int32_t>(cont.size());
    x.contList = sortedCopy(pool, cont);
    x.nParts = -static_cast<std::int32_t>(parts.size());
    x.partList = sortedCopy(pool, parts);
  }
  int (*compare)(int, int, const EffectSummary*) = nullptr;
  if (q->mode == 2) compare = levefc_class;
  else if (q->mode != 0 || q->altMode == 3) compare = levefc_all;
  if (!compare) {
    xmpoold(pool);
    return 0;
  }
  // The comparison results are kept so that the lists can be allocated at exact size first and
  // filled afterwards. An effect compares as 0 with itself and so never enters its own list.
  std::vector<char> contains(static_cast<std::size_t>(nE) * static_cast<std::size_t>(nE), 0);
  for (int a = first; a < nE; ++a)
    for (int b = first; b < nE; ++b)
      if (compare(a, b, s.data()) == 1) {
        contains[static_cast<std::size_t>(a) * nE + b] = 1;
        ++q->nContained[a];
        ++q->nContainers[b];
      }
  auto allocate = [q](std::int32_t count) -> std::int32_t* {
    if (count <= 0) return nullptr;
    const std::size_t bytes = sizeof(std::int32_t) * static_cast<std::size_t>(count);
    void* p = q->usePool ? vmalcp_handler(q->pool, bytes, 0x3004) : q->allocate(q->allocator, bytes, 0, q);
    return static_cast<std::int32_t*>(p);
  };
  for (int a = first; a < nE; ++a) {
    q->contained[a] = allocate(q->nContained[a]);
    q->containers[a] = allocate(q->nContainers[a]);
    if ((q->nContained[a] > 0 && !q->contained[a]) || (q->nContainers[a] > 0 && !q->containers[a])) {
      xmpoold(pool);
      return -2;
    }
  }
  // The counts now serve as write positions and end up at the same totals again.
  for (int a = first; a < nE; ++a) q->nContained[a] = q->nContainers[a] = 0;
  for (int a = first; a < nE; ++a) {
    for (int b = first; b < nE; ++b)
      if (contains[static_cast<std::size_t>(a) * nE + b]) q->contained[a][q->nContained[a]++] = b;
    for (int k = 0; k < q->nContained[a]; ++k) {
      const int b = q->contained[a][k];
      // As a rises in the outer loop, each containers list comes out in ascending order, like the
      // contained lists.
      q->containers[b][q->nContainers[b]++] = a;
    }
  }
  xmpoold(pool);
  return 0;
}

// Points each response at the levelIndex entry of the class variable with the same variable
// number, or at null if there is none. Because it is a pointer and not a copy, later updates of
// that entry are seen through it, and it holds only while the levelIndex array stays in place.
void FindYonClass(LevRunContext* run) {
  const LevContext* d = run->design;
  for (int k = 0; k < run->nResponse; ++k) {
    run->respClassMap[k] = nullptr;
    const VarDescriptor* y = run->responses[k].var;
    for (int i = 0; i < d->nClass && y && !run->respClassMap[k]; ++i)
      if (d->classVars[i].var && d->classVars[i].var->number == y->number) run->respClassMap[k] = &run->levelIndex[i];
  }
}

}  // namespace qrv
