/*
 * Turns the CONTROL values of one effect into one position by building a mixed-radix number. Each
 * constructed part in turn gives a digit, and the effect's own CLASS variables give the last one.
 * The values are first copied and trimmed in step-pool memory, which is given back before the
 * normal return. A part that finds no level ends the loop, and the caller gets -1 after a message.
 */
#include "inference/control_levels.h"

#include <cstring>
#include <string_view>

#include "levelize/design.h"
#include "levelize/effect_queries.h"
#include "platform/parser.h"
#include "platform/pools.h"
#include "platform/supervisor.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {

namespace {

std::string_view nameOf(const EffectRec* e) {
  const char* n = e->displayName ? e->displayName : e->name;
  return n ? std::string_view(n) : std::string_view();
}

// Positions of a part: the levels of its constructed effect, or the combinations of the
// effect's own CLASS variables.
std::int64_t radix(const LevContext* d, const EffectRec* e, std::int32_t part) {
  if (part < e->nParts) return d->efts[e->parts[part]].nColumns;
  // With constructed parts nColumns covers their columns as well, so the CLASS digit has to use
  // nClassCols.
  return e->nParts > 0 ? e->nClassCols : e->nColumns;
}

}  // namespace

std::int32_t zmccntl(std::int32_t n, const OptionSlot* list, std::int32_t first, const LevContext* design,
                     const EffectRec* effect) {
  if (n == 0) return 0;
  const std::int32_t needed = zlevEfClValN(effect);
  const std::string_view name = nameOf(effect);
  if (n < needed) {
    xpmlog(183, 176, name);
    return -1;
  }
  // Surplus values are reported but not fatal; the first needed ones are used.
  if (n > needed) {
    xpmlog(183, 177, name);
    n = needed;
  }
  if (needed == 0) return 0;
  MemPool* pool = stepPool();
  auto** values = poolArray<char*>(pool, static_cast<std::size_t>(n), 0x3004 | kPoolNoFail);
  for (std::int32_t i = 0; i < n; ++i) {
    int length = 0;
    const char* text = zparm(list, first + i, &length);
    // A working copy: the list's own text stays as given.
    auto* copy = poolArray<char>(pool, static_cast<std::size_t>(length) + 1, 0x3004 | kPoolNoFail);
    if (length > 0 && text) std::memcpy(copy, text, static_cast<std::size_t>(length));
    // An empty value skips the trimming, and trimmed = 0 makes its copy an empty string.
    int trimmed = 0, start = 0;
    if (length > 0) wzstjls(copy, length, 'L', &trimmed, &start);
    copy[trimmed] = '\0';
    values[i] = copy;
  }
  std::int64_t result = 0;
  std::int32_t offset = 0;
  // The bound is inclusive: k = nParts stands for the CLASS variables, or for the whole effect
  // when it has no parts.
  for (std::int32_t k = 0; k <= effect->nParts; ++k) {
    const std::int32_t m = zlevEftClValN(effect, k);
    const std::int32_t g = zlevEftClValParm(effect, k, values + offset, m);
    if (g < 0) {
      result = -1;
      break;
    }
    // With a part of 4 columns at level 2 and CLASS combination 1 of 3, the result goes 0 * 4 + 2
    // = 2, then 2 * 3 + 1 = 7.
    result = result * radix(design, effect, k) + g;
    offset += m;
  }
  if (result < 0) {
    if (n == 1) {
      const std::string_view v(values[0]);
      if (v.empty()) xpmlog(183, 100, std::int64_t{3}, std::string_view("' '"), name);
      else xpmlog(183, 100, static_cast<std::int64_t>(v.size()), v, name);
    } else {
      xpmlog(183, 178, name);
    }
  }
  for (std::int32_t i = 0; i < n; ++i) vmfree_handler(pool, values[i], -1, kPoolSizeUnknown);
  vmfree_handler(pool, values, -1, kPoolSizeUnknown);
  return static_cast<std::int32_t>(result);
}

}  // namespace qrv
