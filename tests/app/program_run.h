// Runs the quorvel program on a program text, as a user would, and reads back its JSON tables.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/log.h"

namespace test {

class ProgramRun : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qrv_run_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A data set of the test's own data library.
  void data(const std::string& name, const std::string& csv) { std::ofstream(dir_ / (name + ".csv")) << csv; }

  // Runs `program` over the reference data sets (or the test's own with ownData), expecting the
  // exit status `status` (-1: 0 or 1, a fit that may end either way); the tables of the run by
  // name, and all of them in print order under "".
  nlohmann::json run(const std::string& program, bool ownData = false, int status = 0) {
    std::ofstream(dir_ / "p.qrv") << program;
    const std::string library = ownData ? dir_.string() : std::string(QRV_SOURCE_DIR) + "/tests/data/reference-fits";
    const std::string command = environment_ + " '" QRV_PROGRAM "' '" + (dir_ / "p.qrv").string() + "' --data-dir '" + library +
                                "' --json '" + (dir_ / "t.json").string() + "' " + options_ + " >'" + (dir_ / "listing").string() + "' 2>'" +
                                (dir_ / "log").string() + "'";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && (status < 0 ? WEXITSTATUS(raw) <= 1 : WEXITSTATUS(raw) == status)) << log();
    nlohmann::json tables;
    std::ifstream in(dir_ / "t.json");
    const nlohmann::json all = nlohmann::json::parse(in);
    for (const auto& t : all["tables"]) {
      tables[t["name"].get<std::string>()].push_back(t);
      tables[""].push_back(t["name"]);
    }
    expectPrintedEnd(all["tables"]);
    return tables;
  }
  // The -2 Res Log Likelihood a fit prints is the one its Iteration History ended at, in every run.
  static void expectPrintedEnd(const nlohmann::json& tables) {
    double last = NAN;
    for (const auto& t : tables) {
      const std::string name = t["name"].get<std::string>();
      if (name == "IterHistory" && !t["rows"].empty() && hasColumn(t, "Objective")) last = cell(t, t["rows"].size() - 1, "Objective");
      if (name != "FitStatistics") continue;
      if (!std::isnan(last) && !t["rows"].empty() && t["rows"][0][0].get<std::string>().rfind("-2", 0) == 0) {
        EXPECT_NEAR(cell(t, 0, "Value"), last, 1e-9 * std::max(1.0, std::fabs(last))) << "printed -2 Res Log Like apart from the history's end";
      }
      last = NAN;
    }
  }
  std::string log() const {
    std::stringstream s;
    s << std::ifstream(dir_ / "log").rdbuf();
    return s.str();
  }
  std::string listing() const {
    std::stringstream s;
    s << std::ifstream(dir_ / "listing").rdbuf();
    return s.str();
  }
  // Whether the log holds catalog message (catalog, number) with `inserts`; inserts left out at
  // the end of the list match any text there. With `leading`, only the text up to the first
  // insert left out is compared, for messages whose later inserts (memory sizes) vary.
  bool logged(int catalog, int number, const std::vector<qrv::MsgArg>& inserts = {}, bool leading = false) const {
    qrv::Severity severity = qrv::Severity::Note;
    std::vector<qrv::MsgArg> all = inserts;
    if (leading) all.emplace_back("\x01");
    std::string text = qrv::formatCatalogMessage(catalog, number, all, &severity);
    if (const auto cut = text.find('\x01'); leading && cut != std::string::npos) text.resize(cut);
    const char* prefix = severity == qrv::Severity::Error     ? "ERROR: "
                         : severity == qrv::Severity::Warning ? "WARNING: "
                                                              : "NOTE: ";
    return log().find(prefix + text) != std::string::npos;
  }
  // Whether a status reason says that the data do not identify the parameters `names` apart (as
  // the reason lists them: "A, B and C"): 856/1703 naming them all, or, where they do not all fit,
  // 856/1715 with their count and the first of them while the log names them all (856/1716). The
  // eigenvalue is not compared; a reason cut at the width of its column is compared as far as it
  // goes.
  bool saysNotIdentified(const std::string& reason, const std::string& names) const {
    const auto matches = [&](int number, std::vector<qrv::MsgArg> inserts) {
      inserts.emplace_back("\x01");
      const std::string expected = qrv::formatCatalogMessage(856, number, inserts);
      const std::size_t at = std::min(expected.find('\x01'), reason.size());
      return reason.substr(0, at) == expected.substr(0, at);
    };
    if (matches(1703, {qrv::MsgArg(names)})) return true;
    std::vector<std::string> parts;
    for (std::size_t from = 0; from < names.size();) {
      const std::size_t comma = names.find(", ", from), last = names.rfind(" and ");
      const std::size_t to = comma != std::string::npos ? comma : last != std::string::npos && last >= from ? last : names.size();
      parts.push_back(names.substr(from, to - from));
      from = to == names.size() ? to : to + (to == comma ? 2 : 5);
    }
    std::string first;
    for (const std::string& part : parts) {
      first += (first.empty() ? "" : ", ") + part;
      if (matches(1715, {qrv::MsgArg(static_cast<std::int64_t>(parts.size())), qrv::MsgArg(first)})) return logged(856, 1716, {qrv::MsgArg(names)});
    }
    return false;
  }
  // The code the log states for the run's one-line step.
  bool stepEndedWith(int code) const {
    return logged(904, 1, {qrv::MsgArg(std::int64_t{1}), qrv::MsgArg(std::int64_t{1}),
                           qrv::MsgArg((dir_ / "p.qrv").string()), qrv::MsgArg(std::int64_t{code})});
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
  static std::size_t column(const nlohmann::json& table, const std::string& name) {
    const auto& columns = table["columns"];
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c]["name"] == name) return c;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  static bool hasColumn(const nlohmann::json& table, const std::string& name) {
    for (const auto& c : table["columns"])
      if (c["name"] == name) return true;
    return false;
  }
  // A numeric cell; missing values read as NaN.
  static double cell(const nlohmann::json& table, std::size_t row, const std::string& name) {
    const auto& v = table["rows"][row][column(table, name)];
    return v.is_number() ? v.get<double>() : NAN;
  }
  // -2 Res Log Likelihood of the run's first fit, and its covariance parameter estimates.
  static double m2LogLike(const nlohmann::json& t) { return cell(t["FitStatistics"][0], 0, "Value"); }
  static std::vector<double> estimates(const nlohmann::json& t) {
    std::vector<double> v;
    const auto& table = t["CovParms"][0];
    for (std::size_t r = 0; r < table["rows"].size(); ++r) v.push_back(cell(table, r, "Estimate"));
    return v;
  }
  static std::string text(const nlohmann::json& table, std::size_t row, const std::string& name) {
    return table["rows"][row][column(table, name)].get<std::string>();
  }
  std::filesystem::path dir_;
  std::string options_;  // further command-line options of the runs, such as "--option MEMSIZE=..."
  std::string environment_;  // settings the runs start with, such as "OPENBLAS_CORETYPE=Nehalem"
};

}  // namespace test
