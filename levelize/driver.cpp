#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "effects/constructed.h"
#include "levelize/effect_queries.h"
#include "levelize/fit_cache.h"
#include "levelize/levelize.h"
#include "levelize/param_names.h"
#include "levelize/raw_value_map.h"
#include "levelize/threaded_set.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "runtime/checked_size.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "runtime/threads.h"

namespace qrv {
namespace {

constexpr std::int32_t kPlain = 0x3004 | kPoolNoFail;

LevRunContext* runOf(LevState* s) { return static_cast<LevRunContext*>(s->source); }

int levGetInit(LevState* s, LevContext*) {
  LevRunContext* run = runOf(s);
  run->wantFormatted = s->serial;
  return run->access.getInit(run);
}

int levGetNext(LevState* s, LevContext*) { return runOf(s)->access.getNext(runOf(s)); }

int levGetVals(LevState* s, LevContext* d) {
  LevRunContext* run = runOf(s);
  ValueRequest r;
  r.cont = s->obsCont;
  r.numRaw = s->obsNumRaw;
  r.charRaw = s->obsCharRaw;
  int ok = 1;
  if (run->wantFormatted && s->rawLevels) {
    // The texts are read only when a raw value has no level node yet (the level collection takes
    // the node of a known one). The read vectors come into being as for a formatted read.
    SetupXV(run, 1);
    ok = runGetRawVals(run, r);
    if (!rawLevelsKnown(s, d)) {
      ValueRequest text;
      text.classText = s->obsText;
      ok = run->access.getVals(run, text);
    }
  } else {
    if (run->wantFormatted) r.classText = s->obsText;
    ok = run->access.getVals(run, r);
  }
  if (d->freqVar && ok) {
    ValueRequest f;
    f.f = &d->freqValue;
    ok = run->access.getVals(run, f);
  }
  return ok != 0;
}

int levGetLevIndex(LevState* s, LevContext* d) {
  return runOf(s)->access.levelIndexHook(s->collect, d->hookData);
}

template <class T>
T* groupArray(MemPool* pool, std::int32_t n) {
  return n > 0 ? poolArray<T>(pool, static_cast<std::size_t>(n), kPlain) : nullptr;
}

// The level combinations of an effect: rows of k level indexes. The count is a product of two
// int32 counts, checked rather than formed in int32.
std::int32_t* comboRows(MemPool* pool, std::int32_t nCombos, std::int32_t k) {
  return nCombos > 0 && k > 0 ? poolArray<std::int32_t>(pool, checkedSize(nCombos, k), kPlain) : nullptr;
}

// One raw-value buffer per character CLASS variable (with a descriptor), packed in CLASS order;
// the entries and their buffers are one block.
CharRaw* charRawBuffers(MemPool* pool, const LevContext* d) {
  std::size_t n = 0, bytes = 0;
  for (int i = 0; i < d->nClass; ++i) {
    const VarDescriptor* v = d->classVars[i].var;
    if (!v || v->type == kNumericVar) continue;
    ++n;
    bytes += static_cast<std::size_t>(v->length > 0 ? v->length : 1);
  }
  if (n == 0) return nullptr;
  auto* raw = reinterpret_cast<CharRaw*>(poolArray<char>(pool, n * sizeof(CharRaw) + bytes, kPlain));
  char* buffer = reinterpret_cast<char*>(raw + n);
  for (int i = 0, k = 0; i < d->nClass; ++i) {
    const VarDescriptor* v = d->classVars[i].var;
    if (!v || v->type == kNumericVar) continue;
    raw[k].length = v->length;
    raw[k++].buffer = buffer;
    buffer += v->length > 0 ? v->length : 1;
  }
  return raw;
}

// True when the quoted REF= value is the text of one of the variable's levels.
bool refTextFound(LevState* s, const ClassVarRec& c, int i) {
  const int w = c.width;
  const std::string ref = refLevelText(c);
  const int refLen = trimmedLength(ref.data(), static_cast<int>(ref.size()));
  std::vector<char> text(static_cast<std::size_t>(w));
  bool found = false;
  for (TreeNode* t = ztreord(s->levelTree[i]); t; t = ztreord(s->levelTree[i])) {
    std::memcpy(text.data(), asLevel(t)->text, static_cast<std::size_t>(w));
    if (!c.keepBlanks) justifyLeft(text.data(), w);
    if (trimmedLength(text.data(), w) == refLen && std::memcmp(text.data(), ref.data(), static_cast<std::size_t>(refLen)) == 0) {
      found = true;
      break;
    }
  }
  ztreofx(s->levelTree[i]);
  return found;
}

// Collects and orders the levels of every CLASS variable and the ranges of the continuous ones.
int collectLevels(LevRunContext* run, LevContext* d) {
  MemPool* levelPool = run->data->levelPool;
  LevState* s = zlevini(run->data->dataSet, d);
  s->readInit = levGetInit;
  s->readNext = levGetNext;
  s->readValues = levGetVals;
  // Another reader's raw values need not be those its texts were formatted from.
  if (run->access.getVals != runGetVals) {
    s->rawLevels = nullptr;
    s->textLevels = nullptr;
  }
  if (run->access.levelIndexHook) s->levelIndexCheck = levGetLevIndex;
  s->source = run;
  const int forced = ztestthread("zlev", 4);
  if (forced >= 0) run->threaded = forced != 0;
  // Where the calling thread formats only the raw values it has not met and looks the others up
  // in its tables, its passes cost less than handing the rows to workers and merging their trees:
  // the request alone does not start workers then (a caller's own thread set or the test switch
  // does).
  else if (run->threaded && s->rawLevels && s->textLevels && (!run->threads || run->threads->ownedBySetup || run->threads->nThreads < 1))
    run->threaded = 0;
  if (run->threaded) zlevrinit(run, s);
  zlevadd(run->data->dataSet, s, d);
  if (s->threads && s->threads->nThreads == 0) run->threaded = 0;
  for (int i = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    if (c.refIndexSaved == 0) c.refIndexSaved = c.refIndex;
    else c.refIndex = c.refIndexSaved;
    if (c.refIndex == kRefQuoted && s->levelCount[i] > 0 && !refTextFound(s, c, i)) {
      xpmlog(172, 394, c.var->nameView());
      if (d->rc < 112) d->rc = 112;
      xmpoold(s->pool);
      return kLevRefMissing;
    }
  }
  for (int i = 0; i < d->nClass; ++i)
    if (s->levelCount[i] > 0) d->classVars[i].nLevels = zlevlls(levelPool, s, d, i, &d->classVars[i].levels);
  for (int j = 0; j < d->nCont; ++j) d->contVars[j].rangeStatus = zlevllm(nullptr, s, d, j, &d->contVars[j].midpoint);
  xmpoold(s->pool);
  return kLevOk;
}

struct ComboNode {
  TreeNode link;
  std::int32_t key[1];
};

// The effects' combination trees of one pass, and the node offered next to each.
struct ComboTrees {
  MemPool* pool;
  LevContext* design;
  TreeNode** roots;
  ComboNode** pending;
};

constexpr int kComboHeader = static_cast<int>(offsetof(ComboNode, key));

// Offers the pending node of effect e, whose key is filled; a new key adds one combination.
void offerPending(ComboTrees& t, int e) {
  EffectRec& ef = t.design->effects[e];
  if (ztrebdf(&t.roots[e], &t.pending[e]->link, 4 * ef.nAllClass, kComboHeader, levelKeyCompare) == &t.pending[e]->link) {
    ++ef.nCombos;
    t.pending[e] = nullptr;
  }
}

ComboNode* pendingNode(ComboTrees& t, int e) {
  ComboNode*& node = t.pending[e];
  if (!node)
    node = static_cast<ComboNode*>(vmalcp_handler(t.pool, static_cast<std::size_t>(kComboHeader) + 4u * static_cast<unsigned>(t.design->effects[e].nAllClass), kPlain));
  return node;
}

void insertMerged(void* context, int e, const std::int32_t* key) {
  auto& t = *static_cast<ComboTrees*>(context);
  std::memcpy(pendingNode(t, e)->key, key, 4u * static_cast<unsigned>(t.design->effects[e].nAllClass));
  offerPending(t, e);
}

// The level combinations of an effect that have been offered to the effect's tree: a combination
// met again is then not searched for there. A combination is known by its rank among all the
// combinations of the effect's levels (levels in key order, the last varying fastest): one bit per
// rank while there are at most kMaxBits of them, else a hash set of the ranks met. Keys with a
// level outside the effect's levels, and effects with more than 2^53 combinations, go without.
class OfferedCombos {
 public:
  static constexpr std::int64_t kMaxBits = std::int64_t{1} << 20;

  OfferedCombos(MemPool* pool, const EffectRec& ef, const ClassVarRec* vars) : pool_(pool) {
    if (ef.nAllClass == 0) return;
    std::int64_t n = 1;
    for (int m = 0; m < ef.nAllClass; ++m) {
      const std::int64_t levels = vars[ef.allClass[m]].nLevels;
      if (levels <= 0 || n > (std::int64_t{1} << 53) / levels) return;
      n *= levels;
    }
    ranked_ = true;
    if (n <= kMaxBits) {
      bits_ = poolArray<std::uint64_t>(pool, static_cast<std::size_t>((n + 63) / 64), 0x3006 | kPoolNoFail);
      return;
    }
    // The last key variable's levels are the last factor of the rank.
    const int last = ef.nCrossed > 0 ? ef.crossed[ef.nCrossed - 1] : ef.nested[ef.nNested - 1];
    lastLevels_ = vars[last].nLevels;
    if (lastLevels_ <= kMaxMemo) {
      memo_ = poolArray<std::int64_t>(pool, static_cast<std::size_t>(lastLevels_), 0x3006 | kPoolNoFail);
      std::fill(memo_, memo_ + lastLevels_, std::int64_t{-1});
    }
  }

  // The rank of a key (levels in key order, `nLevels` their counts); -1 for a key outside the map.
  std::int64_t rankOf(const std::int32_t* key, const std::int32_t* nLevels, int k) const {
    if (!ranked_) return -1;
    std::int64_t at = 0;
    for (int m = 0; m < k; ++m) {
      if (key[m] < 0 || key[m] >= nLevels[m]) return -1;
      at = at * nLevels[m] + key[m];
    }
    return at;
  }
  bool ranked() const { return ranked_; }
  bool offered(std::int64_t rank) {
    if (rank < 0) return false;
    if (bits_) return bits_[rank >> 6] >> (rank & 63) & 1u;
    if (memo_) {
      std::int64_t& seen = memo_[rank % lastLevels_];
      if (seen == rank / lastLevels_) return true;
      if (ranks_.find(static_cast<double>(rank)) == nullptr) return false;
      seen = rank / lastLevels_;
      return true;
    }
    return ranks_.find(static_cast<double>(rank)) != nullptr;
  }
  // Records the rank; false when it could not be (the hash set is full).
  bool mark(std::int64_t rank) {
    if (rank < 0) return false;
    if (bits_) {
      bits_[rank >> 6] |= std::uint64_t{1} << (rank & 63);
      return true;
    }
    if (memo_) memo_[rank % lastLevels_] = rank / lastLevels_;
    return ranks_.add(pool_, static_cast<double>(rank), this);
  }

 private:
  MemPool* pool_;
  bool ranked_ = false;
  std::uint64_t* bits_ = nullptr;
  RawValueMap ranks_;  // keyed by the rank as a double, exact below 2^53
  // Per level of the last key variable, the rest of the rank of the combination last met with it:
  // where that level occurs with few others (a nested effect), a combination met again is known
  // without a look-up in the large hash set.
  static constexpr std::int64_t kMaxMemo = std::int64_t{1} << 24;
  std::int64_t lastLevels_ = 0;
  std::int64_t* memo_ = nullptr;
};

// The key of a rank (levels in key order, `nLevels` their counts).
void decodeRank(std::int64_t rank, const std::int32_t* nLevels, int k, std::int32_t* key) {
  for (int m = k - 1; m >= 0; --m) {
    key[m] = static_cast<std::int32_t>(rank % nLevels[m]);
    rank /= nLevels[m];
  }
}

// A combination as the effect keeps it: crossed levels first, then nested ones (the key has them
// the other way round).
void storeCombo(const EffectRec& ef, const std::int32_t* key, std::int32_t* out) {
  std::memcpy(out, key + ef.nNested, sizeof(std::int32_t) * static_cast<std::size_t>(ef.nCrossed));
  std::memcpy(out + ef.nCrossed, key, sizeof(std::int32_t) * static_cast<std::size_t>(ef.nNested));
}

// Collects the level combinations that occur for every effect with CLASS variables.
void collectCombinations(LevRunContext* run, LevContext* d) {
  bool classEffects = false;
  for (int e = 0; e < d->nEffects; ++e) {
    d->effects[e].nCombos = d->effects[e].nAllClass == 0 ? 1 : 0;
    classEffects = classEffects || d->effects[e].nAllClass != 0;
  }
  // Without an effect that has CLASS variables there is nothing to collect: the pass would only
  // read the observations.
  if (d->nClass == 0 || !classEffects) return;
  MemPool* pool = xmpoolc(0, 1024, 0x1006);
  if (!pool) xexit(1016);
  ComboTrees trees{pool, d, poolArray<TreeNode*>(pool, static_cast<std::size_t>(d->nEffects), 0x3006 | kPoolNoFail),
                   poolArray<ComboNode*>(pool, static_cast<std::size_t>(d->nEffects), 0x3006 | kPoolNoFail)};
  double* y = nullptr;
  double weight = 0.0, freq = 0.0;
  double* w = nullptr;
  double* f = nullptr;
  if (!d->flags.secondary) {
    y = run->nResponse > 0 ? poolArray<double>(pool, static_cast<std::size_t>(run->nResponse), kPlain) : nullptr;
    w = &weight;
    f = &freq;
  }
  bool done = false;
  std::vector<std::uint8_t> listed(static_cast<std::size_t>(d->nEffects), 0);  // per effect: ranks kept in a list
  if (run->threaded) {
    if (ThreadInit(run) == 0) CleanupEThreads(run);
    // A failed worker leaves nothing merged; the serial pass then collects every combination.
    else done = threadedComboPass(run, y, w, f, insertMerged, &trees) != 0;
  }
  if (!done) {
    std::vector<OfferedCombos> offered;
    std::vector<std::int32_t> keyLevels;  // per effect, the level counts in key order
    std::vector<std::size_t> keyAt;
    std::vector<std::vector<std::int64_t>> ranks(static_cast<std::size_t>(d->nEffects));
    for (int e = 0; e < d->nEffects; ++e) {
      const EffectRec& ef = d->effects[e];
      d->effects[e].combos = nullptr;
      offered.emplace_back(pool, ef, d->classVars);
      keyAt.push_back(keyLevels.size());
      for (int m = 0; m < ef.nNested; ++m) keyLevels.push_back(d->classVars[ef.nested[m]].nLevels);
      for (int m = 0; m < ef.nCrossed; ++m) keyLevels.push_back(d->classVars[ef.crossed[m]].nLevels);
      listed[static_cast<std::size_t>(e)] = ef.nAllClass > 0 && offered.back().ranked();
    }
    // An effect whose combinations all have a rank keeps the ranks met in a list, sorted at the
    // end (the rank order is the key order): a tree insertion for every new combination costs a
    // chain of cache misses. Once the hash set of the ranks is full, ranks met again may enter the
    // list again; it is then kept free of repeats from time to time.
    std::vector<std::size_t> compactAt(static_cast<std::size_t>(d->nEffects), std::size_t{1} << 20);
    auto compact = [](std::vector<std::int64_t>& list) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    };
    // A design whose admission rests on its values and CLASS levels alone (no constructed or LAG
    // parts, no mask or level-index hook, no kept missing levels) is judged without the texts:
    // the status tests of zlevrgd on the raw values and the level caches, same outcome.
    const bool quick = !d->flags.keepMissingClass && d->nEft == 0 && !d->hasLag &&
                       !(d->varMask && d->varMask->active == '1') && !run->access.levelIndexHook && zlevRawLevelsUsable(run);
    run->access.getInit(run);
    if (quick) SetupXV(run, 1);  // the read vectors of zlevrgd, and their messages
    while (run->access.getNext(run)) {
      if (quick) {
        ValueRequest r;
        r.cont = run->contValues;
        r.numRaw = run->numRaw;
        r.charRaw = run->charRaw;
        r.y = y;
        r.w = w;
        r.f = f;
        runGetRawVals(run, r);
        if (zlevValueStatus(run, y, w, f) != 0 || !zlevRawLevels(run)) continue;
      } else {
        std::uint32_t st = zlevrgd(run, y, w, f);
        if (!d->flags.keepMissingClass && (st & ~(kLevelNotFound | kKeptEmpty)) != 0) continue;
      }
      for (int e = 0; e < d->nEffects; ++e) {
        EffectRec& ef = d->effects[e];
        if (ef.nAllClass == 0) continue;
        ComboNode* node = pendingNode(trees, e);
        bool negative = false;
        for (int m = 0; m < ef.nNested; ++m) negative |= (node->key[m] = run->levelIndex[ef.nested[m]]) < 0;
        for (int m = 0; m < ef.nCrossed; ++m) negative |= (node->key[ef.nNested + m] = run->levelIndex[ef.crossed[m]]) < 0;
        if (d->flags.keepMissingClass && negative) continue;
        const auto at = static_cast<std::size_t>(e);
        OfferedCombos& seen = offered[at];
        const std::int64_t rank = seen.rankOf(node->key, &keyLevels[keyAt[at]], ef.nAllClass);
        if (seen.offered(rank)) continue;
        const bool marked = seen.mark(rank);
        if (listed[at] && rank >= 0) {
          std::vector<std::int64_t>& list = ranks[at];
          list.push_back(rank);
          if (!marked && list.size() >= 2 * compactAt[at]) {
            compact(list);
            compactAt[at] = std::max(compactAt[at], list.size());
          }
          continue;
        }
        // A key without a rank (a level not found) goes to the tree.
        offerPending(trees, e);
      }
    }
    for (int e = 0; e < d->nEffects; ++e) {
      const auto at = static_cast<std::size_t>(e);
      if (!listed[at]) continue;
      EffectRec& ef = d->effects[e];
      std::vector<std::int64_t>& list = ranks[at];
      compact(list);
      const int k = ef.nAllClass;
      if (trees.roots[e]) {
        // Keys without a rank met too: the tree takes the listed ones and orders them all.
        listed[at] = 0;
        for (const std::int64_t rank : list) {
          decodeRank(rank, &keyLevels[keyAt[at]], k, pendingNode(trees, e)->key);
          offerPending(trees, e);
        }
        continue;
      }
      ef.nCombos = static_cast<std::int32_t>(list.size());
      ef.combos = comboRows(run->data->levelPool, ef.nCombos, k);
      std::vector<std::int32_t> key(static_cast<std::size_t>(k));
      for (std::size_t row = 0; row < list.size(); ++row) {
        decodeRank(list[row], &keyLevels[keyAt[at]], k, key.data());
        storeCombo(ef, key.data(), ef.combos + static_cast<std::ptrdiff_t>(row) * k);
      }
    }
  }
  for (int e = 0; e < d->nEffects; ++e) {
    EffectRec& ef = d->effects[e];
    const int k = ef.nAllClass;
    if (k == 0 || listed[static_cast<std::size_t>(e)]) continue;
    ztrelst(&trees.roots[e]);
    ef.combos = comboRows(run->data->levelPool, ef.nCombos, k);
    int row = 0;
    for (TreeNode* t = trees.roots[e]; t; t = t->left, ++row)
      storeCombo(ef, reinterpret_cast<ComboNode*>(t)->key, ef.combos + static_cast<std::ptrdiff_t>(row) * k);
  }
  xmpoold(pool);
}

// A design that keeps the variables' own level order lists the combinations in that order (the
// nested part first, as the look-ups compare them); the rows still hold the level indexes.
void ownOrderCombinations(LevContext* d) {
  if (!d->flags.ownLevelOrder) return;
  for (int e = 0; e < d->nEffects; ++e) {
    EffectRec& ef = d->effects[e];
    const int k = ef.nAllClass;
    bool moved = false;
    for (int m = 0; m < k; ++m) moved = moved || d->classVars[ef.allClass[m]].ownPlace;
    if (!moved || !ef.combos || ef.nCombos < 2) continue;
    auto key = [&](const std::int32_t* row) {
      std::vector<std::int32_t> out;
      out.reserve(static_cast<std::size_t>(k));
      for (int m = 0; m < ef.nNested; ++m) out.push_back(zlevOrderKey(d, ef.nested[m], row[ef.nCrossed + m]));
      for (int m = 0; m < ef.nCrossed; ++m) out.push_back(zlevOrderKey(d, ef.crossed[m], row[m]));
      return out;
    };
    std::vector<std::pair<std::vector<std::int32_t>, std::int32_t>> rows;
    rows.reserve(static_cast<std::size_t>(ef.nCombos));
    for (std::int32_t r = 0; r < ef.nCombos; ++r) rows.emplace_back(key(ef.combos + static_cast<std::ptrdiff_t>(r) * k), r);
    std::sort(rows.begin(), rows.end());
    const std::vector<std::int32_t> before(ef.combos, ef.combos + static_cast<std::ptrdiff_t>(ef.nCombos) * k);
    for (std::size_t r = 0; r < rows.size(); ++r)
      std::memcpy(ef.combos + static_cast<std::ptrdiff_t>(r) * k, before.data() + static_cast<std::ptrdiff_t>(rows[r].second) * k,
                  sizeof(std::int32_t) * static_cast<std::size_t>(k));
  }
}

void setLabelWidths(LevContext* d) {
  for (int i = 0; i < d->nClass; ++i) {
    ClassVarRec& c = d->classVars[i];
    c.labelWidth = c.rawWidth = 0;
    switch (c.paramCode) {
      case 1: case 3: case 4: case 8:
        c.labelWidth = static_cast<std::int32_t>(std::log10(c.nLevels + 0.5) + 5.0);
        break;
      case 5: case 10:
        c.labelWidth = static_cast<std::int32_t>(std::log10(c.nLevels + 0.5) + 6.0);
        break;
      default:
        if (c.var->type != kCharVar) break;
        for (int k = 0; k < c.nLevels; ++k) {
          int len = trimmedLength(c.levels[k], c.width);
          if (len > c.labelWidth) c.labelWidth = len;
          if (c.rawValues[k].length > c.rawWidth) c.rawWidth = c.rawValues[k].length;
        }
    }
  }
}

}  // namespace

namespace {
int classColumns(const LevContext* d, int e) {
  const EffectRec& ef = d->effects[e];
  if (!d->flags.fullRank) return ef.nCombos;
  int cols = 1;
  for (int m = 0; m < ef.nCrossed; ++m) {
    int n = d->classVars[ef.crossed[m]].nLevels;
    cols *= (m == 0 && e == 0 && d->flags.noIntercept) ? n : n - 1;
  }
  for (int m = 0; m < ef.nNested; ++m) cols *= d->classVars[ef.nested[m]].nLevels;
  return cols;
}
}  // namespace

int zlevedf(LevContext* d, int e) {
  EffectRec& ef = d->effects[e];
  int cols = ef.nClassCols = classColumns(d, e);
  for (int p = 0; p < ef.nParts; ++p) cols *= d->efts[ef.parts[p]].nColumns;
  return cols;
}

namespace {

void installDefaultAccess(LevRunContext* run) {
  const bool acrossBy = run->design->flags.acrossBy;
  if (!run->access.getInit) run->access.getInit = acrossBy ? runGetInitAcrossBy : runGetInit;
  if (!run->access.getNext) run->access.getNext = acrossBy ? runGetNextAcrossBy : runGetNext;
  if (!run->access.getVals) run->access.getVals = runGetVals;
}

void clearMoments(const LevContext* d) {
  for (EftMomentSums* m : {d->momentsAcc, d->wMomentsAcc}) {
    if (!m || d->nCont <= 0) continue;
    if (m->sums) std::memset(m->sums, 0, sizeof(double) * static_cast<std::size_t>(d->nCont));
    if (m->squares) std::memset(m->squares, 0, sizeof(double) * static_cast<std::size_t>(d->nCont));
  }
}

}  // namespace

int zlevseci(LevRunContext* run, MemPool* pool) {
  if (!run->data) run->data = poolRecord<LevDataRec>(pool, 0x3006 | kPoolNoFail);
  LevContext* d = run->design;
  if (!d) return 1;
  run->wantFormatted = 1;
  run->contValues = groupArray<double>(pool, d->nCont);
  run->levelIndex = groupArray<std::int32_t>(pool, d->nClass);
  run->classText = groupArray<char*>(pool, d->nClass);
  run->respClassMap = groupArray<std::int32_t*>(pool, run->nResponse);
  FindYonClass(run);
  for (int i = 0; i < d->nClass; ++i) run->classText[i] = groupArray<char>(pool, d->classVars[i].width);
  run->numRaw = groupArray<double>(pool, d->nClass);
  run->charRaw = charRawBuffers(pool, d);
  installDefaultAccess(run);
  return 0;
}

int zlevrgi(LevRunContext* run) {
  LevContext* d = run->design;
  d->hasLag = 0;
  for (int k = 0; k < d->nEft; ++k) {
    const EftRec& x = d->efts[k];
    if (x.kind != 1) continue;
    int withOption = 0;
    for (int m = 0; m < x.nClass; ++m) withOption += d->classVars[x.classPos[m]].classOption != 0;
    if (withOption != 0 && withOption != x.nClass) {
      xpmlog(174, 85, std::string_view(x.name ? x.name : "", static_cast<std::size_t>(x.nameLen)));
      xexit(3000);
    }
  }
  for (int i = 0; i < d->nClass; ++i)
    if (d->classVars[i].mmMember && d->classVars[i].classOption) d->classVars[i].mmMember = 0;
  clearMoments(d);
  if (!d->freqVar) d->freqVar = run->freq;
  if (!run->weights) run->nWeight = 0;
  else if (run->nWeight == 0) run->nWeight = 1;
  installDefaultAccess(run);
  if (DataSet* ds = run->data->dataSet) {
    auto relookup = [ds](ClassVarRec* v) {
      if (!v || !v->var || v->var->number < 0) return;
      std::int32_t number = 0;  // not the descriptor's own field: the service clears its output first
      xvfind(ds, v->var->name, v->var->nameLength, &number, 0);
      v->var->number = number;
    };
    for (int k = 0; k < run->nResponse; ++k) relookup(&run->responses[k]);
    for (int k = 0; k < run->nWeight; ++k) relookup(&run->weights[k]);
    for (ClassVarRec* v : {run->freq, run->extraResp1, run->extraDesign}) relookup(v);
  }

  if ((d->nClass > 0 && d->classVars[0].nLevels == 0) || (d->nCont > 0 && d->contVars[0].rangeStatus == 0)) {
    int rc = collectLevels(run, d);
    if (rc != kLevOk) return rc;
  }
  if (!d->flags.keepMissingClass) {
    if (!run->access.levelIndexHook)
      for (int i = 0; i < d->nClass; ++i)
        if (d->classVars[i].nLevels == 0) return kLevNoData;
    for (int j = 0; j < d->nCont; ++j)
      if (isMissing(d->contVars[j].midpoint)) return kLevNoData;
  }

  MemPool* pool = run->data->levelPool;
  run->contValues = groupArray<double>(pool, d->nCont);
  run->levelIndex = groupArray<std::int32_t>(pool, d->nClass);
  run->classText = groupArray<char*>(pool, d->nClass);
  for (int i = 0; i < d->nClass; ++i) run->classText[i] = groupArray<char>(pool, d->classVars[i].width);
  run->numRaw = groupArray<double>(pool, d->nClass);
  run->charRaw = charRawBuffers(pool, d);
  run->respClassMap = groupArray<std::int32_t*>(pool, run->nResponse);
  FindYonClass(run);
  run->maxLevels = 0;
  for (int i = 0; i < d->nClass; ++i)
    if (d->classVars[i].nLevels > run->maxLevels) run->maxLevels = d->classVars[i].nLevels;
  run->levelScratch = groupArray<double>(pool, run->maxLevels);

  if (!d->flags.fullRank) {
    collectCombinations(run, d);
    ownOrderCombinations(d);
  }
  setLabelWidths(d);
  if (d->nEft > 0) {
    const int rc = zlevefti(run);
    if (rc == kEftSetupNoData) return kLevNoData;
    if (rc != kEftSetupOk) return kLevEftFailed;
  }
  d->nColumns = 0;
  for (int e = 0; e < d->nEffects; ++e) {
    EffectRec& ef = d->effects[e];
    ef.firstColumn = d->nColumns;
    ef.nClassCols = classColumns(d, e);
    ef.nColumns = zlevedf(d, e);
    d->nColumns += ef.nColumns;
  }
  if (!d->flags.noNames) {
    zlevEftVarLevNames(run, 0, nullptr);
    zlevLevelsAll(run, 0, nullptr);
    zlevParmName(run, 0, nullptr);
    if ((d->nClass > 0 || d->nEft > 0) && !d->numberedNames) UniqDups(run);
  }
  if (!run->fit.getY) run->fit.getY = FitGetY;
  if (!run->fit.getW) run->fit.getW = FitGetW;
  run->fit.nResponse = run->nResponse;
  run->fit.fitY = groupArray<double>(pool, run->nResponse);
  run->fit.handle = 0;
  run->fit.cache = nullptr;  // results of an earlier design (its pool blocks went with it)
  zlevfx(&run->fit);
  return kLevOk;
}

int zlevtrm(LevRunContext* run, int flags) {
  if (!run) return 0;
  LevContext* d = run->design;
  MemPool* pool = run->data ? run->data->levelPool : nullptr;
  auto release = [pool](auto*& p) {
    if (p && pool) vmfree_handler(pool, p, -1, 4);
    p = nullptr;
  };
  if ((flags & kTrmColumns) && d) {
    d->nColumns = 0;
    for (int e = 0; e < d->nEffects; ++e) {
      EffectRec& ef = d->effects[e];
      ef.combos = nullptr;  // freed through levelTable when that aliases it
      if (ef.levelTable != ef.nonSingLevels) release(ef.levelTable);
      ef.levelTable = nullptr;
      release(ef.nonSingLevels);
      release(ef.columnMeans);
    }
    for (int i = 0; i < d->nClass; ++i) {
      d->classVars[i].nLevels = 0;
      d->classVars[i].levelCache = nullptr;
      d->classVars[i].ownPlace = nullptr;
    }
    for (int j = 0; j < d->nCont; ++j) d->contVars[j].rangeStatus = 0;
    for (int k = 0; k < d->nEft; ++k) {
      EftRec& x = d->efts[k];
      // Level names of a polynomial statement's one record are its own; the others are per group.
      if (x.kind == 4 && !x.separated) continue;
      if (!(flags & kTrmLevelPool)) {
        for (int c = 0; x.levelNames && c < x.nColumns; ++c) release(x.levelNames[c]);
        release(x.levelNames);
        release(x.levelNameLens);
      }
      x.levelNames = nullptr;
      x.levelNameLens = nullptr;
    }
    run->fitCount = 0;
    run->maxLevels = 0;
  }
  if (flags & kTrmBuffers) {
    release(run->levelIndex);
    release(run->contValues);
    release(run->classText);
    release(run->numRaw);
    release(run->charRaw);
    release(run->levelScratch);
    release(run->respClassMap);
  }
  if (flags & kTrmCallbacks) {
    run->fit.getY = nullptr;
    run->fit.getW = nullptr;
    for (FitMethod& m : run->fit.methods) m = nullptr;
    run->access = LevDataAccess{};
  }
  if (flags & kTrmFit) run->fit = FitArea{};
  if (flags & kTrmReadVectors) releaseReadVectors(run->data);
  if ((flags & kTrmLevelPool) && pool) {
    if (d) {
      d->varMask = nullptr;
      for (int i = 0; i < d->nClass; ++i) d->classVars[i].levelCache = nullptr;
    }
    xmpoold(pool);
    run->data->levelPool = nullptr;
    // Everything above lived in the pool.
    run->levelIndex = nullptr;
    run->contValues = nullptr;
    run->classText = nullptr;
    run->numRaw = nullptr;
    run->charRaw = nullptr;
    run->levelScratch = nullptr;
    run->respClassMap = nullptr;
    run->fit.fitY = nullptr;
  }
  if ((flags & kTrmThreads) && run->threads) {
    LevThreadSet* set = run->threads;
    set->retain = 0;
    CleanupEThreads(run);
    // A set the caller supplied stays with the caller.
    if (set->ownedBySetup) {
      vmfree_handler(stepPool(), set, -1, 4);
      run->threads = nullptr;
    }
  }
  return 0;
}

}  // namespace qrv
