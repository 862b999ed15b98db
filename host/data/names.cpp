/*
 * Decides what a variable may be called, both for headers read from a file and for text a caller
 * supplies. The rule comes from a system option that is read again whenever it is needed, so a
 * change takes effect at the next name. Repairing a header and repairing a fixed buffer share one
 * replacement pass but treat a leading digit differently, because only the header can grow.
 */
#include "host/data/names.h"

#include <algorithm>
#include <cctype>

#include "platform/datasets.h"
#include "platform/supervisor.h"

namespace qrv {

namespace {

bool nameChar(unsigned char c) { return c < 0x80 && (std::isalnum(c) || c == '_'); }

// Makes the first `n` bytes of `text` name characters in place: each other character becomes one
// "_" (a UTF-8 sequence as a whole). Returns the new length.
int validChars(NameRule rule, char* text, int n) {
  // The result is never longer than the input, so writing at out cannot overtake reading at i. The
  // four bytes of "né1" give "n_1" and length 3.
  int out = 0;
  bool inCharacter = false;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool continues = inCharacter && (c & 0xC0) == 0x80;
    inCharacter = c >= 0x80;
    if (continues) continue;  // the character was replaced already
    text[out++] = !nameChar(c)                 ? '_'
                  : rule == NameRule::kUpcase ? static_cast<char>(std::toupper(c))
                                               : static_cast<char>(c);
  }
  return out;
}

}  // namespace

NameRule validVarNameRule() {
  std::string value;
  if (xyrcgef("VALIDVARNAME", value) != 0) return NameRule::kV7;
  std::string v;
  for (char c : value) {
    if (c != ' ') v.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // A value starting with ANY is enough here, while UPCASE must match in full; everything else
  // means V7, as an unreadable option does.
  if (v.size() >= 3 && v.compare(0, 3, "ANY") == 0) return NameRule::kAny;
  if (v == "UPCASE") return NameRule::kUpcase;
  return NameRule::kV7;
}

bool isValidVarName(std::string_view name) {
  if (name.empty() || name.size() > static_cast<std::size_t>(kMaxNameLength)) return false;
  if (validVarNameRule() == NameRule::kAny) return true;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!nameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool columnName(std::string_view header, std::string& name, std::string& problem) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty()) {
    problem = "the column has no name";
    return false;
  }
  NameRule rule = validVarNameRule();
  name.assign(header);
  if (rule != NameRule::kAny) {
    name.resize(static_cast<std::size_t>(validChars(rule, name.data(), static_cast<int>(name.size()))));
    if (std::isdigit(static_cast<unsigned char>(name[0]))) name.insert(name.begin(), '_');
  }
  // Measured after the repair: a multi-byte character has shrunk to one byte by now, while 32
  // bytes starting with a digit have become 33 and are refused.
  if (name.size() > static_cast<std::size_t>(kMaxNameLength)) {
    problem = "the name is longer than " + std::to_string(kMaxNameLength) + " bytes";
    return false;
  }
  return true;
}

void zname(int, char* text, int length) {
  if (text == nullptr || length <= 0) return;
  NameRule rule = validVarNameRule();
  if (rule == NameRule::kAny) return;
  int n = length;
  while (n > 0 && text[n - 1] == ' ') --n;
  const int kept = validChars(rule, text, n);
  // The buffer cannot grow, so the freed tail is blanked and a leading digit is overwritten: "2nd"
  // becomes "_nd" here but "_2nd" in columnName.
  std::fill(text + kept, text + n, ' ');
  if (kept > 0 && std::isdigit(static_cast<unsigned char>(text[0]))) text[0] = '_';
}

}  // namespace qrv
