// Small designs over CSV fixtures for the levelization tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "levelize/levelize.h"
#include "platform/datasets.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "tests/host/data_fixture.h"

namespace qrv::testing {

struct EffectSpec {
  std::vector<int> cont, crossed, nested;
};

class LevFixture : public DataDir {
 protected:
  static VarDescriptor* var(DataSet* ds, const char* name) {
    std::int32_t number = 0;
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
      c.offset = d->sumWidth;
      d->sumWidth += c.width;
      d->maxWidth = std::max(d->maxWidth, c.width);
    }
    d->nCont = static_cast<int>(conts.size());
    d->contVars = poolArray<ContVarRec>(stepPool(), conts.size() + 1);
    for (std::size_t j = 0; j < conts.size(); ++j) d->contVars[j].var = var(ds, conts[j]);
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
      ef.allClass = poolArray<std::int32_t>(stepPool(), 2 * static_cast<std::size_t>(ef.nAllClass) + 1);
      std::copy(s.crossed.begin(), s.crossed.end(), ef.allClass);
      std::copy(s.nested.begin(), s.nested.end(), ef.allClass + ef.nCrossed);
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
    xytexit([run] { zlevtrm(run, -1); });
    return run;
  }

  static std::vector<std::string> levels(const ClassVarRec& c) {
    std::vector<std::string> out;
    for (int k = 0; k < c.nLevels; ++k) out.emplace_back(c.levels[k], static_cast<std::size_t>(trimmedLength(c.levels[k], c.width)));
    return out;
  }

  static std::vector<int> combos(const EffectRec& ef) {
    return std::vector<int>(ef.combos, ef.combos + static_cast<std::ptrdiff_t>(ef.nCombos) * ef.nAllClass);
  }

};

}  // namespace qrv::testing
