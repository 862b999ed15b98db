#include "host/command_line.h"

#include <charconv>
#include <filesystem>
#include <string_view>

#include "host/settings.h"
#include "platform/datasets.h"

namespace qrv {
namespace {

// System options a user may set with --option; THREADS and CPUCOUNT also have options of their own.
constexpr std::string_view kSettableOptions[] = {"DEBUG", "VALIDVARNAME", "MEMSIZE", "THREADS", "CPUCOUNT"};

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

bool wholeNumber(std::string_view text, int* value) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && p == end && *value >= 0;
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
    } else if (name == "threads") {
      int n = 0;
      if (!wholeNumber(value, &n)) return fail(option + " needs a whole number of 0 or more, not \"" + std::string(value) + "\"");
      setSystemOption("THREADS", value);
    } else if (name == "cpucount") {
      int n = 0;
      if (!wholeNumber(value, &n) || n < 1)
        return fail(option + " needs a whole number of 1 or more, not \"" + std::string(value) + "\"");
      setCpuCount(n);
    } else if (name == "option") {
      std::string_view optionName, optionValue;
      if (!splitAssignment(value, &optionName, &optionValue))
        return fail(option + " needs NAME=VALUE, not \"" + std::string(value) + "\"");
      const std::string key = upper(optionName);
      bool known = false;
      for (std::string_view k : kSettableOptions) known = known || k == key;
      if (!known) return fail(option + ": unknown system option \"" + std::string(optionName) + "\"");
      if (key == "CPUCOUNT") {
        int n = 0;
        if (!wholeNumber(optionValue, &n) || n < 1)
          return fail(option + ": CPUCOUNT needs a whole number of 1 or more, not \"" + std::string(optionValue) + "\"");
        setCpuCount(n);
      } else {
        setSystemOption(key, optionValue);
      }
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
