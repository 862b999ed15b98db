// Type 3 hypothesis rows of a main effect under its interaction, on one thread and on a puddle.
//
// Design: 1 + B(2) + A(k) + A*B(2k), one or two observations per cell; the rows of A are reduced
// and orthogonalised against the 2k interaction rows (p = 3k + 3 columns).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/settings.h"
#include "host/step.h"
#include "inference/ddf.h"
#include "inference/group_fit.h"
#include "inference/hermite.h"
#include "inference/hyp_rows.h"
#include "levelize/design.h"
#include "platform/matrix_service.h"
#include "platform/pools.h"
#include "shell/context.h"

namespace qrv {
namespace {

// Times QrvTest on the rows of A in a synthetic two-way design, with one or several threads. Model
// lays out the effects and their columns; Type3Rows adds up the cross-products of the
// observations, finishes the matrix and prepares the ddf and hermite parts once, so that the loop
// repeats the test alone. Design and matrix must be complete before those preparations use the
// fit.
struct Model {
  std::vector<EffectRec> effects;
  std::vector<std::int32_t> classA{0}, classB{1}, classAB{0, 1};
  char names[4][10] = {"Intercept", "B", "A", "A*B"};
  LevContext design{};

  explicit Model(std::int32_t k) {
    // For k = 200 the counts are 1, 2, 200 and 400, the first columns 0, 1, 3 and 203, and the
    // total 603.
    const std::int32_t counts[] = {1, 2, k, 2 * k};
    const std::vector<std::int32_t>* cls[] = {nullptr, &classB, &classA, &classAB};
    std::int32_t col = 0;
    effects.resize(4);
    for (int e = 0; e < 4; ++e) {
      EffectRec& r = effects[static_cast<std::size_t>(e)];
      r = EffectRec{};
      r.name = names[e];
      r.firstColumn = col;
      r.nColumns = counts[e];
      if (cls[e]) {
        r.nAllClass = static_cast<std::int32_t>(cls[e]->size());
        r.allClass = const_cast<std::int32_t*>(cls[e]->data());
      }
      col += counts[e];
    }
    design.nColumns = col;
    design.nEffects = 4;
    // These pointers lead into this object's own members, so a copied Model would still refer to
    // the original.
    design.effects = effects.data();
  }
};

void Type3Rows(benchmark::State& state) {
  const std::int32_t k = static_cast<std::int32_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // One thread switches THREADS off, which keeps the work on the main thread. Both options are set
  // before the step asks for its pool.
  setSystemOption("THREADS", threads > 1 ? "1" : "0");
  setCpuCount(threads);
  Model model(k);
  const std::int64_t p = model.design.nColumns;
  auto service = jzesm::createMatrixService();
  runStep([&] {
    MatrixManager* manager = service->createManager();
    GroupFit fit;
    fit.p = p;
    fit.design = &model.design;
    fit.manager = manager;
    fit.byPool = stepPool();
    manager->createSparse(&fit.xpx, p);
    for (std::int32_t a = 0; a < k; ++a)
      for (std::int32_t b = 0; b < 2; ++b)
        for (int rep = 0; rep < ((a + b) % 3 == 0 ? 2 : 1); ++rep) {
          // One column per effect, in ascending order: k = 200, a = 2, b = 1 gives 0, 2, 5 and
          // 208. The i <= j test below then adds the upper triangle, 10 of the 16 products.
          const std::int64_t cols[] = {0, 1 + b, 3 + a, 3 + k + 2 * a + b};
          for (std::int64_t i : cols)
            for (std::int64_t j : cols)
              if (i <= j) fit.xpx->add(i, j, 1, 1.0);
        }
    fit.xpx->finish(0.0);
    QrvContext ctx;
    fit.ddf = QrvMem(&ctx, fit);
    fit.hermite = QrvHermite(fit);
    for (auto _ : state) {
      LsmCoef rows;
      QrvTest(fit, 3, 2, &rows);
      benchmark::DoNotOptimize(rows.rows);
    }
    // Destroyed inside the step, ahead of the service's release below.
    manager->destroy(&manager);
  });
  service->release();
  resetHostSettings();
}

BENCHMARK(Type3Rows)->Args({200, 1})->Args({200, 4})->Args({400, 1})->Args({400, 4})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qrv
