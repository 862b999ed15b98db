// GROUP= levels without a used observation. The GROUP= design takes its levels from every
// observation read, so that a level whose observations all miss the response (or another value
// the fit needs) still has a block of covariance parameters that nothing in the likelihood
// reaches: they would be printed at their starting values. Such a level is taken out of the
// design before the layout, as a level absent from the data is, and a note names it.
#include <algorithm>
#include <string_view>
#include <vector>

#include "levelize/design.h"
#include "levelize/levelize.h"
#include "mme/by_group.h"
#include "mme/data_pass.h"
#include "output/effect_names.h"
#include "platform/messages.h"
#include "shell/context.h"

namespace qrv {

namespace {

constexpr int kMsgGroupLevelUnused = 1720;

// An effect whose levels are its rows of CLASS level combinations, one column each: the ones
// whose columns can be taken out by taking out rows. GROUP= effects with continuous variables
// number their levels by runs in the data instead.
bool levelsAreRows(const EffectRec& ef) {
  return ef.nAllClass > 0 && ef.nCont == 0 && ef.nParts == 0 && ef.combos && ef.nColumns == ef.nCombos &&
         (ef.levelTable == nullptr || ef.levelTable == ef.combos);
}

// Keeps the rows of `ef` marked in `used`, in order.
void keepRows(EffectRec& ef, const std::vector<char>& used) {
  const std::int32_t k = ef.nAllClass;
  std::int32_t kept = 0;
  for (std::int32_t c = 0; c < ef.nCombos; ++c) {
    if (!used[static_cast<std::size_t>(c)]) continue;
    if (kept != c) std::copy_n(ef.combos + static_cast<std::ptrdiff_t>(c) * k, k, ef.combos + static_cast<std::ptrdiff_t>(kept) * k);
    ++kept;
  }
  ef.nCombos = ef.nColumns = ef.nClassCols = kept;
}

}  // namespace

void QrvDropUnusedGroupLevels(QrvContext* ctx) {
  LevContext* group = ctx->groupDesign;
  if (!group || group->nEffects == 0) return;
  std::vector<std::vector<char>> used(static_cast<std::size_t>(group->nEffects));
  bool any = false;
  for (std::int32_t e = 0; e < group->nEffects; ++e)
    if (levelsAreRows(group->effects[e])) {
      used[static_cast<std::size_t>(e)].assign(static_cast<std::size_t>(group->effects[e].nColumns), 0);
      any = true;
    }
  if (!any) return;

  LevRunContext* run = &ctx->levRun;
  LevContext* model = run->design;
  bool anyUsed = false;
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    if (!QrvObservationUsed(ctx)) continue;
    anyUsed = true;
    for (std::int32_t e = 0; e < group->nEffects; ++e) {
      std::vector<char>& marks = used[static_cast<std::size_t>(e)];
      const std::int64_t column = group->effectValues[e].column;
      if (column >= 0 && column < static_cast<std::int64_t>(marks.size())) marks[static_cast<std::size_t>(column)] = 1;
    }
  }
  run->design = model;
  // Without a used observation the group is not fitted, whatever its levels.
  if (!anyUsed) return;

  std::vector<std::int64_t> keptColumns;  // design columns kept, in order
  std::vector<char> text(static_cast<std::size_t>(std::max(group->sumWidth, model->sumWidth)) + 300);
  for (std::int32_t e = 0; e < group->nEffects; ++e) {
    EffectRec& ef = group->effects[e];
    const std::vector<char>& marks = used[static_cast<std::size_t>(e)];
    const bool drops = !marks.empty() && std::find(marks.begin(), marks.end(), 0) != marks.end();
    for (std::int32_t c = 0; c < ef.nColumns; ++c) {
      if (!drops || marks[static_cast<std::size_t>(c)]) {
        keptColumns.push_back(ef.firstColumn + c);
        continue;
      }
      const std::int32_t n = EffectName(text.data(), group, &ef, c, 0);
      xpmlog(856, kMsgGroupLevelUnused, std::string_view(text.data(), static_cast<std::size_t>(std::max(n, 0))));
    }
    if (drops) keepRows(ef, marks);
  }
  for (char** names : {group->colNames, group->colLabels})
    if (names)
      for (std::size_t j = 0; j < keptColumns.size(); ++j) names[j] = names[keptColumns[j]];
  group->nColumns = 0;
  for (std::int32_t e = 0; e < group->nEffects; ++e) {
    group->effects[e].firstColumn = group->nColumns;
    group->nColumns += group->effects[e].nColumns;
  }
}

}  // namespace qrv
