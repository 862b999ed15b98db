// Iteration on data at fixed covariance parameters: the equations are never stored, so memory
// should grow with the number of equations and not with the observations, which stay in UTDATA.
//
// Design: 5,000,000 used rows; fixed: intercept and one covariate; RANDOM A (1,000,000 levels)
// and RANDOM B (10,000 levels), TYPE=VC each. QRV_IOD_ROWS and QRV_IOD_LEVELS scale the rows and
// the levels of A down for a quick run.
//   BM_IodSolve  one solve from a zero right-hand side to TOL=1e-8
// Counters: iterations, equations, and the peak growth of the resident set during the set-up of
// the equations' vectors and the solve, per equation (rows already written).
#include <benchmark/benchmark.h>

#include "bench/crossed_vc_layout.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/step.h"
#include "levelize/design.h"
#include "mme/row_buffers.h"
#include "mme/solve.h"
#include "mme/util_rows.h"
#include "platform/supervisor.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

std::int64_t setting(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : fallback;
}

// kB of a line of /proc/self/status ("VmRSS:", "VmHWM:").
double statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_IodSolve(benchmark::State& state) {
  const std::int64_t rows = setting("QRV_IOD_ROWS", 5000000), levelsA = setting("QRV_IOD_LEVELS", 1000000);
  const std::int64_t levelsB = 10000, p = 2, m = p + levelsA + levelsB;
  runStep([&] {
    std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
    QrvContext ctx;
    UtilFileSet files{};
    ctx.utilFiles = &files;
    ctx.hasWeight = 0;
    {
      prepareUtilFile(&files, UtilFileKind::Data);
      UtilRowWriter writer(files.data);
      std::mt19937_64 gen(2026);
      std::normal_distribution<double> normal;
      std::int64_t idx[6];
      double val[6];
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t a = static_cast<std::int64_t>(gen() % levelsA), b = static_cast<std::int64_t>(gen() % levelsB);
        const double x = normal(gen);
        idx[0] = 0, val[0] = 1.0;
        idx[1] = 1, val[1] = x;
        idx[2] = p + a, val[2] = 1.0;
        idx[3] = p + levelsA + b, val[3] = 1.0;
        idx[4] = 2, idx[5] = -1;
        val[4] = 10.0 + 0.5 * x + 0.01 * static_cast<double>(a % 97) + 0.02 * static_cast<double>(b % 31) + normal(gen);
        val[5] = 1.0;
        writer.add({kRowUsed, 4, idx, val});
      }
      writer.flush();
    }
    ctx.nUtilRows = ctx.nUsed = rows;
    ctx.maxRowNonzeros = 4;

    resetPeak();
    const double baseKb = statusKb("VmRSS:");
    ctx.matrixManager = service->createManager();
    ctx.nFixedColumns = p;
    ctx.nRandomColumns = levelsA + levelsB;
    ctx.mmeOrder = m;
    ctx.nRandom = 2;
    ctx.nRandomEffects = 2;
    ctx.unitResidual = 1;
    ctx.sigma2 = 1.0;
    ctx.noPrint = 1;
    std::vector<double> theta{0.5, 2.0, 1.0};
    ctx.theta = theta.data();
    RandomSpec specs[2]{};
    EffectRec effects[2]{};
    MatrixObject* blocks[2]{};
    bench::layOutCrossedVc(ctx, specs, effects, blocks, theta, levelsA, levelsB);
    RowBuffers buffers;
    ctx.rowBuffers = &buffers;
    auto* alloc = ctx.matrixManager->allocator;
    ctx.rhs = static_cast<double*>(alloc->allocate(m * sizeof(double), kMatrixAllocFlag));
    ctx.solution = static_cast<double*>(alloc->allocate(m * sizeof(double), kMatrixAllocFlag));
    buffers.rowIndexBuffer = static_cast<std::int64_t*>(alloc->allocate((m + 2) * sizeof(std::int64_t), kMatrixAllocFlag));
    ctx.rowValueBuffer = static_cast<double*>(alloc->allocate((m + 2) * sizeof(double), kMatrixAllocFlag));

    std::int64_t iterations = 0;
    int result = 0;
    for (auto _ : state) {
      std::fill(ctx.rhs, ctx.rhs + m, 0.0);
      result = QrvSolveIOD(&ctx, 10000, &iterations, 1.053671212772351e-08);
    }
    const double peakKb = statusKb("VmHWM:");
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["equations"] = static_cast<double>(m);
    state.counters["iterations"] = static_cast<double>(iterations);
    state.counters["converged"] = result == kIodConverged ? 1 : 0;
    state.counters["bytes_per_equation"] = (peakKb - baseKb) * 1024.0 / static_cast<double>(m);
    ctx.matrixManager->destroy(&ctx.matrixManager);
    service->release();
    xexit(0);
  });
}

BENCHMARK(BM_IodSolve)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace qrv
