// Steps whose statements go through the parser and the statement pass, then through the BY-group
// set-up group by group.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "levelize/levelize.h"
#include "mme/by_group.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "platform/parser.h"
#include "platform/matrix_service.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv::mmetest {

class ByGroupSetUp : public stmttest::StatementPass {
 protected:
  // Runs `program`; for every BY group calls `before` (when given), QrvLev and then `each` with
  // the group's number (from 0) and QrvLev's result. Returns the step code: the context's code
  // when the step went through.
  int runGroups(std::string_view program, const std::function<void(QrvContext&, int, int)>& each,
                const std::function<void(QrvContext&, int)>& before = {}) {
    return run(program, {}, [&](QrvContext& ctx) {
      ctx.matrixService = jzKernel().loadExtensionAs<MatrixService>("jzesm");
      // What the end-of-step clean-up releases.
      xytexit([&ctx] {
        zlevtrm(&ctx.levRun, -1);
        if (ctx.matrixManager) ctx.matrixManager->destroy(&ctx.matrixManager);
        if (ctx.matrixService) ctx.matrixService->release();
        ctx.matrixService = nullptr;
      });
      // The BY variables, as the main routine declares them.
      std::vector<ByVariable> by;
      bool notSorted = false;
      for (int i = 0; i < ctx.nBy; ++i) {
        by.push_back({ctx.byVars[i] & kByVariableMask, (ctx.byVars[i] & kByDescendingFlag) != 0});
        notSorted |= (ctx.byVars[i] & kByNotSortedFlag) != 0;
      }
      if (!by.empty()) xbyset(ctx.dataSet, by.data(), static_cast<int>(by.size()), notSorted);
      for (int group = 0; xbynext(ctx.dataSet); ++group) {
        if (before) before(ctx, group);
        const int result = QrvLev(&ctx);
        each(ctx, group, result);
      }
      xexit(ctx.rc);
    });
  }

  // The messages of catalog 856, as numbers.
  std::vector<int> messages856() const {
    std::vector<int> out;
    for (const stmttest::Msg& m : messages())
      if (m.catalog == 856) out.push_back(m.number);
    return out;
  }
};

// The pedigree request of the procedure statement, which no keyword of the grammar gives: a
// test puts it into the context before each BY-group set-up, as the statement routine would.
struct PedigreeRequest {
  explicit PedigreeRequest(const char* member) {
    std::snprintf(name.member, sizeof name.member, "%s", member);
    spec.dataSet = &name;
  }
  std::function<void(QrvContext&, int)> before() {
    return [this](QrvContext& ctx, int) { ctx.pedigree = &spec; };
  }
  DataSetName name{};
  PedigreeSpec spec{};
};

// The names of one block's parameters.
inline std::vector<std::string> names(char* const* list, std::int64_t count) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(list && list[i] ? list[i] : "(null)");
  return out;
}

}  // namespace qrv::mmetest
