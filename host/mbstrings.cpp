// Multi-byte string services. Texts are UTF-8 held as bytes; case mapping touches ASCII only,
// which leaves every multi-byte sequence intact.
#include <algorithm>
#include <cstring>

#include "host/host_internal.h"
#include "platform/supervisor.h"

namespace qrv {
namespace {
unsigned char up(unsigned char c) { return hostcore::upperCaseTable()[c]; }
}  // namespace

// Compares without regard to ASCII case, treating a null text as empty. The result is 0 or the
// 1-based position of the first difference, negative when a sorts lower: "ab" against "AC" gives
// -2.
int wzsxcmn(const char* a, int lengthA, const char* b, int lengthB, int) {
  if (!a) lengthA = 0;
  if (!b) lengthB = 0;
  lengthA = std::max(lengthA, 0);
  lengthB = std::max(lengthB, 0);
  int common = std::min(lengthA, lengthB);
  for (int i = 0; i < common; ++i) {
    unsigned char x = up(static_cast<unsigned char>(a[i])), y = up(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -(i + 1) : i + 1;
  }
  // The shorter text counts as padded with blanks, so "AB" equals "ab  ". "AB!" against "AB" gives
  // 3, and the reverse gives -3.
  for (int i = common; i < std::max(lengthA, lengthB); ++i) {
    bool aLonger = lengthA > lengthB;
    unsigned char c = up(static_cast<unsigned char>(aLonger ? a[i] : b[i]));
    if (c == ' ') continue;
    bool aLower = aLonger ? c < ' ' : c > ' ';
    return aLower ? -(i + 1) : i + 1;
  }
  return 0;
}

// Copies as many bytes as fit, without padding or a terminator, and returns that number.
// Overlapping buffers are allowed because of memmove.
int wzsxcch(const char* source, int sourceLength, char* destination, int destinationLength, int) {
  int n = std::max(0, std::min(sourceLength, destinationLength));
  if (n > 0 && source && destination) std::memmove(destination, source, static_cast<std::size_t>(n));
  return n;
}

int wzsxrch(const char* source, int sourceLength, char* destination, int destinationLength, int option) {
  return wzsxcch(source, sourceLength, destination, destinationLength, option);
}

void wzstrup(char* text, int length) {
  for (int i = 0; text && i < length; ++i) text[i] = static_cast<char>(up(static_cast<unsigned char>(text[i])));
}

void wzstrlo(char* text, int length) {
  const auto& lower = hostcore::translationTables()[3];
  // The cast keeps the index within 0 to 255 where char is signed.
  for (int i = 0; text && i < length; ++i) text[i] = static_cast<char>(lower[static_cast<unsigned char>(text[i])]);
}

int wztxdotr() { return 0; }

}  // namespace qrv
