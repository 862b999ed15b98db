#include "host/command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "host/settings.h"
#include "platform/datasets.h"

namespace qrv {
namespace {

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Digits only: no sign, so that "-0" or "+1" is refused as a count.
bool wholeNumber(std::string_view text, int* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && p == end && *value >= 0;
}

// Each reader checks a value and gives the text the option holds.
bool threadsValue(std::string_view value, std::string* held) {
  int n = 0;
  *held = value;
  return wholeNumber(value, &n);
}

bool cpuCountValue(std::string_view value, std::string* held) {
  int n = 0;
  *held = value;
  return wholeNumber(value, &n) && n >= 1;
}

// A byte count with an optional K, M, G or T (powers of 1024), held in bytes. A limit below 1M
// would refuse all but the smallest models: such a value is far likelier a missing suffix
// (MEMSIZE=64 for 64M) than meant. Above 8192T (2^53 bytes) a count is not exact as the double
// it is read as.
bool memsizeValue(std::string_view value, std::string* held) {
  constexpr std::uint64_t kLeast = std::uint64_t{1} << 20, kMost = std::uint64_t{1} << 53;
  int shift = 0;
  const std::string last = upper(value.substr(value.empty() ? 0 : value.size() - 1));
  if (const auto unit = std::string_view("KMGT").find(last); !last.empty() && unit != std::string_view::npos) {
    shift = 10 * static_cast<int>(unit + 1);
    value.remove_suffix(1);
  }
  std::uint64_t n = 0;
  const char* end = value.data() + value.size();
  auto [p, ec] = std::from_chars(value.data(), end, n);
  if (value.empty() || ec != std::errc() || p != end || n > (kMost >> shift)) return false;
  n <<= shift;
  if (n < kLeast) return false;
  *held = std::to_string(n);
  return true;
}

bool validVarNameValue(std::string_view value, std::string* held) {
  const std::string rule = upper(value);
  *held = value;
  return rule == "V7" || rule == "UPCASE" || rule == "ANY";
}

// The switches are found anywhere in the value, so every word must hold one; blanks leave the
// traces off.
bool debugValue(std::string_view value, std::string* held) {
  *held = value;
  const std::string words = upper(value);
  std::size_t at = 0;
  while ((at = words.find_first_not_of(" ,", at)) != std::string::npos) {
    const std::size_t end = std::min(words.find_first_of(" ,", at), words.size());
    const std::string_view word = std::string_view(words).substr(at, end - at);
    if (word.find("SYN") == word.npos && word.find("SEM") == word.npos && word.find("THREADS") == word.npos)
      return false;
    at = end;
  }
  return true;
}

// The system options a user may set with --option; THREADS and CPUCOUNT also have options of
// their own. `expects` completes "needs ..." in the refusal of a value that cannot be used.
struct SystemOption {
  std::string_view name;
  const char* expects;
  bool (*read)(std::string_view value, std::string* held);
};

constexpr SystemOption kSettableOptions[] = {
    {"DEBUG", "SYN, SEM or THREADS, separated by blanks or commas", debugValue},
    {"VALIDVARNAME", "V7, UPCASE or ANY", validVarNameValue},
    {"MEMSIZE", "a number of bytes from 1M to 8192T, with an optional K, M, G or T (powers of 1024)", memsizeValue},
    {"THREADS", "a whole number of 0 or more", threadsValue},
    {"CPUCOUNT", "a whole number of 1 or more", cpuCountValue},
};

const SystemOption* settableOption(std::string_view name) {
  const std::string key = upper(name);
  for (const SystemOption& o : kSettableOptions)
    if (o.name == key) return &o;
  return nullptr;
}

// Checks and sets a system option; false with `error` naming the argument, the value and what the
// option takes.
bool setCheckedOption(const SystemOption& o, std::string_view argument, std::string_view value, std::string* error) {
  std::string held;
  if (!o.read(value, &held)) {
    *error = std::string(argument) + " needs " + o.expects + ", not \"" + std::string(value) + "\"";
    return false;
  }
  if (o.name == "CPUCOUNT") setCpuCount(std::stoi(held));
  else setSystemOption(o.name, held);
  // Refusals of work give their figures in the unit the limit was given in.
  if (o.name == "MEMSIZE") setKernelProperty("host.memsize.given", upper(value));
  return true;
}

// NAME=VALUE with a non-empty NAME.
bool splitAssignment(std::string_view text, std::string_view* name, std::string_view* value) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  *name = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

}  // namespace

bool applyCommandLine(const std::vector<std::string>& args, CommandLine* out, std::string* error) {
  auto fail = [&](std::string message) {
    *error = std::move(message);
    return false;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg.substr(0, 2) != "--") {
      // "-" alone is standard input; any other word that starts with "-" is an option.
      if (arg.size() > 1 && arg[0] == '-') return fail("unknown option \"" + std::string(arg) + "\"");
      if (!out->program.empty()) return fail("more than one program file: \"" + std::string(arg) + "\"");
      out->program = arg;
      continue;
    }
    // --name VALUE or --name=VALUE
    std::string_view name = arg.substr(2), value;
    const auto eq = name.find('=');
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return fail("--" + std::string(name) + " needs a value");
      value = args[++i];
    }
    const std::string option = "--" + std::string(name);
    if (name == "data-dir") {
      std::error_code ec;
      if (!std::filesystem::is_directory(std::string(value), ec))
        return fail(option + ": \"" + std::string(value) + "\" is not a directory");
      setDataDirectory(std::string(value));
    } else if (name == "lib") {
      std::string_view lib, dir;
      if (!splitAssignment(value, &lib, &dir)) return fail(option + " needs LIB=DIR, not \"" + std::string(value) + "\"");
      if (addLibrary(lib, std::string(dir)) != 0) return fail(option + ": library \"" + std::string(lib) + "\" cannot be assigned to \"" + std::string(dir) + "\"");
    } else if (name == "json") {
      if (value.empty()) return fail(option + " needs a file name");
      out->jsonFile = value;
    } else if (name == "threads" || name == "cpucount") {
      if (!setCheckedOption(*settableOption(name), option, value, error)) return false;
    } else if (name == "option") {
      std::string_view optionName, optionValue;
      if (!splitAssignment(value, &optionName, &optionValue))
        return fail(option + " needs NAME=VALUE, not \"" + std::string(value) + "\"");
      const SystemOption* o = settableOption(optionName);
      if (!o) {
        std::string names;
        for (const SystemOption& known : kSettableOptions) names += (names.empty() ? "" : ", ") + std::string(known.name);
        return fail(option + ": unknown system option \"" + std::string(optionName) + "\" (" + names + ")");
      }
      if (!setCheckedOption(*o, option + " " + std::string(o->name), optionValue, error)) return false;
    } else if (name == "macro") {
      std::string_view macroName, macroValue;
      if (!splitAssignment(value, &macroName, &macroValue))
        return fail(option + " needs NAME=VALUE, not \"" + std::string(value) + "\"");
      setMacroVariable(macroName, macroValue);
    } else {
      return fail("unknown option \"" + std::string(arg) + "\"");
    }
  }
  if (out->program.empty()) return fail("no program file given (\"-\" reads standard input)");
  return true;
}

}  // namespace qrv
