// An independent reading of the Unicode Character Database (Debian package unicode-data) for the
// character-kit tests: general categories and simple case mappings as of version 9.0. Tests that
// need it skip when the database is not installed.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qrv::testing {

// The constructor reads three files once and the lookups afterwards only read the results. Callers
// must check available() first: without the files no character counts as known, categoryBit
// answers Cn throughout, and the mappings return their input.
class UcdReference {
 public:
  // The local static is built on the first call, so a later change of QRV_UCD_DIR has no effect
  // within the process.
  static const UcdReference& get() {
    static const UcdReference r;
    return r;
  }

  bool available() const { return available_; }

  // Category bit (bit k = k-th category of the kit's order) as of 9.0; Cn when unassigned then.
  std::uint32_t categoryBit(std::int32_t c) const {
    if (c < 0 || c > 0x10FFFF || !known9_[c]) return 1u << 16;
    return 1u << category_[c];
  }
  // The range test comes before the index, so -1 or 0x110000 gives false instead of reading
  // outside the array.
  bool known9(std::int32_t c) const { return c >= 0 && c <= 0x10FFFF && known9_[c]; }
  std::int32_t upper(std::int32_t c) const { return mapped(upper_, c); }
  std::int32_t lower(std::int32_t c) const { return mapped(lower_, c); }
  bool whiteSpace(std::int32_t c) const {
    for (auto [lo, hi] : space_)
      if (lo <= c && c <= hi) return true;
    return false;
  }

 private:
  // One entry for each code point from 0 to 0x10FFFF. Category 16 is Cn, so a code point that the
  // data file does not list stays unassigned.
  UcdReference() : category_(0x110000, 16), known9_(0x110000, 0) {
    const char* env = std::getenv("QRV_UCD_DIR");
    const std::string dir = env != nullptr ? env : "/usr/share/unicode";
    std::ifstream age(dir + "/DerivedAge.txt"), data(dir + "/UnicodeData.txt"), props(dir + "/PropList.txt");
    // Leaving early keeps available_ false; a single missing file is enough.
    if (!age || !data || !props) return;
    forEachRange(age, [&](int lo, int hi, const std::string& value) {
      const double v = std::stod(value);
      // An age of 9.0 is kept and 10.0 is not; the small margin only guards the comparison of
      // doubles.
      for (int c = lo; c <= hi; ++c) known9_[c] = v <= 9.0 + 1e-9;
    });
    forEachRange(props, [&](int lo, int hi, const std::string& value) {
      if (value == "White_Space") space_.emplace_back(lo, hi);
    });
    // The position in this list is the stored category and the bit number, so the order must not
    // change. 16 for Cn, 1 for Ll and 18 for Lo are also written as plain numbers in this class.
    static const std::array<const char*, 30> names = {"Lu", "Ll", "Lt", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Zs",
                                                      "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn", "Lm", "Lo", "Pc",
                                                      "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"};
    std::string line;
    int first = -1;
    while (std::getline(data, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, ';');) f.push_back(x);
      // Reading by separator yields no field after a final semicolon, so the list is filled up
      // before fields 12 and 13 are read.
      f.resize(15);
      const int c = std::stoi(f[0], nullptr, 16);
      int cat = 16;
      for (int k = 0; k < 30; ++k)
        if (f[2] == names[k]) cat = k;
      // Large blocks appear as two lines, one for each end. The first only records its code point,
      // and the second fills the category for the whole span.
      if (f[1].find(", First>") != std::string::npos) {
        first = c;
        continue;
      }
      const int lo = f[1].find(", Last>") != std::string::npos ? first : c;
      for (int x = lo; x <= c; ++x) category_[x] = static_cast<std::uint8_t>(cat);
      // Fields 12 and 13 hold the simple upper and lower mappings as hexadecimal code points.
      if (!f[12].empty()) upper_[c] = std::stoi(f[12], nullptr, 16);
      if (!f[13].empty()) lower_[c] = std::stoi(f[13], nullptr, 16);
    }
    // Version 9.0 had the Georgian small letters as Lo; 11.0 made them Ll.
    for (int c = 0x10D0; c <= 0x10FF; ++c)
      if (category_[c] == 1) category_[c] = 18;
    available_ = true;
  }

  template <class F>
  static void forEachRange(std::istream& in, F f) {
    std::string line;
    while (std::getline(in, line)) {
      // The comment is cut off first, so a semicolon inside it cannot be taken for the separator.
      line = line.substr(0, line.find('#'));
      const auto semi = line.find(';');
      if (semi == std::string::npos) continue;
      std::string range = line.substr(0, semi), value = line.substr(semi + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of(' ') + 1);
      const auto dots = range.find("..");
      // The conversion stops at the first character that is no hexadecimal digit, so "0009..000D"
      // gives 9 here and the part after the dots gives 0xD.
      const int lo = std::stoi(range, nullptr, 16);
      const int hi = dots == std::string::npos ? lo : std::stoi(range.substr(dots + 2), nullptr, 16);
      f(lo, hi, value);
    }
  }

  // A mapping counts only if both ends existed in 9.0. The capital for 0x10D0 came later, so
  // upper(0x10D0) returns 0x10D0.
  std::int32_t mapped(const std::unordered_map<std::int32_t, std::int32_t>& m, std::int32_t c) const {
    auto it = m.find(c);
    return it != m.end() && known9(c) && known9(it->second) ? it->second : c;
  }

  bool available_ = false;
  std::vector<std::uint8_t> category_;
  std::vector<std::uint8_t> known9_;
  std::unordered_map<std::int32_t, std::int32_t> upper_, lower_;
  std::vector<std::pair<int, int>> space_;
};

}  // namespace qrv::testing
