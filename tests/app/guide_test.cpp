// Every program of the user's guide runs, as written, over the bundled examples, and gives the
// figures the guide quotes beside it: the guide cannot promise what the program does not do.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct GuideProgram {
  int line;           // of the fence in the guide
  std::string text;   // the program
  std::string after;  // the guide's text from the closing fence to the next block or heading
};

// The blocks fenced as ```qrv, with the text that follows each.
std::vector<GuideProgram> guidePrograms(const std::string& path) {
  std::ifstream in(path);
  std::vector<GuideProgram> programs;
  std::string line;
  bool inside = false, following = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!inside && line == "```qrv") {
      inside = true;
      following = false;
      programs.push_back({number, "", ""});
    } else if (inside && line == "```") {
      inside = false;
      following = true;
    } else if (inside) {
      programs.back().text += line + "\n";
    } else if (following && (line.rfind("```", 0) == 0 || line.rfind("#", 0) == 0)) {
      following = false;
    } else if (following) {
      programs.back().after += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << path << ": a qrv block is not closed";
  return programs;
}

std::string slurp(const fs::path& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

class Guide : public testing::Test {
 protected:
  // The programs write their OUTPUT data sets into the data library: a copy, not the sources.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qrv_guide_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const auto& entry : fs::directory_iterator(source_ / "examples"))
      if (entry.path().extension() == ".csv") fs::copy_file(entry.path(), dir_ / entry.path().filename());
    programs_ = guidePrograms((source_ / "docs/guide.md").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `program` in the data library; the exit status, and the log in `log`.
  int run(const std::string& program, std::string* log, const std::string& options = "") {
    std::ofstream(dir_ / "p.qrv") << program;
    const std::string command = "cd '" + dir_.string() + "' && '" QRV_PROGRAM "' p.qrv " + options + " >out 2>log";
    const int raw = std::system(command.c_str());
    *log = slurp(dir_ / "log");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  const fs::path source_ = QRV_SOURCE_DIR;
  fs::path dir_;
  std::vector<GuideProgram> programs_;
};

TEST_F(Guide, EveryProgramRunsCleanlyOnTheBundledData) {
  ASSERT_GE(programs_.size(), 10u);
  for (const auto& p : programs_) {
    SCOPED_TRACE("docs/guide.md line " + std::to_string(p.line));
    std::string log;
    EXPECT_EQ(run(p.text, &log), 0) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_NE(slurp(dir_ / "out").find("Model Information"), std::string::npos) << "no listing";
  }
}

// The figures the worked analyses quote (lme4's and nlme's REML fits of the same data, which the
// guide says the program agrees with) are the program's: a figure with decimals to within one
// unit of its last digit (the two programs stop their optimizations at slightly different
// points), a whole number exactly. A figure's text must stand in the guide after its program.
TEST_F(Guide, TheQuotedFiguresAreTheProgramsOutput) {
  struct Figure {
    const char* program;  // text of the one guide program the figure belongs to
    std::pair<const char*, const char*> variant;  // the program as the guide's text changes it
    const char* table;
    std::vector<std::pair<const char*, const char*>> row;  // column texts that pick the row
    const char* column;
    const char* quoted;
  };
  const std::pair<const char*, const char*> asWritten{nullptr, nullptr};
  const std::pair<const char*, const char*> tightGconv{"random primary second;", "random primary second; nloptions gconv=1e-12;"};
  const std::pair<const char*, const char*> rangeKnots{"naturalcubic)", "naturalcubic knotmethod=list(0 4.5 9))"};
  const std::pair<const char*, const char*> icQ{"data=sleep ic=pq;", "data=sleep;"};
  const std::pair<const char*, const char*> refFirstAsDefault{"sex 1 -1;", "sex -1 1;"};
  const std::pair<const char*, const char*> refFirstDiffs{"estimate 'SexMale' sex 1 -1;", "lsmeans sex / diff;"};
  const Figure figures[] = {
      {"random batch / solution", asWritten, "CovParms", {{"CovParm", "Batch"}}, "Estimate", "1764.05"},
      {"random batch / solution", asWritten, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "2451.25"},
      {"random batch / solution", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "319.65"},
      {"random batch / solution", {"data=dyestuff;", "data=dyestuff2;"}, "CovParms", {{"CovParm", "Batch"}}, "Estimate",
       "0"},
      {"data=oats", asWritten, "CovParms", {{"CovParm", "Block"}}, "Estimate", "214.48"},
      {"data=oats", asWritten, "CovParms", {{"CovParm", "Block*Variety"}}, "Estimate", "106.06"},
      {"data=oats", asWritten, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "177.08"},
      {"data=oats", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "529.03"},
      {"data=oats", asWritten, "Tests3", {{"Effect", "Variety"}}, "FValue", "1.49"},
      {"data=oats", asWritten, "Tests3", {{"Effect", "nitro"}}, "FValue", "37.69"},
      {"data=oats", asWritten, "Tests3", {{"Effect", "Variety*nitro"}}, "FValue", "0.30"},
      {"data=oats", asWritten, "Tests3", {{"Effect", "Variety"}}, "DenDF", "60"},
      {"data=oats", asWritten, "Tests3", {{"Effect", "nitro"}}, "DenDF", "60"},
      {"data=oats", asWritten, "Tests3", {{"Effect", "Variety*nitro"}}, "DenDF", "60"},
      {"reaction = days / solution cl", asWritten, "CovParms", {{"CovParm", "UN(1,1)"}}, "Estimate", "612.09"},
      {"reaction = days / solution cl", asWritten, "CovParms", {{"CovParm", "UN(2,1)"}}, "Estimate", "9.60"},
      {"reaction = days / solution cl", asWritten, "CovParms", {{"CovParm", "UN(2,2)"}}, "Estimate", "35.07"},
      {"reaction = days / solution cl", asWritten, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "654.94"},
      {"reaction = days / solution cl", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "1743.63"},
      {"type=ar(1) r rcorr", asWritten, "CovParms", {{"CovParm", "AR(1)"}}, "Estimate", "0.6153"},
      {"type=ar(1) r rcorr", asWritten, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "5.2464"},
      {"type=ar(1) r rcorr", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "434.55"},
      {"type=ar(1) r rcorr", {"type=ar(1)", "type=un"}, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value",
       "414.03"},
      {"group=sex", asWritten, "CovParms", {{"CovParm", "Intercept"}}, "Estimate", "3.4035"},
      {"group=sex", asWritten, "CovParms", {{"Group", "Sex Female"}}, "Estimate", "0.6494"},
      {"group=sex", asWritten, "CovParms", {{"Group", "Sex Male"}}, "Estimate", "2.8302"},
      {"group=sex", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "406.91"},
      // A small variance beside large ones: four digits at the default criteria, lme4's with GCONV=1e-12.
      {"data=schools", asWritten, "CovParms", {{"CovParm", "primary"}}, "Estimate", "0.23887"},
      {"data=schools", asWritten, "CovParms", {{"CovParm", "second"}}, "Estimate", "0.020197"},
      {"data=schools", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "8723.7551"},
      {"data=schools", tightGconv, "CovParms", {{"CovParm", "primary"}}, "Estimate", "0.23887"},
      {"data=schools", tightGconv, "CovParms", {{"CovParm", "second"}}, "Estimate", "0.0201975"},
      {"data=schools", tightGconv, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "4.39251"},
      // The Parameter Search column: profiled at the point's ratios, unless the residual is held.
      {"parms (1) (0.5) (3);", asWritten, "ParmSearch", {}, "Objective", "294.4525"},
      {"parms (1) (0.5) (3);", {"parms (1) (0.5) (3);", "parms (1) (0.5) (3) / hold=3;"}, "ParmSearch", {}, "Objective",
       "313.1835"},
      // ANOM against the mean weighted by 1 / l'(X'X)^- l.
      {"diff=anom", asWritten, "Diffs", {{"Sex", "Female"}}, "Estimate", "-1.3754"},
      {"diff=anom", asWritten, "Diffs", {{"Sex", "Female"}}, "StdErr", "0.4512"},
      {"diff=anom", asWritten, "Diffs", {{"Sex", "Male"}}, "Estimate", "0.9456"},
      {"diff=anom", asWritten, "Diffs", {{"Sex", "Male"}}, "StdErr", "0.3102"},
      // Natural cubic splines: the default knots, and R's ns() boundary knots listed.
      {"spline(days / naturalcubic)", asWritten, "Estimates", {{"Label", "at 0 days"}}, "Estimate", "254.37"},
      {"spline(days / naturalcubic)", asWritten, "Estimates", {{"Label", "at 9 days"}}, "Estimate", "348.58"},
      {"spline(days / naturalcubic)", asWritten, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "961.84"},
      {"spline(days / naturalcubic)", rangeKnots, "Estimates", {{"Label", "at 0 days"}}, "Estimate", "254.96"},
      {"spline(days / naturalcubic)", rangeKnots, "Estimates", {{"Label", "at 9 days"}}, "Estimate", "349.17"},
      {"spline(days / naturalcubic)", rangeKnots, "CovParms", {{"CovParm", "Residual"}}, "Estimate", "960.63"},
      // REF=FIRST: R's treatment coding.
      {"sex(ref=first)", asWritten, "ParameterEstimates", {{"Effect", "Intercept"}}, "Estimate", "15.3857"},
      {"sex(ref=first)", asWritten, "ParameterEstimates", {{"Effect", "age"}}, "Estimate", "0.6602"},
      {"sex(ref=first)", asWritten, "ParameterEstimates", {{"Sex", "Male"}}, "Estimate", "2.3210"},
      {"sex(ref=first)", asWritten, "ParameterEstimates", {{"Sex", "Male"}}, "StdErr", "0.7614"},
      {"sex(ref=first)", asWritten, "ParameterEstimates", {{"Sex", "Female"}}, "Estimate", "0"},
      // R's coefficient as an estimate, with its coefficients in the ClassLevels order, which
      // REF=FIRST changes.
      {"sex -1 1;\n  lsmeans", asWritten, "Estimates", {{"Label", "SexMale"}}, "Estimate", "2.3210"},
      {"sex -1 1;\n  lsmeans", asWritten, "Estimates", {{"Label", "SexMale"}}, "StdErr", "0.7614"},
      {"sex -1 1;\n  lsmeans", asWritten, "Diffs", {{"Sex", "Female"}}, "Estimate", "-2.3210"},
      {"sex(ref=first)", asWritten, "Estimates", {{"Label", "SexMale"}}, "Estimate", "2.3210"},
      {"sex(ref=first)", refFirstAsDefault, "Estimates", {{"Label", "SexMale"}}, "Estimate", "-2.3210"},
      {"sex(ref=first)", refFirstDiffs, "Diffs", {{"Sex", "Male"}}, "Estimate", "2.3210"},
      // Information criteria: what IC=PQ and IC=Q count.
      {"data=sleep ic=pq", asWritten, "FitStatistics", {{"Descr", "AIC (Smaller is Better)"}}, "Value", "1755.63"},
      {"data=sleep ic=pq", asWritten, "FitStatistics", {{"Descr", "BIC (Smaller is Better)"}}, "Value", "1774.72"},
      {"data=sleep ic=pq", asWritten, "FitStatistics", {{"Descr", "-2 Res Log Likelihood"}}, "Value", "1743.63"},
      {"data=sleep ic=pq", icQ, "FitStatistics", {{"Descr", "AIC (Smaller is Better)"}}, "Value", "1751.63"},
      {"data=sleep ic=pq", icQ, "FitStatistics", {{"Descr", "BIC (Smaller is Better)"}}, "Value", "1755.19"},
  };
  std::string lastProgram;
  nlohmann::json tables;
  for (const Figure& f : figures) {
    SCOPED_TRACE(std::string(f.program) + (f.variant.first ? std::string(" as ") + f.variant.second : "") + ": " +
                 f.table + " " + f.quoted);
    const GuideProgram* program = nullptr;
    for (const auto& p : programs_)
      if (p.text.find(f.program) != std::string::npos) {
        ASSERT_EQ(program, nullptr) << "more than one guide program has " << f.program;
        program = &p;
      }
    ASSERT_NE(program, nullptr);
    // The figure stands in the text after the program, as a number of its own.
    bool quoted = false;
    const std::string q = f.quoted;
    for (std::size_t at = program->after.find(q); at != std::string::npos && !quoted; at = program->after.find(q, at + 1)) {
      auto partOfNumber = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
      const bool before = at > 0 && partOfNumber(program->after[at - 1]);
      const std::size_t end = at + q.size();
      const bool beyond = end < program->after.size() && std::isdigit(static_cast<unsigned char>(program->after[end]));
      quoted = !before && !beyond;
    }
    EXPECT_TRUE(quoted) << "docs/guide.md after line " << program->line << " does not quote " << q;
    std::string text = program->text;
    if (f.variant.first) {
      const std::size_t at = text.find(f.variant.first);
      ASSERT_NE(at, std::string::npos);
      text.replace(at, std::string(f.variant.first).size(), f.variant.second);
    }
    if (text != lastProgram) {
      std::string log;
      ASSERT_EQ(run(text, &log, "--json t.json"), 0) << log;
      std::ifstream in(dir_ / "t.json");
      const nlohmann::json all = nlohmann::json::parse(in);
      tables = nlohmann::json::object();
      for (const auto& t : all["tables"]) tables[t["name"].get<std::string>()] = t;
      lastProgram = text;
    }
    ASSERT_TRUE(tables.contains(f.table));
    const auto& table = tables[f.table];
    auto columnOf = [&](const std::string& name) {
      for (std::size_t c = 0; c < table["columns"].size(); ++c)
        if (table["columns"][c]["name"] == name) return static_cast<int>(c);
      ADD_FAILURE() << "no column " << name;
      return -1;
    };
    const int value = columnOf(f.column);
    ASSERT_GE(value, 0);
    int matched = 0;
    double got = NAN;
    for (const auto& row : table["rows"]) {
      bool match = true;
      for (const auto& [column, want] : f.row) {
        const int c = columnOf(column);
        match = match && c >= 0 && row[c].is_string() && row[c].get<std::string>() == want;
      }
      if (!match) continue;
      ++matched;
      got = row[value].get<double>();
    }
    ASSERT_EQ(matched, 1);
    const std::size_t point = q.find('.');
    const double unit = point == std::string::npos ? 0 : std::pow(10.0, -static_cast<double>(q.size() - point - 1));
    EXPECT_LE(std::fabs(got - std::stod(q)), unit * (1 + 1e-9)) << "the program gives " << got;
  }
}

}  // namespace
