#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/settings.h"
#include "host/step.h"
#include "levelize/levelize.h"
#include "levelize/threaded_set.h"
#include "platform/kernel.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "tests/levelize/lev_fixture.h"

namespace qrv {
namespace {

using testing::EffectSpec;

// What one design holds after levelizing one BY group.
struct GroupResult {
  int rc = 0;
  std::vector<std::vector<std::string>> levels;
  std::vector<std::vector<std::string>> raws;  // bit patterns or bytes of the internal values
  std::vector<std::vector<int>> combos;
  int nColumns = 0;
  bool operator==(const GroupResult&) const = default;
  int designRc = 0;  // after the group
};

std::ostream& operator<<(std::ostream& os, const GroupResult& g) {
  os << "rc " << g.rc << " cols " << g.nColumns << " levels";
  for (const auto& v : g.levels) {
    os << " [";
    for (const auto& s : v) os << s << "|";
    os << "]";
  }
  for (const auto& c : g.combos) os << " combos " << c.size();
  return os;
}

struct RunOptions {
  int threads = 0;  // 0: serial
  std::int64_t rowsPerBuffer = 0;
  char order = 'M';
  int levelWidth = -1;  // TRUNCATE
  int laterWidth = -9;  // TRUNCATE changed after the widths were set (-9: not changed)
};

class ThreadedLevels : public testing::LevFixture {
 protected:
  void SetUp() override {
    LevFixture::SetUp();
    testing::useFormatExtension();
  }
  void TearDown() override {
    levThreadTestFailNodeBlock(LevTestSite::kLevelWorkers, -1);
    levThreadTestFailNodeBlock(LevTestSite::kComboWorkers, -1);
    levThreadTestFailNodeBlock(LevTestSite::kMerge, -1);
    levThreadTestMathError(LevTestSite::kLevelWorkers, 0);
    levThreadTestMathError(LevTestSite::kComboWorkers, 0);
    resetHostSettings();
    LevFixture::TearDown();
  }

  // Random groups: numeric a (missing and special missing values), character b (blanks), c with
  // a 4.1 format (several raw values per level), frequency fr, continuous x and response y.
  void writeRandom(const std::string& name, unsigned seed, int groups, int perGroup) {
    std::mt19937 rng(seed);
    std::string text = "g,a,b,c,fr,x,y,e\n";
    const char* words[] = {"", "alpha", "beta", "gamma", "b", "delta", "Alpha", "zz"};
    const char* longer[] = {"p", "a longer text", "q", "p2"};
    for (int g = 1; g <= groups; ++g) {
      int n = perGroup + static_cast<int>(rng() % 5);
      for (int k = 0; k < n; ++k) {
        unsigned r = rng();
        std::string a = r % 17 == 0 ? "." : r % 23 == 0 ? ".A" : std::to_string(static_cast<int>(rng() % 12) - 3);
        if (g == groups - 1 && groups > 2) a = ".";  // a group without any level of a
        std::string b = words[rng() % 8];
        char c[32];
        std::snprintf(c, sizeof c, "%.3f", (rng() % 400) / 100.0 - 1.0);
        std::string fr = rng() % 9 == 0 ? "." : std::to_string(rng() % 4);
        std::string x = rng() % 13 == 0 ? "" : std::to_string(rng() % 100);
        std::string y = rng() % 11 == 0 ? "" : std::to_string(rng() % 50);
        text += std::to_string(g) + "," + a + "," + b + "," + c + "," + fr + "," + x + "," + y + "," + longer[rng() % 4] + "\n";
      }
    }
    writeFile(name + ".csv", text);
  }

  static GroupResult snapshot(int rc, const LevContext* d) {
    GroupResult g;
    g.rc = rc;
    g.designRc = d->rc;
    g.nColumns = rc == 0 ? d->nColumns : 0;
    for (int i = 0; i < d->nClass; ++i) {
      const ClassVarRec& c = d->classVars[i];
      g.levels.push_back(levels(c));
      std::vector<std::string> raw;
      for (int k = 0; k < c.nLevels; ++k) {
        if (c.var->type == kNumericVar) {
          std::uint64_t bits;
          std::memcpy(&bits, &c.rawValues[k].number, 8);
          raw.push_back(std::to_string(bits));
        } else {
          raw.emplace_back(c.rawValues[k].bytes, static_cast<std::size_t>(c.rawValues[k].length));
        }
      }
      g.raws.push_back(raw);
    }
    if (rc == 0)
      for (int e = 0; e < d->nEffects; ++e) g.combos.push_back(combos(d->effects[e]));
    return g;
  }

  // Levelizes every BY group of `data` with the design a b c a*b c(b) [e b*e], x and the response
  // y; e, a character variable longer than b, when the data have it.
  std::vector<GroupResult> levelize(const char* data, const RunOptions& o, bool withFreq = false, bool mustThread = true) {
    std::vector<GroupResult> out;
    int code = runStep([&] {
      DataSet* ds = xdsopen(data);
      ASSERT_NE(ds, nullptr);
      xytexit([ds] { xoclose(ds, 0); });
      ByVariable by{var(ds, "g")->number, false};
      ASSERT_EQ(xbyset(ds, &by, 1, false), 0);
      var(ds, "c")->format = FormatSpec{FormatKind::kFixed, 4, 1};
      std::int32_t number = 0;
      const bool withE = xvfind(ds, "e", 1, &number, 0) == 0 && number > 0;
      std::vector<const char*> classes = {"a", "b", "c"};
      std::vector<EffectSpec> effects = {{{}, {0}, {}}, {{}, {1}, {}}, {{}, {2}, {}}, {{}, {0, 1}, {}}, {{}, {2}, {1}}};
      if (withE) {
        classes.push_back("e");
        effects.push_back({{}, {3}, {}});
        effects.push_back({{}, {1, 3}, {}});
      }
      LevContext* d = makeDesign(ds, classes, {"x"}, effects, false, o.levelWidth);
      if (o.laterWidth != -9) d->levelWidth = o.laterWidth;
      d->orderLetter = o.order;
      LevRunContext* run = makeRun(ds, d);
      run->nResponse = 1;
      run->responses = poolArray<ClassVarRec>(stepPool(), 1);
      run->responses[0].var = var(ds, "y");
      if (withFreq) {
        run->freq = poolRecord<ClassVarRec>(stepPool());
        run->freq->var = var(ds, "fr");
      }
      LevThreadSet* set = nullptr;
      if (o.threads > 0) {
        set = poolRecord<LevThreadSet>(stepPool());
        run->threads = set;
      }
      while (xbynext(ds)) {
        zlevtrm(run, -17);
        if (!run->data->levelPool) run->data->levelPool = xmpoolc(0, 1024, 0x1006);
        if (set) {
          set->nThreads = o.threads;
          set->rowsPerBuffer = o.rowsPerBuffer;
        }
        run->threaded = o.threads > 0;
        int rc = zlevrgi(run);
        if (set && mustThread) {
          EXPECT_EQ(run->threaded, 1) << "the threaded pass declined";
        }
        out.push_back(snapshot(rc, d));
      }
      zlevtrm(run, -1);
    });
    // A failure a design reports goes to the log, which raises the step's code.
    const bool reported = std::any_of(out.begin(), out.end(), [](const GroupResult& g) { return g.designRc != 0; });
    EXPECT_EQ(code, reported ? kLoggedTroubleCode : 0);
    return out;
  }
};

TEST_F(ThreadedLevels, RandomDataGiveTheSerialLevelsAndCombinations) {
  LogCapture log;
  // Every ORDER letter meets every thread count over the data sets; buffers of 1 to 7 rows and
  // the default size.
  const char orders[] = {'M', 'D', 'F', 'I'};
  for (unsigned seed = 1; seed <= 2; ++seed) {
    const std::string name = "r" + std::to_string(seed);
    writeRandom(name, seed, 4, 20 + 9 * static_cast<int>(seed));
    for (int k = 0; k < 4; ++k) {
      const char order = orders[k];
      const bool freq = order == 'F' || seed == 2;
      const auto serial = levelize(name.c_str(), {0, 0, order}, freq);
      ASSERT_EQ(serial.size(), 4u);
      EXPECT_EQ(serial[2].rc, kLevNoData);  // the group without levels of a
      for (int t = 1 + (k + static_cast<int>(seed)) % 2 * 4, last = t + 3; t <= last; ++t) {
        const std::int64_t rows = (seed + t) % 5 == 0 ? 0 : 1 + (seed * t + order) % 7;
        const auto threaded = levelize(name.c_str(), {t, rows, order}, freq);
        ASSERT_EQ(threaded.size(), serial.size());
        for (std::size_t g = 0; g < serial.size(); ++g)
          EXPECT_EQ(threaded[g], serial[g]) << name << " order " << order << " threads " << t << " rows " << rows << " group " << g;
      }
    }
  }
  for (const auto& m : log.messages()) EXPECT_NE(m.catalog, 174) << m.number;
}

TEST_F(ThreadedLevels, DataEndingOnABufferBoundary) {
  std::string text = "g,a,b,c,fr,x,y\n";
  for (int k = 0; k < 12; ++k) text += "1," + std::to_string(k % 5) + ",w" + std::to_string(k % 3) + ",0.5,1,1,1\n";
  writeFile("edge.csv", text);
  const auto serial = levelize("edge", {});
  for (int t : {1, 2, 3})
    for (std::int64_t rows : {4, 6, 12}) EXPECT_EQ(levelize("edge", {t, rows}), serial) << t << " " << rows;
}

TEST_F(ThreadedLevels, TruncatedWidthsGiveTheSerialLevels) {
  writeFile("w.csv",
            "g,a,b,c,fr,x,y\n1,123456,alpha,1.25,1,1,1\n1,123457,alps,1.3,1,1,1\n1,-7,al,12.25,1,1,1\n"
            "1,123456,beta,0.04,1,1,1\n1,88,bet,-1,1,1,1\n");
  for (int width : {0, 2, 3, 5}) {
    const auto serial = levelize("w", {0, 0, 'M', width});
    EXPECT_EQ(levelize("w", {2, 2, 'M', width}), serial) << width;
  }
  // Widths of the variable records rule, not the design's setting (a narrower setting leaves the
  // workers no room and the pass declines).
  for (int later : {0, 3})
    EXPECT_EQ(levelize("w", {2, 2, 'M', -1, later}, false, later == 0), levelize("w", {0, 0, 'M', -1, later})) << later;
}

// Many levels: over a thousand numeric values of a, a thousand character values of b (some with
// leading blanks, which justify to the same level), c under a 4.1 format (several raw values per
// level) and a longer character e; a*b and c(b) have more possible combinations than the serial
// pass keeps one bit each for. Every row is valid, so the counts are known from the data.
TEST_F(ThreadedLevels, ManyLevelsGiveTheSerialLevelsAndCombinations) {
  LogCapture log;
  std::mt19937 rng(43);
  std::string text = "g,a,b,c,fr,x,y,e\n";
  std::set<int> as;
  std::set<std::string> bs;
  std::set<std::pair<int, std::string>> abs;
  for (int k = 0; k < 4000; ++k) {
    const int a = k < 1200 ? k : static_cast<int>(rng() % 1200);
    const std::string b = "w" + std::to_string(k < 1000 ? k : static_cast<int>(rng() % 1000));
    const std::string blanks = rng() % 7 == 0 ? " " : "";
    char c[32];
    std::snprintf(c, sizeof c, "%.3f", static_cast<int>(rng() % 100000) / 1000.0 - 50.0);
    const std::string e = "term" + std::to_string(rng() % 300) + std::string(rng() % 3, 'x');
    text += "1," + std::to_string(a) + ",\"" + blanks + b + "\"," + c + "," + std::to_string(1 + rng() % 3) + "," +
            std::to_string(rng() % 100) + "," + std::to_string(rng() % 50) + "," + e + "\n";
    as.insert(a);
    bs.insert(b);
    abs.insert({a, b});
  }
  writeFile("many.csv", text);
  for (char order : {'M', 'F', 'D'}) {
    const auto serial = levelize("many", {0, 0, order}, order == 'F');
    ASSERT_EQ(serial.size(), 1u);
    ASSERT_EQ(serial[0].rc, 0);
    EXPECT_EQ(serial[0].levels[0].size(), as.size());
    EXPECT_EQ(serial[0].levels[1].size(), bs.size());
    EXPECT_EQ(serial[0].combos[4].size(), 2 * abs.size());  // a*b (after the intercept): two levels a row
    EXPECT_EQ(levelize("many", {3, 97, order}, order == 'F'), serial) << order;
    if (order == 'M') { EXPECT_EQ(levelize("many", {16, 0, order}), serial); }
  }
  for (const auto& m : log.messages()) EXPECT_NE(m.catalog, 174) << m.number;
}

TEST(ThreadedText, StringjlLeftJustifies) {
  char text[] = "  ab";
  Stringjl(text, 4);
  EXPECT_EQ(std::string(text), "ab  ");
  char blank[] = "    ";
  Stringjl(blank, 4);
  EXPECT_EQ(std::string(blank), "    ");
}

TEST(ThreadedRowsPerBuffer, TheSizingRule) {
  const std::int64_t ample = std::int64_t{1} << 40;
  struct Case {
    std::int64_t supplied, memory;
    std::int32_t threads, rowBytes;
    std::int64_t nObs, expected;
  } cases[] = {
      {0, ample, 4, 24, -1, 1000},          // no observation count
      {0, ample, 8, 24, 100, 20},           // 100 / 16 = 6, never below 20
      {0, ample, 4, 24, 1000000, 62500},    // from 200000 observations on: N / (4T)
      {0, ample, 4, 24, 199999, 24999},     // below: N / (2T)
      {0, 100, 4, 24, 1000000, 53},         // memory: 100 * 256 / (5 * 96)
      {0, 1, 4, 24, 1000000, 20},           // short memory keeps the floor
      {500, ample, 4, 24, 1000000, 500},    // a caller's size stands
      {500, 100, 4, 24, 1000000, 266},      // unless it exceeds the memory: 25600 / 96
      {500, 0, 4, 24, 1000000, 1},          // and at least one row
  };
  for (const Case& c : cases)
    EXPECT_EQ(levRowsPerBuffer(c.supplied, c.memory, c.threads, c.rowBytes, c.nObs), c.expected)
        << c.supplied << " " << c.memory << " " << c.nObs;
}

TEST_F(ThreadedLevels, SwitchesAndDeclines) {
  writeFile("s.csv", "g,a,b,c,fr,x,y\n1,1,u,1,1,1,1\n1,2,v,2,1,2,2\n");
  // Runs zlevrgi once; returns the run's threaded flag and whether a set with workers was built.
  auto probe = [&](bool requested, bool zeroNumber, bool noClass) {
    std::pair<int, int> seen{-1, -1};
    runStep([&] {
      DataSet* ds = xdsopen("s");
      xytexit([ds] { xoclose(ds, 0); });
      xbynext(ds);
      LevContext* d = noClass ? makeDesign(ds, {}, {"x"}, {{{0}, {}, {}}}) : makeDesign(ds, {"a", "b"}, {}, {{{}, {0, 1}, {}}});
      VarDescriptor copy;
      if (zeroNumber) {
        copy = *d->classVars[1].var;
        copy.number = 0;
        d->classVars[1].var = &copy;
      }
      LevRunContext* run = makeRun(ds, d);
      run->threaded = requested;
      LevState* st = zlevini(ds, d);
      zlevrinit(run, st);
      seen = {run->threaded, run->threads && run->threads->nThreads > 0 ? run->threads->nThreads : 0};
      if (run->threads) CleanupEThreads(run);
      xmpoold(st->pool);
      if (!zeroNumber) {
        run->threaded = requested;
        zlevtrm(run, -1);
        run->data->levelPool = xmpoolc(0, 1024, 0x1006);
        zlevrgi(run);
        seen.first = run->threaded;
      }
      zlevtrm(run, -1);
    });
    return seen;
  };
  setCpuCount(2);
  // Set up, twice the CPU count; zlevrgi then keeps to the calling thread, whose raw-value tables
  // leave the workers nothing to gain.
  EXPECT_EQ(probe(true, false, false), std::make_pair(0, 4));
  EXPECT_EQ(probe(false, false, false), std::make_pair(0, 0));
  EXPECT_EQ(probe(true, true, false), std::make_pair(0, 0));   // a CLASS variable numbered 0
  EXPECT_EQ(probe(true, false, true), std::make_pair(0, 0));   // no CLASS variable
  setSystemOption("THREADS", "0");
  EXPECT_EQ(probe(true, false, false), std::make_pair(0, 0));
  setSystemOption("THREADS", "1");
  setMacroVariable("_testthreadzlev", "0");
  EXPECT_EQ(probe(true, false, false).first, 0);  // forbidden in zlevrgi
  setMacroVariable("_testthreadzlev", "1");
  EXPECT_EQ(probe(false, false, false).first, 1);  // forced
}

TEST_F(ThreadedLevels, InjectedFailuresAreReportedAndTheLevelsStayComplete) {
  writeRandom("inj", 7, 2, 40);
  const auto serial = levelize("inj", {0, 0, 'F'}, true);
  struct Case {
    LevTestSite site;
    int blocks, mathCode;
    int message;
  } cases[] = {
      {LevTestSite::kLevelWorkers, 0, 0, 56},   // first node block of the level pass
      {LevTestSite::kLevelWorkers, 3, 0, 56},
      {LevTestSite::kLevelWorkers, -1, 3, 46},  // math error code 3
      {LevTestSite::kLevelWorkers, -1, 10, 52},
      {LevTestSite::kLevelWorkers, -1, -1, 45},  // a real division by zero, caught by the kernel
      {LevTestSite::kMerge, 0, 0, 56},          // the merge cannot grow worker 0's caches
      {LevTestSite::kComboWorkers, 0, 0, 56},   // the combination pass falls back to the serial one
      {LevTestSite::kComboWorkers, -1, 13, 55},
  };
  for (const Case& c : cases) {
    LogCapture log;
    if (c.blocks >= 0) levThreadTestFailNodeBlock(c.site, c.blocks);
    if (c.mathCode) levThreadTestMathError(c.site, c.mathCode);
    const auto got = levelize("inj", {3, 5, 'F'}, true, false);
    levThreadTestFailNodeBlock(c.site, -1);
    levThreadTestMathError(LevTestSite::kLevelWorkers, 0);
    levThreadTestMathError(LevTestSite::kComboWorkers, 0);
    ASSERT_EQ(got.size(), serial.size());
    for (std::size_t g = 0; g < got.size(); ++g) {
      GroupResult expected = serial[g];
      EXPECT_EQ(got[g].levels, expected.levels) << c.message;
      EXPECT_EQ(got[g].raws, expected.raws) << c.message;
      EXPECT_EQ(got[g].combos, expected.combos) << c.message;
    }
    // A worker failure is reported as such; the merge runs on the calling thread.
    EXPECT_EQ(log.has(174, 66), c.site != LevTestSite::kMerge) << c.message;
    EXPECT_TRUE(log.has(174, c.message)) << c.message;
    EXPECT_GE(got.back().designRc, 1012) << c.message;
  }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// Thread services whose thread creation fails from the n-th call on.
class FailingThreads final : public JzThreadServices {
 public:
  FailingThreads(JzThreadServices* real, int failAt) : real_(real), left_(failAt) {}
  JzEvent* createEvent(const JzEventAttributes* a, int x, int y) override { return real_->createEvent(a, x, y); }
  JzThread* createThread(const JzThreadCreateRecord& r) override { return left_-- > 0 ? real_->createThread(r) : nullptr; }
  JzThread* currentThread() override { return real_->currentThread(); }
  JzWaiter* defaultWaiter() override { return real_->defaultWaiter(); }

 private:
  JzThreadServices* real_;
  int left_;
};

TEST_F(ThreadedLevels, AFailedStartStopsTheWorkersAlreadyRunning) {
  writeRandom("st", 5, 1, 30);
  const auto serial = levelize("st", {});
  JzThreadServices* real = &jzThreads();
  // 3 workers: the level pass fails at its second thread; the combination pass at its second.
  for (int failAt : {1, 4}) {
    FailingThreads failing(real, failAt);
    jzKernel().threads = &failing;
    LogCapture log;
    const auto got = levelize("st", {3, 4}, false, false);
    jzKernel().threads = real;
    EXPECT_EQ(got, serial) << failAt;
    EXPECT_FALSE(log.has(174, 66));  // a start-up that fails is silent
  }
}

TEST_F(ThreadedLevels, RetainedWorkersServeAFurtherDesign) {
  writeRandom("rt", 9, 1, 40);
  // The fixed design, then a second design over the same variable records with other effects.
  auto run = [&](int threads, bool retain) {
    std::vector<std::vector<int>> out;
    runStep([&] {
      DataSet* ds = xdsopen("rt");
      xytexit([ds] { xoclose(ds, 0); });
      xbynext(ds);
      LevContext* d = makeDesign(ds, {"a", "b", "c"}, {}, {{{}, {0}, {}}, {{}, {0, 1}, {}}});
      LevRunContext* r = makeRun(ds, d);
      if (threads) {
        r->threads = poolRecord<LevThreadSet>(stepPool());
        r->threads->nThreads = threads;
        r->threads->retain = retain;
        r->threaded = 1;
      }
      ASSERT_EQ(zlevrgi(r), 0);
      auto* d2 = poolRecord<LevContext>(stepPool());
      *d2 = *d;
      LevContext* other = makeDesign(ds, {"a", "b", "c"}, {}, {{{}, {2}, {1}}, {{}, {1, 2}, {}}}, true);
      d2->nEffects = other->nEffects;
      d2->effects = other->effects;
      d2->effectValues = other->effectValues;
      for (int e = 0; e < d2->nEffects; ++e) d2->effects[e].design = d2;
      zlevtrm(r, 2);
      r->design = d2;
      ASSERT_EQ(zlevrgi(r), 0);
      if (threads && retain) {
        EXPECT_EQ(r->threads->comboReady, 1);  // the workers were kept
      }
      for (LevContext* x : {d, d2})
        for (int e = 0; e < x->nEffects; ++e) out.push_back(combos(x->effects[e]));
      zlevtrm(r, -1);
    });
    return out;
  };
  const auto serial = run(0, false);
  EXPECT_EQ(run(2, true), serial);
  EXPECT_EQ(run(3, false), serial);
}

}  // namespace
}  // namespace qrv
