#include "output/mmeq_table.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "mme/group_memory.h"
#include "mme/matrix_status.h"
#include "numerics/kernels.h"
#include "output/effect_names.h"
#include "output/table_kit.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {
namespace {

using namespace tables;

constexpr int kMsgNoEquationsAtSingularG = 1701;

// A block's text: blank without the effect, its number for an effect with continuous variables,
// else the effect's level text in its design.
void blockText(char* cell, std::int32_t width, const LevContext* design, const EffectRec* effect, std::int64_t level) {
  if (!effect) blank(cell, width);
  else if (effect->nCont > 0) putNumber(cell, width, level + 1);
  else EffectName(cell, design, effect, level, 0);
}

}  // namespace

std::int32_t QrvTableMMEq(QrvContext* ctx) {
  if (!ctx->mmeMatrix || ctx->noFit || !ctx->printFlags.mmeq) return 0;
  // At an end where G is singular the fit's equations hold G's root in place of G^-1, which does
  // not exist there: no equations of that point have the form this table shows.
  if (ctx->rootFormApplied) {
    xpmlog(kCatalog, kMsgNoEquationsAtSingularG);
    return 0;
  }
  if (!ctx->namesMeasured) MaxName(ctx);
  const std::int64_t N = ctx->mmeOrder, p = ctx->nFixedColumns;
  const std::int64_t triangle = checkedProduct(N, N + 1) / 2;
  checkElementCount(static_cast<double>(triangle + N));
  MemPool* pool = groupPool(ctx);
  double* bordered = poolArray<double>(pool, static_cast<std::size_t>(triangle + N + 1), 0x3004);
  double* cells = poolArray<double>(pool, static_cast<std::size_t>(N + 1), 0x3004);
  if (!bordered || !cells) xexit(1016);

  qrvMatrixCheck(qrvMatrixObject(ctx->mmeMatrix).packedCopy(bordered, 1));
  if (N > 0 && ctx->rhs) std::copy(ctx->rhs, ctx->rhs + N, bordered + triangle);
  else std::fill(bordered + triangle, bordered + triangle + N, 0.0);
  // The equations hold the right-hand side of the response less its shift; a constant response
  // has the solution (e, 0), so the right-hand side of the response as read is r + shift * M e.
  const ResponseShift& shift = ctx->yShift;
  // Where the fit works about the fixed effects' own fit b0 too, that response has the solution
  // (b0, 0), and M (b0, 0) goes back likewise.
  const bool constant = shift.value != 0.0 && shift.constant;
  if (N > 0 && ctx->rhs && (constant || shift.fitted)) {
    const std::int64_t p = std::min(ctx->nFixedColumns, N);
    std::vector<double> coefficients(static_cast<std::size_t>(p));
    for (std::int64_t c = 0; c < p; ++c)
      coefficients[static_cast<std::size_t>(c)] = (constant ? shift.value * shift.constant[c] : 0.0) + (shift.fitted ? shift.fitted[c] : 0.0);
    // For fixed covariates about their means that solution is A^-1 times it.
    if (p == ctx->nFixedColumns) qrvFitFixedVector(ctx, coefficients.data());
    for (std::int64_t c = 0; c < p; ++c) {
      const double coefficient = coefficients[static_cast<std::size_t>(c)];
      if (coefficient == 0.0) continue;
      for (std::int64_t i = 0; i < N; ++i) {
        const std::int64_t hi = std::max(i, c), lo = std::min(i, c);
        bordered[triangle + i] += coefficient * bordered[hi * (hi + 1) / 2 + lo];
      }
    }
  }
  // The equations of the fit's centred covariates, for the covariates as read.
  qrvUserEquations(ctx, bordered);
  qrvUserFixedEquations(ctx, bordered);
  if (ctx->unitResidual && !isMissing(ctx->sigma2) && ctx->sigma2 > 0)
    zvscl11(bordered, bordered, triangle + N, 1.0 / ctx->sigma2);

  TableContext* tc = ctx->tables;
  const bool withGroup = ctx->groupDesign && ctx->groupText;
  const bool withSubject = ctx->subjectDesign && ctx->subjectText;
  const std::int32_t groupWidth = std::max(ctx->groupWidth, 1), subjectWidth = std::max(ctx->subjectWidth, 1);
  std::int64_t rowNumber = 0;
  QrvSetUpTable(tc, "MMEq", nullptr, -267, 0);
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, ctx->effectWidth, 236);
  if (ctx->usesEft && ctx->eftLevelWidths) QrvAddColEft(tc, ctx, ctx->eftLevelWidths);
  QrvAddColClass(tc, ctx, ctx->classLevelWidths, ctx->levelTextBuffer, ctx->classLevelValues);
  if (withGroup) {
    blank(ctx->groupText, groupWidth);
    QrvAddColumnS(tc, "Group", ctx->groupText, groupWidth, 453);
  }
  if (withSubject) {
    blank(ctx->subjectText, subjectWidth);
    QrvAddColumnS(tc, "Subject", ctx->subjectText, subjectWidth, 452);
  }
  QrvAddColumnL(tc, "Row", &rowNumber, 265);
  for (std::int64_t c = 1; c <= N + 1; ++c) {
    const std::string name = ("Col" + std::to_string(c)).substr(0, 8);
    QrvAddColumnDG(tc, name.c_str(), &cells[c - 1], nullptr, 266, c, "Col");
  }
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.MMEq");

  std::int64_t t = 0;
  auto emitEquation = [&] {
    for (std::int64_t c = 0; c <= N; ++c) {
      const std::int64_t hi = std::max(t, c), lo = std::min(t, c);
      const double v = bordered[hi * (hi + 1) / 2 + lo];
      cells[c] = std::fabs(v) < ctx->zeta ? 0.0 : v;
    }
    rowNumber = t + 1;
    emitRow(tc);
    ++t;
  };
  const LevContext* fixed = ctx->levRun.design;
  for (std::int32_t e = 0; e < fixed->nEffects && t < p; ++e) {
    const EffectRec* effect = &fixed->effects[e];
    for (std::int64_t col = 0; col < effect->nColumns && t < p; ++col) {
      EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, fixed, effect, col,
                 ctx->maxClassWidth, 0);
      emitEquation();
    }
  }
  for (std::int32_t r = 0; r < ctx->nRandom && ctx->randomDesign; ++r) {
    const RandomSpec& s = ctx->randomSpecs[r];
    for (std::int64_t subject = 0; subject < s.subjectCount; ++subject) {
      if (withSubject) blockText(ctx->subjectText, subjectWidth, ctx->subjectDesign, s.subjectEffectRec, subject);
      for (std::int64_t group = 0; group < s.groupCount; ++group) {
        if (withGroup) blockText(ctx->groupText, groupWidth, ctx->groupDesign, s.groupEffectRec, group);
        for (std::int32_t k = 0; k < s.nEffects; ++k) {
          const EffectRec* effect = &s.firstEffectRec[k];
          for (std::int64_t col = 0; col < effect->nColumns && t < N; ++col) {
            EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues,
                       ctx->randomDesign, effect, col, ctx->maxClassWidth, 0);
            emitEquation();
          }
        }
      }
    }
  }
  QrvCloseTable(tc);
  vmfree_handler(pool, cells, -1, 4);
  vmfree_handler(pool, bordered, -1, 4);
  return 0;
}

}  // namespace qrv
