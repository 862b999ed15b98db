// Steps whose statements go through the real parser and the statement pass, over a CSV data set.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/log.h"
#include "host/parser/variables.h"
#include "host/step.h"
#include "platform/datasets.h"
#include "platform/supervisor.h"
#include "shell/parse_driver.h"
#include "shell/statements.h"
#include "tests/host/data_fixture.h"
#include "tests/shell/statement_data.h"

namespace qrv::stmttest {

struct Msg {
  int catalog;
  int number;
  bool operator==(const Msg&) const = default;
};

class StatementPass : public testing::DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    old_ = setVariableSourceOpener({});
    useDataSetVariables();
    writeFile("d.csv", std::string(kStatementData));
  }
  void TearDown() override {
    setVariableSourceOpener(std::move(old_));
    setDefaultDataSet(nullptr);
    DataDir::TearDown();
  }

  // Runs the statement pass on `program`; `check` sees the context inside the step (also after
  // the step was ended early), `then` runs in the step after a pass that went through. Returns
  // the step code.
  int run(std::string_view program, const std::function<void(QrvContext&)>& check = {},
          const std::function<void(QrvContext&)>& then = {}) {
    ctx_ = QrvContext{};
    log_.clear();
    return runStep([&] {
      xytexit([this] {
        if (ctx_.dataSet) xoclose(ctx_.dataSet, 0);
        ctx_.dataSet = nullptr;
      });
      xytexit([&] {
        if (check) check(ctx_);
      });
      xinit();
      setStepProgram(program);
      QrvParse(&ctx_);
      if (then) then(ctx_);
    });
  }

  std::vector<Msg> messages() const {
    std::vector<Msg> out;
    for (const auto& m : log_.messages()) out.push_back({m.catalog, m.number});
    return out;
  }

  QrvContext ctx_;  // scalar fields stay readable after the step
  LogCapture log_;

 private:
  VariableSourceOpener old_;
};

}  // namespace qrv::stmttest
