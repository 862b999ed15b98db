// Failures through the program: a run that fails, skips a group or stops early says so with a
// WARNING or an ERROR, a raised step code and a non-zero exit status, and prints nothing as an
// estimate that is not one; requests larger than the model still compute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log.h"
#include "tests/app/program_run.h"

namespace {

using qrv::MsgArg;

class Failures : public test::ProgramRun {
 protected:
  // Whether the log holds catalog message (catalog, number) with `inserts`; inserts left out at
  // the end of the list match any text there.
  bool logged(int catalog, int number, const std::vector<MsgArg>& inserts = {}) const {
    qrv::Severity severity = qrv::Severity::Note;
    std::string text = qrv::formatCatalogMessage(catalog, number, inserts, &severity);
    const char* prefix = severity == qrv::Severity::Error     ? "ERROR: "
                         : severity == qrv::Severity::Warning ? "WARNING: "
                                                              : "NOTE: ";
    return log().find(prefix + text) != std::string::npos;
  }
  // The code the log states for the run's one-line step.
  bool stepEndedWith(int code) const {
    return logged(904, 1, {MsgArg(std::int64_t{1}), MsgArg(std::int64_t{1}), MsgArg((dir_ / "p.qrv").string()),
                           MsgArg(std::int64_t{code})});
  }
  static std::string reference(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits/" + name + ".csv");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The rows of an output data set of the test's library, as texts by column.
  std::vector<std::vector<std::string>> dataSet(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".csv"));
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream s(line);
      for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
      if (!line.empty() && line.back() == ',') fields.emplace_back();
      rows.push_back(fields);
    }
    return rows;
  }
  static bool allMissing(const nlohmann::json& table, const std::string& columnName) {
    for (const auto& row : table["rows"])
      if (!row[column(table, columnName)].is_null()) return false;
    return true;
  }
};

// All fifteen pairwise differences of the six samples, given three times over (45 rows, more than
// the equations have columns): the joint test is the F test of the samples. Hand sums of squares
// of Penicillin: one-way F = 88.14123222748847 on 5 and 138 DF; with plates random (a balanced
// two-way layout, where REML's residual variance is the two-way mean square error) F =
// 297.08945686901245.
TEST_F(Failures, AContrastWithMoreRowsThanColumnsIsTestedWhole) {
  std::string rows;
  for (int copy = 0; copy < 3; ++copy)
    for (int i = 0; i < 6; ++i)
      for (int j = i + 1; j < 6; ++j) {
        std::string coef;
        for (int k = 0; k < 6; ++k) coef += k == i ? " 1" : k == j ? " -1" : " 0";
        rows += std::string(rows.empty() ? "" : ", ") + "sample" + coef;
      }
  const struct {
    const char* random;
    double f;
  } cases[] = {{"", 88.14123222748847}, {"random plate;", 297.08945686901245}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    const auto t = run(std::string("quorvel data=Penicillin; class plate sample; model diameter = sample;") + c.random +
                       "contrast 'pairs' " + rows + "; run;");
    const auto& contrast = t["Contrasts"][0];
    EXPECT_EQ(cell(contrast, 0, "NumDF"), 5);
    EXPECT_EQ(cell(contrast, 0, "DenDF"), 138);
    EXPECT_NEAR(cell(contrast, 0, "FValue") / c.f, 1, 1e-6);
  }
}

}  // namespace
