// Iteration on data against the dense solution of the same equations, and what the solver
// reports: iterations, its limit, the iteration-history rows and the LOGNOTE trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/log.h"
#include "mme/solve.h"
#include "platform/output.h"
#include "shell/table_output.h"
#include "tests/mme/mme_fixture.h"

namespace qrv::test {
namespace {

struct Case {
  std::string name;
  std::vector<StatementDef> statements;
  std::vector<double> theta;  // every parameter in layout order
  bool weighted;
  bool hasRepeated = false;
  RepeatedDef repeated{};
  bool noProfile = false;
};

// Every G TYPE (several subjects, GROUP= levels with parameters of their own), and R sides with
// missing and out-of-order positions.
std::vector<Case> cases() {
  return {
      {"VC and CS", {{kCovVC, 1, {2, 1}, 3, 2}, {kCovCS, 1, {3}, 2, 1}}, {2.0, 0.5, 1.0, 0.8, 1.5, 0.4, 1.0}, true},
      {"UN and TOEP(1)", {{kCovUN, kBandFull, {2}, 3, 2}, {kCovTOEP, 1, {2}, 3, 1}},
       {1.2, 0.3, 0.9, 1.0, -0.2, 0.6, 0.8, 1.0}, false},
      {"AR(1), CSH and CHOL", {{kCovAR, 1, {3}, 2, 2}, {kCovCSH, 1, {3}, 2, 1}, {kCovCHOL, kBandFull, {3}, 1, 1}},
       {2.0, 0.6, 1.0, -0.4, 1.0, 2.0, 0.5, 0.3, 1.1, -0.2, 0.7, 0.4, 0.1, 0.9, 1.0}, true},
      {"UC and UCH", {{kCovUC, 1, {3}, 2, 1}, {kCovUCH, 1, {2}, 3, 1}}, {1.7, -0.2, 0.6, 1.4, 0.45, 1.0}, false},
      {"the animal effect of a pedigree and VC", {{kCovVC, 1, {14}, 1, 1, kInbredPedigree}, {kCovVC, 1, {3}, 2, 1}},
       {1.3, 0.7, 1.0}, true},
      {"REPEATED AR(1) profiled", {{kCovCS, 1, {2}, 4, 1}}, {1.2, 0.3, 0.55, 1.0}, true, true, {kCovAR, 3, 4, 1}},
      // Each level's own R block must serve its sub-matrices.
      {"REPEATED UN with GROUP= NOPROFILE", {{kCovVC, 1, {2}, 4, 1}},
       {0.9, 1.0, 0.3, 1.2, -0.2, 0.4, 0.8, 2.5, -0.6, 0.7, 0.3, 0.2, 1.6}, true, true, {kCovUN, 3, 4, 2}, true},
  };
}

class IterateOnData : public MmeFixture {
 protected:
  void set(const Case& c) {
    fresh();
    ctx->noProfile = c.noProfile;
    ctx->unitResidual = !c.noProfile;
    ctx->sigma2 = 1.0;
    layout(3, c.statements, c.theta, c.hasRepeated ? &c.repeated : nullptr);
    makeRows(c.hasRepeated ? 0 : 60, 29, c.weighted);
    solutionStore.assign(ctx->mmeOrder, 0.0);
    ctx->solution = solutionStore.data();
  }

  // The dense solution of the reference equations.
  std::vector<double> dense() const {
    const Reference ref = reference();
    const Matrix inv = inverse(ref.m);
    std::vector<double> x(ref.rhs.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j) x[i] += inv[i][j] * ref.rhs[j];
    return x;
  }

  // Solves in a step from zero rhs; the solver's result.
  int iod(std::int64_t limit, double tolerance, std::int64_t* iterations, const std::function<void()>& before = {}) {
    int result = -1;
    std::fill(rhsStore.begin(), rhsStore.end(), 0.0);
    EXPECT_EQ(withRows([&] {
                if (before) before();
                result = QrvSolveIOD(ctx.get(), limit, iterations, tolerance);
              }),
              0);
    return result;
  }

  std::vector<double> solutionStore;
};

TEST_F(IterateOnData, SolvesTheEquationsOfEveryStructure) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    set(c);
    std::int64_t iterations = -1;
    ASSERT_EQ(iod(1000, 1e-12, &iterations), kIodConverged);
    EXPECT_GT(iterations, 0);
    const std::vector<double> want = dense();
    const Reference ref = reference();
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(solutionStore[i], want[i], 1e-8 * scale) << "column " << i;
      EXPECT_NEAR(rhsStore[i], ref.rhs[i], 1e-10 * (1 + std::fabs(ref.rhs[i]))) << "rhs " << i;
    }
  }
}

// A column whose diagonal is below SINGULAR= (a covariate that is 0 in every row) gets no
// preconditioner and keeps its starting value 0; the other columns still solve their equations.
TEST_F(IterateOnData, ColumnBelowSingularStaysZero) {
  set(cases()[0]);
  for (Obs& o : obs)
    for (auto& [column, value] : o.entries)
      if (column == 2) value = 0.0;
  std::int64_t iterations = 0;
  ASSERT_EQ(iod(1000, 1e-12, &iterations), kIodConverged);
  EXPECT_EQ(solutionStore[2], 0.0);
  // K s = r on every other row of the equations.
  Reference ref = reference();
  for (std::size_t i = 0; i < ref.rhs.size(); ++i) {
    if (i == 2) continue;
    double ks = 0;
    for (std::size_t j = 0; j < ref.rhs.size(); ++j) ks += ref.m[i][j] * solutionStore[j];
    EXPECT_NEAR(ks, ref.rhs[i], 1e-8 * (1 + std::fabs(ref.rhs[i]))) << "row " << i;
  }
}

// The history routine as the table code behaves: its first call defines the table, every later
// call is one row.
std::vector<std::int64_t> historyRows;
std::int32_t recordHistory(QrvContext* ctx) {
  if (!ctx->iterHistoryOpen) {
    TableContext* tc = ctx->tables;
    QrvSetUpTable(tc, "IterHistory", nullptr, 470, -1);
    QrvAddColumnL(tc, "Iteration", &ctx->solverIteration, 473);
    QrvAddColumnD(tc, "Change", &ctx->solverChange, 477);
    wobmth(tc->table, nullptr, kYdlEndColumns, 0, nullptr);
    QrvOutputTable(tc, "Stat.Quorvel.IterHistory");
    ctx->iterHistoryOpen = 1;
    return 0;
  }
  historyRows.push_back(ctx->solverIteration);
  ctx->lastHistoryIteration = ctx->solverIteration;
  return 0;
}

// Rows every ITPRINT= iterations and one for the last; a limit that stops the solve is its
// result, with the rows up to it; nothing at all without an iteration limit, under NOPRINT, or
// when the start already satisfies the criterion.
TEST_F(IterateOnData, IterationHistoryAndLimit) {
  const Case c = cases()[0];
  set(c);
  std::int64_t converged = 0;
  ASSERT_EQ(iod(1000, 1e-10, &converged), kIodConverged);
  ASSERT_GT(converged, 6);
  const std::vector<double> done = solutionStore;

  TableRoutine saved = resultTableRoutines().iterHistory;
  resultTableRoutines().iterHistory = recordHistory;
  struct Run {
    const char* what;
    std::int64_t itPrint, limit;
    double tolerance;
    std::int16_t noPrint;
    int result;
    std::int64_t iterations;
    std::vector<std::int64_t> rows;
  };
  std::vector<std::int64_t> everyThird;
  for (std::int64_t l = 3; l <= converged; l += 3) everyThird.push_back(l);
  if (converged % 3 != 0) everyThird.push_back(converged);
  const Run runs[] = {
      {"ITPRINT=3", 3, 1000, 1e-10, 0, kIodConverged, converged, everyThird},
      {"ITPRINT at the last iteration", converged, 1000, 1e-10, 0, kIodConverged, converged, {converged}},
      {"limit", 2, 5, 1e-10, 0, kIodIterationLimit, 5, {2, 4, 5}},
      {"NOPRINT", 3, 1000, 1e-10, 1, kIodConverged, converged, {}},
      {"ITPRINT=0", 0, 1000, 1e-10, 0, kIodConverged, converged, {}},
      {"tolerance 1", 3, 1000, 1.0, 0, kIodConverged, 0, {}},
      {"limit 0", 3, 0, 1e-10, 0, kIodConverged, 0, {}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    historyRows.clear();
    solutionStore.assign(ctx->mmeOrder, 0.0);
    ctx->blupItPrint = r.itPrint;
    ctx->noPrint = r.noPrint;
    ctx->lastHistoryIteration = 0;
    std::int64_t iterations = -1;
    EXPECT_EQ(iod(r.limit, r.tolerance, &iterations, [&] { QrvYDLInit(ctx.get()); }), r.result);
    EXPECT_EQ(iterations, r.iterations);
    EXPECT_EQ(historyRows, r.rows);
    EXPECT_EQ(ctx->iterHistoryOpen, 0);
    if (r.result == kIodConverged && r.iterations > 0) {
      EXPECT_EQ(solutionStore, done);
    }
    if (r.limit == 0) {
      EXPECT_EQ(solutionStore, std::vector<double>(ctx->mmeOrder, 0.0));
    }
  }
  resultTableRoutines().iterHistory = saved;
}

// LOGNOTE writes one note before every iteration, with the iterations completed.
TEST_F(IterateOnData, LogNoteTracesIterations) {
  set(cases()[3]);
  ctx->logNote = 1;
  LogCapture log;
  std::int64_t iterations = 0;
  ASSERT_EQ(iod(1000, 1e-10, &iterations), kIodConverged);
  std::vector<std::string> seen;
  for (const LogRecord& m : log.messages())
    if (m.catalog == 856 && m.number == 819) seen.push_back(m.inserts.at(0));
  ASSERT_EQ(static_cast<std::int64_t>(seen.size()), iterations);
  for (std::int64_t l = 0; l < iterations; ++l) EXPECT_EQ(seen[l], std::to_string(l));
}

}  // namespace
}  // namespace qrv::test
