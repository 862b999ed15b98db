// The typed printf engine behind xpslog, xpsstr, xps and xebug.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "host/format.h"

namespace qrv {

// Formats typed arguments by a printf-like pattern. formatPieces walks the pattern once, takes
// arguments strictly in order and lets each argument's own kind, not the pattern, decide how its
// value is read, so a mismatch prints the plain text of render instead of misreading memory.
// Numbers go through appendPrintf with a rebuilt format, and an exhausted argument list adds no
// value. Line ends are left to a callback; formatValues supplies one that appends a newline.
std::string MsgArg::render() const {
  switch (kind_) {
    case Kind::Integer: return std::to_string(int_);
    case Kind::Real: return fmt::format("{}", real_);
    case Kind::Text: return std::string(text_);
    case Kind::Pointer: return fmt::format("{}", ptr_);
    case Kind::Character: return std::string(1, static_cast<char>(int_));
  }
  return {};
}

namespace hostcore {
namespace {

// Widths and precisions are capped: a field never needs more than a few lines of characters.
constexpr std::int64_t kLargestField = 4096;

// Capping after each digit keeps the number from overflowing however long the digits are: "99999"
// reaches 4096 at the fourth digit and stays there. An empty string gives 0.
std::size_t fieldSize(const std::string& digits) {
  std::int64_t v = 0;
  for (char c : digits) v = std::min<std::int64_t>(v * 10 + (c - '0'), kLargestField);
  return static_cast<std::size_t>(v);
}

// Rebuilds the format once a '*' width is known from the arguments. A negative width counts as 0
// and does not switch to left alignment as it does in C.
std::string starForm(const std::string& flags, std::int64_t width, bool hasPrecision, const std::string& precision) {
  if (width < 0) width = 0;
  return "%" + flags + std::to_string(std::min(width, kLargestField)) +
         (hasPrecision ? "." + std::to_string(fieldSize(precision)) : "");
}

// The type T must match the conversion at the end of form, since snprintf cannot check it.
template <class T>
void appendPrintf(std::string& out, const std::string& form, T value) {
  char buf[512];
  // The return value is the full length needed, even when the buffer was too small, so a second
  // pass can allocate exactly that plus the terminating zero.
  int n = std::snprintf(buf, sizeof buf, form.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(n));
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), form.c_str(), value);
    out.append(big.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

void formatPieces(std::string_view format, MsgArgs values, const std::function<void(std::string&)>& lineEnd,
                  std::string& out) {
  std::size_t next = 0;
  // Returns null once the arguments run out; the index then stays where it is.
  auto take = [&]() -> const MsgArg* { return next < values.size() ? &values[next++] : nullptr; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Remembers the '%' so that an incomplete or unknown conversion can be copied to the output
    // unchanged.
    std::size_t start = i++;
    if (i >= format.size()) {
      out.push_back('%');
      break;
    }
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    // flags, width, precision
    std::string flags;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) flags += format[i++];
    bool starWidth = false;
    std::string width;
    if (i < format.size() && format[i] == '*') {
      starWidth = true;
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') width += format[i++];
    }
    std::string precision;
    bool hasPrecision = false;
    if (i < format.size() && format[i] == '.') {
      hasPrecision = true;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision += format[i++];
    }
    // Length modifiers are skipped because the argument knows its own type. The letter z is a
    // modifier only before an integer conversion: "%zu" prints a number, while "%3z" gives three
    // blanks.
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos &&
           !(format[i] == 'z' && (i + 1 >= format.size() || std::string_view("diuxXo").find(format[i + 1]) == std::string_view::npos)))
      ++i;
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    char conv = format[i];
    // Only the flags (and precision) that the conversion defines reach snprintf.
    std::string_view allowed = conv == 'c' ? "-" : (conv == 'd' || conv == 'i') ? "-+ 0" : (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') ? "-0#" : "-+ #0";
    // Flags that a conversion does not define are undefined behaviour in snprintf, so they are
    // dropped first.
    std::erase_if(flags, [&](char f) { return allowed.find(f) == std::string_view::npos; });
    if (conv == 'c') hasPrecision = false;
    std::string form = "%" + flags + (width.empty() ? "" : std::to_string(fieldSize(width))) +
                       (hasPrecision ? "." + std::to_string(fieldSize(precision)) : "");
    switch (conv) {
      case 'n':
        // The callback gets the output itself and may change or empty it, so nothing here relies
        // on its earlier contents.
        lineEnd(out);
        break;
      case 'z': {  // N blanks
        out.append(width.empty() ? 1 : fieldSize(width), ' ');
        break;
      }
      case 's': {
        const MsgArg* a = take();
        std::string text;
        // With "%*s" the integer is the length of the text and not a minimum width: 3 and "abcdef"
        // print "abc". A length of 0 or less prints nothing, though the text argument is still
        // consumed.
        if (starWidth && a && a->kind() == MsgArg::Kind::Integer) {
          std::int64_t len = a->integer();
          const MsgArg* t = take();
          std::string whole = t ? t->render() : std::string();
          text = len <= 0 ? std::string() : whole.substr(0, static_cast<std::size_t>(len));
        } else if (a) {
          text = a->render();
        }
        // A precision shortens the text, but a lone dot without digits leaves it whole, unlike C,
        // where it means 0.
        if (hasPrecision && !precision.empty()) text = text.substr(0, fieldSize(precision));
        if (!starWidth && !width.empty()) {
          std::size_t w = fieldSize(width);
          if (text.size() < w) {
            if (flags.find('-') != std::string::npos) text.append(w - text.size(), ' ');
            else text.insert(0, w - text.size(), ' ');
          }
        }
        out += text;
        break;
      }
      case 'c': {
        const MsgArg* a = take();
        if (!a) break;
        // Only integers and characters go through snprintf; anything else prints the first
        // character of its text without padding.
        if (a->kind() == MsgArg::Kind::Integer || a->kind() == MsgArg::Kind::Character)
          appendPrintf(out, form + "c", static_cast<int>(a->integer()));
        else out += a->render().substr(0, 1);
        break;
      }
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        if (starWidth) {  // "%*d": the width comes first
          const MsgArg* w = take();
          // The width argument is consumed even when it is not an integer, in which case the
          // format built without a width stays in use.
          if (w && w->kind() == MsgArg::Kind::Integer) form = starForm(flags, w->integer(), hasPrecision, precision);
        }
        const MsgArg* a = take();
        if (!a) break;
        if (a->kind() == MsgArg::Kind::Integer || a->kind() == MsgArg::Kind::Character) {
          if (conv == 'd' || conv == 'i') appendPrintf(out, form + PRId64, a->integer());
          else appendPrintf(out, form + (conv == 'u' ? PRIu64 : conv == 'x' ? PRIx64 : conv == 'X' ? PRIX64 : PRIo64),
                            static_cast<std::uint64_t>(a->integer()));
        } else if (a->kind() == MsgArg::Kind::Real && std::abs(a->real()) < 9.2e18) {
          appendPrintf(out, form + PRId64, static_cast<std::int64_t>(std::llround(a->real())));
        } else {
          out += a->render();
        }
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
        if (starWidth) {
          const MsgArg* w = take();
          if (w && w->kind() == MsgArg::Kind::Integer) form = starForm(flags, w->integer(), hasPrecision, precision);
        }
        const MsgArg* a = take();
        if (!a) break;
        if (a->kind() == MsgArg::Kind::Real) appendPrintf(out, form + conv, a->real());
        else if (a->kind() == MsgArg::Kind::Integer) appendPrintf(out, form + conv, static_cast<double>(a->integer()));
        else out += a->render();
        break;
      }
      case 'p': {
        const MsgArg* a = take();
        if (!a) break;
        std::string text = a->kind() == MsgArg::Kind::Pointer ? fmt::format("{}", a->pointer()) : a->render();
        // Without a width fieldSize gives 0 and no blanks are added. Pointers are always aligned
        // to the right.
        std::size_t w = fieldSize(width);
        if (text.size() < w) text.insert(0, w - text.size(), ' ');
        out += text;
        break;
      }
      default:
        out.append(format.substr(start, i - start + 1));
        break;
    }
  }
}

}  // namespace hostcore

std::string formatValues(std::string_view format, MsgArgs values) {
  std::string out;
  hostcore::formatPieces(format, values, [](std::string& s) { s.push_back('\n'); }, out);
  return out;
}

}  // namespace qrv
