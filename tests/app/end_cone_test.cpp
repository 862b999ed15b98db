// The end of a fit with a UN or CHOL block on a face of the positive semidefinite cone: certified
// only where no direction into the cone lowers -2 l_R, whatever the units of the covariates and the
// technique, and a judgment that fails is said as such. Through the program, against lme4 or a
// dense REML computed outside the repository (tests/data/cases/README.md).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/program_run.h"

namespace {

constexpr const char* kKernels[] = {"OPENBLAS_CORETYPE=Haswell", "OPENBLAS_CORETYPE=Nehalem"};

// A block of 3 or 4 columns per subject of true rank 1-3, beside a crossed and a nested variance
// (or alone).
struct Block {
  const char* data;     // tests/data/cases/<data>.csv
  const char* columns;  // its covariates; a growth data set has t alone, and the test forms t2, t3
  int order;            // columns of the block
  const char* type;
  double optimum;       // at unit scale
  bool alone = false;   // g, y, t1: no crossed or nested variance
};

constexpr Block kBlocks[] = {
    {"un4_face_scaled", "x1 x2 x3", 4, "un", 157.71430864},
    {"un4_rank1_face", "x1 x2 x3", 4, "un", 204.375985862},
    {"un4_rank1_growth", "t t2 t3", 4, "un", 1695.42968979},
    {"chol4_rank2_growth", "t t2 t3", 4, "chol", 1268.75676341},
    {"un3_rank1_growth", "t t2", 3, "un", 1715.23451167},
};
// A CHOL block whose optimum lies on a face of rank 2 that the run ends just off (G's third
// eigenvalue 3.3e-3 of its largest 8.6), and a UN block of rank 2 whose end in units x10 lies on a
// face whose range still turns towards G's null space.
constexpr Block kOffFace[] = {
    {"chol4_rank3_growth", "t t2 t3", 4, "chol", 1539.35105939},
    {"un4_rank2_growth", "t t2 t3", 4, "un", 2018.13995700},
};
// G of rank 3 at the optimum, the first run ending on a face of rank 2 (lme4's nloptwrap).
constexpr Block kRank3{"un4_rank3", "t1 t2 t3", 4, "un", 7696.8008902709, true};

class EndCone : public test::ProgramRun {
 protected:
  // The data set with its covariates in `units`: each x times units, or t times units (t2, t3 in
  // its powers). -2 l_R then rises by 2 ln of each column's factor.
  double scaled(const Block& b, double units) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/data/cases/" + b.data + ".csv");
    EXPECT_TRUE(in) << b.data;
    const bool growth = std::string(b.columns)[0] == 't';
    const std::size_t first = b.alone ? 2 : 4;  // the covariates follow g (or s), item, blk, y
    std::string line, csv;
    std::getline(in, line);
    if (b.alone) line = "g,y,t1";
    csv = line + (growth ? b.order == 4 ? ",t2,t3\n" : ",t2\n" : "\n");
    char value[40];
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::stringstream s(line);
      for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
      if (growth) {
        const double t = std::stod(fields[first]), t2 = t * t;
        fields.resize(first);
        for (const double v : {t, t2, t2 * t}) {
          if (fields.size() == first + static_cast<std::size_t>(b.order - 1)) break;
          const double power = fields.size() - first + 1;
          std::snprintf(value, sizeof value, "%.17g", v * std::pow(units, power));
          fields.push_back(value);
        }
      } else {
        for (std::size_t k = first; k < fields.size(); ++k) {
          std::snprintf(value, sizeof value, "%.17g", std::stod(fields[k]) * units);
          fields[k] = value;
        }
      }
      for (std::size_t k = 0; k < fields.size(); ++k) csv += (k ? "," : "") + fields[k];
      csv += "\n";
    }
    data("d", csv);
    double shift = 0;
    for (int k = 1; k < b.order; ++k) shift += 2 * (growth ? k : 1) * std::log(units);
    return shift;
  }
  static std::string program(const Block& b, const std::string& options = "", const std::string& nloptions = "") {
    const std::string subject = std::string(b.data) == "un4_face_scaled" ? "s" : "g";
    return "quorvel data=d" + options + "; class " + subject + (b.alone ? "" : " item blk") + "; model y = " + b.columns +
           "; random intercept " + b.columns + " / subject=" + subject + " type=" + b.type + "; " +
           (b.alone ? "" : "random item; random blk(" + subject + "); ") + nloptions + " run;";
  }
};

// Blocks of 3 and 4 columns of rank 1 and 2 with the covariates in units x1000, x0.001 and x10,
// on two kernels: each end is certified at the optimum, -2 l_R shifted by exactly the change of
// units. Before, 4 of these 20 fits (on both kernels alike) ended certified 0.048 to 0.63 above it
// on a face of G of lower rank, where S = d(-2 l_R)/dG had a negative eigenvalue on G's null space,
// and 3 with status 1 after a failed line search.
TEST_F(EndCone, EveryUnitOfTheCovariatesReachesTheOptimum) {
  for (const Block& b : kBlocks)
    for (const double units : {1.0, 1e3, 1e-3, 10.0})
      for (const char* kernel : kKernels) {
        SCOPED_TRACE(std::string(b.data) + " x" + std::to_string(units) + " " + kernel);
        environment_ = kernel;
        const double shift = scaled(b, units);
        const auto t = run(program(b), true, -1);
        EXPECT_EQ(cell(t["ConvergenceStatus"][0], 0, "Status"), 0) << log();
        if (t.contains("FitStatistics")) {
          EXPECT_NEAR(m2LogLike(t) - shift, b.optimum, 1e-6);
        }
      }
}

// Ends off the face where the optimum lies, or on a face whose range turns towards G's null space,
// go on to the optimum. Before, the CHOL block ended certified 4.2e-5 to 4.7e-5 above it in every
// unit on both kernels: a run in the root's coordinates creeps towards that face a few 1e-6 at a
// time, and the root's Newton model sees little of the way. The UN block x10 ended with status 1,
// 1.93 above it, after gaining a few 1e-4 in each round from the points that model found. In
// units x0.001 the CHOL block on one kernel and the UN block on the other end with status 1 for
// reasons of their own (a parameter taken as not identified; MAXITER=): never certified elsewhere.
TEST_F(EndCone, EndsOffTheFaceGoOnToTheOptimum) {
  for (const Block& b : kOffFace)
    for (const double units : {1.0, 1e3, 1e-3, 10.0})
      for (const char* kernel : kKernels) {
        SCOPED_TRACE(std::string(b.data) + " x" + std::to_string(units) + " " + kernel);
        environment_ = kernel;
        const double shift = scaled(b, units);
        const auto t = run(program(b), true, -1);
        const int status = static_cast<int>(cell(t["ConvergenceStatus"][0], 0, "Status"));
        if (units != 1e-3) {
          EXPECT_EQ(status, 0) << log();
        }
        if (status == 0) {
          EXPECT_NEAR(m2LogLike(t) - shift, b.optimum, 1e-6);
        } else {
          EXPECT_EQ(status, 1);
          EXPECT_FALSE(text(t["ConvergenceStatus"][0], 0, "Reason").empty());
        }
      }
}

// Every technique ends at the optimum, certified, or with status 1 and its reason: never
// certified elsewhere. Before, all of those that reach it here but DBLDOG's 3-column block ended
// certified 0.048 to 3.38 above it in these units (DUD is QUANEW on differenced gradients; the
// rank-3 block twice 3.38 above, with G of rank 2), or with a failed line search (NEWRAP x10);
// CONGRA may stop short of one with status 1, and NMSIMP stops at its limit.
TEST_F(EndCone, EveryTechniqueEndsAtTheOptimumOrSaysWhyNot) {
  const struct {
    const char* technique;  // NLOPTIONS TECHNIQUE=, or the procedure option DUD
    const Block& block;
    double units;
    bool reaches;  // certified at the optimum; else either that or status 1
  } cases[] = {
      {"congra", kBlocks[2], 1e3, true},  {"congra", kBlocks[0], 1e-3, true}, {"congra", kBlocks[3], 1e-3, false},
      {"nrridg", kBlocks[3], 1e3, true},  {"newrap", kBlocks[2], 1e-3, true}, {"newrap", kBlocks[0], 10, true},
      {"trureg", kBlocks[3], 1e-3, true}, {"dbldog", kBlocks[3], 10, true},   {"dbldog", kBlocks[4], 1e3, true},
      {"dud", kBlocks[2], 10, true},      {"dud", kBlocks[0], 1e-3, true},    {"nmsimp", kBlocks[1], 1e3, false},
      {"quanew", kRank3, 1e3, true},      {"trureg", kRank3, 1e-3, true},   {"newrap", kOffFace[0], 1e3, true},
      {"trureg", kOffFace[0], 10, true},  {"congra", kOffFace[1], 10, true}, {"nrridg", kOffFace[1], 1e3, true},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    const char* kernel = kKernels[k % 2];
    SCOPED_TRACE(std::string(c.technique) + " " + c.block.data + " x" + std::to_string(c.units) + " " + kernel);
    environment_ = kernel;
    const double shift = scaled(c.block, c.units);
    const bool dud = std::string(c.technique) == "dud";
    const auto t = run(program(c.block, dud ? " dud" : "", dud ? "" : std::string("nloptions technique=") + c.technique + ";"),
                       true, -1);
    const int status = static_cast<int>(cell(t["ConvergenceStatus"][0], 0, "Status"));
    if (status == 0) {
      EXPECT_NEAR(m2LogLike(t) - shift, c.block.optimum, 1e-6);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_FALSE(text(t["ConvergenceStatus"][0], 0, "Reason").empty());
      EXPECT_FALSE(t.contains("FitStatistics"));
    }
    if (c.reaches) {
      EXPECT_EQ(status, 0);
    }
  }
}

}  // namespace
