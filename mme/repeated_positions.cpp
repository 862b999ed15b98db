// AR(1) and TOEP count the lag between two rows of a subject by the positions of their levels of
// the REPEATED effect, which follow the levels' order, not their values. Where the two part, a
// NOTE says so: text levels whose numbers sort otherwise (v1, v10, v2), numeric levels with
// unequal gaps (a level absent from the BY group makes its neighbours adjacent), and text levels
// whose sorted order is not the one they come in within the subjects (Apr, Aug, Dec, ... for
// months, baseline, followup, post).
#include "mme/repeated_positions.h"

#include <algorithm>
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
constexpr int kMsgSubjectOrder = 1770;
// Levels the NOTE on the subjects' order names from the start of the position order.
constexpr std::size_t kNamedLevels = 3;
// Up to this many positions the pairs met are marked in a table of n x n; beyond, in a set.
constexpr std::int64_t kPairTableOrder = 2048;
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

// The REPEATED effect of one CLASS variable whose positions AR(1) or TOEP count lags by: the
// variable and the level of each position; nothing for any other statement.
struct PositionLevels {
  const EffectRec* effect = nullptr;
  const ClassVarRec* variable = nullptr;
  std::int32_t orderLetter = 0;
  std::vector<std::int32_t> levels;  // by position
};

std::optional<PositionLevels> positionLevels(const QrvContext* ctx) {
  const RepeatedSpec* rep = ctx->repeated;
  if (!rep || (rep->type != kCovAR && rep->type != kCovTOEP) || !rep->effectRec) return std::nullopt;
  const EffectRec& ef = *rep->effectRec;
  const LevContext* d = ef.design;
  if (!d || ef.nCont != 0 || ef.nParts != 0 || ef.nAllClass != 1 || ef.nColumns < 3) return std::nullopt;
  PositionLevels out;
  out.effect = &ef;
  out.variable = &d->classVars[ef.allClass[0]];
  out.orderLetter = out.variable->orderLetter == 0 || out.variable->orderLetter == 'U' ? d->orderLetter
                                                                                       : out.variable->orderLetter;
  for (std::int64_t col = 0; col < ef.nColumns; ++col) {
    const std::int32_t* row = ef.levelTable ? ef.levelTable + col * ef.rowLen + (ef.rowLen - ef.nAllClass)
                                            : ef.combos ? ef.combos + col * ef.nAllClass : nullptr;
    if (!row || row[0] < 0 || row[0] >= out.variable->nLevels) return std::nullopt;
    out.levels.push_back(row[0]);
  }
  return out;
}

bool numericVariable(const ClassVarRec& c) { return c.var && c.var->type == kNumericVar; }

std::string_view effectText(const EffectRec& ef) { return ef.displayName ? ef.displayName : ef.name ? ef.name : ""; }

// The numbers the levels hold, by position, where each holds one.
std::optional<std::vector<double>> positionNumbers(const PositionLevels& p) {
  const ClassVarRec& c = *p.variable;
  std::vector<double> values;
  for (const std::int32_t level : p.levels) {
    std::optional<double> v;
    if (numericVariable(c) && c.rawValues) v = c.rawValues[level].number;
    else if (!numericVariable(c)) v = numberIn(levelText(c, level));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    values.push_back(*v);
  }
  return values;
}

}  // namespace

void QrvNoteRepeatedPositions(const QrvContext* ctx) {
  const auto p = positionLevels(ctx);
  if (!p) return;
  const auto values = positionNumbers(*p);
  if (!values) return;
  const ClassVarRec& c = *p->variable;
  const std::string_view name = effectText(*p->effect);
  if (const auto pair = firstOutOfOrder(*values)) {
    xpmlog(kCatalog, kMsgTextNumbers, name, levelText(c, p->levels[pair->first]), levelText(c, p->levels[pair->second]),
           orderName(p->orderLetter));
    return;
  }
  if (!numericVariable(c)) return;
  const std::vector<double>& v = *values;
  double smallest = v[1] - v[0];
  for (std::size_t i = 1; i + 1 < v.size(); ++i) smallest = std::min(smallest, v[i + 1] - v[i]);
  if (!(smallest > 0)) return;
  for (std::size_t i = 0; i + 1 < v.size(); ++i)
    if (v[i + 1] - v[i] > smallest * (1 + kGapTolerance)) {
      xpmlog(kCatalog, kMsgUnequalGaps, name, levelText(c, p->levels[i]), levelText(c, p->levels[i + 1]), smallest,
             orderName(p->orderLetter));
      return;
    }
}

RepeatedOrder::RepeatedOrder(const QrvContext* ctx) {
  const auto p = positionLevels(ctx);
  // Text levels in their sorted order (FORMATTED, INTERNAL), whose numbers, if they hold any, sort
  // alike: where they do not, the NOTE on their numbers says more.
  if (!p || numericVariable(*p->variable) || (p->orderLetter != 'M' && p->orderLetter != 'I')) return;
  if (const auto values = positionNumbers(*p); values && firstOutOfOrder(*values)) return;
  order_ = static_cast<std::int64_t>(p->levels.size());
  if (order_ <= kPairTableOrder) table_.assign(static_cast<std::size_t>(order_ * order_), false);
}

void RepeatedOrder::add(bool subjectBegins, std::int64_t position) {
  if (order_ == 0 || position < 0 || position >= order_) return;
  if (!subjectBegins && previous_ >= 0 && previous_ != position) {
    const std::int64_t pair = previous_ * order_ + position;
    const bool fresh = table_.empty() ? pairs_.insert(pair).second : !table_[static_cast<std::size_t>(pair)];
    if (fresh) {
      if (!table_.empty()) table_[static_cast<std::size_t>(pair)] = true;
      edges_.emplace_back(previous_, position);
      if (position < previous_ && firstBackward_.first < 0) firstBackward_ = {previous_, position};
    }
  }
  previous_ = position;
}

void RepeatedOrder::note(const QrvContext* ctx) const {
  if (order_ == 0 || firstBackward_.first < 0) return;
  // The subjects' rows must give the levels one order: where some subjects take two levels one
  // way and others the other way round (directly or through others), none is theirs to name.
  std::vector<std::int64_t> incoming(static_cast<std::size_t>(order_), 0);
  std::vector<std::vector<std::int64_t>> next(static_cast<std::size_t>(order_));
  for (const auto& [from, to] : edges_) {
    next[static_cast<std::size_t>(from)].push_back(to);
    ++incoming[static_cast<std::size_t>(to)];
  }
  std::vector<std::int64_t> ready;
  for (std::int64_t v = 0; v < order_; ++v)
    if (incoming[static_cast<std::size_t>(v)] == 0) ready.push_back(v);
  std::int64_t placed = 0;
  while (!ready.empty()) {
    const std::int64_t v = ready.back();
    ready.pop_back();
    ++placed;
    for (const std::int64_t w : next[static_cast<std::size_t>(v)])
      if (--incoming[static_cast<std::size_t>(w)] == 0) ready.push_back(w);
  }
  if (placed != order_) return;
  const auto p = positionLevels(ctx);
  if (!p) return;
  const ClassVarRec& c = *p->variable;
  std::string first;
  for (std::size_t i = 0; i < std::min(kNamedLevels, p->levels.size()); ++i)
    first += (i ? ", " : "") + std::string(levelText(c, p->levels[i]));
  xpmlog(kCatalog, kMsgSubjectOrder, effectText(*p->effect), std::string_view(first),
         levelText(c, p->levels[static_cast<std::size_t>(firstBackward_.first)]),
         levelText(c, p->levels[static_cast<std::size_t>(firstBackward_.second)]), orderName(p->orderLetter));
}

}  // namespace qrv
