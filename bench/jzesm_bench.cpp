// The matrix service on the mixed model equations of a crossed design, against CHOLMOD's
// supernodal Cholesky factor of the same (positive definite) matrix.
//
// Design: 500,000 observations; random factors A (20,000 levels) and B (2,000 levels);
// 22 fixed columns (intercept, 9 dummies of a 10-level factor, 12 covariates); G^-1 = 0.5 I.
#include <benchmark/benchmark.h>

#include <cholmod.h>

#include <memory>
#include <random>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/jzesm/objects.h"
#include "platform/matrix_service.h"

namespace qrv {
namespace {

constexpr std::int64_t kRows = 500000, kLevelsA = 20000, kLevelsB = 2000;
constexpr std::int64_t kFixed = 22, kOrder = kFixed + kLevelsA + kLevelsB;

struct Design {
  // Per observation: the columns (ascending) and values of its design row.
  std::vector<std::int64_t> cols;
  std::vector<double> vals;
  std::int64_t perRow = 0;
};

const Design& design() {
  static const Design d = [] {
    Design out;
    out.perRow = 1 + 1 + 12 + 2;
    std::mt19937_64 gen(2026);
    std::normal_distribution<double> normal;
    out.cols.reserve(kRows * out.perRow);
    out.vals.reserve(kRows * out.perRow);
    for (std::int64_t r = 0; r < kRows; ++r) {
      const auto level = static_cast<std::int64_t>(gen() % 10);
      out.cols.push_back(0);
      out.vals.push_back(1.0);
      // Level 0 is the reference; its row carries a zero in the first dummy to keep the shape.
      out.cols.push_back(level == 0 ? 1 : level);
      out.vals.push_back(level == 0 ? 0.0 : 1.0);
      for (std::int64_t c = 0; c < 12; ++c) {
        out.cols.push_back(10 + c);
        out.vals.push_back(normal(gen));
      }
      out.cols.push_back(kFixed + static_cast<std::int64_t>(gen() % kLevelsA));
      out.vals.push_back(1.0);
      out.cols.push_back(kFixed + kLevelsA + static_cast<std::int64_t>(gen() % kLevelsB));
      out.vals.push_back(1.0);
    }
    return out;
  }();
  return d;
}

struct Fixture {
  std::unique_ptr<MatrixService> service = jzesm::createMatrixService();
  MatrixManager* manager = service->createManager();
  MatrixObject* c = nullptr;

  void assemble() {
    const Design& d = design();
    manager->releaseObject(&c);
    manager->createSparse(&c, kOrder);
    for (std::int64_t r = 0; r < kRows; ++r) {
      const std::int64_t* col = &d.cols[r * d.perRow];
      const double* val = &d.vals[r * d.perRow];
      for (std::int64_t i = 0; i < d.perRow; ++i)
        for (std::int64_t j = i; j < d.perRow; ++j) c->add(col[i], col[j], 1, val[i] * val[j]);
    }
    for (std::int64_t k = kFixed; k < kOrder; ++k) c->add(k, k, 1, 0.5);
    c->finish(0.0);
    c->fixedColumns = kFixed;
  }
};

Fixture& assembled() {
  static Fixture f = [] {
    Fixture x;
    x.assemble();
    return x;
  }();
  return f;
}

void BM_ServiceAssemble(benchmark::State& state) {
  design();
  Fixture f;
  for (auto _ : state) f.assemble();
  state.counters["nnz"] = static_cast<double>(f.c->nnz);
}

void BM_ServiceAnalyzeAndFactor(benchmark::State& state) {
  MatrixObject* c = assembled().c;
  const jzesm::UpperCsr csr{c->order, c->rowStarts, c->colIdx, c->values};
  jzesm::SparseLdl ldl;
  for (auto _ : state) {
    ldl.analyze(csr, kFixed);
    ldl.factor(c->values, jzesm::PivotRule{});
  }
  state.counters["rank"] = static_cast<double>(ldl.tally().rank);
  state.counters["denseTail"] = static_cast<double>(ldl.denseOrder());
  state.counters["factorMB"] = ldl.factorBytes() / 1e6;
}

void BM_ServiceRefactor(benchmark::State& state) {
  Fixture& f = assembled();
  f.c->factor(0);
  for (auto _ : state) {
    f.c->stateWord = kMatrixStateChangedInPlace;  // values changed in place
    f.c->factor(0);
  }
}

void BM_ServiceSolve(benchmark::State& state) {
  Fixture& f = assembled();
  f.c->factor(0);
  std::vector<double> b(kOrder, 1.0), x(kOrder);
  for (auto _ : state) {
    f.c->solve(b.data(), x.data(), 1);
    benchmark::DoNotOptimize(x.data());
  }
}

void BM_ServiceInverseDiagonal(benchmark::State& state) {
  Fixture& f = assembled();
  f.c->factor(0);
  std::vector<double> diag(kOrder);
  for (auto _ : state) {
    f.c->inverseDiagonal(diag.data());
    benchmark::DoNotOptimize(diag.data());
  }
  // Peak extra memory of the selected inverse (released after the call).
  auto& ldl = const_cast<jzesm::SparseLdl&>(dynamic_cast<jzesm::SparseObject*>(f.c)->factorization());
  ldl.selectedInverse();
  state.counters["inverseMB"] = ldl.inverseBytes() / 1e6;
  ldl.releaseInverse();
}

// CHOLMOD on the same matrix: its upper rows are the lower triangle by columns.
struct Cholmod {
  cholmod_common common;
  cholmod_sparse a;
  Cholmod() {
    cholmod_l_start(&common);
    common.supernodal = CHOLMOD_SUPERNODAL;
    MatrixObject* c = assembled().c;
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

void BM_CholmodAnalyzeAndFactor(benchmark::State& state) {
  Cholmod cm;
  double bytes = 0;
  for (auto _ : state) {
    cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
    cholmod_l_factorize(&cm.a, l, &cm.common);
    bytes = static_cast<double>(l->xsize) * 8.0 + static_cast<double>(l->ssize) * 8.0;
    cholmod_l_free_factor(&l, &cm.common);
  }
  state.counters["factorMB"] = bytes / 1e6;
}

void BM_CholmodRefactor(benchmark::State& state) {
  Cholmod cm;
  cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
  cholmod_l_factorize(&cm.a, l, &cm.common);
  for (auto _ : state) cholmod_l_factorize(&cm.a, l, &cm.common);
  cholmod_l_free_factor(&l, &cm.common);
}

void BM_CholmodSolve(benchmark::State& state) {
  Cholmod cm;
  cholmod_factor* l = cholmod_l_analyze(&cm.a, &cm.common);
  cholmod_l_factorize(&cm.a, l, &cm.common);
  cholmod_dense* b = cholmod_l_ones(kOrder, 1, CHOLMOD_REAL, &cm.common);
  for (auto _ : state) {
    cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, l, b, &cm.common);
    cholmod_l_free_dense(&x, &cm.common);
  }
  cholmod_l_free_dense(&b, &cm.common);
  cholmod_l_free_factor(&l, &cm.common);
}

BENCHMARK(BM_ServiceAssemble)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ServiceAnalyzeAndFactor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CholmodAnalyzeAndFactor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServiceRefactor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CholmodRefactor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ServiceSolve)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CholmodSolve)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ServiceInverseDiagonal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qrv
