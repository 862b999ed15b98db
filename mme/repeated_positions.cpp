// AR(1) and TOEP count the lag between two rows of a subject by the positions of their levels of
// the REPEATED effect, which follow the levels' order, not their values. Where the two part, a
// NOTE says so: text levels whose numbers sort otherwise (v1, v10, v2), and numeric levels with
// unequal gaps (a level absent from the BY group makes its neighbours adjacent).
#include "mme/repeated_positions.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "levelize/design.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {
namespace {

constexpr int kCatalog = 856;
constexpr int kMsgTextNumbers = 1754;
constexpr int kMsgUnequalGaps = 1755;
// Gaps that differ by less than this share of the smallest are equal (values read from text).
constexpr double kGapTolerance = 1e-9;

std::string_view orderName(std::int32_t letter) {
  switch (letter) {
    case 'D': return "DATA";
    case 'F': return "FREQ";
    case 'I': return "INTERNAL";
    default: return "FORMATTED";
  }
}

std::string_view levelText(const ClassVarRec& c, std::int32_t level) {
  std::string_view t(c.levels[level], static_cast<std::size_t>(c.width));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return t;
}

// The first number a level's text holds (v10 holds 10, "week 2.5" 2.5), if any.
std::optional<double> numberIn(std::string_view text) {
  const std::size_t at = text.find_first_of("0123456789");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string digits(text.substr(at));
  return std::strtod(digits.c_str(), nullptr);
}

// The first level placed before one whose number is smaller: its index and that level's.
std::optional<std::pair<std::size_t, std::size_t>> firstOutOfOrder(const std::vector<double>& values) {
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    std::size_t smallest = i + 1;
    for (std::size_t j = i + 2; j < values.size(); ++j)
      if (values[j] < values[smallest]) smallest = j;
    if (values[smallest] < values[i]) return std::make_pair(i, smallest);
  }
  return std::nullopt;
}

}  // namespace

void QrvNoteRepeatedPositions(const QrvContext* ctx) {
  const RepeatedSpec* rep = ctx->repeated;
  if (!rep || (rep->type != kCovAR && rep->type != kCovTOEP) || !rep->effectRec) return;
  const EffectRec& ef = *rep->effectRec;
  const LevContext* d = ef.design;
  if (!d || ef.nCont != 0 || ef.nParts != 0 || ef.nAllClass != 1 || ef.nColumns < 3) return;
  const ClassVarRec& c = d->classVars[ef.allClass[0]];
  const bool numeric = c.var && c.var->type == kNumericVar;
  // The levels in the order of the positions (the effect's columns), with their numbers.
  std::vector<std::int32_t> levels;
  std::vector<double> values;
  for (std::int64_t col = 0; col < ef.nColumns; ++col) {
    const std::int32_t* row = ef.levelTable ? ef.levelTable + col * ef.rowLen + (ef.rowLen - ef.nAllClass)
                                            : ef.combos ? ef.combos + col * ef.nAllClass : nullptr;
    if (!row || row[0] < 0 || row[0] >= c.nLevels) return;
    std::optional<double> v;
    if (numeric && c.rawValues) v = c.rawValues[row[0]].number;
    else if (!numeric) v = numberIn(levelText(c, row[0]));
    if (!v || !std::isfinite(*v)) return;
    levels.push_back(row[0]);
    values.push_back(*v);
  }
  const std::string_view name = ef.displayName ? ef.displayName : ef.name ? ef.name : "";
  const std::int32_t letter = c.orderLetter == 0 || c.orderLetter == 'U' ? d->orderLetter : c.orderLetter;
  if (const auto pair = firstOutOfOrder(values)) {
    xpmlog(kCatalog, kMsgTextNumbers, name, levelText(c, levels[pair->first]), levelText(c, levels[pair->second]),
           orderName(letter));
    return;
  }
  if (!numeric) return;
  double smallest = values[1] - values[0];
  for (std::size_t i = 1; i + 1 < values.size(); ++i) smallest = std::min(smallest, values[i + 1] - values[i]);
  if (!(smallest > 0)) return;
  for (std::size_t i = 0; i + 1 < values.size(); ++i)
    if (values[i + 1] - values[i] > smallest * (1 + kGapTolerance)) {
      xpmlog(kCatalog, kMsgUnequalGaps, name, levelText(c, levels[i]), levelText(c, levels[i + 1]), smallest,
             orderName(letter));
      return;
    }
}

}  // namespace qrv
