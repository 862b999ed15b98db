/*
 * Checks the pedigree builder against an independent calculation: the relationship matrix is
 * formed by the tabular method, inverted densely, and compared with the inbreeding, A^-1 and
 * log|A| that QrvPedigreeBuild leaves in a Pedigree. Small animal lists go through one helper that
 * turns them into the builder's column arrays. Further tests feed faulty pedigrees and look for
 * the return code and the log text, and a last group reads the pedigree from a data set through
 * QrvPedLev. A matrix manager is created for each build and destroyed only after the matrix has
 * been checked.
 */
#include "mme/pedigree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/log.h"
#include "platform/parser.h"
#include "shell/context.h"
#include "tests/host/data_fixture.h"
#include "tests/numerics/dense_reference.h"
#include "platform/kernel.h"
#include "platform/matrix_service.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

// Gives nullptr when the extension cannot be loaded. The caller owns the manager and ends it with
// destroy(&manager).
MatrixManager* newManager() {
  auto* service = jzKernel().loadExtensionAs<MatrixService>("jzesm");
  return service ? service->createManager() : nullptr;
}

struct Animal {
  double id, sire, dam;
};

// Relationship matrix by the tabular method over animals listed parents first.
std::vector<std::vector<double>> tabular(const std::vector<Animal>& ped) {
  // Row i is built from the rows of its parents, so a parent listed after its offspring would be
  // read as zeros. In the first test 20 has the parents 40 and 30, whose relationship is 0.5, so
  // its diagonal becomes 1 + 0.5 * 0.5 = 1.25.
  const std::size_t n = ped.size();
  // A parent given as 0 or missing equals no listed id and yields -1, which is how an unknown
  // parent drops out of the sums.
  auto idx = [&](double key) -> int {
    for (std::size_t k = 0; k < n; ++k)
      if (ped[k].id == key) return static_cast<int>(k);
    return -1;
  };
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const int s = idx(ped[i].sire), d = idx(ped[i].dam);
    for (std::size_t j = 0; j < i; ++j) {
      double v = 0;
      if (s >= 0) v += 0.5 * a[j][s];
      if (d >= 0) v += 0.5 * a[j][d];
      a[i][j] = a[j][i] = v;
    }
    // The diagonal is 1 + F, where F is half the relationship between the parents; with either
    // parent unknown F is 0.
    a[i][i] = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * a[s][d] : 0.0);
  }
  return a;
}

// The builder takes one array for each variable. These vectors own the storage behind the pointers
// passed to it, so they must outlive the call.
struct Columns {
  std::vector<double> id, sire, dam;
};
Columns columns(const std::vector<Animal>& ped) {
  Columns c;
  for (const auto& a : ped) {
    c.id.push_back(a.id);
    c.sire.push_back(a.sire);
    c.dam.push_back(a.dam);
  }
  return c;
}

// Builds the pedigree of data into ped and checks F, A^-1 and log|A| against the tabular method
// over the same animals listed parents first.
void expectTabular(MatrixManager* manager, const std::vector<Animal>& parentsFirst, const std::vector<Animal>& data,
                   Pedigree& ped) {
  const auto a = tabular(parentsFirst);
  double logDet = 0;
  const auto ainv = test::inverse(a, &logDet);
  Columns c = columns(data);
  ASSERT_EQ(QrvPedigreeBuild(manager, c.id.data(), c.sire.data(), c.dam.data(),
                             static_cast<std::int64_t>(data.size()), &ped),
            0);
  // Animals named only as parents must have been added, so the count is that of the full list and
  // not of the data rows.
  ASSERT_EQ(ped.keys.size(), parentsFirst.size());
  EXPECT_NEAR(ped.logDetA, logDet, 1e-12);
  const std::size_t n = parentsFirst.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t ni = ped.numberOf(static_cast<std::int64_t>(parentsFirst[i].id));
    ASSERT_GE(ni, 0) << parentsFirst[i].id;
    EXPECT_NEAR(ped.inbreeding[ni], a[i][i] - 1.0, 1e-14) << parentsFirst[i].id;
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t nj = ped.numberOf(static_cast<std::int64_t>(parentsFirst[j].id));
      double v = 0;
      // The builder's numbering need not follow parentsFirst, so the pair is put in order to
      // address the upper triangle whichever of i and j comes first.
      ASSERT_EQ(ped.aInverse->get(std::min(ni, nj), std::max(ni, nj), &v), 0);
      EXPECT_NEAR(v, ainv[i][j], 1e-12) << parentsFirst[i].id << "," << parentsFirst[j].id;
    }
  }
}

TEST(Pedigree, InverseWithInbreedingMatchesTheTabularRelationshipMatrix) {
  const double miss = missingValue();
  // Keys are out of biological order; 7 x 3 and 5 x 9 are inbred matings; 40 and 50 appear only
  // as parents and become founders; 60 has one known parent.
  const std::vector<Animal> parentsFirst{{40, 0, 0},  {50, 0, miss}, {30, 40, 50}, {20, 40, 30},
                                         {9, 20, 30}, {5, 20, 9},    {60, 0, 9},   {3, 5, 9},
                                         {7, 5, 60},  {1, 7, 3}};
  // The data set lists only some animals, in another order.
  const std::vector<Animal> data{{1, 7, 3}, {3, 5, 9}, {9, 20, 30}, {5, 20, 9}, {30, 40, 50},
                                 {20, 40, 30}, {60, 0, 9}, {7, 5, 60}};
  Pedigree ped;
  MatrixManager* manager = newManager();
  ASSERT_NE(manager, nullptr);
  expectTabular(manager, parentsFirst, data, ped);
  // Parents are numbered before their offspring.
  for (const auto& r : ped.records) {
    // Founders are in this loop too, so the value that stands for an unknown parent must also be
    // below the animal's own number.
    EXPECT_LT(r.sire, r.number);
    EXPECT_LT(r.dam, r.number);
  }
  std::vector<std::int64_t> numbers(2);
  const double levels[2] = {60, 1};
  // Levels are translated one by one in the order given, here 60 before 1, and not in key order.
  EXPECT_EQ(QrvReLevData(ped, levels, 2, numbers.data()), 0);
  EXPECT_EQ(numbers[0], ped.numberOf(60));
  manager->destroy(&manager);
}

TEST(Pedigree, IdentifiersAcrossTheExactIntegerRangeKeepTheirOrder) {
  // Identifiers from a negative one to 2^53 - 1: the key order spans every digit of the sort.
  const double top = 9007199254740991.0, mid = 4294967296.0, high = 1099511627781.0;
  // 2^53 - 1 ends the range in which a double holds each integer exactly. top and 7 have no row in
  // the data below, so the largest key enters only as a parent.
  const std::vector<Animal> parentsFirst{{top, 0, 0}, {7, 0, 0}, {mid, top, 7}, {-3, mid, 7},
                                         {high, mid, 7}, {1, mid, high}};
  const std::vector<Animal> data{{1, mid, high}, {-3, mid, 7}, {high, mid, 7}, {mid, top, 7}};
  Pedigree ped;
  MatrixManager* manager = newManager();
  ASSERT_NE(manager, nullptr);
  expectTabular(manager, parentsFirst, data, ped);
  // The keys come out ascending with the negative one first, although the data begin with 1 and
  // end with 4294967296.
  EXPECT_EQ(ped.keys, (std::vector<std::int64_t>{-3, 1, 7, 4294967296, 1099511627781, 9007199254740991}));
  // An identifier that is not in the pedigree gives -1 and no neighbouring key, though 2 lies
  // between 1 and 7.
  EXPECT_EQ(ped.numberOf(2), -1);
  manager->destroy(&manager);
}

TEST(Pedigree, FaultsAreNamedAndGiveNoMatrix) {
  const double miss = missingValue();
  struct Case {
    const char* name;
    std::vector<Animal> data;
    const char* text;
  };
  // Observations are counted from 1 in the messages. The two ancestor cases share their data
  // because one fault must log both lines: 1 has the sire 2 and 2 has the sire 1, while the dams 3
  // and 4 keep clear of the rule that an animal may not be both sire and dam.
  const std::vector<Case> cases{
      {"own parent", {{1, 2, 1}}, "animal 1 is listed as its own parent"},
      {"own ancestor", {{1, 2, 3}, {2, 1, 4}}, "biological order failed: Pedigree problem"},
      {"own ancestor named", {{1, 2, 3}, {2, 1, 4}}, "animal 1 is its own ancestor"},
      {"sire then dam", {{1, 2, 3}, {4, 5, 2}}, "dam 2 has been a sire earler"},
      {"dam then sire", {{1, 2, 3}, {4, 3, 5}}, "sire 3 has been a dam earler"},
      {"no individual", {{1, 2, 3}, {miss, 2, 3}}, "pedigree observation 2 has no individual"},
      {"parents twice", {{1, 2, 3}, {1, 2, 4}}, "animal 1 is listed twice with different parents"},
      {"not an integer", {{1, 2, 3}, {4, 2.5, 3}}, "pedigree observation 2 has an identifier that is not an integer"},
  };
  for (const auto& t : cases) {
    Columns c = columns(t.data);
    Pedigree ped;
    MatrixManager* manager = newManager();
    // The capture starts before the build, so that the builder's messages fall into it.
    LogCapture log;
    EXPECT_EQ(QrvPedigreeBuild(manager, c.id.data(), c.sire.data(), c.dam.data(),
                               static_cast<std::int64_t>(t.data.size()), &ped),
              1012)
        << t.name;
    EXPECT_EQ(ped.aInverse, nullptr) << t.name;
    bool found = false;
    for (const auto& line : log.lines()) found |= line.find(t.text) != std::string::npos;
    EXPECT_TRUE(found) << t.name;
    manager->destroy(&manager);
  }
  Columns c = columns({{1, 0, 0}});
  Pedigree ped;
  MatrixManager* manager = newManager();
  ASSERT_EQ(QrvPedigreeBuild(manager, c.id.data(), c.sire.data(), c.dam.data(), 1, &ped), 0);
  std::int64_t number = 0;
  const double level = 2;
  // Started only after the successful build, so the count of one line covers the unknown level 2
  // alone.
  LogCapture log;
  EXPECT_EQ(QrvReLevData(ped, &level, 1, &number), 1012);
  EXPECT_EQ(log.lines().size(), 1u);
  manager->destroy(&manager);
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

class PedigreeData : public testing::DataDir {};

TEST_F(PedigreeData, ReadsTheDataSetOfTheRequest) {
  // The dot leaves the dam of 4 unknown, which gives one animal with two known parents and one
  // with a single parent.
  writeFile("ped.csv", "individual,sire,dam\n3,1,2\n4,1,.\n");
  writeFile("noDam.csv", "individual,sire\n3,1\n");
  writeFile("named.csv", "individual,sire,dam\na,1,2\n");
  struct Case {
    const char* member;
    std::int32_t rc;
  };
  // The failures differ in code: a missing variable returns 1, a character individual returns
  // 1012.
  const std::vector<Case> cases{{"ped", 0}, {"noDam", 1}, {"named", 1012}};
  for (const auto& c : cases) {
    auto ctx = std::make_unique<QrvContext>();
    DataSetName name{};
    std::snprintf(name.member, sizeof name.member, "%s", c.member);
    // The context gets only the address of spec, and spec that of name, so both must last through
    // the QrvPedLev call.
    PedigreeSpec spec{&name};
    ctx->pedigree = &spec;
    ctx->matrixManager = newManager();
    Pedigree ped;
    LogCapture log;
    EXPECT_EQ(QrvPedLev(ctx.get(), &ped), c.rc) << c.member;
    if (c.rc == 0) {
      ASSERT_NE(ctx->aInverse, nullptr);
      double v = 0;
      // Animal 3 has both parents: diagonal 2; animal 1 gets 0.5 from 3 and 1/3 from 4: 1 + 0.5 + 1/3.
      ctx->aInverse->get(ped.numberOf(3), ped.numberOf(3), &v);
      EXPECT_DOUBLE_EQ(v, 2);
      ctx->aInverse->get(ped.numberOf(1), ped.numberOf(1), &v);
      // Animal 4 knows one parent, so its d is 0.75 and that parent receives a quarter of 1/d:
      // 0.25 / 0.75 = 1/3.
      EXPECT_DOUBLE_EQ(v, 1 + 0.5 + 1.0 / 3);
      // The terms are d = 0.5 for animal 3 and d = 0.75 for animal 4; the founders 1 and 2 add log
      // 1 = 0.
      EXPECT_NEAR(ped.logDetA, std::log(0.5) + std::log(0.75), 1e-15);
    }
    ctx->matrixManager->destroy(&ctx->matrixManager);
  }
  // A context given neither a pedigree nor a manager is no error: the call returns 0.
  auto ctx = std::make_unique<QrvContext>();
  Pedigree ped;
  EXPECT_EQ(QrvPedLev(ctx.get(), &ped), 0);
}

}  // namespace
}  // namespace qrv
