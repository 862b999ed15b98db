// Missing values: doubles whose top 16 bits are all ones. Byte 5 (bits 40..47) is the kind;
// the ordinary missing value has kind 0xFE. They are NaN payloads, so they are always tested by
// their bits, never with std::isnan or comparisons.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace qrv {

inline constexpr std::uint64_t kMissingTop16 = 0xFFFF000000000000ULL;
inline constexpr std::uint64_t kOrdinaryMissingBits = 0xFFFFFE0000000000ULL;
inline constexpr unsigned kOrdinaryMissingKind = 0xFE;

inline std::uint64_t doubleBits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline bool isMissing(double v) { return (doubleBits(v) & kMissingTop16) == kMissingTop16; }

// Kind byte of a missing value (0xFE ordinary, 0xFF for ._, 0xFD for .A ... 0xE4 for .Z).
inline unsigned missingKind(double v) { return static_cast<unsigned>((doubleBits(v) >> 40) & 0xFF); }

inline double missingOfKind(unsigned kind) {
  return std::bit_cast<double>(kMissingTop16 | (static_cast<std::uint64_t>(kind & 0xFF) << 40));
}

inline double missingValue() { return std::bit_cast<double>(kOrdinaryMissingBits); }

// The special missing value written .A to .Z or ._; 0 for anything else.
inline double specialMissing(char letter) {
  if (letter == '_') return missingOfKind(0xFF);
  if (letter >= 'A' && letter <= 'Z') return missingOfKind(0xFD - static_cast<unsigned>(letter - 'A'));
  if (letter >= 'a' && letter <= 'z') return missingOfKind(0xFD - static_cast<unsigned>(letter - 'a'));
  return 0.0;
}

// The letter of a special missing value ('_', 'A'..'Z'), '.' for the ordinary one.
inline char missingLetter(double v) {
  unsigned k = missingKind(v);
  if (k == 0xFF) return '_';
  if (k <= 0xFD && k >= 0xE4) return static_cast<char>('A' + (0xFD - k));
  return '.';
}

// What a computed result is stored as: a NaN produced by arithmetic becomes the ordinary missing value.
inline double storedValue(double v) {
  if (isMissing(v)) return v;
  return std::isnan(v) ? missingValue() : v;
}

// Total order used for sorting: every missing value before every number; among missing values
// the kind byte read as signed and negated, ascending (0xFF first, then 0xFE, 0xFD, ...).
// Returns -1, 0 or 1; two numbers that are unordered compare equal.
inline int compareWithMissing(double a, double b) {
  bool ma = isMissing(a), mb = isMissing(b);
  if (ma || mb) {
    if (ma && !mb) return -1;
    if (!ma && mb) return 1;
    int ka = -static_cast<int>(static_cast<std::int8_t>(missingKind(a)));
    int kb = -static_cast<int>(static_cast<std::int8_t>(missingKind(b)));
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
  }
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

}  // namespace qrv
