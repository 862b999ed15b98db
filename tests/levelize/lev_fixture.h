// Small designs over CSV fixtures for the levelization tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "levelize/levelize.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "platform/parser.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/effect_parser.h"
#include "tests/host/data_fixture.h"

namespace qrv::testing {

// The per-thread format instances of the threaded passes come from "jzefmt"; a bare extension
// stands in where the program does not list one.
inline void useFormatExtension() {
  // Loading serves only as a test of whether the name resolves, so a successful probe is released
  // at once; otherwise the factory registered here supplies a new bare JzExtension on request.
  JzExtension* probe = jzKernel().loadExtension(std::string_view("jzefmt"));
  if (probe) jzKernel().releaseExtension(probe);
  else registerExtension("jzefmt", [] { return std::make_unique<JzExtension>(); });
}

// Indices are zero-based: `cont` counts within the design's `conts`, while `crossed` and `nested`
// count within its `classes`. With all three lists empty the effect is the intercept.
struct EffectSpec {
  std::vector<int> cont, crossed, nested;
};

// A parsed effect owning its lists.
struct Parsed {
  std::vector<std::int32_t> cont, crossed, nested;
  std::string name;
  // `p` holds raw pointers into the vectors and the string above, so a Parsed must stay where it
  // was built and its lists must not grow afterwards.
  ParsedEffect p{};
  Parsed(std::vector<std::int32_t> c, std::vector<std::int32_t> x, std::vector<std::int32_t> n, std::string nm)
      : cont(std::move(c)), crossed(std::move(x)), nested(std::move(n)), name(std::move(nm)) {
    p.nCont = static_cast<int>(cont.size());
    p.contList = cont.data();
    p.nCrossed = static_cast<int>(crossed.size());
    p.crossed = crossed.data();
    p.nNested = static_cast<int>(nested.size());
    p.nested = nested.data();
    p.name = name.data();
    p.nameLen = static_cast<int>(name.size());
  }
};

// Statement node with list slots 1 (continuous numbers), 2 (CLASS numbers) and 5 (effects).
struct Node {
  // `node.options` points at this array inside the object itself, so a copied Node would still
  // refer to the slots of its source.
  OptionSlot slots[6]{};
  StmtNode node{};
  std::vector<ParsedEffect*> effects;
  Node(std::vector<std::int32_t>* cont, std::vector<std::int32_t>* cls, std::vector<Parsed*> eff) {
    node.options = slots;
    node.nOptions = 6;
    auto setList = [](OptionSlot& s, std::vector<std::int32_t>* v) {
      // A null list leaves its slot absent, whereas an empty list marks the slot present with a
      // count of 0.
      if (!v) return;
      s.present = 1;
      s.value.list.count = static_cast<int>(v->size());
      s.items = v->data();
    };
    setList(slots[1], cont);
    setList(slots[2], cls);
    // Only addresses are kept, so each Parsed has to outlive the Node.
    for (Parsed* p : eff) effects.push_back(&p->p);
    slots[5].present = 1;
    slots[5].value.list.count = static_cast<int>(effects.size());
    // Taken after the last push_back, since growth of the vector would move its storage.
    slots[5].items = effects.data();
  }
};


// Tests run inside a step: makeDesign describes the effects, makeRun ties the design to a data
// set, and after zlevrgi has filled the levels, `levels` and `combos` turn the results into plain
// vectors for comparison.
class LevFixture : public DataDir {
 protected:
  static VarDescriptor* var(DataSet* ds, const char* name) {
    std::int32_t number = 0;
    // A failed lookup is recorded under the variable's name but does not stop the function, which
    // still goes on to xvname.
    EXPECT_EQ(xvfind(ds, name, static_cast<int>(std::strlen(name)), &number, 0), 0) << name;
    VarDescriptor* d = nullptr;
    xvname(ds, number, &d);
    return d;
  }

  // A design over `classes` and `conts` with the given effects (intercept first unless noint).
  static LevContext* makeDesign(DataSet* ds, std::vector<const char*> classes, std::vector<const char*> conts,
                                std::vector<EffectSpec> effects, bool noint = false, int levelWidth = -1) {
    auto* d = poolRecord<LevContext>(stepPool());
    d->orderLetter = 'M';
    d->refDefault = kRefLast;
    d->levelWidth = levelWidth;
    d->flags.noStandardize = true;
    d->flags.noNames = false;
    d->nameLenLimit = 20;
    d->nClass = static_cast<int>(classes.size());
    d->classVars = poolArray<ClassVarRec>(stepPool(), classes.size() + 1);
    for (std::size_t i = 0; i < classes.size(); ++i) {
      ClassVarRec& c = d->classVars[i];
      c.var = var(ds, classes[i]);
      c.orderLetter = 'U';
      c.refIndex = kRefLast;
      c.width = classWidth(c.var, levelWidth);
      c.truncChars = classChars(levelWidth);
      // The offset is the sum of the widths before it: widths 8 and 3 give offsets 0 and 8, and
      // sumWidth ends at 11.
      c.offset = d->sumWidth;
      d->sumWidth += c.width;
      d->maxWidth = std::max(d->maxWidth, c.width);
    }
    d->nCont = static_cast<int>(conts.size());
    d->contVars = poolArray<ContVarRec>(stepPool(), conts.size() + 1);
    for (std::size_t j = 0; j < conts.size(); ++j) d->contVars[j].var = var(ds, conts[j]);
    // This has to precede the count and the array sizes below, which include the intercept; it
    // shifts the caller's effects up by one.
    if (!noint) effects.insert(effects.begin(), EffectSpec{});
    d->flags.noIntercept = noint;
    d->nEffects = static_cast<int>(effects.size());
    d->effects = poolArray<EffectRec>(stepPool(), effects.size() + 1);
    d->effectValues = poolArray<EffectCell>(stepPool(), effects.size() + 1);
    for (std::size_t e = 0; e < effects.size(); ++e) {
      EffectRec& ef = d->effects[e];
      const EffectSpec& s = effects[e];
      ef.design = d;
      ef.nCont = static_cast<int>(s.cont.size());
      ef.contList = poolArray<std::int32_t>(stepPool(), s.cont.size() + 1);
      std::copy(s.cont.begin(), s.cont.end(), ef.contList);
      ef.nCrossed = static_cast<int>(s.crossed.size());
      ef.nNested = static_cast<int>(s.nested.size());
      ef.nAllClass = ef.nCrossed + ef.nNested;
      // Crossed indices come first, then nested ones. Crossed {0} with nested {1, 2} gives
      // nAllClass 3, an array of 7 whose first three entries are 0 1 2, and `nested` pointing at
      // entry 1.
      ef.allClass = poolArray<std::int32_t>(stepPool(), 2 * static_cast<std::size_t>(ef.nAllClass) + 1);
      std::copy(s.crossed.begin(), s.crossed.end(), ef.allClass);
      std::copy(s.nested.begin(), s.nested.end(), ef.allClass + ef.nCrossed);
      // Both pointers are views into allClass, so a change through one shows in the other.
      ef.crossed = ef.allClass;
      ef.nested = ef.allClass + ef.nCrossed;
    }
    return d;
  }

  // A run record reading `ds` with a fresh level pool; released at the end of the step, as the
  // procedure's clean-up does.
  static LevRunContext* makeRun(DataSet* ds, LevContext* d) {
    auto* run = poolRecord<LevRunContext>(stepPool());
    run->data = poolRecord<LevDataRec>(stepPool());
    run->data->dataSet = ds;
    run->data->levelPool = xmpoolc(0, 1024, 0x1006);
    run->design = d;
    // The handler captures just the pointer, and the record lives in the step pool, so the release
    // must happen while that pool still exists.
    xytexit([run] { zlevtrm(run, -1); });
    return run;
  }

  // Variable records (response, weight and extra records share the CLASS record's layout).
  static ClassVarRec* records(DataSet* ds, std::vector<const char*> names) {
    // The array carries no count, so the caller sets one beside it, as with nResponse for two
    // responses.
    auto* r = poolArray<ClassVarRec>(stepPool(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) r[k].var = var(ds, names[k]);
    return r;
  }

  static std::vector<std::string> levels(const ClassVarRec& c) {
    std::vector<std::string> out;
    for (int k = 0; k < c.nLevels; ++k) out.emplace_back(c.levels[k], static_cast<std::size_t>(trimmedLength(c.levels[k], c.width)));
    return out;
  }

  static std::vector<int> combos(const EffectRec& ef) {
    // Combinations lie end to end, nAllClass indices apiece: three combinations of two variables
    // give six numbers. An effect without CLASS variables gives an empty vector.
    return std::vector<int>(ef.combos, ef.combos + static_cast<std::ptrdiff_t>(ef.nCombos) * ef.nAllClass);
  }

};

}  // namespace qrv::testing
