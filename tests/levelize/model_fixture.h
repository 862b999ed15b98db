// MODEL statements over CSV fixtures: designs built through zlevmod and levelized.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/step.h"
#include "levelize/model_effects.h"
#include "platform/datasets.h"
#include "platform/parser.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/effect_parser.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv::testing {

// A MODEL statement over a data set: CLASS and continuous variables by name and effects written
// as "A", "A*B", "x*A", "B(A)"; `build` makes the fixed design through zlevmod.
struct Model {
  Model(std::vector<std::string> c, std::vector<std::string> x, std::vector<std::string> e)
      : classes(std::move(c)), conts(std::move(x)), effects(std::move(e)) {}
  std::vector<std::string> classes, conts;
  std::vector<std::string> effects;
  bool noint = false, fullRank = false;
  std::vector<std::int32_t> classNumbers, contNumbers;
  std::vector<std::unique_ptr<Parsed>> parsed;
  std::unique_ptr<Node> node;

  LevContext* build(DataSet* ds) {
    auto number = [ds](const std::string& name) {
      std::int32_t n = 0;
      xvfind(ds, name.data(), static_cast<int>(name.size()), &n, 0);
      return n;
    };
    for (const auto& c : classes) classNumbers.push_back(number(c));
    for (const auto& c : conts) contNumbers.push_back(number(c));
    auto position = [](const std::vector<std::string>& list, const std::string& name) {
      return static_cast<std::int32_t>(std::find(list.begin(), list.end(), name) - list.begin());
    };
    std::vector<Parsed*> raw;
    for (const std::string& text : effects) {
      std::vector<std::int32_t> cont, crossed, nested;
      const auto open = text.find('(');
      auto split = [&](const std::string& part, bool inner) {
        std::size_t at = 0;
        while (at <= part.size()) {
          std::size_t end = part.find('*', at);
          if (end == std::string::npos) end = part.size();
          const std::string name = part.substr(at, end - at);
          if (!name.empty()) {
            if (position(classes, name) < static_cast<std::int32_t>(classes.size())) (inner ? nested : crossed).push_back(position(classes, name));
            else cont.push_back(position(conts, name));
          }
          at = end + 1;
        }
      };
      split(text.substr(0, open), false);
      if (open != std::string::npos) split(text.substr(open + 1, text.size() - open - 2), true);
      std::sort(cont.begin(), cont.end());
      parsed.push_back(std::make_unique<Parsed>(cont, crossed, nested, text));
      raw.push_back(parsed.back().get());
    }
    node = std::make_unique<Node>(&contNumbers, &classNumbers, raw);
    auto* d = poolRecord<LevContext>(stepPool());
    d->levelWidth = -1;
    zlevmod(d, ds, &node->node, 1, 2, &node->node, 5, noint, fullRank);
    d->flags.noStandardize = true;
    return d;
  }
};

class ModelFixture : public LevFixture {
 protected:
  // Levelizes the model over data set `name` in one step: `adjust` runs on the new run record
  // before levelizing and `body` after it.
  static void withRun(const char* name, Model& model, const std::function<void(LevRunContext*)>& adjust,
                      const std::function<void(LevRunContext*)>& body) {
    int code = runStep([&] {
      DataSet* ds = xdsopen(name);
      xytexit([ds] { xoclose(ds, 0); });
      xbynext(ds);
      LevRunContext* run = makeRun(ds, model.build(ds));
      if (adjust) adjust(run);
      ASSERT_EQ(zlevrgi(run), kLevOk);
      if (body) body(run);
    });
    EXPECT_EQ(code, 0);
  }

  // Reads the data set's variables y and w as the run's response and weight.
  static void responseAndWeight(LevRunContext* run) {
    ClassVarRec* y = poolRecord<ClassVarRec>(stepPool());
    ClassVarRec* w = poolRecord<ClassVarRec>(stepPool());
    y->var = var(run->data->dataSet, "y");
    w->var = var(run->data->dataSet, "w");
    run->nResponse = 1;
    run->responses = y;
    run->weights = w;
    run->nWeight = 1;
  }
};

}  // namespace qrv::testing
