// The information in the printed parameters (estimate/information.h) beside one objective
// evaluation of the same equations, on two designs of two VC random effects (NOPROFILE, every
// parameter free):
//   nested:   100,000 rows; fixed intercept and covariate; RANDOM a (1,000 levels) a*b (10,000,
//             ten levels of b within each a)
//   instEval: 73,421 rows, InstEval's size; fixed the 28 cells of dept*service; RANDOM s (2,972
//             levels) d (1,128 levels), crossed
//   BM_Evaluation_*    G^-1 into the equations in place, the factorization and solve, the inverse
//                      diagonal: what one evaluation does with the equations
//   BM_GradientAndAI_* the optimizer's gradient and average information at that point
//   BM_Build_*         the equations built from the rows (one pass over UTDATA), as after a fit
//   BM_Information_*   the matrix at that point: two passes over UTDATA and one solve with a
//                      right-hand side per parameter
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/crossed_vc_layout.h"
#include "estimate/gradient.h"
#include "estimate/information.h"
#include "host/jzesm/manager.h"
#include "host/step.h"
#include "mme/equations.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "platform/supervisor.h"
#include "platform/utilfiles.h"
#include "shell/context.h"

namespace qrv {
namespace {

struct Design {
  std::int64_t rows, fixed, levelsA, levelsB;
  bool nested;  // b's levels within a's, else crossed
};

constexpr Design kNested{100000, 2, 1000, 10000, true};
constexpr Design kInstEval{73421, 28, 2972, 1128, false};

struct Group {
  const Design design;
  const std::int64_t order;
  QrvContext ctx;
  RandomSpec specs[2]{};
  EffectRec effects[2]{};
  MatrixObject* blocks[2]{};
  std::vector<double> theta{0.5, 2.0, 1.0};
  std::vector<double> rhs, values, solution, cInvDiag, infoH, infoX;
  std::vector<std::int64_t> index, parmMap;
  std::vector<std::int16_t> held = std::vector<std::int16_t>(3);
  std::vector<double> gradient = std::vector<double>(3), aiStore = std::vector<double>(6), freeParms = std::vector<double>(3);
  GradientStore store;
  RowBuffers buffers;
  UtilFileSet files{};

  Group(const Design& d, MatrixService& service)
      : design(d),
        order(d.fixed + d.levelsA + d.levelsB),
        rhs(order),
        values(order + 2),
        solution(order),
        cInvDiag(order),
        infoH(3 * order),
        infoX(3 * order),
        index(order + 2),
        parmMap(order) {
    ctx.matrixManager = service.createManager();
    ctx.nFixedColumns = d.fixed;
    ctx.nRandomColumns = d.levelsA + d.levelsB;
    ctx.mmeOrder = ctx.mmeOrder2 = order;
    ctx.nRandom = ctx.nRandomEffects = 2;
    ctx.theta = theta.data();
    bench::layOutCrossedVc(ctx, specs, effects, blocks, theta, d.levelsA, d.levelsB);
    ctx.matrixManager->createSparse(&ctx.mmeMatrix, order);
    ctx.matrixManager->createSparse(&ctx.zzMatrix, d.levelsA + d.levelsB);
    ctx.rhs = rhs.data();
    ctx.solution = solution.data();
    ctx.blupSolution = solution.data() + d.fixed;
    ctx.cInvDiag = cInvDiag.data();
    buffers.rowIndexBuffer = index.data();
    buffers.columnParmMap = parmMap.data();
    buffers.infoBlockH = infoH.data();
    buffers.infoBlockX = infoX.data();
    buffers.freeParms = freeParms.data();
    store.gradient = gradient.data();
    store.information = aiStore.data();
    ctx.gradientStore = &store;
    ctx.rowBuffers = &buffers;
    ctx.rowValueBuffer = values.data();
    ctx.utilFiles = &files;
    ctx.noProfile = ctx.unitResidual = 1;
    ctx.covKind = 2;
    ctx.sigma2 = theta[2];
    ctx.heldFlags = held.data();
    ctx.nCovParms = ctx.nOptimized = 3;
    ctx.nGParms = 2;
    ctx.residualParmIndex = 2;
    ctx.nUsed = d.rows;
  }
  // The manager goes once the step has unwound; the service outlives the step.
  ~Group() { ctx.matrixManager->destroy(&ctx.matrixManager); }

  void writeRows() {
    prepareUtilFile(&files, UtilFileKind::Data);
    std::mt19937_64 gen(2026);
    std::normal_distribution<double> normal;
    std::int64_t idx[6];
    double val[6];
    for (std::int64_t r = 0; r < design.rows; ++r) {
      std::int64_t n = 0;
      std::int64_t a = 0, b = 0;
      if (design.nested) {
        idx[n] = 0, val[n++] = 1.0;
        idx[n] = 1, val[n++] = normal(gen);
        a = static_cast<std::int64_t>(gen() % design.levelsA);
        b = a * (design.levelsB / design.levelsA) + static_cast<std::int64_t>(gen() % (design.levelsB / design.levelsA));
      } else {
        idx[n] = static_cast<std::int64_t>(gen() % design.fixed), val[n++] = 1.0;
        a = static_cast<std::int64_t>(gen() % design.levelsA);
        b = static_cast<std::int64_t>(gen() % design.levelsB);
      }
      const std::int64_t fixed = n;
      idx[n] = design.fixed + a, val[n++] = 1.0;
      idx[n] = design.fixed + design.levelsA + b, val[n++] = 1.0;
      idx[n] = fixed, idx[n + 1] = -1;
      val[n] = 3.0 + normal(gen), val[n + 1] = 1.0;
      writeUtilRow(files.data, {kRowUsed, n, idx, val});
    }
    ctx.nUtilRows = design.rows;
    ctx.maxRowNonzeros = 4;
  }

  void evaluate() {
    QrvBuildGinv(&ctx, 1);
    QrvUpdateMMEq(&ctx);
    ctx.mmeMatrix->solve(ctx.rhs, ctx.solution, 1);
    ctx.mmeMatrix->inverseDiagonal(ctx.cInvDiag);
    ctx.rankC = ctx.mmeMatrix->rank;
  }
};

// Each benchmark runs inside a step: the utility file lives as long as the step.
template <class Body>
void inStep(const Design& d, Body body) {
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  runStep([&] {
    Group g(d, *service);
    g.writeRows();
    QrvSetUpMMEq(&g.ctx, kMmePattern);
    g.evaluate();
    body(g);
    xexit(0);
  });
  service->release();
}

void evaluation(benchmark::State& state, const Design& d) {
  inStep(d, [&](Group& g) {
    double v = 0.5;
    for (auto _ : state) {
      g.theta[0] = v;
      v = v == 0.5 ? 0.6 : 0.5;
      g.evaluate();
    }
  });
}

void information(benchmark::State& state, const Design& d) {
  inStep(d, [&](Group& g) {
    PrintedInformation info;
    for (auto _ : state) {
      qrvPrintedInformation(&g.ctx, InformationRequest{}, &info);
      benchmark::DoNotOptimize(info.matrix.data());
    }
    state.counters["ai00"] = info.matrix.empty() ? 0.0 : info.matrix[0];
  });
}

void gradientAndAI(benchmark::State& state, const Design& d) {
  inStep(d, [&](Group& g) {
    for (auto _ : state) {
      QrvGradient(&g.ctx);
      QrvHessian(&g.ctx);
    }
  });
}

void build(benchmark::State& state, const Design& d) {
  inStep(d, [&](Group& g) {
    for (auto _ : state) QrvSetUpMMEq(&g.ctx, kMmeActiveColumns);
  });
}

void BM_Evaluation_nested(benchmark::State& state) { evaluation(state, kNested); }
void BM_GradientAndAI_nested(benchmark::State& state) { gradientAndAI(state, kNested); }
void BM_Build_nested(benchmark::State& state) { build(state, kNested); }
void BM_GradientAndAI_instEval(benchmark::State& state) { gradientAndAI(state, kInstEval); }
void BM_Build_instEval(benchmark::State& state) { build(state, kInstEval); }
void BM_Information_nested(benchmark::State& state) { information(state, kNested); }
void BM_Evaluation_instEval(benchmark::State& state) { evaluation(state, kInstEval); }
void BM_Information_instEval(benchmark::State& state) { information(state, kInstEval); }

BENCHMARK(BM_Evaluation_nested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientAndAI_nested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_nested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Information_nested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evaluation_instEval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientAndAI_instEval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_instEval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Information_instEval)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qrv
