// The matrix service on the shapes of mixed model equations the procedure builds, each against
// CHOLMOD's Cholesky factor of the same (positive definite) matrix in the same run:
//
// - crossed: 500,000 observations; random factors A (20,000 levels) and B (2,000 levels); 22 fixed
//   columns (intercept, 9 dummies of a 10-level factor, 12 covariates); G^-1 = 0.5 I.
// - crossedFill: crossed with high fill: 300,000 observations, A (20,000) x B (4,000) levels.
// - nested: 500,000 observations; A (5,000 levels) and B within A (10 each, 50,000 levels).
// - denseFixed: a dense fixed block coupled to every random column: 60,000 observations with an
//   intercept and 30 covariates, random A (20,000 levels).
// - animal: an animal model: 100,000 animals with one record each and parents in the previous
//   generation, G^-1 = A^-1 (the pedigree's inverse relationship pattern) times 0.5.
// - instEval: the equations of the InstEval-sized crossed fit: 73,421 observations; random s
//   (2,972 levels) and d (1,128 levels); an intercept and the 28 cells of a 14 x 2 factor.
//
// Refactorization and inverse diagonal report the floating-point operations of the structure
// (flops, a multiply-add counting two) and the rate achieved (GFlops, per CPU second); CHOLMOD's
// refactorization its own count. CHOLMOD runs in its own choice of factor (auto: simplicial where
// the flops per entry of L are few) and supernodal; its best per shape and phase is the mark.
//
// Run at one thread: OPENBLAS_NUM_THREADS=1 OMP_THREAD_LIMIT=1 (CHOLMOD as packaged asks for a
// fixed team of OpenMP threads per block, which OMP_NUM_THREADS does not limit; on a loaded
// machine the hand-over then dominates its time). Compare CPU times, median of repetitions:
// --benchmark_repetitions=3 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>

#include <cholmod.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <memory>
#include <random>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/jzesm/objects.h"
#include "platform/matrix_service.h"

namespace qrv {
namespace {

enum class Shape { crossed, crossedFill, nested, denseFixed, animal, instEval };

struct Design {
  std::int64_t fixed = 0, order = 0;
  // Per observation: the columns (ascending) and values of its design row.
  std::vector<std::int64_t> rowStart{0}, cols;
  std::vector<double> vals;
  // G^-1: upper-triangle entries added once.
  std::vector<std::int64_t> gi, gj;
  std::vector<double> gv;

  void add(std::int64_t c, double v) { cols.push_back(c), vals.push_back(v); }
  void endRow() { rowStart.push_back(static_cast<std::int64_t>(cols.size())); }
  void g(std::int64_t i, std::int64_t j, double v) { gi.push_back(i), gj.push_back(j), gv.push_back(v); }
};

// rows observations, each written by row(d, gen, normal); G^-1 = 0.5 I on the random columns.
template <class Row>
Design withRows(std::int64_t fixed, std::int64_t order, std::int64_t rows, std::uint64_t seed, Row row) {
  Design d;
  d.fixed = fixed;
  d.order = order;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  for (std::int64_t r = 0; r < rows; ++r) {
    row(d, gen, normal);
    d.endRow();
  }
  for (std::int64_t k = d.fixed; k < d.order; ++k) d.g(k, k, 0.5);
  return d;
}

// Intercept, 9 dummies of a 10-level factor (level 0 the reference, kept in shape by a zero) and
// 12 covariates, then random factors A and B crossed.
Design crossed(std::int64_t rows, std::int64_t levelsA, std::int64_t levelsB) {
  const std::int64_t fixed = 22;
  return withRows(fixed, fixed + levelsA + levelsB, rows, 2026, [&](Design& d, auto& gen, auto& normal) {
    const auto level = static_cast<std::int64_t>(gen() % 10);
    d.add(0, 1.0);
    d.add(level == 0 ? 1 : level, level == 0 ? 0.0 : 1.0);
    for (std::int64_t c = 0; c < 12; ++c) d.add(10 + c, normal(gen));
    d.add(fixed + static_cast<std::int64_t>(gen() % levelsA), 1.0);
    d.add(fixed + levelsA + static_cast<std::int64_t>(gen() % levelsB), 1.0);
  });
}

Design nested() {
  const std::int64_t levelsA = 5000, perA = 10, fixed = 3;
  return withRows(fixed, fixed + levelsA + levelsA * perA, 500000, 2027, [&](Design& d, auto& gen, auto& normal) {
    const auto a = static_cast<std::int64_t>(gen() % levelsA);
    const auto b = static_cast<std::int64_t>(gen() % perA);
    d.add(0, 1.0);
    d.add(1, normal(gen));
    d.add(2, normal(gen));
    d.add(fixed + a, 1.0);
    d.add(fixed + levelsA + a * perA + b, 1.0);
  });
}

Design denseFixed() {
  const std::int64_t levelsA = 20000, covariates = 30, fixed = 1 + covariates;
  return withRows(fixed, fixed + levelsA, 60000, 2028, [&](Design& d, auto& gen, auto& normal) {
    d.add(0, 1.0);
    for (std::int64_t c = 1; c <= covariates; ++c) d.add(c, normal(gen));
    d.add(fixed + static_cast<std::int64_t>(gen() % levelsA), 1.0);
  });
}

// Intercept and the cells of dept (14 levels) x service (2 levels), then random s and d crossed.
Design instEval() {
  const std::int64_t levelsS = 2972, levelsD = 1128, fixed = 29;
  return withRows(fixed, fixed + levelsS + levelsD, 73421, 2030, [&](Design& d, auto& gen, auto&) {
    d.add(0, 1.0);
    d.add(1 + static_cast<std::int64_t>(gen() % 28), 1.0);
    d.add(fixed + static_cast<std::int64_t>(gen() % levelsS), 1.0);
    d.add(fixed + levelsS + static_cast<std::int64_t>(gen() % levelsD), 1.0);
  });
}

// Generations of 5,000 animals, the first without parents; each later animal has one of 50
// sires and a dam drawn from the previous generation. A^-1 adds, per animal with parents s and
// d, 2 on (i, i), -1 on (i, s) and (i, d), and 0.5 on the parents' block (the pattern is what
// matters here, the values stay positive definite).
Design animal() {
  const std::int64_t animals = 100000, generation = 5000, sires = 50;
  Design d;
  d.fixed = 11;
  d.order = d.fixed + animals;
  std::mt19937_64 gen(2029);
  std::normal_distribution<double> normal;
  std::map<std::pair<std::int64_t, std::int64_t>, double> ainv;
  auto put = [&](std::int64_t i, std::int64_t j, double v) { ainv[{std::min(i, j), std::max(i, j)}] += v; };
  for (std::int64_t a = 0; a < animals; ++a) {
    d.add(0, 1.0);
    for (std::int64_t c = 1; c < d.fixed; ++c) d.add(c, normal(gen));
    d.add(d.fixed + a, 1.0);
    d.endRow();
    if (a < generation) {
      put(a, a, 1.0);
      continue;
    }
    const std::int64_t first = (a / generation - 1) * generation;
    const auto s = first + static_cast<std::int64_t>(gen() % sires);
    const auto m = first + sires + static_cast<std::int64_t>(gen() % (generation - sires));
    put(a, a, 2.0);
    put(a, s, -1.0);
    put(a, m, -1.0);
    put(s, s, 0.5);
    put(m, m, 0.5);
    put(s, m, 0.5);
  }
  for (const auto& [ij, v] : ainv) d.g(d.fixed + ij.first, d.fixed + ij.second, 0.5 * v);
  return d;
}

const Design& design(Shape shape) {
  static std::map<Shape, Design> cache;
  auto it = cache.find(shape);
  if (it != cache.end()) return it->second;
  Design d;
  switch (shape) {
    case Shape::crossed: d = crossed(500000, 20000, 2000); break;
    case Shape::crossedFill: d = crossed(300000, 20000, 4000); break;
    case Shape::nested: d = nested(); break;
    case Shape::denseFixed: d = denseFixed(); break;
    case Shape::animal: d = animal(); break;
    case Shape::instEval: d = instEval(); break;
  }
  return cache.emplace(shape, std::move(d)).first->second;
}

// Resident memory that fn adds at its peak, in MB: measured in a forked child, which resets its
// high-water mark, runs fn and reports it less the resident size it started from. Every allocator
// is counted (AMD's and BLAS's too), and the parent's heap stays as it was.
double peakResidentMB(const std::function<void()>& fn) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    auto status = [](const char* key) {
      FILE* f = std::fopen("/proc/self/status", "r");
      char line[256];
      double kb = -1;
      while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atof(line + std::strlen(key));
      if (f) std::fclose(f);
      return kb;
    };
    malloc_trim(0);  // free memory the parent's heap still holds would hide what fn needs
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear) std::fputs("5", clear), std::fclose(clear);
    const double start = status("VmRSS:");
    fn();
    const double mb = (status("VmHWM:") - start) / 1e3;
    (void)!write(fd[1], &mb, sizeof mb);
    _exit(0);
  }
  double mb = -1;
  (void)!read(fd[0], &mb, sizeof mb);
  close(fd[0]);
  close(fd[1]);
  waitpid(child, nullptr, 0);
  return mb;
}

struct Fixture {
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  MatrixManager* manager = service->createManager();
  MatrixObject* c = nullptr;

  void assemble(const Design& d) {
    manager->releaseObject(&c);
    manager->createSparse(&c, d.order);
    for (size_t r = 0; r + 1 < d.rowStart.size(); ++r) {
      const std::int64_t* col = &d.cols[d.rowStart[r]];
      const double* val = &d.vals[d.rowStart[r]];
      const std::int64_t len = d.rowStart[r + 1] - d.rowStart[r];
      for (std::int64_t i = 0; i < len; ++i)
        for (std::int64_t j = i; j < len; ++j) c->add(col[i], col[j], 1, val[i] * val[j]);
    }
    for (size_t e = 0; e < d.gv.size(); ++e) c->add(d.gi[e], d.gj[e], 1, d.gv[e]);
    c->finish(0.0);
    c->fixedColumns = d.fixed;
  }
};

Fixture& assembled(Shape shape) {
  static std::map<Shape, std::unique_ptr<Fixture>> cache;
  auto& f = cache[shape];
  if (!f) {
    f = std::make_unique<Fixture>();
    f->assemble(design(shape));
  }
  return *f;
}

void BM_ServiceAssemble(benchmark::State& state, Shape shape) {
  const Design& d = design(shape);
  Fixture f;
  for (auto _ : state) f.assemble(d);
  state.counters["nnz"] = static_cast<double>(f.c->nnz);
}

void BM_ServiceAnalyzeAndFactor(benchmark::State& state, Shape shape) {
  MatrixObject* c = assembled(shape).c;
  const jzesm::UpperCsr csr{c->order, c->rowStarts, c->colIdx, c->values};
  jzesm::SparseLdl ldl;
  for (auto _ : state) {
    ldl.analyze(csr, design(shape).fixed);
    ldl.factor(c->values, jzesm::PivotRule{});
  }
  state.counters["rank"] = static_cast<double>(ldl.tally().rank);
  state.counters["widestBlock"] = static_cast<double>(ldl.denseOrder());
  state.counters["supernodes"] = static_cast<double>(ldl.supernodes());
  state.counters["factorMB"] = ldl.factorBytes() / 1e6;
  state.counters["lnz"] = ldl.factorNonzeros();
}

const jzesm::SparseLdl& factorization(MatrixObject* c) {
  return dynamic_cast<jzesm::SparseObject*>(c)->factorization();
}

// flops per iteration, and their rate in GFlop per CPU second.
void countFlops(benchmark::State& state, double flops) {
  state.counters["flops"] = flops;
  state.counters["GFlops"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ServiceRefactor(benchmark::State& state, Shape shape) {
  Fixture& f = assembled(shape);
  f.c->factor(0);
  for (auto _ : state) {
    f.c->stateWord = kMatrixStateChangedInPlace;  // values changed in place
    f.c->factor(0);
  }
  countFlops(state, factorization(f.c).factorFlops());
}

void BM_ServiceSolve(benchmark::State& state, Shape shape) {
  Fixture& f = assembled(shape);
  f.c->factor(0);
  std::vector<double> b(f.c->order, 1.0), x(f.c->order);
  for (auto _ : state) {
    f.c->solve(b.data(), x.data(), 1);
    benchmark::DoNotOptimize(x.data());
  }
}

void BM_ServiceInverseDiagonal(benchmark::State& state, Shape shape) {
  Fixture& f = assembled(shape);
  f.c->factor(0);
  std::vector<double> diag(f.c->order);
  f.c->inverseDiagonal(diag.data());  // first touch of the inverse's storage, kept for later calls
  for (auto _ : state) {
    // A factor's inverse is computed once: each round inverts a fresh factor, as an evaluation does.
    state.PauseTiming();
    f.c->stateWord = kMatrixStateChangedInPlace;
    f.c->factor(0);
    state.ResumeTiming();
    f.c->inverseDiagonal(diag.data());
    benchmark::DoNotOptimize(diag.data());
  }
  // Peak extra memory of the selected inverse (released after the call).
  auto& ldl = const_cast<jzesm::SparseLdl&>(factorization(f.c));
  countFlops(state, ldl.inverseFlops());
  ldl.selectedInverse();
  state.counters["inverseMB"] = ldl.inverseBytes() / 1e6;
  ldl.releaseInverse();
}

// CHOLMOD on the same matrix: its upper rows are the lower triangle by columns. Its mode is
// either its own choice (CHOLMOD_AUTO: simplicial where the flops per entry of L are few, as on
// the nested and denseFixed shapes) or CHOLMOD_SUPERNODAL; the counter "supernodal" says which
// factor it made.
struct Cholmod {
  cholmod_common common;
  cholmod_sparse a;
  Cholmod(Shape shape, int mode) {
    cholmod_l_start(&common);
    common.supernodal = mode;
    MatrixObject* c = assembled(shape).c;
    a = cholmod_sparse{};
    a.nrow = a.ncol = static_cast<size_t>(c->order);
    a.nzmax = static_cast<size_t>(c->nnz);
    a.p = c->rowStarts;
    a.i = c->colIdx;
    a.x = c->values;
    a.stype = -1;
    a.itype = CHOLMOD_LONG;
    a.xtype = CHOLMOD_REAL;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;
  }
  ~Cholmod() { cholmod_l_finish(&common); }
};

void BM_CholmodAnalyzeAndFactor(benchmark::State& state, Shape shape, int mode) {
  Cholmod cm(shape, mode);
  double bytes = 0;
  for (auto _ : state) {
    cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
    cholmod_l_factorize(&cm.a, l, &cm.common);
    bytes = l->is_super ? static_cast<double>(l->xsize) * 8.0 + static_cast<double>(l->ssize) * 8.0
                        : static_cast<double>(l->nzmax) * 16.0;
    state.counters["supernodal"] = l->is_super;
    state.counters["supernodes"] = static_cast<double>(l->nsuper);
    state.counters["lnz"] = cm.common.lnz;
    state.counters["ordering"] = cm.common.method[cm.common.selected].ordering;
    cholmod_l_free_factor(&l, &cm.common);
  }
  state.counters["factorMB"] = bytes / 1e6;
}

void BM_CholmodRefactor(benchmark::State& state, Shape shape, int mode) {
  Cholmod cm(shape, mode);
  cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
  cholmod_l_factorize(&cm.a, l, &cm.common);
  for (auto _ : state) cholmod_l_factorize(&cm.a, l, &cm.common);
  state.counters["supernodal"] = l->is_super;
  countFlops(state, cm.common.fl);
  cholmod_l_free_factor(&l, &cm.common);
}

void BM_CholmodSolve(benchmark::State& state, Shape shape, int mode) {
  Cholmod cm(shape, mode);
  cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
  cholmod_l_factorize(&cm.a, l, &cm.common);
  cholmod_dense* b = cholmod_l_ones(cm.a.nrow, 1, CHOLMOD_REAL, &cm.common);
  for (auto _ : state) {
    cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, l, b, &cm.common);
    cholmod_l_free_dense(&x, &cm.common);
  }
  state.counters["supernodal"] = l->is_super;
  cholmod_l_free_dense(&b, &cm.common);
  cholmod_l_free_factor(&l, &cm.common);
}

// Peak memory of a whole analysis and factorization, apart from the timings: the fork that
// measures it leaves every page of the process copy-on-write, and the first write to each after
// it costs a fault, so these run after every timed benchmark.
void BM_ServicePeak(benchmark::State& state, Shape shape) {
  MatrixObject* c = assembled(shape).c;
  const jzesm::UpperCsr csr{c->order, c->rowStarts, c->colIdx, c->values};
  for (auto _ : state)
    state.counters["peakMB"] = peakResidentMB([&] {
      jzesm::SparseLdl fresh;
      fresh.analyze(csr, design(shape).fixed);
      fresh.factor(c->values, jzesm::PivotRule{});
    });
}

void BM_CholmodPeak(benchmark::State& state, Shape shape, int mode) {
  Cholmod cm(shape, mode);
  for (auto _ : state)
    state.counters["peakMB"] = peakResidentMB([&] {
      cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
      cholmod_l_factorize(&cm.a, l, &cm.common);
      cholmod_l_free_factor(&l, &cm.common);
    });
}

// Every benchmark on every shape (name/shape), CHOLMOD's in both modes (name/shape/auto and
// name/shape/supernodal) right after ours on the same shape, so that the machine's state drifts
// little between the numbers compared: ours against the faster of the two per shape and phase.
const bool kRegistered = [] {
  constexpr std::pair<const char*, Shape> kShapes[] = {{"crossed", Shape::crossed},       {"crossedFill", Shape::crossedFill},
                                                       {"nested", Shape::nested},         {"denseFixed", Shape::denseFixed},
                                                       {"animal", Shape::animal},         {"instEval", Shape::instEval}};
  using Ours = void (*)(benchmark::State&, Shape);
  using Peer = void (*)(benchmark::State&, Shape, int);
  auto phase = [&](const char* ours, Ours fn, const char* peer, Peer peerFn, int iterations) {
    for (const auto& [shape, value] : kShapes) {
      benchmark::RegisterBenchmark((std::string(ours) + "/" + shape).c_str(), fn, value)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
      if (!peerFn) continue;
      for (const auto& [mode, code] : {std::pair{"auto", CHOLMOD_AUTO}, std::pair{"supernodal", CHOLMOD_SUPERNODAL}})
        benchmark::RegisterBenchmark((std::string(peer) + "/" + shape + "/" + mode).c_str(), peerFn, value, code)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
    }
  };
  phase("BM_ServiceAssemble", BM_ServiceAssemble, nullptr, nullptr, 1);
  phase("BM_ServiceAnalyzeAndFactor", BM_ServiceAnalyzeAndFactor, "BM_CholmodAnalyzeAndFactor", BM_CholmodAnalyzeAndFactor, 3);
  phase("BM_ServiceRefactor", BM_ServiceRefactor, "BM_CholmodRefactor", BM_CholmodRefactor, 3);
  phase("BM_ServiceSolve", BM_ServiceSolve, "BM_CholmodSolve", BM_CholmodSolve, 5);
  phase("BM_ServiceInverseDiagonal", BM_ServiceInverseDiagonal, nullptr, nullptr, 3);
  phase("BM_ServicePeak", BM_ServicePeak, "BM_CholmodPeak", BM_CholmodPeak, 1);
  return true;
}();

}  // namespace
}  // namespace qrv
