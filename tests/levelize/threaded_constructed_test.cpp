// The threaded combination pass over designs with constructed parts gives the serial pass's
// combinations: MULTIMEMBER (NOEFFECT, weights, STDIZE), COLLECTION, SPLINE, POLY and LAG parts
// crossed with CLASS effects, over random data with missing values in every kind of member.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/step.h"
#include "levelize/levelize.h"
#include "levelize/threaded_set.h"
#include "platform/datasets.h"
#include "platform/kernel.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "shell/effect_parser.h"
#include "tests/levelize/lev_fixture.h"
#include "tests/shell/stmt_a_support.h"

namespace qrv {
namespace {

// What one BY group's levelization of the fixed design gives.
struct Group {
  int rc = -1;
  int designRc = 0;
  std::vector<std::int64_t> nCombos;
  std::vector<std::vector<int>> combos;
  std::vector<std::uint32_t> status;  // of every observation of the group afterwards
  bool operator==(const Group&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Group& g) {
  os << "rc " << g.rc << " designRc " << g.designRc << " nCombos";
  for (auto n : g.nCombos) os << " " << n;
  return os;
}

struct PassOptions {
  int threads = 0;  // 0: serial
  std::int64_t rowsPerBuffer = 0;
  bool mask = false;  // an active variable mask leaving out z and the polynomial effect
};

class ThreadedConstructed : public stmttest::StatementPass {
 protected:
  void SetUp() override {
    StatementPass::SetUp();
    testing::useFormatExtension();
  }
  void TearDown() override {
    levThreadTestFailNodeBlock(LevTestSite::kComboWorkers, -1);
    StatementPass::TearDown();
  }

  // Groups g of observations o: CLASS a, b, c (character, blank for missing), multimember
  // members m1-m3 (often all missing), their weights w1-w3 (often 0, sometimes missing),
  // continuous x and z, WITHIN s and PERIOD t of a lag; any of them may be missing.
  void writeData(unsigned seed, int groups, int perGroup) {
    std::mt19937 rng(seed);
    auto pick = [&](int n, int missingOneIn, const std::string& missing = "") {
      return rng() % static_cast<unsigned>(missingOneIn) == 0 ? missing : std::to_string(1 + static_cast<int>(rng() % static_cast<unsigned>(n)));
    };
    const char* cs[] = {"p", "q", "r"};
    std::string text = "g,o,y,a,b,c,m1,m2,m3,w1,w2,w3,x,z,s,t\n";
    int o = 0;
    for (int g = 1; g <= groups; ++g) {
      for (int k = 0; k < perGroup; ++k) {
        text += std::to_string(g) + "," + std::to_string(++o) + "," + pick(50, 12) + "," + pick(3, 12) + "," + pick(2, 15) + ",";
        text += rng() % 10 == 0 ? std::string() : std::string(cs[rng() % 3]);
        for (int m = 0; m < 3; ++m) text += "," + pick(4, 2);
        for (int m = 0; m < 3; ++m) text += "," + (rng() % 2 == 0 ? std::string("0") : pick(2, 25));
        // One observation per subject and period.
        const bool noS = rng() % 12 == 0, noT = rng() % 12 == 0;
        text += "," + pick(9, 15) + "," + pick(5, 15) + "," + (noS ? "" : std::to_string(1 + k / 4)) + "," + (noT ? "" : std::to_string(1 + k % 4)) + "\n";
      }
    }
    writeFile("d.csv", text);
  }

  // Levelizes every group of d.csv for `program`'s fixed design.
  std::vector<Group> levelize(const std::string& program, const PassOptions& o) {
    std::vector<Group> out;
    const int code = run(program, {}, [&](QrvContext& c) {
      LevContext* d = c.levRun.design;
      DataSet* ds = c.dataSet;
      ASSERT_TRUE(d && ds);
      std::int32_t number = 0;
      ASSERT_EQ(xvfind(ds, "g", 1, &number, 0), 0);
      ByVariable by{number, false};
      ASSERT_EQ(xbyset(ds, &by, 1, false), 0);
      auto* run = poolRecord<LevRunContext>(stepPool());
      run->data = poolRecord<LevDataRec>(stepPool());
      run->data->dataSet = ds;
      run->design = d;
      run->nResponse = 1;
      run->responses = poolArray<ClassVarRec>(stepPool(), 1);
      ASSERT_EQ(xvfind(ds, "y", 1, &number, 0), 0);
      xvname(ds, number, &run->responses[0].var);
      xytexit([run] { zlevtrm(run, -1); });
      LevThreadSet* set = o.threads > 0 ? poolRecord<LevThreadSet>(stepPool()) : nullptr;
      run->threads = set;
      while (xbynext(ds)) {
        zlevtrm(run, -17);
        if (!run->data->levelPool) run->data->levelPool = xmpoolc(0, 1024, 0x1006);
        if (o.mask) {
          VarMask* m = SetInmodel(run);
          m->active = '1';
          for (int j = 0; j < d->nCont; ++j)
            if (d->contVars[j].var->nameView() == "z") m->contOn[j] = '0';
          for (int e = 0; e < d->nEffects; ++e)
            if (d->effects[e].nParts > 0 && d->efts[d->effects[e].parts[0]].kind == 4) m->effectOn[e] = '0';
        }
        if (set) {
          set->nThreads = o.threads;
          set->rowsPerBuffer = o.rowsPerBuffer;
        }
        run->threaded = o.threads > 0;
        Group g;
        g.rc = zlevrgi(run);
        g.designRc = d->rc;
        if (set) {
          EXPECT_EQ(run->threaded, 1) << "the threaded passes declined";
        }
        if (g.rc == kLevOk) {
          for (int e = 0; e < d->nEffects; ++e) {
            const EffectRec& ef = d->effects[e];
            g.nCombos.push_back(ef.nCombos);
            g.combos.emplace_back(ef.combos, ef.combos + (ef.combos ? ef.nCombos * ef.nAllClass : 0));
          }
          double y = 0.0;
          run->access.getInit(run);
          while (run->access.getNext(run)) g.status.push_back(zlevrgd(run, &y, nullptr, nullptr));
        }
        out.push_back(g);
      }
    });
    // A failure a design reports goes to the log, which raises the step's code.
    const bool reported = std::any_of(out.begin(), out.end(), [](const Group& g) { return g.designRc != 0; });
    EXPECT_EQ(code, reported ? kLoggedTroubleCode : 0);
    return out;
  }
};

// The observation number o is an effect of its own: its combinations are the admitted observations.
constexpr const char* kClasses = "quorvel data=d; class o a b c m1 m2 m3 s t;";
constexpr const char* kEffects =
    "effect mmw = mm(m1 m2 m3 / weight=(w1 w2 w3) stdize noeffect); effect mmn = mm(m1 m2); effect mme = mm(m2 m3 / noeffect);"
    "effect co = collection(c x); effect sp = spline(x / knotmethod=equal(2)); effect pl = poly(x z / degree=2);"
    "effect lg = lag(a / within=s period=t);";

TEST_F(ThreadedConstructed, ThreadedCombinationsAndAdmissionEqualTheSerialPass) {
  struct Case {
    const char* model;
    bool mask;
  };
  const std::vector<Case> cases = {
      {"model y = o a mmw*b mmn mme*a co*b sp*a pl*c lg*b b*a;", false},
      // Each kind of part alone beside CLASS effects.
      {"model y = o mmw*a b;", false},
      {"model y = o mme c*mme;", false},
      {"model y = o co*a;", false},
      {"model y = o a*sp pl*b;", false},
      {"model y = o lg a*b;", false},
      // An active mask leaves z and the polynomial effect out of the admission.
      {"model y = o a mmw*b co pl*c;", true},
  };
  for (unsigned seed : {3u, 17u}) {
    writeData(seed, 3, 40);
    for (const Case& c : cases) {
      const std::string program = std::string(kClasses) + kEffects + c.model;
      SCOPED_TRACE(program + " seed " + std::to_string(seed));
      const std::vector<Group> serial = levelize(program, PassOptions{0, 0, c.mask});
      ASSERT_EQ(serial.size(), 3u);
      std::size_t admitted = 0;
      for (const Group& g : serial) {
        ASSERT_EQ(g.rc, kLevOk);
        admitted += static_cast<std::size_t>(g.nCombos.at(1));
        EXPECT_GT(g.nCombos.at(1), 0);
      }
      EXPECT_LT(admitted, 120u) << "no observation was left out";
      for (int threads : {1, 2, 4})
        for (std::int64_t rows : {1, 3, 0}) {
          const std::vector<Group> threaded = levelize(program, PassOptions{threads, rows, c.mask});
          ASSERT_EQ(threaded.size(), serial.size());
          for (std::size_t g = 0; g < serial.size(); ++g)
            EXPECT_EQ(threaded[g], serial[g]) << "threads " << threads << " rows " << rows << " group " << g;
        }
    }
  }
}

// An observation whose members are all present but whose STDIZE weights sum to 0 cannot be formed:
// the serial pass leaves it out although no value is missing, and so does the threaded pass.
TEST_F(ThreadedConstructed, ZeroStandardizingWeightsLeaveTheObservationOut) {
  writeFile("d.csv",
            "g,o,y,a,b,c,m1,m2,m3,w1,w2,w3,x,z,s,t\n"
            "1,1,1,1,1,p,1,2,3,1,1,1,1,1,1,1\n"
            "1,2,2,2,1,q,1,2,3,0,0,0,2,2,1,2\n"
            "1,3,3,1,2,p,1,.,.,0,1,1,3,3,1,3\n"
            "1,4,4,2,2,q,.,.,.,1,1,1,4,4,2,1\n");
  const std::string program = std::string(kClasses) + kEffects + "model y = o mmw*a;";
  const std::vector<Group> serial = levelize(program, PassOptions{});
  ASSERT_EQ(serial.size(), 1u);
  ASSERT_EQ(serial[0].rc, kLevOk);
  // Observations 2 and 3 (present members' weights 0) are left out; 4 is kept empty (NOEFFECT).
  EXPECT_EQ(serial[0].combos.at(1), (std::vector<int>{0, 3}));
  for (int threads : {1, 3}) EXPECT_EQ(levelize(program, PassOptions{threads, 1}), serial) << threads;
}

// A failing combination worker is reported against a design with constructed parts: the pass ran
// on the workers, not serially.
TEST_F(ThreadedConstructed, AFailingComboWorkerIsReportedForAConstructedDesign) {
  writeData(5, 1, 30);
  levThreadTestFailNodeBlock(LevTestSite::kComboWorkers, 0);
  const std::vector<Group> got = levelize(std::string(kClasses) + kEffects + "model y = o mmw*b co sp*a lg;", PassOptions{2, 2});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].designRc, 1012);
}

}  // namespace
}  // namespace qrv
