/*
 * Resolves the variable names and lists of a statement and stores the results in option lists that
 * grow in the task pool. zaddvar has expandVariableList resolve a list against a VariableSource
 * and touches the option slot only after that succeeds. On failure the reason stays in a
 * thread-local string, so zadverr must run on the same thread before the next zaddvar clears it.
 * The data-set opener and default data set name are process-wide and take no lock.
 */
#include "host/parser/variables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/messages.h"
#include "platform/pools.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

// Ignores case. The casts matter, as toupper is undefined for a negative char.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Variable numbers are 1-based places in the vector, which leaves 0 free to mean not found. Of
// duplicate names the first wins. For number 0 the index wraps to a huge value, which at() rejects
// by throwing.
class ListVariables final : public ParseVariables {
 public:
  explicit ListVariables(std::vector<std::pair<std::string, bool>> vars) : vars_(std::move(vars)) {}
  int find(std::string_view name) const override {
    for (std::size_t i = 0; i < vars_.size(); ++i)
      if (sameName(vars_[i].first, name)) return static_cast<int>(i + 1);
    return 0;
  }
  int count() const override { return static_cast<int>(vars_.size()); }
  std::string name(int number) const override { return vars_.at(static_cast<std::size_t>(number - 1)).first; }
  bool isNumeric(int number) const override { return vars_.at(static_cast<std::size_t>(number - 1)).second; }

 private:
  std::vector<std::pair<std::string, bool>> vars_;
};

VariableSourceOpener& opener() {
  static VariableSourceOpener o;
  return o;
}

std::optional<DataSetName>& defaultName() {
  static std::optional<DataSetName> d;
  return d;
}

// Splits "abc12" into "abc" and 12; false without trailing digits.
bool splitNumbered(std::string_view name, std::string_view& stem, long& number, std::size_t& digits) {
  std::size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  if (i == name.size() || i == 0) return false;
  stem = name.substr(0, i);
  digits = name.size() - i;
  // More digits than a long can hold make from_chars report out of range, so such a name is
  // refused.
  auto [p, ec] = std::from_chars(name.data() + i, name.data() + name.size(), number);
  return ec == std::errc();
}

}  // namespace

VariableSourceOpener setVariableSourceOpener(VariableSourceOpener o) {
  auto old = std::move(opener());
  opener() = std::move(o);
  return old;
}

std::unique_ptr<ParseVariables> makeListVariables(std::vector<std::pair<std::string, bool>> vars) {
  return std::make_unique<ListVariables>(std::move(vars));
}

// Keeps a copy, so name may point to a caller's local. The pointer from defaultDataSet leads into
// that copy and is affected by the next call here.
void setDefaultDataSet(const DataSetName* name) {
  if (name) defaultName() = *name;
  else defaultName().reset();
}

const DataSetName* defaultDataSet() { return defaultName() ? &*defaultName() : nullptr; }

// Used by the parser to open the DATA= data set.
std::unique_ptr<ParseVariables> openParseVariables(const DataSetName& name, std::string& error) {
  if (!opener()) {
    error = "no data-set service is available";
    return nullptr;
  }
  return opener()(name, error);
}

// A false return can leave a partial result in out, as when a later name of a numbered range is
// missing, so callers must test it.
bool expandVariableList(const VariableSource& vars, int kind, std::string_view first, std::string_view second,
                        std::vector<int>& out, std::string& error) {
  out.clear();
  auto require = [&](std::string_view n, int& num) {
    num = vars.find(n);
    if (num == 0) error = "variable " + std::string(n) + " is not in the data set";
    return num != 0;
  };
  switch (kind) {
    case 1: {
      int n;
      if (!require(first, n)) return false;
      out.push_back(n);
      return true;
    }
    case 2: {
      std::string_view s1, s2;
      long n1, n2;
      std::size_t d1, d2;
      if (!splitNumbered(first, s1, n1, d1) || !splitNumbered(second, s2, n2, d2) || !sameName(s1, s2)) {
        error = "the range " + std::string(first) + "-" + std::string(second) +
                " needs two names with the same stem and trailing numbers";
        return false;
      }
      if (n2 < n1) {
        error = "the range " + std::string(first) + "-" + std::string(second) + " runs backwards";
        return false;
      }
      // Both numbers come from bare digits and are not negative, so the subtraction cannot
      // overflow. A difference of 999999 still passes, which allows one million names.
      if (n2 - n1 >= 1000000) {
        error = "the range " + std::string(first) + "-" + std::string(second) + " is too long";
        return false;
      }
      // Padding needs endpoints with equally many digits: x08-x10 gives x08, x09, x10, while
      // x8-x10 gives x8, x9, x10. One name not found fails the whole range.
      for (long k = n1; k <= n2; ++k) {
        std::string nm(s1);
        std::string digits = std::to_string(k);
        // x01-x03 keeps the zero padding of its endpoints.
        if (d1 == d2 && digits.size() < d1) nm.append(d1 - digits.size(), '0');
        nm += digits;
        int n;
        if (!require(nm, n)) return false;
        out.push_back(n);
      }
      return true;
    }
    case 3:
    case 4:
    case 5: {
      int a, b;
      if (!require(first, a) || !require(second, b)) return false;
      if (b < a) {
        error = "in the range " + std::string(first) + " to " + std::string(second) +
                ", the second variable comes before the first in the data set";
        return false;
      }
      // Kind 3 takes every variable from a to b. For kind 5 the left side is false, so only
      // variables whose isNumeric is false match.
      for (int v = a; v <= b; ++v)
        if (kind == 3 || (kind == 4) == vars.isNumeric(v)) out.push_back(v);
      if (out.empty()) {
        error = std::string("no ") + (kind == 4 ? "numeric" : "character") + " variables lie between " +
                std::string(first) + " and " + std::string(second);
        return false;
      }
      return true;
    }
    case 6: {
      for (int v = 1; v <= vars.count(); ++v) {
        std::string nm = vars.name(v);
        if (nm.size() >= first.size() && sameName(std::string_view(nm).substr(0, first.size()), first)) out.push_back(v);
      }
      if (out.empty()) {
        error = "no variable name begins with " + std::string(first);
        return false;
      }
      return true;
    }
    case 7:
    case 8:
    case 9:
      // Finding nothing is no error here, unlike in the forms above: kind 8 on a data set without
      // character variables returns true with out empty.
      for (int v = 1; v <= vars.count(); ++v)
        if (kind == 9 || (kind == 7) == vars.isNumeric(v)) out.push_back(v);
      return true;
    default:
      error = "unknown variable-list form";
      return false;
  }
}

namespace {

// Why the last zaddvar of this thread failed, for zadverr.
thread_local std::string tlsListError;

// Counts the new element at once, so the caller must fill it. Capacity goes 8, 16, 32 and so on,
// and xmrealc moves the items, so an element pointer must not be kept across calls. T has to match
// the slot's itemType.
template <class T>
T* growList(OptionSlot* list) {
  if (list->value.list.count == list->value.list.capacity) {
    std::int32_t cap = list->value.list.capacity ? list->value.list.capacity * 2 : 8;
    list->items = xmrealc(taskPool(), list->items, sizeof(T) * static_cast<std::size_t>(list->value.list.capacity),
                          sizeof(T) * static_cast<std::size_t>(cap), 0x3006);
    list->value.list.capacity = cap;
  }
  return static_cast<T*>(list->items) + list->value.list.count++;
}

// A slot already holding this type keeps its items, so repeated zaddvar calls add to one list. Any
// other slot starts with capacity 0, which makes growList allocate on first use.
void resetList(OptionSlot* list, std::uint8_t itemType) {
  if (!list->present || list->itemType != itemType) {
    list->present = 1;
    list->itemType = itemType;
    list->value.list = {0, 0};
    list->items = nullptr;
  }
}

}  // namespace

// Returns 0, or 1 with the list unchanged when the names or mode are refused. With a source, modes
// 2 to 8 are the kinds of expandVariableList and variable numbers are stored. Without one, only a
// numbered range with elementKind 7 is accepted, and its names are stored as text.
int zaddvar(VariableSource* source, OptionSlot* list, int elementKind, int, const char* name1, int length1,
            const char* name2, int length2, int mode) {
  tlsListError.clear();
  if (!list) return 1;
  std::string_view first(name1 ? name1 : "", name1 ? static_cast<std::size_t>(std::max(length1, 0)) : 0);
  std::string_view second(name2 ? name2 : "", name2 ? static_cast<std::size_t>(std::max(length2, 0)) : 0);
  if (!source) {
    // Only the names of a numbered range, without looking them up.
    std::string_view s1, s2;
    long n1, n2;
    std::size_t d1, d2;
    if (elementKind != 7 || mode != 2 || !splitNumbered(first, s1, n1, d1) || !splitNumbered(second, s2, n2, d2) ||
        !sameName(s1, s2) || n2 < n1 || n2 - n1 >= 1000000) {
      tlsListError = "the range " + std::string(first) + "-" + std::string(second) +
                     " needs two names with the same stem and ascending trailing numbers";
      return 1;
    }
    resetList(list, kItemTextList);
    for (long k = n1; k <= n2; ++k) {
      std::string digits = std::to_string(k);
      std::string nm(s1);
      if (d1 == d2 && digits.size() < d1) nm.append(d1 - digits.size(), '0');
      nm += digits;
      // The item refers to its characters by pointer and nm ends with this iteration, so they are
      // copied into the task pool.
      auto* text = static_cast<char*>(vmalcp_handler(taskPool(), nm.size() + 1, 0x3006));
      std::memcpy(text, nm.data(), nm.size());
      *growList<TextItem>(list) = TextItem{static_cast<std::int32_t>(nm.size()), text};
    }
    return 0;
  }
  std::vector<int> numbers;
  if (mode < 2 || mode > 8 || !expandVariableList(*source, mode, first, second, numbers, tlsListError)) {
    if (tlsListError.empty()) tlsListError = "unknown variable-list form";
    return 1;
  }
  resetList(list, kItemIntList);
  for (int v : numbers) *growList<std::int32_t>(list) = v;
  return 0;
}

void zadverr(ParseArea* area, VariableSource*, int, const char*, int, const char*, int, OptionSlot*, int, int,
             int code) {
  if (code == 0) return;
  std::string_view stmt = "QUORVEL";
  int line = 0;
  if (area && area->currentStmt) {
    // The name is taken at its full fixed width, so the padding blanks have to be cut.
    stmt = std::string_view(area->currentStmt->stmtName, kStmtNameWidth);
    while (!stmt.empty() && stmt.back() == ' ') stmt.remove_suffix(1);
    line = area->currentStmt->line;
  }
  // The conditional yields a temporary std::string that lives until the call ends; a view of it
  // stored beforehand would dangle.
  xpmlog(kVariableListCatalog, kVariableListMessage, stmt, line,
         std::string_view(tlsListError.empty() ? "the variable list cannot be expanded" : tlsListError));
  if (area && area->parseStatus == 0) area->parseStatus = 2000;
}

// Reserves one element and returns its 0-based index, -1 for bad arguments or -2 when the list
// cannot grow. Each call for a list must pass the same elementSize, since the bytes to carry over
// are computed from it.
int zaddlst(OptionSlot* list, int elementSize) {
  if (!list || elementSize <= 0) return -1;
  if (list->value.list.count == list->value.list.capacity) {
    // Doubling from 8 stops at 536870912 elements, before the 32-bit capacity could overflow.
    if (list->value.list.capacity >= (1 << 29)) return -2;
    std::int32_t cap = list->value.list.capacity ? list->value.list.capacity * 2 : 8;
    void* grown = xmrealc(taskPool(), list->items,
                          static_cast<std::size_t>(elementSize) * static_cast<std::size_t>(list->value.list.capacity),
                          static_cast<std::size_t>(elementSize) * static_cast<std::size_t>(cap), 0x2006);
    // The slot changes only after success, so a failed growth leaves the old items and count
    // usable.
    if (!grown) return -2;
    list->items = grown;
    list->value.list.capacity = cap;
  }
  return list->value.list.count++;
}

}  // namespace qrv
