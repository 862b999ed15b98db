/*
 * Lets one pass read another data set through the fixed design by swapping descriptor pointers in
 * the design and run record, then swaps them back. SaveData must run before anything is changed,
 * since ResetData has only that snapshot to work from. Between the two, CheckData rebinds variable
 * by variable through VSet and may stop partway, leaving a mix of old and new bindings. For that
 * reason ResetData is needed after a failed CheckData as well as after a finished pass.
 */
#include "inference/lsmeans_margins.h"

#include <string_view>

#include "levelize/levelize.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {

namespace {

// Equal only in kind, width and decimals together: 8.2 and 8.3 of one kind differ, because they
// can print one value as two different levels.
bool sameFormat(const FormatSpec& a, const FormatSpec& b) {
  return a.kind == b.kind && a.width == b.width && a.decimals == b.decimals;
}

// Whether a format can be given to a variable of the type.
bool fits(const FormatSpec& f, std::uint8_t type) {
  // A format without a kind goes to numeric variables only. Otherwise a character format needs a
  // character variable, and every other kind needs one that is not character.
  if (f.kind == FormatKind::kNone) return type == kNumericVar;
  return (f.kind == FormatKind::kChar) == (type == kCharVar);
}

// Copies of the records whose variables `ds` has, bound to them; the count through `kept`.
// Null when none is left or a variable is refused (`refused` set).
ClassVarRec* rebound(const ClassVarRec* from, std::int32_t n, DataSet* ds, std::int32_t& kept, bool& refused) {
  // Survivors are packed to the front, so the copy may hold fewer than n records: with three
  // weights of which the second is absent from ds, kept is 2 and the third moves to index 1. The
  // source array is never written, which lets ResetData return to it.
  kept = 0;
  auto* copy = poolArray<ClassVarRec>(stepPool(), static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
  for (std::int32_t k = 0; k < n; ++k) {
    ClassVarRec r = from[k];
    if (!r.var) continue;
    const int rc = VSet(&r.var, ds, 1);
    if (rc == 1) refused = true;
    if (rc == 0) copy[kept++] = r;
  }
  if (kept == 0 || refused) {
    vmfree_handler(stepPool(), copy, -1, kPoolSizeUnknown);
    kept = 0;
    return nullptr;
  }
  return copy;
}

}  // namespace

// Copies pointers and counts, not what they point to. The binding vectors are indexed by design
// position, so the order of classVars and contVars must not change before ResetData.
LsmDataSave SaveData(const LevRunContext* run) {
  const LevContext* d = run->design;
  LsmDataSave s;
  s.data = run->data;
  s.nCont = d->nCont;
  s.nResponse = run->nResponse;
  s.nWeight = run->nWeight;
  s.weights = run->weights;
  s.freq = run->freq;
  s.access = run->access;
  for (std::int32_t i = 0; i < d->nClass; ++i) s.classBinding.push_back(d->classVars[i].var);
  for (std::int32_t j = 0; j < d->nCont; ++j) s.contBinding.push_back(d->contVars[j].var);
  return s;
}

int CompareNstr(const VarDescriptor* a, const VarDescriptor* b) {
  if (!a || !b) return 1;
  const bool sameName = a->nameLength == b->nameLength && wzbcup(a->name, b->name, a->nameLength) == 0;
  return sameName && a->type == b->type ? 0 : 1;
}

int zlevlsmCompareNameStr(const VarDescriptor* model, VarDescriptor* other) {
  const std::string_view name = model->nameView();
  if (model->type != other->type) {
    xpmlog(183, 291, name);
    return 1008;
  }
  const bool mine = model->hasFormat(), theirs = other->hasFormat();
  // The model's format is written into the other data set's own descriptor, so later reads through
  // that descriptor see it too.
  if (mine && !theirs) {
    if (!fits(model->format, other->type)) {
      xpmlog(183, 292, name);
      return 4;
    }
    other->format = model->format;
    other->formatNameLength = model->formatNameLength;
    return 0;
  }
  if (mine && theirs && !sameFormat(model->format, other->format)) {
    xpmlog(183, 289, name);
    return 4;
  }
  if (!mine && theirs) {
    xpmlog(183, 288, name);
    return 4;
  }
  return 0;
}

int VSet(VarDescriptor** slot, DataSet* ds, int optional) {
  const VarDescriptor* model = *slot;
  std::int32_t number = 0;
  xvfind(ds, model->name, model->nameLength, &number, 0);
  VarDescriptor* found = nullptr;
  if (number == 0 || xvname(ds, number, &found) != 0 || !found) {
    if (optional) return 2;
    xpmlog(183, 110, model->nameView());
    return 1;
  }
  // The slot is written only after this check passes, so on each failure it still points at the
  // model's descriptor.
  if (CompareNstr(model, found) != 0) {
    xpmlog(183, 111, model->nameView());
    return 1;
  }
  *slot = found;
  return 0;
}

int CheckData(LevRunContext* run, DataSet* ds) {
  if (!ds) return 1;
  LevContext* d = run->design;
  for (std::int32_t i = 0; i < d->nClass; ++i) {
    VarDescriptor*& v = d->classVars[i].var;
    if (!v) continue;
    // VSet overwrites v, so the model's descriptor is kept here for the format comparison. A
    // result of 4 from that comparison is accepted with its warning; only 1008 refuses the data
    // set.
    const VarDescriptor* model = v;
    if (VSet(&v, ds, 0) != 0 || zlevlsmCompareNameStr(model, v) == 1008) return 1;
  }
  for (std::int32_t j = 0; j < d->nCont; ++j)
    if (d->contVars[j].var && VSet(&d->contVars[j].var, ds, 0) != 0) return 1;
  bool refused = false;
  // Weights are optional in ds. When none is found, run->weights becomes null and nWeight 0, and
  // the pass goes on unweighted; one of another type refuses the whole data set.
  if (run->weights && run->nWeight > 0) {
    std::int32_t kept = 0;
    run->weights = rebound(run->weights, run->nWeight, ds, kept, refused);
    run->nWeight = kept;
  }
  if (run->freq && !refused) {
    std::int32_t kept = 0;
    run->freq = rebound(run->freq, 1, ds, kept, refused);
  }
  if (refused) return 1;
  releaseReadVectors(run->data);
  return 0;
}

void ResetData(LevRunContext* run, const LsmDataSave& saved) {
  LevContext* d = run->design;
  // A pointer that differs from the saved one is a copy made by rebound and is freed here, before
  // the assignments below overwrite it. An equal pointer belongs to the run and must survive.
  if (run->weights != saved.weights && run->weights) vmfree_handler(stepPool(), run->weights, -1, kPoolSizeUnknown);
  if (run->freq != saved.freq && run->freq) vmfree_handler(stepPool(), run->freq, -1, kPoolSizeUnknown);
  // Only the read vectors go; the record itself stays with whoever installed it, and marginsPass
  // frees it after this call.
  if (run->data != saved.data) releaseReadVectors(run->data);
  // Restored ahead of the binding loop below, which runs to d->nCont; marginsPass may have set the
  // count to 0.
  d->nCont = saved.nCont;
  run->nResponse = saved.nResponse;
  run->nWeight = saved.nWeight;
  run->weights = saved.weights;
  run->freq = saved.freq;
  run->access = saved.access;
  run->data = saved.data;
  // The buffers no longer hold the observation they held before the pass.
  run->valuesCurrent = 0;
  if (run->access.resetHook) {
    run->access.resetHook(run);
    return;
  }
  for (std::int32_t i = 0; i < d->nClass && i < static_cast<std::int32_t>(saved.classBinding.size()); ++i)
    d->classVars[i].var = saved.classBinding[static_cast<std::size_t>(i)];
  for (std::int32_t j = 0; j < d->nCont && j < static_cast<std::int32_t>(saved.contBinding.size()); ++j)
    d->contVars[j].var = saved.contBinding[static_cast<std::size_t>(j)];
}

std::vector<std::int32_t> zlevlsmFindYOnClass(const LevRunContext* run) {
  const LevContext* d = run->design;
  std::vector<std::int32_t> out;
  for (std::int32_t i = 0; i < d->nClass; ++i) {
    const VarDescriptor* v = d->classVars[i].var;
    if (!v) continue;
    // Variables are matched by number, so the responses and the CLASS variables must be bound to
    // the same data set when this is called.
    bool response = false;
    for (std::int32_t k = 0; k < run->nResponse && !response; ++k)
      response = run->responses && run->responses[k].var && run->responses[k].var->number == v->number;
    if (!response) continue;
    bool used = false;
    // A use can be direct, inside a constructed part, or as the period or a within variable of a
    // lag part. All of these must be searched: a variable left out by mistake would lose its
    // binding for the pass although the design rows need its level.
    for (std::int32_t e = 0; e < d->nEffects && !used; ++e) {
      const EffectRec& ef = d->effects[e];
      for (std::int32_t m = 0; m < ef.nAllClass && !used; ++m) used = ef.allClass[m] == i;
      for (std::int32_t p = 0; p < ef.nParts && !used; ++p) {
        const EftRec& x = d->efts[ef.parts[p]];
        for (std::int32_t m = 0; m < x.nClass && !used; ++m) used = x.classPos[m] == i;
        if (x.lag && !used) {
          used = x.lag->periodVar == i;
          for (std::int32_t m = 0; m < x.lag->nWithin && !used; ++m) used = x.lag->within[m] == i;
        }
      }
    }
    if (!used) out.push_back(i);
  }
  return out;
}

}  // namespace qrv
