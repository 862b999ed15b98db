// Threaded level-combination pass: the calling thread turns each observation's raw CLASS values
// into level indexes through the raw-value caches the level pass kept and buffers the admitted
// rows; workers collect every effect's tuples in trees of their own, which the driver merges.
#include <cstddef>
#include <cstring>

#include "levelize/threaded_set.h"
#include "platform/datasets.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

// Combination node: the key (nAllClass level indexes, nested then crossed) follows.
struct ComboWorkerNode {
  AvlNode link;
  std::int32_t* key;
};
constexpr std::int32_t kComboKeyOffset = sizeof(ComboWorkerNode);

int classEffects(const LevContext* d) {
  int n = 0;
  for (int e = 0; e < d->nEffects; ++e) n += d->effects[e].nAllClass != 0;
  return n;
}

// The effects with CLASS variables, in effect order: the e-th of them.
const EffectRec& classEffect(const LevContext* d, int ke) {
  for (int e = 0, k = 0; e < d->nEffects; ++e)
    if (d->effects[e].nAllClass != 0 && k++ == ke) return d->effects[e];
  return d->effects[0];
}

// Per-effect trees, pools and node blocks of every worker.
bool buildEffectTrees(LevThreadSet* s, LevContext* d) {
  JzHandle& kernel = jzKernel();
  s->nKeys = classEffects(d);
  s->nodeSize = threaded::zeroed<std::int32_t>(s->pool, s->nKeys);
  if (!s->nodeSize) return false;
  for (int ke = 0; ke < s->nKeys; ++ke) s->nodeSize[ke] = threaded::round8(kComboKeyOffset + 4 * classEffect(d, ke).nAllClass);
  for (int j = 0; j < s->nThreads; ++j) {
    LevWorker& w = s->workers[j];
    w.trees = threaded::zeroed<JzAvlTree*>(s->pool, s->nKeys);
    w.pools = threaded::zeroed<MemPool*>(s->pool, s->nKeys);
    w.levelBlocks = threaded::zeroed<NodeBlock>(s->pool, s->nKeys);
    w.levelRow = threaded::zeroed<std::int32_t>(s->pool, d->nClass);
    if (!w.trees || !w.pools || !w.levelBlocks || !w.levelRow) return false;
    for (int ke = 0; ke < s->nKeys; ++ke) {
      if (!(w.pools[ke] = kernel.createPool(U""))) return false;
      if (!(w.trees[ke] = s->avl->createTree({classEffect(d, ke).nAllClass, kComboKeyOffset, kAvlKeyInt32, 1}))) return false;
    }
  }
  for (int j = 0; j < s->nThreads; ++j) s->buffers[j].design = d;
  return true;
}

void destroyEffectTrees(LevThreadSet* s) {
  JzHandle& kernel = jzKernel();
  for (int j = 0; s->workers && j < s->nThreads; ++j) {
    LevWorker& w = s->workers[j];
    for (int ke = 0; ke < s->nKeys; ++ke) {
      if (w.trees && w.trees[ke]) s->avl->destroyTree(w.trees[ke]);
      if (w.pools && w.pools[ke]) kernel.destroyPool(w.pools[ke]);
    }
    w.trees = nullptr;
    w.pools = nullptr;
    w.levelBlocks = nullptr;
  }
  s->nKeys = 0;
}

int TreeEffects(LevWorker* w) {
  LevRowBuffer& b = *w->buffer;
  LevContext* d = b.design;
  LevThreadSet* s = w->set;
  threaded::injectedMathError(w, LevTestSite::kComboWorkers);
  const char* row = b.rows;
  for (std::int64_t r = 0; r < b.nRows; ++r, row += b.rowLen) {
    std::memcpy(w->levelRow, row, sizeof(std::int32_t) * static_cast<std::size_t>(d->nClass));
    for (int e = 0, ke = 0; e < d->nEffects; ++e) {
      const EffectRec& ef = d->effects[e];
      if (ef.nAllClass == 0) continue;
      auto* node = reinterpret_cast<ComboWorkerNode*>(threaded::takeNode(w->pools[ke], w->levelBlocks[ke], s->nodeSize[ke], kLevelBlockNodes, LevTestSite::kComboWorkers));
      if (!node) return 1;
      node->key = reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(node) + kComboKeyOffset);
      bool negative = false;
      for (int m = 0; m < ef.nNested; ++m) negative |= (node->key[m] = w->levelRow[ef.nested[m]]) < 0;
      for (int m = 0; m < ef.nCrossed; ++m) negative |= (node->key[ef.nNested + m] = w->levelRow[ef.crossed[m]]) < 0;
      if (!(d->flags.keepMissingClass && negative) && s->avl->insert(w->trees[ke], &node->link) == &node->link)
        ++w->levelBlocks[ke].used;
      ++ke;
    }
  }
  return 0;
}

int ThProcessEffectsBuffer(void* worker) { return threaded::workerLoop(static_cast<LevWorker*>(worker), TreeEffects); }

}  // namespace

int ThreadInit(LevRunContext* run) {
  LevThreadSet* s = run->threads;
  LevContext* d = run->design;
  if (!s || !run->threaded || d->nClass == 0 || s->nThreads == 0 || !s->ready || !s->cachesKept || classEffects(d) == 0)
    return 0;
  // A CLASS variable without a descriptor has no cache, and the serial pass leaves its level index
  // as the previous observation left it.
  for (int i = 0; i < d->nClass; ++i)
    if (!d->classVars[i].var) return 0;
  if (s->comboReady && s->retain) {
    if (!buildEffectTrees(s, d)) {
      CleanupEThreads(run);
      return 0;
    }
    return 1;
  }
  s->running = 0;
  s->started = 0;
  bool ok = (s->threadHandles = threaded::zeroed<JzThread*>(s->pool, s->nThreads)) != nullptr;
  for (int j = 0; ok && j < s->nThreads; ++j) {
    LevWorker& w = s->workers[j];
    w.mathError = 0;
    ok = threaded::createEvents(w);
  }
  ok = ok && buildEffectTrees(s, d);
  int nNum = 0, nChar = 0;
  for (int i = 0; i < d->nClass; ++i) (d->classVars[i].var->type == kNumericVar ? nNum : nChar)++;
  if (ok && nNum > 0) ok = (s->numValues = threaded::zeroed<double>(s->pool, nNum)) != nullptr;
  if (ok && nChar > 0) ok = (s->charValues = threaded::zeroed<CharRaw>(s->pool, nChar)) != nullptr;
  for (int i = 0, k = 0; ok && i < d->nClass; ++i) {
    const VarDescriptor* v = d->classVars[i].var;
    if (v->type == kNumericVar) continue;
    s->charValues[k].length = v->length;
    ok = (s->charValues[k++].buffer = threaded::zeroed<char>(s->pool, v->length)) != nullptr;
  }
  if (ok) {
    s->rowLen = threaded::round8(4 * static_cast<std::int64_t>(d->nClass));
    std::int64_t memory = 0;
    wmrlmem(&memory);
    const std::int64_t t = s->nThreads;
    const double bound = static_cast<double>(memory) * 102.0;
    if (static_cast<double>(t * s->rowLen * s->rowsPerBuffer) > bound)
      s->rowsPerBuffer = static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(bound)) / static_cast<double>(t * s->rowLen));
    if (s->rowsPerBuffer < 1) s->rowsPerBuffer = 1;
  }
  ok = ok && threaded::layBuffers(s, d);
  if (!ok || !threaded::startThreads(s, ThProcessEffectsBuffer)) {
    CleanupEThreads(run);
    return 0;
  }
  s->comboReady = 1;
  return 1;
}

namespace {

struct ComboReader {
  LevRunContext* run;
  double* y;
  double* w;
  double* f;
};

void appendRow(LevRowBuffer* b, const std::int32_t* levels, int nClass) {
  std::memcpy(b->position, levels, sizeof(std::int32_t) * static_cast<std::size_t>(nClass));
  ++b->nRows;
  b->position += b->rowLen;
}

// Designs whose admission needs more than the CLASS, continuous and response values: constructed
// parts (a missing member may still leave every effect formable), LAG parts (the lagged level) and
// an active variable mask (masked variables and effects are not looked at).
bool fullStatusRule(const LevContext* d) { return d->nEft > 0 || d->hasLag || (d->varMask && d->varMask->active == '1'); }

// The serial pass's status of the observation just read, from the cached level indexes: the
// observation-status routine runs on the values in place (it neither reads nor formats again), so
// every constructed part, lagged level and mask is judged exactly as there, in data order on this
// thread. Masked CLASS variables keep their previous level index, as in the serial pass.
std::uint32_t fullStatus(ComboReader& c) {
  LevRunContext* run = c.run;
  LevContext* d = run->design;
  LevThreadSet* s = run->threads;
  const VarMask* mask = d->varMask && d->varMask->active == '1' ? d->varMask : nullptr;
  for (int i = 0, nNum = 0, nChar = 0; i < d->nClass; ++i) {
    const bool numeric = d->classVars[i].var->type == kNumericVar;
    const void* raw = numeric ? static_cast<const void*>(&s->numValues[nNum++]) : s->charValues[nChar].buffer;
    const std::int32_t length = numeric ? 8 : s->charValues[nChar++].length;
    if (mask && mask->classOn && mask->classOn[i] == '0') continue;
    run->levelIndex[i] = threadedCachedIndex(s, i, numeric, raw, length);
  }
  const std::uint8_t current = run->valuesCurrent;
  run->valuesCurrent = 1;
  std::uint32_t status = zlevrgd(run, nullptr, nullptr, nullptr);
  run->valuesCurrent = current;
  if (c.y)
    for (int k = 0; k < run->nResponse; ++k)
      if (isMissing(c.y[k])) status |= kResponseMissing;
  if (c.w && run->weights && run->nWeight > 0 && zlevBadWeight(d, *c.w)) status |= kBadWeight;
  if (c.f && run->freq && zlevBadWeight(d, *c.f)) status |= kBadWeight;
  return status;
}

// One observation: its row of level indexes when it is admitted. 1 at the end of the data.
int comboAddToBuffer(void* context, LevRowBuffer* b) {
  auto& c = *static_cast<ComboReader*>(context);
  LevRunContext* run = c.run;
  LevContext* d = run->design;
  LevThreadSet* s = run->threads;
  if (!run->access.getNext(run)) return 1;
  ValueRequest r;
  r.cont = run->contValues;
  r.numRaw = s->numValues;
  r.charRaw = s->charValues;
  r.y = c.y;
  r.w = c.w;
  r.f = c.f;
  run->access.getVals(run, r);
  ++s->obsCount;
  if (fullStatusRule(d)) {
    const std::uint32_t status = fullStatus(c);
    if (!d->flags.keepMissingClass && (status & ~(kLevelNotFound | kKeptEmpty)) != 0) return 0;
    appendRow(b, run->levelIndex, d->nClass);
    return 0;
  }
  std::uint32_t status = zlevValueStatus(run, c.y, c.w, c.f);
  const bool keepMissing = d->flags.keepMissingClass;
  if (status && !keepMissing) return 0;
  if (run->access.levelIndexHook) run->access.levelIndexHook(s->hookFlags, d->hookData);
  for (int i = 0, nNum = 0, nChar = 0; i < d->nClass; ++i) {
    const ClassVarRec& cv = d->classVars[i];
    const bool numeric = cv.var->type == kNumericVar;
    std::int32_t index = numeric ? threadedCachedIndex(s, i, true, &s->numValues[nNum++], 8)
                                 : threadedCachedIndex(s, i, false, s->charValues[nChar].buffer, s->charValues[nChar].length);
    if (!numeric) ++nChar;
    run->levelIndex[i] = index;
    if (index < 0 && (!run->access.levelIndexHook || s->hookFlags[i])) status |= kDesignMissing;
    if (status && !keepMissing) return 0;
  }
  if (status && !keepMissing) return 0;
  appendRow(b, run->levelIndex, d->nClass);
  return 0;
}

}  // namespace

int threadedComboPass(LevRunContext* run, double* y, double* w, double* f, ComboInsertFn insert, void* context) {
  LevThreadSet* s = run->threads;
  LevContext* d = run->design;
  s->error = 0;
  s->running = 1;
  run->wantFormatted = 0;  // the caches stand in for the formatted values
  // As in the serial pass, no combination list is looked up while the combinations are collected.
  for (int e = 0; e < d->nEffects; ++e) d->effects[e].combos = nullptr;
  run->access.getInit(run);
  ComboReader reader{run, y, w, f};
  const std::uint32_t status = threaded::handOver(s, comboAddToBuffer, &reader);
  if (status != 0) {
    s->error = status == static_cast<std::uint32_t>(kWorkerNoMemory) ? kThreadNoMemory : kThreadFailed;
    // Failed workers are not kept for further designs: the full release stops and reports them.
    s->retain = 0;
    CleanupEThreads(run);
    return 0;
  }
  for (int ke = 0; ke < s->nKeys; ++ke) {
    int e = 0;
    for (int k = -1; e < d->nEffects; ++e)
      if (d->effects[e].nAllClass != 0 && ++k == ke) break;
    for (int j = 0; j < s->nThreads; ++j) {
      LevWorker& wk = s->workers[j];
      for (AvlNode* n = s->avl->first(wk.trees[ke]); n; n = s->avl->next(wk.trees[ke], n))
        insert(context, e, reinterpret_cast<ComboWorkerNode*>(n)->key);
      s->avl->destroyTree(wk.trees[ke]);
      wk.trees[ke] = nullptr;
      jzKernel().destroyPool(wk.pools[ke]);
      wk.pools[ke] = nullptr;
    }
  }
  CleanupEThreads(run);
  return 1;
}

void CleanupEThreads(LevRunContext* run) {
  LevThreadSet* s = run->threads;
  if (!s) return;
  if (s->retain) {
    destroyEffectTrees(s);
    return;
  }
  JzHandle& kernel = jzKernel();
  threaded::stopWorkers(s, run->design);
  destroyEffectTrees(s);
  // Caches of a level pass whose release never ran go too.
  if (s->workers) {
    for (int j = 0; j < s->nThreads; ++j) {
      LevWorker& wk = s->workers[j];
      for (int i = 0; i < s->nCacheVars; ++i) {
        if (wk.cachePools && wk.cachePools[i]) kernel.destroyPool(wk.cachePools[i]);
      }
      wk.caches = nullptr;
      wk.cachePools = nullptr;
    }
  }
  threaded::releaseAll(s);
}

}  // namespace qrv
