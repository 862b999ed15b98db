// SPLINE options: defaults, conflicts and their messages, list clean-up, the first-pass estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "effects/spline.h"
#include "effects/statement_options.h"
#include "host/log.h"
#include "host/step.h"
#include "runtime/missing_value.h"
#include "tests/effects/option_node.h"

namespace qrv::efttest {
namespace {

using namespace eftopt;

// Each message becomes "catalog/number" in the order logged, such as "174/88", so comparing these
// lists checks order and repeats as well as presence. The message inserts are dropped; tests that
// need them read the log itself.
std::vector<std::string> messageList(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& m : log.messages()) out.push_back(std::to_string(m.catalog) + "/" + std::to_string(m.number));
  return out;
}

// The outcome of one parse() call. A result of -1 means that pass never ran: after a failed first
// pass, second stays -1 while msgs and knots stay empty. Each pass fills its own record, scratch
// for the first and spline for the second.
struct Parsed {
  int first = -1, second = -1;
  int rc = 0;
  EftSplineRec scratch{}, spline{};
  std::vector<std::string> firstMsgs, msgs;
  std::vector<double> knots;
};

// Runs both passes over the node as the EFFECT statements do; the second only after a first
// pass that went through.
Parsed parse(OptionNode& n, int nVars = 1) {
  Parsed p;
  LogCapture log;
  runStep([&] {
    // One context serves both passes, so a return code raised by the first is still there when rc
    // is read at the end.
    LevContext d{};
    p.first = zlevPartialParseSpline(&d, &p.scratch, nVars, &n.node, "sp", 2);
    p.firstMsgs = messageList(log);
    // Clearing here keeps the two message lists apart. Without it msgs would repeat what the first
    // pass logged.
    log.clear();
    if (p.first == 0) {
      p.second = zlevParseSpline(&d, &p.spline, nVars, &n.node, "sp", 2);
      // nKnots is the length of whichever list is set. The values are copied while the step is
      // still running, so the checks never read through the record's pointer afterwards. When only
      // a number of knots is given, both pointers are null and knots stays empty.
      const double* list = p.spline.knotList ? p.spline.knotList : p.spline.percentileList;
      if (list) p.knots.assign(list, list + p.spline.nKnots);
    }
    p.rc = d.rc;
    p.msgs = messageList(log);
  });
  return p;
}

using Strings = std::vector<std::string>;

TEST(SplineOptions, DefaultsConflictsAndCleanedLists) {
  // Here second, msgs and rc are what the second pass must give. The loop itself requires the
  // first pass to return 0 without messages, even in the cases whose second pass fails.
  struct Case {
    const char* what;
    std::function<void(OptionNode&)> options;
    int second;
    Strings msgs;
    int rc;
    std::function<void(const Parsed&)> check;
  };
  const Case cases[] = {
      {"no options", [](OptionNode&) {}, 0, {}, 0,
       [](const Parsed& p) {
         EXPECT_EQ(p.spline.basis, kBasisBSpline);
         EXPECT_EQ(p.spline.degree, 3);
         EXPECT_EQ(p.spline.knotMethod, kKnotEqual);
         EXPECT_EQ(p.spline.nKnots, 3);
         EXPECT_EQ(p.spline.powerColumns, kPowersAndIntercept);
         EXPECT_TRUE(isMissing(p.spline.knotMin) && isMissing(p.spline.knotMax));
         EXPECT_NE(p.spline.knotCounts, nullptr);
       }},
      {"NATURALCUBIC", [](OptionNode& n) { n.bit(kBitNaturalCubic); }, 0, {}, 0,
       [](const Parsed& p) {
         // NATURALCUBIC alone switches to the truncated power basis silently. The next case names
         // another basis and degree explicitly, and the same override then costs two warnings and
         // return code 4.
         EXPECT_EQ(p.spline.basis, kBasisTPF);
         EXPECT_EQ(p.spline.degree, 3);
       }},
      {"NATURALCUBIC BASIS=BSPLINE DEGREE=2",
       [](OptionNode& n) { n.bit(kBitNaturalCubic).number(kSlotBasis, 1).number(kSlotSplineDegree, 2); }, 0,
       {"174/88", "174/87"}, 4,
       [](const Parsed& p) {
         EXPECT_EQ(p.spline.basis, kBasisTPF);
         EXPECT_EQ(p.spline.degree, 3);
       }},
      {"BASIS=TPF MULTISCALE", [](OptionNode& n) { n.number(kSlotBasis, 2).number(kSlotKnotMethod, 2); }, 0,
       {"174/26"}, 4,
       [](const Parsed& p) {
         // The fallback is to the plain default of three equally spaced knots. separate must be 0
         // as well, since MULTISCALE with a B-spline basis sets it to 1.
         EXPECT_EQ(p.spline.knotMethod, kKnotEqual);
         EXPECT_EQ(p.spline.nKnots, 3);
         EXPECT_EQ(p.spline.separate, 0);
       }},
      {"BASIS=TPF LISTWITHBOUNDARY(1 2 3)",
       [](OptionNode& n) { n.number(kSlotBasis, 2).number(kSlotKnotMethod, 6).list(kSlotKnotList, {1, 2, 3}); }, 0,
       {"174/60"}, 4,
       [](const Parsed& p) {
         // The method changes to a plain list, but no value is dropped as a boundary: all three
         // remain knots.
         EXPECT_EQ(p.spline.knotMethod, kKnotList);
         EXPECT_EQ(p.knots, (std::vector<double>{1, 2, 3}));
       }},
      {"BASIS=TPF KNOTMIN DATABOUNDARY",
       [](OptionNode& n) { n.number(kSlotBasis, 2).number(kSlotKnotMin, 0).bit(kBitDataBoundary); }, 0,
       {"174/27", "174/28"}, 4, [](const Parsed& p) { EXPECT_EQ(p.spline.knotMin, 0); }},
      {"BASIS=TPF(NOINT NOPOWERS)", [](OptionNode& n) { n.number(kSlotBasis, 2).bit(kBitNoInt).bit(kBitNoPowers); },
       0, {}, 0, [](const Parsed& p) { EXPECT_EQ(p.spline.powerColumns, kPowersNone); }},
      {"BASIS=TPF(NOINT)", [](OptionNode& n) { n.number(kSlotBasis, 2).bit(kBitNoInt); }, 0, {}, 0,
       [](const Parsed& p) { EXPECT_EQ(p.spline.powerColumns, kPowersOnly); }},
      {"DATABOUNDARY KNOTMIN=0", [](OptionNode& n) { n.bit(kBitDataBoundary).number(kSlotKnotMin, 0); }, 0,
       {"174/29"}, 4, [](const Parsed& p) { EXPECT_TRUE(isMissing(p.spline.knotMin)); }},
      {"LISTWITHBOUNDARY KNOTMAX",
       [](OptionNode& n) {
         // Seven values are enough at the default degree 3, so only KNOTMAX= is complained about
         // and dropped; the five values of the next case are too few and fail.
         n.number(kSlotKnotMethod, 6).list(kSlotKnotList, {0, 0, 0, 1, 2, 2, 2}).number(kSlotKnotMax, 9);
       },
       0, {"174/68"}, 4, [](const Parsed& p) { EXPECT_TRUE(isMissing(p.spline.knotMax)); }},
      {"LISTWITHBOUNDARY(1 2 3 4 5) of degree 3",
       [](OptionNode& n) { n.number(kSlotKnotMethod, 6).list(kSlotKnotList, {1, 2, 3, 4, 5}); }, 1, {"174/61"},
       1012, {}},
      {"LIST(5 1 3 3 3 3 3)", [](OptionNode& n) { n.number(kSlotKnotMethod, 3).list(kSlotKnotList, {5, 1, 3, 3, 3, 3, 3}); },
       0, {"174/62"}, 4,
       [](const Parsed& p) {
         // The list is sorted, and a value may occur at most degree + 1 = 4 times. One of the five
         // 3s goes, which takes the count from 7 to 6.
         EXPECT_EQ(p.knots, (std::vector<double>{1, 3, 3, 3, 3, 5}));
         EXPECT_EQ(p.spline.nKnots, 6);
       }},
      {"NATURALCUBIC LIST(1 2 2 3)",
       [](OptionNode& n) { n.bit(kBitNaturalCubic).number(kSlotKnotMethod, 3).list(kSlotKnotList, {1, 2, 2, 3}); }, 1,
       {"174/90"}, 1012, {}},
      {"RANGEFRACTIONS(0.5 0.25)", [](OptionNode& n) { n.number(kSlotKnotMethod, 4).list(kSlotKnotList, {0.5, 0.25}); },
       0, {}, 0, [](const Parsed& p) { EXPECT_EQ(p.knots, (std::vector<double>{0.25, 0.5})); }},
      {"MULTISCALE defaults", [](OptionNode& n) { n.number(kSlotKnotMethod, 2); }, 0, {}, 0,
       [](const Parsed& p) {
         EXPECT_EQ(p.spline.startScale, 0);
         EXPECT_EQ(p.spline.endScale, 7);
         EXPECT_EQ(p.spline.separate, 1);
         // The first pass must already set separate in its own record, not leave it to the second.
         EXPECT_EQ(p.scratch.separate, 1);
       }},
      {"PERCENTILES(4)", [](OptionNode& n) { n.number(kSlotKnotMethod, 5).number(kSlotKnotCount, 4, 2); }, 0, {}, 0,
       [](const Parsed& p) {
         EXPECT_EQ(p.spline.percentileForm, kPercentileCount);
         EXPECT_EQ(p.spline.nKnots, 4);
       }},
      {"DEGREE=0 B-spline", [](OptionNode& n) { n.number(kSlotSplineDegree, 0); }, 0, {}, 0,
       [](const Parsed& p) { EXPECT_EQ(p.spline.degree, 0); }},
      {"DEGREE=0 truncated power", [](OptionNode& n) { n.number(kSlotSplineDegree, 0).number(kSlotBasis, 2); }, 0, {},
       0, [](const Parsed& p) { EXPECT_EQ(p.spline.degree, 0); }},
      {"SPLIT", [](OptionNode& n) { n.bit(kBitSplit); }, 0, {}, 0,
       [](const Parsed& p) {
         EXPECT_EQ(p.spline.split, 1);
         EXPECT_EQ(p.spline.separate, 1);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every case needs a fresh node, because the first pass can write cleaned options back into
    // it.
    OptionNode n;
    k.options(n);
    const Parsed p = parse(n);
    EXPECT_EQ(p.first, 0);
    EXPECT_EQ(p.firstMsgs, Strings{});  // the first pass writes no conflicts
    EXPECT_EQ(p.second, k.second);
    EXPECT_EQ(p.msgs, k.msgs);
    EXPECT_EQ(p.rc, k.rc);
    // Cases that fail in the second pass carry no check, and calling an empty std::function would
    // throw.
    if (k.check) k.check(p);
  }
}

TEST(SplineOptions, PercentileListsAreCleanedOnceInTheFirstPass) {
  {
    // Repeated percentiles: the first pass warns once and stores the cleaned length back.
    OptionNode n;
    // Five copies of 50 exceed the 4 allowed at degree 3, so one is removed and 6 values become 5.
    n.number(kSlotKnotMethod, 5).list(kSlotKnotCount, {50, 10, 50, 50, 50, 50});
    const Parsed p = parse(n);
    EXPECT_EQ(p.firstMsgs, Strings{"174/62"});
    EXPECT_EQ(p.msgs, Strings{});
    EXPECT_EQ(p.knots, (std::vector<double>{10, 50, 50, 50, 50}));
    EXPECT_EQ(p.spline.nKnots, 5);
    // The shortened length in the node is why the second pass finds nothing left to warn about.
    EXPECT_EQ(n.slots[kSlotKnotCount].value.list.count, 5);
  }
  {
    // An empty list stands for PERCENTILES(3): the option becomes that, and no list is read.
    OptionNode n;
    n.number(kSlotKnotMethod, 5).list(kSlotKnotCount, {});
    const Parsed p = parse(n);
    EXPECT_EQ(p.firstMsgs, Strings{"174/95"});
    EXPECT_EQ(p.msgs, Strings{});
    // The 4 comes from the first pass's warning, kept in the shared context although the second
    // pass logs nothing.
    EXPECT_EQ(p.rc, 4);
    EXPECT_EQ(n.slots[kSlotKnotCount].present, kPercentileCount);
    EXPECT_EQ(n.slots[kSlotKnotCount].value.number, 3);
    EXPECT_EQ(p.spline.percentileForm, kPercentileCount);
    EXPECT_EQ(p.spline.nKnots, 3);
    EXPECT_EQ(p.spline.percentileList, nullptr);
  }
  {
    // A percentile outside [0, 100] fails the first pass with code 3 (first offending value).
    OptionNode n;
    n.number(kSlotKnotMethod, 5).list(kSlotKnotCount, {20, 120, -1});
    // This block runs the first pass directly instead of through parse(), which keeps only message
    // numbers, because the insert has to be checked too.
    LogCapture log;
    int rc = 0, first = 0;
    runStep([&] {
      LevContext d{};
      EftSplineRec s{};
      first = zlevPartialParseSpline(&d, &s, 1, &n.node, "sp", 2);
      rc = d.rc;
    });
    EXPECT_EQ(first, kSplineBadPercent);
    EXPECT_EQ(rc, 1012);
    EXPECT_EQ(messageList(log), Strings{"174/96"});
    // 120 is reported and not -1, so the first offender counts in the order written, not in sorted
    // order.
    EXPECT_EQ(log.find(174, 96).inserts, Strings{"120"});
  }
}

TEST(SplineOptions, FirstPassColumnEstimate) {
  struct Case {
    const char* what;
    std::function<void(OptionNode&)> options;
    // What the first pass returns: 0, or the code that also keeps parse() from running the second
    // pass. A basis estimated to have no columns gives kSplineFailed. Natural cubic EQUAL(2) has 2
    // - 2 = 0 knot columns, so it passes only while the power columns remain.
    int result;
    Strings msgs;
  };
  const Case cases[] = {
      {"natural cubic EQUAL(2)", [](OptionNode& n) { n.bit(kBitNaturalCubic).number(kSlotKnotCount, 2); }, 0, {"174/86"}},
      {"natural cubic EQUAL(2) NOPOWERS",
       [](OptionNode& n) { n.bit(kBitNaturalCubic).number(kSlotKnotCount, 2).number(kSlotBasis, 2).bit(kBitNoPowers); },
       kSplineFailed, {"174/86"}},
      // Natural cubic splines with NOPOWERS and 3 or 4 knots have 1 or 2 knot columns.
      {"natural cubic EQUAL(3) NOPOWERS",
       [](OptionNode& n) { n.bit(kBitNaturalCubic).number(kSlotKnotCount, 3).number(kSlotBasis, 2).bit(kBitNoPowers); },
       0, {}},
      {"natural cubic EQUAL(4) NOPOWERS",
       [](OptionNode& n) { n.bit(kBitNaturalCubic).number(kSlotKnotCount, 4).number(kSlotBasis, 2).bit(kBitNoPowers); },
       0, {}},
      {"TPF EQUAL(0) NOPOWERS", [](OptionNode& n) { n.number(kSlotKnotCount, 0).number(kSlotBasis, 2).bit(kBitNoPowers); },
       kSplineFailed, {}},
      {"TPF EQUAL(1) NOPOWERS", [](OptionNode& n) { n.number(kSlotKnotCount, 1).number(kSlotBasis, 2).bit(kBitNoPowers); },
       0, {}},
      {"MULTISCALE(5, 3)",
       [](OptionNode& n) { n.number(kSlotKnotMethod, 2).number(kSlotStartScale, 5).number(kSlotEndScale, 3); },
       kSplineBadScales, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OptionNode n;
    k.options(n);
    // parse() goes on to the second pass when the first returns 0, but only first-pass results are
    // compared here.
    const Parsed p = parse(n);
    EXPECT_EQ(p.first, k.result);
    EXPECT_EQ(p.firstMsgs, k.msgs);
  }
}

TEST(SplineOptions, ColumnsPerScaleFollowTheBasis) {
  // Fields not set here stay zero. The powers argument shows in the counts below: 2 adds degree +
  // 1 columns to a truncated power basis, 1 adds degree, and 0 adds none.
  auto spline = [](std::uint8_t method, std::uint8_t basis, int K, int degree, std::uint8_t powers, bool natural) {
    EftSplineRec s{};
    s.knotMethod = method;
    s.basis = basis;
    s.nKnots = K;
    s.degree = degree;
    s.powerColumns = powers;
    s.naturalCubic = natural;
    return s;
  };
  // A B-spline basis has knots + degree + 1 columns: 3 + 3 + 1 = 7, and at degree 0, 3 + 0 + 1 =
  // 4.
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisBSpline, 3, 3, 2, false), 0), 7);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisBSpline, 3, 0, 2, false), 0), 4);
  // For MULTISCALE the last argument, the scale, sets the knots and nKnots is ignored: scale 2 has
  // 2^2 = 4 knots, so 4 + 3 + 1 = 8.
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotMultiscale, kBasisBSpline, 0, 3, 2, false), 2), 8);
  // Three values at each end are boundary knots, which leaves 10 - 6 = 4 interior ones and 4 + 3 +
  // 1 = 8 columns. Degree 0 does not follow this sum: its count is the list length, 10.
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotListWithBoundary, kBasisBSpline, 10, 3, 2, false), 0), 8);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotListWithBoundary, kBasisBSpline, 10, 0, 2, false), 0), 10);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisTPF, 4, 3, 2, false), 0), 8);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisTPF, 4, 3, 1, false), 0), 7);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisTPF, 4, 3, 0, false), 0), 4);
  // A natural cubic truncated power basis has as many columns as knots, 4. Without powers and
  // intercept it has two fewer.
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisTPF, 4, 3, 2, true), 0), 4);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisTPF, 4, 3, 0, true), 0), 2);
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisTPF, 2, 3, 2, true), 0), 2);
  // With a B-spline basis the natural flag takes off two columns: 5 + 3 + 1 - 2 = 7.
  EXPECT_EQ(splineColumnsPerScale(spline(kKnotEqual, kBasisBSpline, 5, 3, 2, true), 0), 7);
}

TEST(SplineOptions, ShellSortAndRepeatedKnotRule) {
  // A fixed seed keeps failures repeatable, and drawing only from 0 to 9 forces ties in the longer
  // arrays.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> value(0, 9);
  // The sizes include the empty and one-element arrays, where there is nothing to sort.
  for (int n : {0, 1, 2, 3, 5, 8, 9, 33}) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) x = value(gen);
    std::vector<double> expected = v;
    std::sort(expected.begin(), expected.end());
    zlevQSort(v.data(), n);
    EXPECT_EQ(v, expected) << n;
  }
  LogCapture log;
  std::vector<double> list{1, 1, 1, 1, 2, 3, 3, 3};
  EftSplineRec s{};
  // Degree 1 allows two copies of a value, so two 1s and one 3 are removed and 8 knots become 5.
  s.degree = 1;
  s.knotList = list.data();
  s.nKnots = 8;
  EXPECT_EQ(zlevRepeatedKnotCheck(&s, 1, "sp", 2), 1);
  EXPECT_EQ(s.nKnots, 5);
  // The check compacts the caller's array in place. The vector still holds 8 elements, and only
  // the first nKnots count.
  EXPECT_EQ(std::vector<double>(list.begin(), list.begin() + 5), (std::vector<double>{1, 1, 2, 3, 3}));
  EXPECT_EQ(log.find(174, 62).inserts, (Strings{"sp", "2"}));
  // A second call on the cleaned list returns 0: nothing is left to remove.
  EXPECT_EQ(zlevRepeatedKnotCheck(&s, 1, "sp", 2), 0);
}

}  // namespace
}  // namespace qrv::efttest
