// The information in the printed parameters at the end of real fits: against y'P V_k P V_l P y
// formed densely from the data set and the printed estimates (a block whose covariates the fit
// takes about their means among them), and its rank on models the data do and do not identify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "estimate/estimation.h"
#include "estimate/information.h"
#include "estimate/theta.h"
#include "mme/equations.h"
#include "mme/root_form.h"
#include "mme/solve.h"
#include "runtime/missing_value.h"
#include "tests/estimate/dense_information.h"
#include "tests/estimate/estimate_fixture.h"
#include "tests/mme/mme_fixture.h"

namespace qrv::esttest {
namespace {

using test::inverse;
using test::Matrix;
using test::zeros;

// The fit's end as the equations after it stand (QrvEquationsAtEnd): the working parameters
// again, the equations of that point built (in root form where G^-1 cannot take it), the solution
// as effects. A fit that stopped short of an end has no judged -2 l_R to agree with, so the
// equations are built here directly.
void equationsAtTheEnd(QrvContext& ctx) {
  QrvLeaveRootForm(&ctx);
  if (!ctx.noProfile) QrvThetaProfile(&ctx, 1);
  if (ctx.zzMatrix == nullptr && ctx.nRandomColumns > 0) {
    ASSERT_EQ(ctx.matrixManager->createSparse(&ctx.zzMatrix, ctx.nRandomColumns), kMatrixOk);
  }
  QrvForgetEquations(&ctx);
  const JudgedEnd end = QrvJudgedEnd(&ctx);
  const bool rootForm = std::any_of(end.rootForm.begin(), end.rootForm.end(), [](char c) { return c != 0; });
  if (!rootForm) {
    QrvBuildGinv(&ctx, 0);
    QrvSetUpMMEq(&ctx, ctx.repeated ? kMmeRSide : kMmeActiveColumns);
  } else {
    QrvSetUpMMEq(&ctx, kMmePattern);
    for (std::int32_t s = 0; s < ctx.nRandom; ++s)
      if (end.rootForm[static_cast<std::size_t>(s)]) ctx.randomSpecs[s].rootForm = kRootFormActive;
    QrvBuildGinv(&ctx, 0);
    QrvUpdateMMEq(&ctx);
  }
  QrvBLUP(&ctx);
  if (rootForm) qrvRootFormResults(&ctx);
}

struct End {
  int result = -1;
  std::int32_t status = -1;
  int code = -1, centredCode = -1;
  PrintedInformation info, centred;  // as read, and about the covariates' means
  double mean = 0;                    // the mean the first statement's second column is taken about
  bool rootAsRead = false;            // its parameters the root as read
};

class InformationAtTheEnd : public EstimationStep {
 protected:
  End fitEnd(const std::string& program) {
    End out;
    runGroups(program, [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      out.result = QrvCore(&ctx);
      out.status = ctx.convergenceStatus;
      if (ctx.nlBridgeLoaded) {
        ctx.nlBridge.ops->terminate(ctx.nlBridge);
        ctx.nlBridgeLoaded = 0;
      }
      ASSERT_NO_FATAL_FAILURE(equationsAtTheEnd(ctx));
      out.code = qrvPrintedInformation(&ctx, InformationRequest{}, &out.info);
      InformationRequest centred;
      centred.asRead = false;
      out.centredCode = qrvPrintedInformation(&ctx, centred, &out.centred);
      if (ctx.nRandom > 0 && ctx.randomSpecs[0].columnCentre) out.mean = ctx.randomSpecs[0].columnCentre[1];
      out.rootAsRead = ctx.nRandom > 0 && ctx.randomSpecs[0].rootAsRead;
    });
    return out;
  }

  // sleepstudy with its days counted from a far origin (1000 + Days) as well as from 0.
  void useFarDays() {
    std::istringstream in(readSourceFile("tests/data/reference-fits/sleepstudy.csv"));
    std::string line, out = "Reaction,Days,Subject,Far\n";
    std::getline(in, line);
    rows.clear();
    std::map<std::string, int> subjects;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::istringstream f(line);
      std::string reaction, days, subject;
      std::getline(f, reaction, ',');
      std::getline(f, days, ',');
      std::getline(f, subject, ',');
      const double d = std::stod(days);
      out += line + "," + std::to_string(1000 + static_cast<int>(d)) + "\n";
      const int s = subjects.emplace(subject, static_cast<int>(subjects.size())).first->second;
      rows.push_back({std::stod(reaction), d, s});
    }
    writeFile("far.csv", out);
    nSubjects = static_cast<int>(subjects.size());
  }

  // V of sleepstudy's rows for G (of the intercept and the days at `origin`) and sigma2.
  Matrix farV(const Matrix& g, double sigma2, double origin) const {
    const auto n = static_cast<std::int64_t>(rows.size());
    Matrix v = zeros(n);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        if (rows[i].subject != rows[j].subject) continue;
        const double zi[2] = {1.0, origin + rows[i].days}, zj[2] = {1.0, origin + rows[j].days};
        // The residual variance last: terms of a block far from its origin would swallow its steps.
        double s = 0.0;
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) s += zi[a] * g[a][b] * zj[b];
        v[i][j] = s + (i == j ? sigma2 : 0.0);
      }
    return v;
  }

  // y'P V_k P V_l P y of sleepstudy's rows with V from printed values by `block` (G of the values
  // before the last, which is the residual variance).
  Matrix farReference(const std::vector<double>& values, const std::function<Matrix(const double*)>& block,
                      double origin) const {
    const auto n = static_cast<std::int64_t>(rows.size());
    const auto vOf = [&](const std::vector<double>& t) { return farV(block(t.data()), t.back(), origin); };
    // P of X = [1, Days], the column space of the fit's.
    const auto projector = [&](const Matrix& v) {
      const Matrix vi = inverse(v);
      Matrix vx(n, std::vector<double>(2, 0.0)), xvx = zeros(2);
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          vx[i][0] += vi[i][j];
          vx[i][1] += vi[i][j] * rows[j].days;
        }
      for (std::int64_t i = 0; i < n; ++i) {
        xvx[0][0] += vx[i][0], xvx[0][1] += vx[i][1], xvx[1][1] += rows[i].days * vx[i][1];
      }
      xvx[1][0] = xvx[0][1];
      const Matrix xi = inverse(xvx);
      Matrix p = vi;
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j)
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) p[i][j] -= vx[i][a] * xi[a][b] * vx[j][b];
      return p;
    };
    std::vector<double> y;
    std::vector<std::int64_t> parms;
    for (const Row& r : rows) y.push_back(r.reaction);
    for (std::size_t k = 0; k < values.size(); ++k) parms.push_back(static_cast<std::int64_t>(k));
    return test::averageInformation(vOf, projector(vOf(values)), y, values, parms);
  }

  struct Row {
    double reaction, days;
    int subject;
  };
  std::vector<Row> rows;
  int nSubjects = 0;
};

Matrix unBlock(const double* t) { return {{t[0], t[1]}, {t[1], t[2]}}; }
Matrix cholBlock(const double* t) {
  return {{t[0] * t[0], t[0] * t[1]}, {t[0] * t[1], t[1] * t[1] + t[2] * t[2]}};
}
Matrix cshBlock(const double* t) {
  const double c = t[2] * std::sqrt(t[0] * t[1]);
  return {{t[0], c}, {c, t[1]}};
}

// An intercept and a slope on days counted from 1000: the fit takes the days about their mean, its
// parameters are those of the centred block, and the printed ones those of the days as read.
TEST_F(InformationAtTheEnd, EqualsTheDenseAverageInformationAtTheEndOfFitsOfCentredBlocks) {
  useFarDays();
  struct Case {
    std::string program;
    Matrix (*block)(const double*);
    double origin;
  };
  const std::string head = "quorvel data=far";
  const std::string tail = "; class Subject; model Reaction = Far; random int Far / subject=Subject ";
  const std::vector<Case> cases{
      {head + tail + "type=un;", unBlock, 1000},
      {head + " noprofile" + tail + "type=chol;", cholBlock, 1000},
      {head + tail + "type=csh;", cshBlock, 1000},
      // A held slope variance keeps the root as read, the intercept's entry of the centred root
      // one of its parameters.
      {head + tail + "type=un; parms (3.5053e7) (-35000) (35.07) (655) / hold=3;", unBlock, 1000},
      {"quorvel data=far; class Subject; model Reaction = Days; random int Days / subject=Subject type=un;", unBlock,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const End end = fitEnd(c.program);
    ASSERT_EQ(end.code, 0);
    ASSERT_EQ(end.centredCode, 0);
    EXPECT_EQ(end.mean != 0, c.origin != 0);
    EXPECT_EQ(end.rootAsRead, c.program.find("hold") != std::string::npos);
    // As read the block's days count from `origin`, about the means from origin - mean.
    for (const bool asRead : {true, false}) {
      const PrintedInformation& info = asRead ? end.info : end.centred;
      ASSERT_EQ(info.parms.size(), 4u);
      const Matrix want = farReference(info.values, c.block, asRead ? c.origin : c.origin - end.mean);
      for (std::size_t a = 0; a < 4; ++a)
        for (std::size_t b = 0; b <= a; ++b)
          EXPECT_NEAR(info.matrix[a * (a + 1) / 2 + b], want[a][b], 1e-6 * std::sqrt(want[a][a] * want[b][b]))
              << (asRead ? "as read " : "about the means ") << a << "," << b;
    }
  }
}

// Without covariance structures V = sigma2 W^-1 and y'P^3 y = (n - rank X) / sigma2^2 exactly at the
// REML estimate, whether the residual variance is profiled or a REPEATED VC variance.
TEST_F(InformationAtTheEnd, OfTheResidualAloneIsItsClosedForm) {
  useReferenceData("sleepstudy");
  for (const char* program : {"quorvel data=sleepstudy; class Subject; model Reaction = Days Subject;",
                              "quorvel data=sleepstudy noprofile; class Subject Days; model Reaction = Subject; "
                              "repeated Days / subject=Subject;"}) {
    SCOPED_TRACE(program);
    double sigma2 = 0, dof = 0;
    PrintedInformation info;
    runGroups(program, [&](QrvContext& ctx, int, int result) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(QrvData(&ctx), 0);
      ASSERT_EQ(QrvCore(&ctx), 0);
      EXPECT_EQ(ctx.covKind, 0);
      // The fixed-effects fit leaves the equations of its one point, the solution as read.
      QrvBLUP(&ctx);
      sigma2 = ctx.sigma2;
      dof = static_cast<double>(ctx.nUsed - ctx.rankX);
      ASSERT_EQ(qrvPrintedInformation(&ctx, InformationRequest{}, &info), 0);
    });
    ASSERT_EQ(info.matrix.size(), 1u);
    EXPECT_NEAR(info.values[0], sigma2, 1e-12 * sigma2);
    EXPECT_NEAR(info.matrix[0], dof / (sigma2 * sigma2), 1e-9 * dof / (sigma2 * sigma2));
  }
}

// The rank of the information at unit diagonal: the models the data do not identify have as many
// null directions as the parameters they cannot tell apart, at the level of rounding, whatever
// the end the fit reached; identified ones (weakly so among them) have none anywhere near it.
TEST_F(InformationAtTheEnd, ItsNullDirectionsAreThoseOfTheParametersTheDataDoNotIdentify) {
  for (const char* name : {"sleepstudy", "Machines"}) useReferenceData(name);
  writeFile("ergostool.csv", readSourceFile("tests/data/r-exports/ergostool.csv"));
  writeFile("bodyweight.csv", readSourceFile("tests/data/r-exports/bodyweight.csv"));
  // Orthodont with its ages as a CLASS variable too, and the boys' indicator.
  {
    std::istringstream in(readSourceFile("tests/data/reference-fits/Orthodont.csv"));
    std::string line, out = "distance,age,Subject,Sex,agec,male\n";
    std::getline(in, line);
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::istringstream f(line);
      std::string distance, age, subject, sex;
      std::getline(f, distance, ',');
      std::getline(f, age, ',');
      std::getline(f, subject, ',');
      std::getline(f, sex, ',');
      out += line + "," + age + "," + (sex == "Male" ? "1" : "0") + "\n";
    }
    writeFile("orthodont.csv", out);
  }
  struct Case {
    const char* program;
    int nulls;
  };
  const Case cases[] = {
      // An intercept and the machines' indicators in one UN block: 4 columns of rank 3.
      {"quorvel data=Machines; class Worker Machine; model score = Machine; "
       "random intercept Machine / subject=Worker type=un;", 4},
      // TOEP(1) over one row per type and subject: the residual.
      {"quorvel data=ergostool; class subject type; model effort = type; random type / subject=subject type=toep(1);", 1},
      // UN over a diet no rat changes: its covariances are not in the likelihood.
      {"quorvel data=bodyweight; class Rat Diet; model weight = Diet Time; random Diet / subject=Rat type=un;", 3},
      // A random intercept of the REPEATED subjects beside their UN block.
      {"quorvel data=orthodont; class Subject Sex agec; model distance = age Sex; random int / subject=Subject; "
       "repeated agec / subject=Subject type=un;", 1},
      // A slope on a covariate constant within subject.
      {"quorvel data=orthodont; class Subject Sex; model distance = age Sex; "
       "random intercept male / subject=Subject type=un;", 1},
      // A CS block of one column: its variance and covariance add alike.
      {"quorvel data=orthodont; class Subject Sex; model distance = age Sex; random int / subject=Subject type=cs;", 1},
      {"quorvel data=sleepstudy; class Subject; model Reaction = Days; random int Days / subject=Subject type=un;", 0},
      {"quorvel data=orthodont; class Subject Sex; model distance = age Sex age*Sex; random Subject;", 0},
      {"quorvel data=orthodont; class Subject Sex; model distance = age Sex age*Sex; "
       "random int age / subject=Subject type=un;", 0},
      {"quorvel data=orthodont; class Subject Sex agec; model distance = age Sex; random int / subject=Subject; "
       "repeated agec / subject=Subject type=ar(1);", 0},
      {"quorvel data=Machines; class Worker Machine; model score = Machine; random Worker Worker*Machine;", 0},
      {"quorvel data=Machines; class Worker Machine; model score = Machine; random Machine / subject=Worker type=un;", 0},
      // Weakly identified: the intercept and UCH's covariances share the machines' covariances.
      {"quorvel data=Machines; class Worker Machine; model score = Machine; random int / subject=Worker; "
       "random Machine / subject=Worker type=uch;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const End end = fitEnd(c.program);
    ASSERT_EQ(end.code, 0);
    const auto n = static_cast<std::int64_t>(end.info.parms.size());
    const ScaledEigen e = qrvScaledEigen(end.info.matrix, n);
    ASSERT_EQ(e.code, 0);
    int nulls = 0;
    for (const double v : e.values) nulls += std::fabs(v) < 1e-11 ? 1 : 0;
    EXPECT_EQ(nulls, c.nulls);
    // Nothing between rounding and the weakest identified direction.
    EXPECT_GT(e.values[static_cast<std::size_t>(n - 1 - c.nulls)], 1e-3);
  }
}

}  // namespace
}  // namespace qrv::esttest
