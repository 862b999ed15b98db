// Building the mixed model equations from the utility rows of a crossed design, beside one
// factorization of the matrix they produce.
//
// Design: 500,000 used rows; fixed: intercept, 9 dummies of a 10-level factor, 2 covariates;
// RANDOM A (20,000 levels) and RANDOM B (2,000 levels), TYPE=VC each.
//   BM_MmeAssemble        mode-1 build: one pass over UTDATA, Z'Z kept, G^- positions as zeros
//   BM_MmeUpdate          new variances: G^- rebuilt and written into M in place, no pass
//   BM_MmeActiveAssemble  mode-3 build: a pass over UTDATA with G^- of the current variances
//   BM_MmeReadRows        the pass over UTDATA alone
//   BM_MmeFactor          one factorization of the same M (values changed in place)
//   BM_MmeAnalyzeAndFactor  ordering, analysis and factorization of the same M
//   BM_MmeLikelihoodPoint new variances: G^- into M in place, solve, inverse diagonal (what one
//                         objective evaluation does with the equations)
//   BM_MmeGradientAndAI   at that point, the analytic gradient and the average-information matrix
//                         (NOPROFILE: both variances and the residual free); goal: at most 3x the
//                         evaluation above
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "bench/crossed_vc_layout.h"

#include <memory>
#include <random>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/jzesm/sparse_ldl.h"
#include "estimate/gradient.h"
#include "host/step.h"
#include "levelize/design.h"
#include "mme/equations.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr std::int64_t kRows = 500000, kLevelsA = 20000, kLevelsB = 2000, kFixed = 12;
constexpr std::int64_t kOrder = kFixed + kLevelsA + kLevelsB;

struct Group {
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  QrvContext ctx;
  RandomSpec specs[2]{};
  EffectRec effects[2]{};
  MatrixObject* blocks[2]{};
  std::vector<double> theta{0.5, 2.0, 1.0};
  std::vector<double> rhs = std::vector<double>(kOrder), values = std::vector<double>(kOrder + 2);
  std::vector<std::int64_t> index = std::vector<std::int64_t>(kOrder + 2), parmMap = std::vector<std::int64_t>(kOrder);
  RowBuffers buffers;
  UtilFileSet files{};

  Group() {
    ctx.matrixManager = service->createManager();
    ctx.nFixedColumns = kFixed;
    ctx.nRandomColumns = kLevelsA + kLevelsB;
    ctx.mmeOrder = ctx.mmeOrder2 = kOrder;
    ctx.nRandom = 2;
    ctx.nRandomEffects = 2;
    ctx.theta = theta.data();
    bench::layOutCrossedVc(ctx, specs, effects, blocks, theta, kLevelsA, kLevelsB);
    ctx.matrixManager->createSparse(&ctx.mmeMatrix, kOrder);
    ctx.matrixManager->createSparse(&ctx.zzMatrix, kLevelsA + kLevelsB);
    ctx.rhs = rhs.data();
    buffers.rowIndexBuffer = index.data();
    buffers.columnParmMap = parmMap.data();
    ctx.rowBuffers = &buffers;
    ctx.rowValueBuffer = values.data();
    ctx.utilFiles = &files;
  }
  ~Group() {
    ctx.matrixManager->destroy(&ctx.matrixManager);
    service->release();
  }

  // The rows of the design, written to UTDATA as the data pass does.
  void writeRows() {
    prepareUtilFile(&files, UtilFileKind::Data);
    std::mt19937_64 gen(2026);
    std::normal_distribution<double> normal;
    std::int64_t idx[7];
    double val[7];
    for (std::int64_t r = 0; r < kRows; ++r) {
      const auto level = static_cast<std::int64_t>(gen() % 10);
      std::int64_t n = 0;
      idx[n] = 0, val[n++] = 1.0;
      if (level > 0) idx[n] = level, val[n++] = 1.0;
      idx[n] = 10, val[n++] = normal(gen);
      idx[n] = 11, val[n++] = normal(gen);
      idx[n] = kFixed + static_cast<std::int64_t>(gen() % kLevelsA), val[n++] = 1.0;
      idx[n] = kFixed + kLevelsA + static_cast<std::int64_t>(gen() % kLevelsB), val[n++] = 1.0;
      const std::int64_t fixed = n - 2;
      idx[n] = fixed, idx[n + 1] = -1;
      val[n] = 3.0 + normal(gen), val[n + 1] = 1.0;
      writeUtilRow(files.data, {kRowUsed, n, idx, val});
    }
    ctx.nUtilRows = kRows;
    ctx.maxRowNonzeros = 6;
  }
};

// Each benchmark runs inside a step: the utility file lives as long as the step.
template <class Body>
void inStep(Body body) {
  runStep([&] {
    Group g;
    g.writeRows();
    body(g);
    xexit(0);
  });
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void BM_MmeAssemble(benchmark::State& state) {
  inStep([&](Group& g) {
    QrvSetUpMMEq(&g.ctx, kMmePattern);
    const long faults = minorFaults();
    for (auto _ : state) QrvSetUpMMEq(&g.ctx, kMmePattern);
    state.counters["nnz"] = static_cast<double>(g.ctx.mmeMatrix->nnz);
    // First touches of fresh pages: on virtual machines each costs more than the work on its page.
    state.counters["faultsPerBuild"] = static_cast<double>(minorFaults() - faults) / static_cast<double>(state.iterations());
  });
}

// The pass over UTDATA alone, which every build makes.
void BM_MmeReadRows(benchmark::State& state) {
  inStep([&](Group& g) {
    for (auto _ : state) {
      xcpntd(g.files.data, 0.0);
      UtilRowReader reader(g.files.data, kRows, asRead);
      double sum = 0;
      for (const std::vector<UtilRow>* rows; !(rows = &reader.next())->empty();)
        for (const UtilRow& row : *rows) sum += row.response();
      benchmark::DoNotOptimize(sum);
    }
  });
}

void BM_MmeUpdate(benchmark::State& state) {
  inStep([&](Group& g) {
    QrvSetUpMMEq(&g.ctx, kMmePattern);
    double v = 0.5;
    for (auto _ : state) {
      g.theta[0] = v;
      v = v == 0.5 ? 0.6 : 0.5;
      QrvBuildGinv(&g.ctx, 1);
      QrvUpdateMMEq(&g.ctx);
    }
  });
}

void BM_MmeActiveAssemble(benchmark::State& state) {
  inStep([&](Group& g) {
    for (auto _ : state) QrvSetUpMMEq(&g.ctx, kMmeActiveColumns);
  });
}

void BM_MmeFactor(benchmark::State& state) {
  inStep([&](Group& g) {
    QrvSetUpMMEq(&g.ctx, kMmePattern);
    QrvBuildGinv(&g.ctx, 1);
    QrvUpdateMMEq(&g.ctx);
    g.ctx.mmeMatrix->factor(0);  // the analysis of the pattern is done once
    for (auto _ : state) {
      g.ctx.mmeMatrix->stateWord = kMatrixStateChangedInPlace;
      g.ctx.mmeMatrix->factor(0);
    }
    state.counters["rank"] = static_cast<double>(g.ctx.mmeMatrix->rank);
  });
}

// The first factorization of a new pattern: ordering and symbolic analysis included.
void BM_MmeAnalyzeAndFactor(benchmark::State& state) {
  inStep([&](Group& g) {
    QrvSetUpMMEq(&g.ctx, kMmePattern);
    QrvBuildGinv(&g.ctx, 1);
    QrvUpdateMMEq(&g.ctx);
    MatrixObject* c = g.ctx.mmeMatrix;
    const jzesm::UpperCsr csr{c->order, c->rowStarts, c->colIdx, c->values};
    jzesm::SparseLdl ldl;
    for (auto _ : state) {
      ldl.analyze(csr, kFixed);
      ldl.factor(c->values, jzesm::PivotRule{});
    }
  });
}

// The state an evaluation leaves for the gradient: NOPROFILE, every parameter free.
struct EvaluationState {
  std::vector<double> solution = std::vector<double>(kOrder), cInvDiag = std::vector<double>(kOrder);
  std::vector<double> gradient = std::vector<double>(3), information = std::vector<double>(6);
  std::vector<double> infoH = std::vector<double>(3 * kOrder), infoX = std::vector<double>(3 * kOrder);
  std::vector<double> freeParms = std::vector<double>(3);
  std::vector<std::int16_t> held = std::vector<std::int16_t>(3);
  GradientStore store;

  explicit EvaluationState(Group& g) {
    QrvContext& c = g.ctx;
    c.noProfile = c.unitResidual = 1;
    c.sigma2 = g.theta[2];
    c.heldFlags = held.data();
    c.nCovParms = c.nOptimized = 3;
    c.residualParmIndex = 2;
    c.solution = solution.data();
    c.blupSolution = solution.data() + kFixed;
    c.cInvDiag = cInvDiag.data();
    c.nUsed = kRows;
    store.gradient = gradient.data();
    store.information = information.data();
    c.gradientStore = &store;
    g.buffers.infoBlockH = infoH.data();
    g.buffers.infoBlockX = infoX.data();
    g.buffers.freeParms = freeParms.data();
    QrvSetUpMMEq(&c, kMmePattern);
  }

  static void evaluate(Group& g) {
    QrvBuildGinv(&g.ctx, 1);
    QrvUpdateMMEq(&g.ctx);
    g.ctx.mmeMatrix->solve(g.ctx.rhs, g.ctx.solution, 1);
    g.ctx.mmeMatrix->inverseDiagonal(g.ctx.cInvDiag);
    g.ctx.rankC = g.ctx.mmeMatrix->rank;
  }
};

void BM_MmeLikelihoodPoint(benchmark::State& state) {
  inStep([&](Group& g) {
    EvaluationState ev(g);
    EvaluationState::evaluate(g);
    double v = 0.5;
    for (auto _ : state) {
      g.theta[0] = v;
      v = v == 0.5 ? 0.6 : 0.5;
      EvaluationState::evaluate(g);
    }
  });
}

void BM_MmeGradientAndAI(benchmark::State& state) {
  inStep([&](Group& g) {
    EvaluationState ev(g);
    EvaluationState::evaluate(g);
    for (auto _ : state) {
      QrvGradient(&g.ctx);
      QrvHessian(&g.ctx);
    }
    state.counters["gradient0"] = ev.gradient[0];
  });
}

BENCHMARK(BM_MmeAssemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeReadRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeActiveAssemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeFactor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeAnalyzeAndFactor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeLikelihoodPoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MmeGradientAndAI)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qrv
