// Formatted values: BESTw., w.d, $w. and the "jzefmt" format instances built on them.
#include "platform/formats.h"

#include "host/data/format_extension.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/missing_value.h"

namespace qrv {

namespace {

// Room for the longest fixed text to_chars can produce for a double (about 310 digits before the
// point) plus the decimals we ever ask for.
constexpr int kNumBuf = 400;
constexpr int kMaxSignificant = 17;

struct Candidate {
  std::array<char, kNumBuf> text{};
  int length = 0;
  int significant = -1;  // -1: none
};

int significantDigits(const char* s, int n) {
  int count = 0;
  bool leading = true;
  for (int i = 0; i < n; ++i) {
    char c = s[i];
    if (c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++count;
  }
  return count;
}

// Drops trailing zeros of the decimals, a bare trailing point, and "-0" becomes "0".
int tidyFixed(char* s, int n) {
  if (std::memchr(s, '.', static_cast<std::size_t>(n)) != nullptr) {
    while (n > 0 && s[n - 1] == '0') --n;
    if (n > 0 && s[n - 1] == '.') --n;
  }
  if (n == 2 && s[0] == '-' && s[1] == '0') {
    s[0] = '0';
    n = 1;
  }
  return n;
}

// Drops the 0 before the point ("0.25" -> ".25", "-0.25" -> "-.25").
int dropLeadingZero(char* s, int n) {
  int at = (n > 0 && s[0] == '-') ? 1 : 0;
  if (n - at >= 2 && s[at] == '0' && s[at + 1] == '.') {
    std::memmove(s + at, s + at + 1, static_cast<std::size_t>(n - at - 1));
    return n - 1;
  }
  return n;
}

// Fixed text of v with k decimals; a value exactly halfway rounds away from zero (to_chars
// alone would round it to even), as people expect of printed numbers.
// Returns the length, or -1. A negative value that rounds to zero loses its sign.
int fixedChars(char* buf, double v, int k) {
  if (k <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Only values whose scaled form is an exact integer-sized number can be halfway; testing the
    // size first keeps the product from overflowing (a trap on a worker with math errors armed).
    const double s = kPow10[k];
    if (std::fabs(v) < 9007199254740992.0 / s) {
      const double p = v * s;
      if (std::fma(v, s, -p) == 0.0 && std::fabs(p - std::trunc(p)) == 0.5)
        v = std::nextafter(v, v > 0 ? HUGE_VAL : -HUGE_VAL);
    }
  }
  auto r = std::to_chars(buf, buf + kNumBuf, v, std::chars_format::fixed, k);
  if (r.ec != std::errc()) return -1;
  int n = static_cast<int>(r.ptr - buf);
  if (n > 0 && buf[0] == '-' && std::all_of(buf + 1, buf + n, [](char c) { return c == '0' || c == '.'; })) {
    std::memmove(buf, buf + 1, static_cast<std::size_t>(n - 1));
    --n;
  }
  return n;
}

// The most precise fixed-point text of v that fits in w ("0.25", or ".25" when dropping the
// zero is the only way to show a digit more).
Candidate bestFixedForm(double v, int w, bool dropZero) {
  Candidate best;
  int maxDecimals = std::min(w, 340);
  for (int k = maxDecimals; k >= 0; --k) {
    char buf[kNumBuf];
    int n = fixedChars(buf, v, k);
    if (n < 0) continue;
    n = tidyFixed(buf, n);
    if (dropZero && n > w) n = dropLeadingZero(buf, n);
    if (n > w) {
      // Fewer decimals cannot make the integer part shorter once no decimals are left.
      if (k == 0) break;
      continue;
    }
    std::memcpy(best.text.data(), buf, static_cast<std::size_t>(n));
    best.length = n;
    best.significant = significantDigits(buf, n);
    break;
  }
  return best;
}

// "0.25" is shown as ".25" only when "0.d" does not fit.
Candidate bestFixed(double v, int w) {
  bool dropZero = std::fabs(v) < 1.0 && w < (v < 0 ? 4 : 3);
  return bestFixedForm(v, w, dropZero);
}

// The most precise scientific text of v ("1.2345E-7", "6E23") that fits in w.
Candidate bestScientific(double v, int w) {
  Candidate best;
  for (int p = kMaxSignificant - 1; p >= 0; --p) {
    char buf[kNumBuf];
    auto r = std::to_chars(buf, buf + kNumBuf, v, std::chars_format::scientific, p);
    if (r.ec != std::errc()) continue;
    int n = static_cast<int>(r.ptr - buf);
    // "1.2500e-07" -> mantissa "1.25", exponent "-7".
    char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(n)));
    if (e == nullptr) continue;
    int mant = tidyFixed(buf, static_cast<int>(e - buf));
    const char* ep = e + 1;
    bool negExp = *ep == '-';
    if (*ep == '+' || *ep == '-') ++ep;
    while (ep < buf + n - 1 && *ep == '0') ++ep;
    char out[kNumBuf];
    int m = 0;
    std::memcpy(out, buf, static_cast<std::size_t>(mant));
    m = mant;
    out[m++] = 'E';
    if (negExp) out[m++] = '-';
    int expDigits = static_cast<int>(buf + n - ep);
    std::memcpy(out + m, ep, static_cast<std::size_t>(expDigits));
    m += expDigits;
    if (m > w) continue;
    std::memcpy(best.text.data(), out, static_cast<std::size_t>(m));
    best.length = m;
    best.significant = significantDigits(out, m);
    break;
  }
  return best;
}

void rightAlign(const char* text, int n, int width, char* out) {
  int pad = width - n;
  std::memset(out, ' ', static_cast<std::size_t>(pad));
  std::memcpy(out + pad, text, static_cast<std::size_t>(n));
}

void stars(int width, char* out) { std::memset(out, '*', static_cast<std::size_t>(width)); }

void formatBest(double v, int width, char* out) {
  if (v == 0.0) {
    rightAlign("0", 1, width, out);
    return;
  }
  if (std::isinf(v)) {
    const char* t = v > 0 ? "inf" : "-inf";
    int n = static_cast<int>(std::strlen(t));
    if (n <= width) rightAlign(t, n, width, out);
    else stars(width, out);
    return;
  }
  // The shortest text that reads back as the same number, when it fits.
  char shortest[kNumBuf];
  auto r = std::to_chars(shortest, shortest + kNumBuf, v, std::chars_format::fixed);
  if (r.ec == std::errc()) {
    int n = static_cast<int>(r.ptr - shortest);
    if (n <= width) {
      rightAlign(shortest, n, width, out);
      return;
    }
  }
  Candidate fixed = bestFixed(v, width);
  Candidate sci = bestScientific(v, width);
  const Candidate* pick = nullptr;
  if (fixed.significant >= 0 && (sci.significant < 0 || fixed.significant >= sci.significant)) {
    pick = &fixed;
  } else if (sci.significant >= 0) {
    pick = &sci;
  }
  if (pick == nullptr) {
    stars(width, out);
    return;
  }
  rightAlign(pick->text.data(), pick->length, width, out);
}

void formatFixed(double v, int decimals, int width, char* out) {
  char buf[kNumBuf];
  int n = fixedChars(buf, v, std::clamp(decimals, 0, kMaxFormatDecimals));
  if (n >= 0) {
    if (n > width) n = dropLeadingZero(buf, n);
    if (n <= width) {
      rightAlign(buf, n, width, out);
      return;
    }
  }
  formatBest(v, width, out);
}

// Length of the longest prefix of s (at most n bytes) that ends on a UTF-8 character boundary.
std::int64_t utf8Prefix(const char* s, std::int64_t n) {
  if (n <= 0) return 0;
  std::int64_t i = n;
  // Step back over continuation bytes to the lead byte of the last character.
  std::int64_t lead = i - 1;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  unsigned char c = static_cast<unsigned char>(s[lead]);
  std::int64_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return (i - lead >= need) ? i : lead;
}

// ----- format instances -----

int encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one UTF-8 character at s[i]; invalid bytes decode as themselves (one byte).
char32_t decodeUtf8(const unsigned char* s, std::int64_t n, std::int64_t& i) {
  unsigned char c = s[i];
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > n) {
    ++i;
    return c;
  }
  char32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  i += len;
  return cp;
}

int instanceFormat(FormatInstance* f, int /*option*/) {
  if (f == nullptr) return 1;
  f->resultLength = 0;
  int width = f->width;
  if (width < kMinFormatWidth || width > kMaxFormatWidth || f->result == nullptr || f->value == nullptr)
    return 1;
  if (f->resultCapacity < width) return 1;
  std::string text(static_cast<std::size_t>(width), ' ');
  if (f->varType == 1) {
    double v;
    std::memcpy(&v, f->value, sizeof v);
    FormatSpec spec = f->spec;
    spec.decimals = f->decimals;
    formatNumber(v, spec, width, text.data());
  } else if (f->inputKind == kTextKindWide) {
    // Characters in, cut to `width` characters (host output counts bytes, so encode first).
    const auto* cps = static_cast<const char32_t*>(f->value);
    if (f->outputKind == kTextKindWide) {
      auto* res = static_cast<char32_t*>(f->result);
      std::int64_t n = std::min<std::int64_t>(f->valueLength, width);
      for (std::int64_t k = 0; k < width; ++k) res[k] = k < n ? cps[k] : U' ';
      f->resultLength = width;
      return 0;
    }
    std::string bytes;
    for (std::int64_t k = 0; k < f->valueLength; ++k) {
      char b[4];
      bytes.append(b, static_cast<std::size_t>(encodeUtf8(cps[k], b)));
    }
    formatChars(bytes.data(), static_cast<std::int64_t>(bytes.size()), width, text.data());
  } else {
    formatChars(static_cast<const char*>(f->value), f->valueLength, width, text.data());
  }
  if (f->outputKind == kTextKindWide) {
    auto* res = static_cast<char32_t*>(f->result);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::int64_t i = 0, k = 0, n = static_cast<std::int64_t>(text.size());
    while (i < n && k < f->resultCapacity) res[k++] = decodeUtf8(s, n, i);
    f->resultLength = k;
    return 0;
  }
  std::memcpy(f->result, text.data(), text.size());
  f->resultLength = width;
  return 0;
}

void instanceRelease(FormatInstance* f) { delete f; }

}  // namespace

std::string formatName(const FormatSpec& spec) {
  switch (spec.kind) {
    case FormatKind::kBest: return "BEST";
    case FormatKind::kChar: return "$";
    default: return "";
  }
}

bool parseFormat(std::string_view text, FormatSpec& out) {
  if (text.empty() || text.back() != '.') {
    // "8.2" has its point inside; only "w." forms end with one.
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
  }
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FormatSpec spec;
  std::string_view rest = t;
  if (rest.starts_with("BEST")) {
    spec.kind = FormatKind::kBest;
    rest.remove_prefix(4);
  } else if (rest.starts_with("$")) {
    spec.kind = FormatKind::kChar;
    rest.remove_prefix(1);
  } else {
    spec.kind = FormatKind::kFixed;
    if (rest.starts_with("F")) rest.remove_prefix(1);
  }
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view w = rest.substr(0, dot), d = rest.substr(dot + 1);
  int width = 0, decimals = 0;
  if (!w.empty()) {
    auto r = std::from_chars(w.data(), w.data() + w.size(), width);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return false;
  }
  if (spec.kind == FormatKind::kFixed && width < 1) return false;
  if (!d.empty()) {
    if (spec.kind != FormatKind::kFixed) return false;
    auto r = std::from_chars(d.data(), d.data() + d.size(), decimals);
    if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return false;
  }
  if (width != 0 && (width < kMinFormatWidth || width > kMaxFormatWidth)) return false;
  if (decimals < 0 || decimals > kMaxFormatDecimals || (width != 0 && decimals >= width)) return false;
  spec.width = width;
  spec.decimals = decimals;
  out = spec;
  return true;
}

void formatNumber(double value, const FormatSpec& spec, int width, char* out) {
  if (width < 1) return;
  if (isMissing(value)) {
    char c = missingLetter(value);
    rightAlign(&c, 1, width, out);
    return;
  }
  if (spec.kind == FormatKind::kFixed) {
    formatFixed(value, spec.decimals, width, out);
    return;
  }
  formatBest(value, width, out);
}

void formatChars(const char* value, std::int64_t length, int width, char* out) {
  if (width < 1) return;
  std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(length, 0), width);
  // Never cut a character in two: a partial UTF-8 sequence at the cut becomes blanks.
  if (n < length) n = utf8Prefix(value, n);
  if (n > 0) std::memcpy(out, value, static_cast<std::size_t>(n));
  std::memset(out + n, ' ', static_cast<std::size_t>(width - n));
}

FormatInstance* jzefmtCreateInstance(std::uint8_t varType, const FormatSpec& spec, int inputKind,
                                     int outputKind) {
  auto* f = new FormatInstance;
  f->spec = spec;
  f->varType = varType == 2 ? 2 : 1;
  f->width = spec.width > 0 ? spec.width : kDefaultNumericWidth;
  f->decimals = spec.decimals;
  f->inputKind = inputKind == kTextKindWide ? kTextKindWide : kTextKindHost;
  f->outputKind = outputKind == kTextKindWide ? kTextKindWide : kTextKindHost;
  f->format = &instanceFormat;
  f->release = &instanceRelease;
  return f;
}

namespace {

class FormatService final : public JzFormatService {
 public:
  FormatInstance* createInstance(std::uint8_t varType, const FormatSpec& spec, int inputKind,
                                 int outputKind) override {
    if (varType != 1 && varType != 2) return nullptr;
    return jzefmtCreateInstance(varType, spec, inputKind, outputKind);
  }
  void release() override { delete this; }

 private:
  ~FormatService() = default;
};

class FormatExtension final : public JzFormatExtension {
 public:
  JzFormatService* createService() override { return new FormatService; }
};

}  // namespace

std::unique_ptr<JzExtension> makeFormatExtension() { return std::make_unique<FormatExtension>(); }

}  // namespace qrv
