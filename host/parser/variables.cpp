#include "host/parser/variables.h"

#include <cctype>
#include <charconv>
#include <optional>

namespace qrv {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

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

bool expandVariableList(const ParseVariables& vars, int kind, std::string_view first, std::string_view second,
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
      if (n2 - n1 >= 1000000) {
        error = "the range " + std::string(first) + "-" + std::string(second) + " is too long";
        return false;
      }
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
      for (int v = 1; v <= vars.count(); ++v)
        if (kind == 9 || (kind == 7) == vars.isNumeric(v)) out.push_back(v);
      return true;
    default:
      error = "unknown variable-list form";
      return false;
  }
}

}  // namespace qrv
