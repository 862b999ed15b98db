// The sparsity table of the mixed model equations and the solver layout of the iteration history,
// on a group set up through the real statements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/output/output_service.h"
#include "output/run_tables.h"
#include "platform/matrix_service.h"
#include "shell/table_output.h"
#include "tests/mme/by_group_fixture.h"

namespace qrv {
namespace {

struct Shape final : MatrixObject {
  Shape(std::int64_t n, std::int64_t stored) {
    order = n;
    nnz = stored;
    packedLength = static_cast<double>(n) * static_cast<double>(n + 1) / 2;
  }
  MatrixKind kind() const override { return MatrixKind::sparse; }
};

class RunTables : public mmetest::ByGroupSetUp {
 protected:
  void SetUp() override {
    ByGroupSetUp::SetUp();
    writeFile("d.csv", "y,s\n1,1\n2,1\n3,2\n4,2\n");
    service_.setKeepTables(true);
  }
  // Runs `print` on the set-up group; the table it finished.
  host::FinishedTable table(const std::function<void(QrvContext&)>& print) {
    const std::size_t before = service_.tables().size();
    EXPECT_EQ(runGroups("quorvel data=d; class s; model y = ; random s;",
                        [&](QrvContext& ctx, int, int result) {
                          ASSERT_EQ(result, 0);
                          ASSERT_EQ(QrvYDLInit(&ctx), 0);
                          print(ctx);
                          QrvYDLCleanUp(&ctx);
                        }),
              0);
    EXPECT_EQ(service_.tables().size(), before + 1);
    return service_.tables().empty() ? host::FinishedTable{} : service_.tables().back();
  }
  host::OutputService service_;
  host::OutputService::Install install_{service_};
};

TEST_F(RunTables, SparsityRowsAndTheDensityRoundedUp) {
  struct Case {
    std::int64_t order, nonzeros, density;
  };
  // An empty system has density 0; 0.1 percent prints as 1.
  for (const Case c : {Case{0, 0, 0}, Case{7, 13, 47}, Case{1999, 1999, 1}, Case{3, 6, 100}}) {
    SCOPED_TRACE(c.order);
    Shape matrix(c.order, c.nonzeros);
    const host::FinishedTable t = table([&](QrvContext& ctx) {
      MatrixObject* saved = ctx.mmeMatrix;
      ctx.mmeMatrix = &matrix;
      ctx.printFlags.sparsity = 1;
      EXPECT_EQ(QrvTableMMEqSparsity(&ctx), 0);
      ctx.mmeMatrix = saved;
    });
    ASSERT_EQ(t.rows.size(), 3u);
    const int value = t.columnIndex("Value");
    ASSERT_GE(value, 0);
    EXPECT_EQ(std::get<std::int64_t>(t.rows[0][static_cast<std::size_t>(value)]), c.order);
    EXPECT_EQ(std::get<std::int64_t>(t.rows[1][static_cast<std::size_t>(value)]), c.nonzeros);
    EXPECT_EQ(std::get<std::int64_t>(t.rows[2][static_cast<std::size_t>(value)]), c.density);
  }
}

// With the BLUP option the history has only Iteration and Change; the first call binds without a
// row and each later call prints the solver's iteration.
TEST_F(RunTables, SolverLayoutOfTheIterationHistory) {
  const host::FinishedTable t = table([](QrvContext& ctx) {
    ctx.blup = 1;
    ctx.iterHistoryOpen = 0;
    QrvTableIterHistory(&ctx);
    EXPECT_EQ(ctx.iterHistoryOpen, 1);
    for (std::int64_t i : {5, 10}) {
      ctx.solverIteration = i;
      ctx.solverChange = 1.0 / static_cast<double>(i);
      QrvTableIterHistory(&ctx);
      EXPECT_EQ(ctx.lastHistoryIteration, i);
    }
    QrvCloseTable(ctx.tables);
    ctx.iterHistoryOpen = 0;
    ctx.blup = 0;
  });
  ASSERT_EQ(t.columns.size(), 2u);
  ASSERT_EQ(t.rows.size(), 2u);
  const auto change = static_cast<std::size_t>(t.columnIndex("Change"));
  const auto iteration = static_cast<std::size_t>(t.columnIndex("Iteration"));
  EXPECT_EQ(std::get<std::int64_t>(t.rows[1][iteration]), 10);
  EXPECT_DOUBLE_EQ(std::get<double>(t.rows[1][change]), 0.1);
}

}  // namespace
}  // namespace qrv
