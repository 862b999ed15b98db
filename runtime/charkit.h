// The 4-byte-character kit: texts of Unicode code points in 32-bit units as the run-time kernel
// takes and returns them, and the 8-bit helpers that go with them.
//
// Lengths and counts are in units of the text ("T" in a name means 4-byte units). Case mapping
// and classification use the kernel's character service when there is one and the kit's own
// Unicode tables otherwise; the tables are generated (runtime/unicode_tables.h).
#pragma once

#include <cstdint>

#include "platform/nls.h"
#include "platform/status.h"

namespace qrv {

class MemPool;

inline constexpr StatusCode kStatusUnsupported = 0x803FC004u;  // operation not supported
inline constexpr StatusCode kStatusTruncated = 0x803FE807u;    // destination too small
inline constexpr StatusCode kStatusUnmappable = 0x803FE808u;   // a character had no representation

// Category bits of the character-class masks: bit k is the k-th Unicode general category in this
// order; bit 30 marks the letters A-F and a-f.
enum CharCategoryBit : std::uint32_t {
  kCatLu = 1u << 0, kCatLl = 1u << 1, kCatLt = 1u << 2, kCatMn = 1u << 3, kCatMc = 1u << 4,
  kCatMe = 1u << 5, kCatNd = 1u << 6, kCatNl = 1u << 7, kCatNo = 1u << 8, kCatZs = 1u << 9,
  kCatZl = 1u << 10, kCatZp = 1u << 11, kCatCc = 1u << 12, kCatCf = 1u << 13, kCatCs = 1u << 14,
  kCatCo = 1u << 15, kCatCn = 1u << 16, kCatLm = 1u << 17, kCatLo = 1u << 18, kCatPc = 1u << 19,
  kCatPd = 1u << 20, kCatPs = 1u << 21, kCatPe = 1u << 22, kCatPi = 1u << 23, kCatPf = 1u << 24,
  kCatPo = 1u << 25, kCatSm = 1u << 26, kCatSc = 1u << 27, kCatSk = 1u << 28, kCatSo = 1u << 29,
  kCatHexLetter = 1u << 30,
};

// Class masks.
inline constexpr std::uint32_t kClassUpper = 0x1;
inline constexpr std::uint32_t kClassLower = 0x2;
inline constexpr std::uint32_t kClassAlpha = 0x60007;
inline constexpr std::uint32_t kClassDigit = 0x40;
inline constexpr std::uint32_t kClassAlnum = 0x60047;
inline constexpr std::uint32_t kClassPunct = 0x3F80000;
inline constexpr std::uint32_t kClassPrint = 0x3FFE03FF;
inline constexpr std::uint32_t kClassGraph = 0xFFFE81FF;
inline constexpr std::uint32_t kClassCntrl = 0x3C00;

// --- 8-bit and 4-byte memory and texts ---------------------------------------------------------
StatusCode qmUnsup();
std::int64_t qmStrLen(const char* text);
std::int64_t qmStrTLen(const JzChar* text);
// Copy including the terminator; a null source gives an empty destination, a null destination
// does nothing.
void qmStrCpy(const char* source, char* dest);
void qmStrTCpy(const JzChar* source, JzChar* dest);
// ASCII letters only, in place.
void qmStrUp(char* buffer, std::int64_t length);
void qmStrLow(char* buffer, std::int64_t length);
// 1 when all `count` units equal `value` (1 for count 0), else 0.
int qmMemNot(std::uint8_t value, const void* buffer, std::int64_t count);
int qmMemTNot(JzChar value, const JzChar* buffer, std::int64_t count);
void qmMemSet(void* buffer, std::uint8_t value, std::int64_t count);
void qmMemTSet(JzChar* buffer, JzChar value, std::int64_t count);
// -1, 0 or 1 by the first differing unit (bytes unsigned, 4-byte units signed).
int qmMemCmp(const void* a, const void* b, std::int64_t length);
int qmWMemCmp(const JzChar* a, const JzChar* b, std::int64_t count);
void qmMemCpy(const void* source, void* dest, std::int64_t length);   // regions do not overlap
void qmMemSCpy(const void* source, void* dest, std::int64_t length);  // regions may overlap
// A copy in a block of `pool`; null when source or pool is null or the allocation fails.
void* qmMemDup(const void* source, std::int64_t length, MemPool* pool);
// Index of the first byte equal to (NScan: not equal to) the value; -1 when none, for a null
// buffer or a count of 0.
std::int64_t qmMemScan(const void* buffer, std::int64_t length, std::uint8_t value);
std::int64_t qmMemNScan(const void* buffer, std::int64_t count, std::uint8_t value);
std::int64_t qmMemTNScan(const JzChar* buffer, std::int64_t count, JzChar value);
// 1 when any of the n values is a missing value, else 0.
int qmMissArray(const double* values, std::uint64_t n);

// --- Case and comparison ------------------------------------------------------------------------
void jzzstlo(JzChar* text, std::int64_t count);
void jzzstup(JzChar* text, std::int64_t count);
// Each character below 0x10000 becomes the smallest (largest) member of its case-equivalence class.
void jzzstmin(JzChar* text, std::int64_t count);
void jzzstmax(JzChar* text, std::int64_t count);
// 1 when equal ignoring case, else 0.
int jzzseqn(const JzChar* a, std::int64_t countA, const JzChar* b, std::int64_t countB);
// 0 identical; -1/1 equal ignoring case only; -2/2 different ignoring case. Trailing blanks of the
// longer text do not count.
int jzzsncmp(const JzChar* a, std::int64_t countA, const JzChar* b, std::int64_t countB);
// One character through the kit's tables alone (the service is not consulted).
JzChar caseTableLower(JzChar c);
JzChar caseTableUpper(JzChar c);

// --- Classification -----------------------------------------------------------------------------
// The jznls forms use the character service when the kernel has one; the NLS forms always use the
// kit's range tables.
int jznlsisdigit(JzChar c);
int jznlsislower(JzChar c);
int jznlsisupper(JzChar c);
int jznlsisalpha(JzChar c);
int jznlsisspace(JzChar c);
int jznlsisalnum(JzChar c);
int jznlsisprint(JzChar c);
int jznlsisxdigit(JzChar c);
int jznlsispunct(JzChar c);
int jznlsisgraph(JzChar c);
int jznlsiscntrl(JzChar c);
int NLSIsdigit(JzChar c);
int NLSIslower(JzChar c);
int NLSIsupper(JzChar c);
int NLSIsalpha(JzChar c);
int NLSIsspace(JzChar c);
int NLSIsalnum(JzChar c);
int NLSIsprint(JzChar c);
int NLSIsxdigit(JzChar c);
int NLSIspunct(JzChar c);
int NLSIsgraph(JzChar c);
int NLSIscntrl(JzChar c);

// --- Conversion ---------------------------------------------------------------------------------
// Host 8-bit text to 4-byte characters: 1 when the capacity is smaller than the source (only
// `capacity` characters converted), else 0.
int Compiler2JZChar(const char* source, std::int64_t length, JzChar* dest, std::int64_t capacity,
                    std::int64_t* produced);
// 4-byte characters to 8-bit text: characters from 256 up become the byte 26.
StatusCode JZChar2ASCII(const JzChar* source, std::int64_t count, char* dest, std::int64_t capacity,
                        std::int64_t* produced);
StatusCode JZChar2Compiler(const JzChar* source, std::int64_t count, char* dest, std::int64_t capacity,
                           std::int64_t* produced);
// Number of leading bytes below 0x80, at most `length` and at most `limit`.
std::int64_t NLSASCIIStrLen(const char* text, std::int64_t length, std::int64_t limit);
// Writes the escape \uXXXX (or \UXXXXXXXX above 0xFFFF) of a code point, every byte taken from
// `alphabet` (128 entries indexed by the ASCII code wanted).
StatusCode putUESC(char* dest, std::int64_t room, std::int32_t codePoint, const char* alphabet,
                   std::int64_t* produced);

}  // namespace qrv
