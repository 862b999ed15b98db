// Unicode tables of the 4-byte-character kit, generated from the Unicode Character Database by
// tools/unicode/gen_unicode_tables.py (runtime/unicode_tables_generated.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

// Two-level case tables over the Basic Multilingual Plane: 512 blocks of 128 code points.
// qmz_metatable gives each block's start in the delta tables, or -1 when nothing in it changes.
// A delta of -128 sends the character to the auxiliary list of (from, to) pairs ended by 0.
inline constexpr int kCaseBlocks = 19;
extern const std::int16_t qmz_metatable[512];
extern const std::int8_t qmz_downshift[kCaseBlocks * 128];
extern const std::int8_t qmz_upshift[kCaseBlocks * 128];
extern const std::int32_t qmz_downaux[39];
extern const std::int32_t qmz_upaux[41];

// Smallest and largest member of each character's case-equivalence class, same two-level form
// with 32-bit block starts and deltas.
inline constexpr int kMinEquivBlocks = 31;
inline constexpr int kMaxEquivBlocks = 29;
extern const std::int32_t qmz_minmeta[512];
extern const std::int32_t qmz_mindelta[kMinEquivBlocks * 128];
extern const std::int32_t qmz_maxmeta[512];
extern const std::int32_t qmz_maxdelta[kMaxEquivBlocks * 128];

// Category bits of the 128 ASCII codes (bit k = the k-th general category, bit 30 = hex letter).
extern const std::uint32_t qmz_asciiclass[128];

// Inclusive code-point ranges of each character class, ascending.
struct CodeRange {
  std::int32_t low;
  std::int32_t high;
};
extern const CodeRange qmz_rng_cntrl[20];
extern const CodeRange qmz_rng_graph[641];
extern const CodeRange qmz_rng_punct[168];
extern const CodeRange qmz_rng_xdigit[58];
extern const CodeRange qmz_rng_lower[633];
extern const CodeRange qmz_rng_upper[627];
extern const CodeRange qmz_rng_space[11];
extern const CodeRange qmz_rng_alpha[571];
extern const CodeRange qmz_rng_digit[54];
extern const CodeRange qmz_rng_print[641];

}  // namespace qrv
