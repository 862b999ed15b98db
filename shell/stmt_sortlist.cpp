// Sorted position lists of the REPEATED statement's table options.
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/statements.h"
#include "shell/stmt_internal.h"

namespace qrv {

// Merges the option's numbers into *list, a pool block that holds a count followed by that many
// ascending 0-based positions. A second call on the same list adds to it, and equal positions stay
// as separate entries. With *list at {2, 0, 4} and the number 3, the new block is {3, 0, 2, 4}.
int QrvSortList(StmtNode* node, int k, std::int32_t** list) {
  OptionSlot* slot = (node && k >= 0 && k < node->nOptions) ? &node->options[k] : nullptr;
  const std::int32_t n = slot && slot->present && slot->itemType == kItemNumberList ? slot->value.list.count : 0;
  auto* numbers = n > 0 ? static_cast<double*>(slot->items) : nullptr;

  // A position is a subject number from 1 on; anything else would index before the subjects.
  for (std::int32_t i = 0; i < n; ++i) {
    const double x = numbers[i];
    if (isMissing(x) || x < 1 || x != std::floor(x)) {
      std::string_view keyword(node->stmtName, sizeof node->stmtName);
      // The explicit length 2 makes the NUL a stop character beside the blank; with neither
      // present the whole name is kept.
      keyword = keyword.substr(0, keyword.find_first_of(" \0", 0, 2));
      xpmlog(856, 26, keyword, isMissing(x) ? MsgArg(".") : MsgArg(x));
      stmt::notePlace(node, k);
      xexit(3000);
    }
  }

  const std::int32_t oldCount = *list ? (*list)[0] : 0;
  // An absent or empty option still adds one entry, position 0, just as the number 1 would.
  const std::int32_t added = n > 0 ? n : 1;
  // Room for the count and every entry.
  auto* grown = poolArray<std::int32_t>(stepPool(), static_cast<std::size_t>(oldCount + added) + 1, 0x3006);
  if (*list) {
    std::memcpy(grown, *list, sizeof(std::int32_t) * (static_cast<std::size_t>(oldCount) + 1));
    vmfree_handler(stepPool(), *list, static_cast<std::int64_t>(sizeof(std::int32_t)) * (oldCount + 1), 0);
  }
  *list = grown;
  std::int32_t* entries = grown + 1;
  std::int32_t count = oldCount;

  auto insert = [&](std::int32_t position) {
    std::int32_t j = count;
    while (j > 0 && entries[j - 1] > position) {
      entries[j] = entries[j - 1];
      --j;
    }
    entries[j] = position;
    ++count;
  };
  if (n == 0) {
    insert(0);
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      // The clamp must precede the cast, since converting a double beyond the int32 range is
      // undefined. It also changes the number stored in the option slot.
      if (numbers[i] > 2147483647.0) numbers[i] = 2147483647.0;
      insert(static_cast<std::int32_t>(numbers[i]) - 1);
    }
  }
  grown[0] = count;
  return 0;
}

}  // namespace qrv
