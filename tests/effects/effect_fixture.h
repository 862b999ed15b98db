// Steps whose EFFECT statements go through the real parser and the statement pass, over a small
// CSV data set; the fixed design and the messages are looked at inside the step.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "levelize/design.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv::efttest {

class EffectSteps : public stmttest::StatementPass {
 protected:
  void SetUp() override {
    StatementPass::SetUp();
    // c is a character variable; the others are numeric.
    writeFile("d.csv",
              "y,a,b,c,x,z,w,s,t\n"
              "1.5,1,1,p,0.5,2,1,1,1\n"
              "2.5,2,1,q,1.5,3,2,2,2\n"
              "3.0,1,2,p,2.5,1,1,1,2\n");
  }

  // Runs the statement pass on `program`; `check` sees the fixed design at the end of the step,
  // also after the step was ended early. Returns the step code.
  int run(std::string_view program, const std::function<void(LevContext&)>& check = {}) {
    return StatementPass::run(program, [&](QrvContext& c) {
      if (check && c.levRun.design) check(*c.levRun.design);
    });
  }

  // "catalog/number" of every message, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& m : StatementPass::messages()) out.push_back(std::to_string(m.catalog) + "/" + std::to_string(m.number));
    return out;
  }
  std::vector<std::string> inserts(int catalog, int number) const { return log_.find(catalog, number).inserts; }

  static std::string name(const EftRec& x) { return std::string(x.name ? x.name : "", static_cast<std::size_t>(x.nameLen)); }
  static std::string contName(const LevContext& d, int pos) { return std::string(d.contVars[pos].var->nameView()); }
};

}  // namespace qrv::efttest
