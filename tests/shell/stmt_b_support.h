// The statement pass over the data sets of the request-statement tests; the step ends with the
// context's return code, so warnings that drop a request show in the step code.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/requests.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv::stmttest {

using Messages = std::vector<std::string>;

class RequestPass : public StatementPass {
 protected:
  void SetUp() override {
    StatementPass::SetUp();
    // a, b, s, g and t are CLASS variables in the programs; y and x are continuous.
    writeFile("d.csv",
              "y,a,b,s,g,t,x\n"
              "1.5,1,1,1,1,1,0.5\n"
              "2.5,1,2,1,2,2,1.5\n"
              "3.0,2,1,2,1,1,2.0\n"
              "4.5,2,2,2,2,2,3.5\n");
    // A variable that shares its name with the intercept.
    writeFile("withint.csv", "y,a,s,Intercept\n1,1,1,0\n2,2,2,1\n");
    // A PARMSDATA= data set without the BY variable a.
    writeFile("parmsin.csv", "CovP1,CovP2\n1,2\n");
  }

  // Returns the step code, at least the context's return code.
  int run(std::string_view program, const std::function<void(QrvContext&)>& check = {}) {
    return StatementPass::run(program, check, [](QrvContext& ctx) { xexit(ctx.rc); });
  }

  // The messages of catalogs 856 and 174, as "catalog/number".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Msg& m : StatementPass::messages())
      if (m.catalog == 856 || m.catalog == 174) out.push_back(std::to_string(m.catalog) + "/" + std::to_string(m.number));
    return out;
  }
  // The inserts of the first message catalog/number.
  std::vector<std::string> inserts(int catalog, int number) const { return log_.find(catalog, number).inserts; }
};

// "quorvel data=d; class a b s g t; model y = a x;" followed by `statements`.
inline std::string withModel(std::string_view statements) {
  return "quorvel data=d; class a b s g t; model y = a x; " + std::string(statements);
}

}  // namespace qrv::stmttest
