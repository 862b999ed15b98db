/*
 * Prints the covariance parameters and holds the conversion from stored roots to printed
 * covariances. The table function first lists the structures and settles the column widths, then
 * binds one set of cells to the columns. It converts a copy of the parameters and walks it
 * structure by structure and group by group, overwriting the cells before each emitted row. The
 * conversion functions work in place on whatever array the caller passes.
 */
#include "output/covparms_table.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "levelize/design.h"
#include "mme/covariate_centering.h"
#include "output/effect_names.h"
#include "output/table_kit.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"
#include "shell/table_output.h"

namespace qrv {

// Element (a, b) with b <= a sits at a(a+1)/2 + b. The packed root {2, 1, 3} becomes {4, 2, 10}:
// first 1*1 + 3*3 = 10, then 1*2 = 2, then 2*2 = 4.
void factorToCovariance(double* block, std::int64_t n) {
  auto at = [&](std::int64_t a, std::int64_t b) -> double& { return block[a * (a + 1) / 2 + b]; };
  for (std::int64_t i = n - 1; i >= 0; --i)
    for (std::int64_t j = i; j >= 0; --j) {
      double sum = 0;
      for (std::int64_t k = 0; k <= j; ++k) sum += at(i, k) * at(j, k);
      at(i, j) = sum;
    }
}

// A full block of order 3 has 3*4/2 = 6 parameters; with a band below 3 or another count the
// parameters stay as stored.
bool qrvPrintedAsCovariances(std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count) {
  return type == kCovUN && band >= n && count == n * (n + 1) / 2;
}

void qrvPrintedCovParms(const QrvContext* ctx, double* theta) {
  // The fit's parameters are those of its centred covariates; the table gives them as read.
  qrvUserCovParms(ctx, theta);
  // This must come last: afterwards the full UN blocks hold covariances and can no longer be read
  // as roots.
  qrvRootsToCovariances(ctx, theta);
}

void qrvRootsToCovariances(const QrvContext* ctx, double* theta) {
  const auto covariances = [theta](std::int32_t type, std::int64_t band, std::int64_t n, std::int64_t count,
                                   std::int64_t groups, std::int64_t first) {
    if (!qrvPrintedAsCovariances(type, band, n, count)) return;
    // The groups' blocks lie one after another, count values apart, and each is converted on its
    // own.
    for (std::int64_t g = 0; g < groups; ++g) factorToCovariance(theta + first + g * count, n);
  };
  for (std::int32_t r = 0; r < ctx->nRandom; ++r) {
    const RandomSpec& s = ctx->randomSpecs[r];
    covariances(s.type, s.band, s.blockOrder, s.blockParmCount, s.groupCount, s.firstParm);
  }
  if (const RepeatedSpec* s = ctx->repeated)
    covariances(s->type, s->band, s->blockOrder, s->blockParmCount, s->groupCount, s->firstParm);
}

namespace {

using namespace tables;

std::string_view nameOf(const EffectRec* effect) {
  return effect && effect->name ? std::string_view(effect->name) : std::string_view();
}

// One covariance structure as the table walks it.
struct Structure {
  std::int64_t blockParmCount, groupCount, firstParm;
  char** names;
  const EffectRec* subject;
  const EffectRec* group;
  bool repeated;
};

}  // namespace

std::int32_t QrvTableCovParms(QrvContext* ctx, std::int32_t estimated) {
  if (!ctx->tables) return 0;
  if (!ctx->namesMeasured) MaxName(ctx);
  std::vector<Structure> structures;
  for (std::int32_t r = 0; r < ctx->nRandom; ++r) {
    const RandomSpec& s = ctx->randomSpecs[r];
    structures.push_back({s.blockParmCount, s.groupCount, s.firstParm, s.parmNames,
                          s.subjectEffectRec, s.groupEffectRec, false});
  }
  if (const RepeatedSpec* s = ctx->repeated)
    structures.push_back({s->blockParmCount, s->groupCount, s->firstParm, s->parmNames,
                          s->subjectEffectRec, s->groupEffectRec, true});

  // Column widths.
  const bool subjects = ctx->subjectDesign != nullptr, groups = ctx->groupDesign != nullptr;
  std::int32_t subjectWidth = ctx->subjectWidth, groupWidth = ctx->groupWidth;
  for (const Structure& s : structures) {
    // The Subject column shows the effect's name rather than a level, so the name itself must fit.
    if (s.subject) subjectWidth = std::max(subjectWidth, static_cast<std::int32_t>(nameOf(s.subject).size()));
    if (s.repeated && s.group && s.group->nCont > 0) {
      std::vector<char> text(64);
      // The text is made with the highest group number, which has the most digits, to measure the
      // width the rows below need.
      const int n = xpmstr(std::span<char>(text.data(), text.size()), kCatalog, 397, s.groupCount);
      groupWidth = std::max(groupWidth, n);
    }
  }
  // At least 8, the length of "Residual", which the last row puts in this cell.
  const std::int32_t nameWidth = std::max<std::int32_t>(ctx->covParmNameWidth, 8);
  Cells covParm(ctx, nameWidth, groupPool(ctx));
  std::vector<char> ownSubject, ownGroup;
  char* subject = nullptr;
  char* group = nullptr;
  if (subjects) {
    subjectWidth = std::max(subjectWidth, 1);
    // The context's buffer serves as the cell when the column fits in it; otherwise a local vector
    // does, and it has to outlive the last emitted row.
    if (ctx->subjectText && subjectWidth <= ctx->textLength) {
      subject = ctx->subjectText;
    } else {
      ownSubject.resize(static_cast<std::size_t>(subjectWidth));
      subject = ownSubject.data();
    }
  }
  if (groups) {
    groupWidth = std::max(groupWidth, 1);
    // EffectName writes a whole name buffer; the cell is its start.
    if (ctx->groupText && groupWidth <= ctx->textLength) {
      group = ctx->groupText;
    } else {
      ownGroup.resize(static_cast<std::size_t>(std::max<std::int64_t>(groupWidth, ctx->textLength)));
      group = ownGroup.data();
    }
  }
  double estimate = 0;

  TableContext* tc = ctx->tables;
  QrvSetUpTable(tc, "CovParms", nullptr, 450, 0);
  QrvAddColumnS(tc, "CovParm", covParm.at(0), nameWidth, 451);
  if (subjects) QrvAddColumnS(tc, "Subject", subject, subjectWidth, 452);
  if (groups) QrvAddColumnS(tc, "Group", group, groupWidth, 453);
  QrvAddColumnD(tc, "Estimate", &estimate, 454);
  endColumns(tc);
  QrvOutputTable(tc, "Stat.Quorvel.CovParms");

  // A copy, because the conversion works in place and the context's own parameters must keep their
  // stored form. Without parameters the vector is empty and the conversion is skipped.
  std::vector<double> work(ctx->theta ? ctx->theta : nullptr, ctx->theta ? ctx->theta + ctx->nCovParms : nullptr);
  if (!work.empty()) qrvPrintedCovParms(ctx, work.data());
  for (const Structure& s : structures) {
    if (subjects) putText(subject, subjectWidth, nameOf(s.subject));
    for (std::int64_t g = 0; g < s.groupCount; ++g) {
      if (groups) {
        blank(group, groupWidth);
        if (s.group && s.group->nCont > 0) {
          if (s.repeated) {
            xpmstr(std::span<char>(group, static_cast<std::size_t>(groupWidth)), kCatalog, 397, g + 1);
          } else {
            const std::string number = std::to_string(g + 1);
            // Right-aligns the number: in a cell 5 wide, "12" gets a pad of 3.
            const std::int64_t pad = std::max<std::int64_t>(groupWidth - static_cast<std::int64_t>(number.size()), 0);
            std::memcpy(group + pad, number.data(), std::min<std::size_t>(number.size(), static_cast<std::size_t>(groupWidth)));
          }
        } else if (s.group && ctx->groupDesign) {
          EffectName(group, ctx->groupDesign, s.group, g, 0);
        }
      }
      // With firstParm 4 and 3 parameters per block, group 2 starts at 4 + 2*3 = 10.
      const double* block = work.data() + s.firstParm + g * s.blockParmCount;
      for (std::int64_t k = 0; k < s.blockParmCount; ++k) {
        putText(covParm.at(0), nameWidth, s.names && s.names[k] ? std::string_view(s.names[k]) : std::string_view());
        estimate = estimated ? block[k] : missingValue();
        emitRow(tc);
      }
    }
  }
  // The row is left out only when there is a REPEATED structure and noProfile is set as well.
  if (!ctx->repeated || !ctx->noProfile) {
    putText(covParm.at(0), nameWidth, "Residual");
    // The cells still hold the last structure's texts, which do not belong to the residual.
    if (subjects) blank(subject, subjectWidth);
    if (groups) blank(group, groupWidth);
    estimate = estimated ? ctx->sigma2 : missingValue();
    emitRow(tc);
  }
  QrvCloseTable(tc);
  return 0;
}

}  // namespace qrv
