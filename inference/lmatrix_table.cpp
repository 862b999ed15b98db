/*
 * Writes the coefficient rows of L as a table turned on its side: each model parameter is an
 * output row and each row of L a column. Column buffers are bound once when the table is set up;
 * afterwards the loops only refill those buffers and emit, so buffers must stay in place until the
 * table is closed. Fixed-effect parameters come first, then, if asked for, the random ones block
 * by block, with a single running index tying names to coefficients.
 */
#include "inference/lmatrix_table.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "inference/hermite.h"
#include "levelize/design.h"
#include "mme/work_bounds.h"
#include "output/effect_names.h"
#include "output/table_kit.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

// A text cell that can take a whole "name level ..." text of the design (EffectName fills that much).
std::vector<char> blockCell(const QrvContext* ctx, const LevContext* design, std::int32_t width) {
  // The cell may be much wider than the column that shows it: width 12, a text length of 50 and a
  // design sumWidth of 40 give 340 bytes. The lower limit of 1 keeps the buffer from being empty.
  std::int64_t size = std::max<std::int64_t>({width, ctx->textLength, 1});
  if (design) size = std::max<std::int64_t>(size, std::int64_t{design->sumWidth} + 300);
  return std::vector<char>(static_cast<std::size_t>(size), ' ');
}

}  // namespace

// fullOrder must agree with how the rows were built, since it sets the row length used to index
// them: the whole order of the equations or just the fixed columns. Null rows give a table of
// labels without coefficient columns. The result is 0 on every path.
std::int32_t QrvTableLMatrix(QrvContext* ctx, const char* title, std::int32_t titleLength, const LsmCoef* rows,
                             std::int32_t randomRows, std::int32_t fullOrder) {
  using namespace tables;
  if (!ctx->namesMeasured) MaxName(ctx);
  // The parameters are named in the BY group's name buffers; a context without them has no names.
  if (!ctx->textBuffer || !ctx->levelTextBuffer || !ctx->tables) return 0;
  const LevContext* fixed = ctx->levRun.design;
  const std::int64_t p = ctx->nFixedColumns;
  const std::int64_t length = fullOrder ? ctx->mmeOrder : p;
  const std::int32_t m = rows ? std::max(rows->nRows, 0) : 0;
  // Random parameters need full-order rows, because shorter ones hold no coefficients past the
  // fixed columns.
  const bool random = randomRows && fullOrder && ctx->randomDesign && ctx->randomSpecs;
  std::vector<double> cells(static_cast<std::size_t>(std::max(m, 1)), 0.0);

  bool withSubject = false, withGroup = false;
  // The columns are common to all random specifications, so one that has a subject or group is
  // enough to add the column.
  if (random)
    for (std::int32_t r = 0; r < ctx->nRandom; ++r) {
      withSubject = withSubject || ctx->randomSpecs[r].subjectEffectRec;
      withGroup = withGroup || ctx->randomSpecs[r].groupEffectRec;
    }
  const std::int32_t subjectWidth = std::max(ctx->subjectWidth, 1), groupWidth = std::max(ctx->groupWidth, 1);
  std::vector<char> subjectCell = blockCell(ctx, ctx->subjectDesign, subjectWidth);
  std::vector<char> groupCell = blockCell(ctx, ctx->groupDesign, groupWidth);
  const std::int32_t nameWidth =
      std::max(1, random ? std::max(ctx->fixedNameWidth, ctx->randomNameWidth) : ctx->fixedNameWidth);

  // A row for each parameter, a cell for each row of L beside the labels: the table alone may be
  // far larger than the fit, and it is left out rather than the results it shows.
  const double tableRows = static_cast<double>(random ? length : p);
  // Counts the cells of one output row: 3 rows of L, the 2 fixed labels, 2 class variables and a
  // subject make 8. Doubles keep the later product from overflowing an integer.
  const double rowCells = m + 2.0 + (fixed ? fixed->nClass : 0) + (withGroup ? 1 : 0) + (withSubject ? 1 : 0);
  if (WorkRefusal r; !QrvWorkFits(ctx, QrvTableBytes(tableRows, rowCells), &r)) {
    xpmlog(856, 1653, std::string_view(title, static_cast<std::size_t>(std::max(titleLength, 0))),
           static_cast<std::int64_t>(tableRows), static_cast<std::int64_t>(rowCells), r.need, r.held, r.limit, r.memsize);
    // A refusal is only a warning, and returning 0 lets the caller carry on with its results.
    raiseRc(ctx, kWarningCode);
    return 0;
  }

  // Counted after the size check, so a table left out uses up no number.
  ++ctx->lMatrixCount;
  std::int32_t counter = ctx->lMatrixCount;
  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "Coef", title, titleLength, 0);
  QrvAddColumnI(tc, "LMatrix", &counter, 467);
  QrvAddColumnS(tc, "Effect", ctx->textBuffer, nameWidth, 236);
  // The conditional binds more loosely than &&, so each branch pairs its own usage flag with its
  // own width array.
  if (random ? ctx->usesEft && ctx->eftLevelWidths : ctx->modelUsesEft && ctx->eftLevelWidthsFixed)
    QrvAddColEft(tc, ctx, random ? ctx->eftLevelWidths : ctx->eftLevelWidthsFixed);
  if (const std::int32_t* widths = random ? ctx->classLevelWidths : ctx->classLevelWidthsFixed)
    QrvAddColClass(tc, ctx, widths, ctx->levelTextBuffer, ctx->classLevelValues);
  if (withGroup) QrvAddColumnS(tc, "Group", groupCell.data(), groupWidth, 453);
  if (withSubject) QrvAddColumnS(tc, "Subject", subjectCell.data(), subjectWidth, 452);
  for (std::int32_t k = 0; k < m; ++k) {
    const std::string name = "Row" + std::to_string(k + 1);
    // The column keeps the address of its cell, so cells must not be resized from here on.
    QrvAddColumnDG(tc, name.c_str(), &cells[static_cast<std::size_t>(k)], nullptr, 468, k + 1, "Row");
  }
  setIntegerDynamic(tc, "printeffect", 1);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.Coef");
  // Fixed-effect parameters belong to no block, so their rows show blank group and subject cells.
  blank(groupCell.data(), groupWidth);
  blank(subjectCell.data(), subjectWidth);

  // Coefficient j of every row into the cells, tiny ones shown as 0.
  auto load = [&](std::int64_t j) {
    // Small values are zeroed only in the output cells; the coefficients in rows stay as they are.
    for (std::int32_t k = 0; k < m; ++k) {
      const double v = j < length ? rows->rows[k * length + j] : 0.0;
      cells[static_cast<std::size_t>(k)] = std::fabs(v) < ctx->zeta ? 0.0 : v;
    }
  };
  std::int64_t j = 0;
  // The index j runs on across effects and is checked against p in both loops, so no row is
  // written beyond the fixed columns. Without a fixed design this loop writes nothing.
  for (std::int32_t e = 0; fixed && e < fixed->nEffects && j < p; ++e) {
    const EffectRec* effect = &fixed->effects[e];
    for (std::int64_t col = 0; col < effect->nColumns && j < p; ++col, ++j) {
      EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues, fixed, effect,
                 col, ctx->maxClassWidth, 0);
      load(j);
      emitRow(tc);
    }
  }
  if (random) {
    // Restarts at the first random column, wherever the fixed loop stopped.
    j = p;
    for (std::int32_t r = 0; r < ctx->nRandom; ++r) {
      const RandomSpec& s = ctx->randomSpecs[r];
      // The nesting of subject, group, effect and column defines which coefficient a name goes
      // with, since j merely counts up. With p = 5, one group and one effect of 2 columns, subject
      // 0 takes columns 5 and 6 and subject 1 takes 7 and 8.
      for (std::int64_t subject = 0; subject < s.subjectCount; ++subject)
        for (std::int64_t group = 0; group < s.groupCount; ++group) {
          // Block labels change only here, and every parameter row of the block repeats them from
          // the bound cells.
          if (withSubject) BlockText(subjectCell.data(), subjectWidth, ctx->subjectDesign, s.subjectEffectRec, subject);
          if (withGroup) BlockText(groupCell.data(), groupWidth, ctx->groupDesign, s.groupEffectRec, group);
          for (std::int32_t k = 0; k < s.nEffects; ++k) {
            const EffectRec* effect = &s.firstEffectRec[k];
            for (std::int64_t col = 0; col < effect->nColumns; ++col, ++j) {
              EffectNam1(ctx->textBuffer, ctx->levelTextBuffer, ctx->classLevelLengths, ctx->classLevelValues,
                         ctx->randomDesign, effect, col, ctx->maxClassWidth, 0);
              load(j);
              emitRow(tc);
            }
          }
        }
    }
  }
  QrvCloseTable(tc);
  return 0;
}

}  // namespace qrv
