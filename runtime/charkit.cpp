/*
 * Handles texts and memory in bytes or 4-byte units: copying, scanning, comparing, case mapping,
 * classifying and converting between the two widths. Case mapping and nearly all the jznls
 * classifiers ask the character service when jzNlsService() returns one and otherwise use
 * generated tables. The case-insensitive comparisons and the NLS classifiers read the tables
 * alone, so their answers do not depend on the service. Results go into buffers the caller
 * supplies, except in qmMemDup, which takes a block from a pool. The shared state changed here is
 * the service's character database, loaded on first need.
 */
#include "runtime/charkit.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/kernel.h"
#include "platform/pools.h"
#include "runtime/missing_value.h"
#include "runtime/unicode_tables.h"

namespace qrv {

namespace {

constexpr std::int64_t clampCount(std::int64_t n) { return n > 0 ? n : 0; }

// Two-step lookup: the metatable maps the 128-character page of c to the start of a row in deltas,
// and a negative start means the page maps nothing. For c = 0x0141 the page is 2 and the column
// 0x41. The entry is a signed distance, so +32 would turn 'A' into 'a'.
JzChar throughTables(JzChar c, const std::int8_t* deltas, const std::int32_t* aux) {
  if (c < 0 || c >= 0x10000) return c;
  const int start = qmz_metatable[(c >> 7) & 0x1FF];
  if (start < 0) return c;
  const int delta = deltas[start + (c & 0x7F)];
  // -128 is a marker, not a distance: the mapping is then sought in aux, a list of source and
  // target pairs ended by a source of 0.
  if (delta != -128) return c + delta;
  // The whole list is scanned; a match replaces c and the scan goes on with the new value.
  for (const std::int32_t* p = aux; p[0] != 0; p += 2) {
    // The order of the pairs matters because c changes during the scan: after a pair (x, y), a
    // later pair (y, z) takes x on to z.
    if (p[0] == c) c = p[1];
  }
  return c;
}

// Same page and column split as throughTables, but with 32-bit distances, so there is neither a
// marker value nor a second list.
JzChar throughEquivalence(JzChar c, const std::int32_t* meta, const std::int32_t* deltas) {
  if (c < 0 || c >= 0x10000) return c;
  const std::int32_t start = meta[(c >> 7) & 0x1FF];
  return start < 0 ? c : c + deltas[start + (c & 0x7F)];
}

// Lower-case of one character as jzzstlo does it: ASCII and, without the service, the rest of the
// Basic Multilingual Plane through the tables; everything else through the service.
JzChar mapCase(JzNlsService* service, JzChar c, bool upper) {
  const std::int8_t* deltas = upper ? qmz_upshift : qmz_downshift;
  const std::int32_t* aux = upper ? qmz_upaux : qmz_downaux;
  // Negative values also go to the service here, while the tables would return them unchanged.
  if (service != nullptr && (c < 0 || c >= 128))
    return upper ? service->toUpper(c, 1) : service->toLower(c, 1);
  return throughTables(c, deltas, aux);
}

// Finds the first range whose high end is not below c, then checks that it starts at or below c.
// The table must be sorted and free of overlaps. With ranges 48-57 and 65-90, c = 60 lands on the
// second and fails because 65 > 60.
template <std::size_t N>
int inRanges(const CodeRange (&table)[N], JzChar c) {
  const CodeRange* end = table + N;
  const CodeRange* it = std::lower_bound(table, end, c, [](const CodeRange& r, JzChar v) { return r.high < v; });
  return it != end && it->low <= c ? 1 : 0;
}

// The early exit relies on ranges in ascending order: once one starts above c, no later one can
// hold it.
int whiteSpace(JzChar c) {
  for (const CodeRange& r : qmz_rng_space) {
    if (r.low > c) break;
    if (c <= r.high) return 1;
  }
  return 0;
}

// The first classification above ASCII loads the service's character database; std::call_once
// makes that load happen once even when worker threads classify at the same time.
int serviceClassify(JzNlsService& service, JzChar c, std::uint32_t mask) {
  // ASCII is answered from a local table, so plain ASCII text does not trigger the database load
  // below.
  if (c >= 0 && c < 128) return (qmz_asciiclass[c] & mask) != 0 ? 1 : 0;
  // A null kernel or an extension of another type also uses up the single attempt; classify is
  // called either way.
  std::call_once(service.unicodeDatabaseOnce, [&service] {
    if (JzHandle* kernel = service.kernel())
      service.unicodeDatabase = dynamic_cast<JzUnicodeDatabase*>(kernel->loadExtension(std::string_view("jznlsudb")));
  });
  return service.classify(c, mask);
}

// The mask and the table must describe the same class, since the presence of a service decides
// which of them is used.
template <std::size_t N>
int classifyWith(std::uint32_t mask, const CodeRange (&table)[N], JzChar c) {
  if (JzNlsService* service = jzNlsService()) return serviceClassify(*service, c, mask);
  return inRanges(table, c);
}

// Accepts the ASCII letters and their fullwidth forms; digits are left to the caller.
bool isHexLetter(JzChar c) {
  return (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || (c >= 0xFF21 && c <= 0xFF26) ||
         (c >= 0xFF41 && c <= 0xFF46);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// --- 8-bit and 4-byte memory and texts -------------------------------------------------------

StatusCode qmUnsup() { return kStatusUnsupported; }

std::int64_t qmStrLen(const char* text) {
  return text == nullptr ? 0 : static_cast<std::int64_t>(std::strlen(text));
}

std::int64_t qmStrTLen(const JzChar* text) {
  if (text == nullptr) return 0;
  std::int64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void qmStrCpy(const char* source, char* dest) {
  if (dest == nullptr) return;
  if (source == nullptr) {
    dest[0] = '\0';
    return;
  }
  // memmove allows the two texts to overlap. No capacity is checked: dest must have room for the
  // text and its terminator.
  std::memmove(dest, source, std::strlen(source) + 1);
}

void qmStrTCpy(const JzChar* source, JzChar* dest) {
  if (dest == nullptr) return;
  if (source == nullptr) {
    dest[0] = 0;
    return;
  }
  // The size is in bytes and includes the terminator, so a text of three characters moves 16
  // bytes.
  std::memmove(dest, source, (static_cast<std::size_t>(qmStrTLen(source)) + 1) * sizeof(JzChar));
}

// Explicit letter ranges keep the result independent of the C locale and leave bytes from 0x80 up
// untouched.
void qmStrUp(char* buffer, std::int64_t length) {
  for (std::int64_t i = 0; buffer != nullptr && i < length; ++i)
    if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 'a' + 'A');
}

void qmStrLow(char* buffer, std::int64_t length) {
  for (std::int64_t i = 0; buffer != nullptr && i < length; ++i)
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
}

// Looks for a unit that differs; finding none gives 1. A null buffer therefore gives 1 as well,
// because the scan reports -1 for it.
int qmMemNot(std::uint8_t value, const void* buffer, std::int64_t count) {
  return qmMemNScan(buffer, count, value) < 0 ? 1 : 0;
}

int qmMemTNot(JzChar value, const JzChar* buffer, std::int64_t count) {
  return qmMemTNScan(buffer, count, value) < 0 ? 1 : 0;
}

void qmMemSet(void* buffer, std::uint8_t value, std::int64_t count) {
  if (buffer != nullptr && count > 0) std::memset(buffer, value, static_cast<std::size_t>(count));
}

void qmMemTSet(JzChar* buffer, JzChar value, std::int64_t count) {
  if (buffer != nullptr) std::fill_n(buffer, clampCount(count), value);
}

int qmMemCmp(const void* a, const void* b, std::int64_t length) {
  if (length <= 0) return 0;
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  const int r = std::memcmp(a, b, static_cast<std::size_t>(length));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Whole units are compared because memcmp would follow storage order: on a little-endian host
// 0x100 begins with a zero byte and would sort before 0x01.
int qmWMemCmp(const JzChar* a, const JzChar* b, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void qmMemCpy(const void* source, void* dest, std::int64_t length) {
  if (length > 0) std::memcpy(dest, source, static_cast<std::size_t>(length));
}

void qmMemSCpy(const void* source, void* dest, std::int64_t length) {
  if (length > 0) std::memmove(dest, source, static_cast<std::size_t>(length));
}

// A length of 0 still asks the pool for a block. The block belongs to the pool, so it must not be
// released with free or delete.
void* qmMemDup(const void* source, std::int64_t length, MemPool* pool) {
  if (source == nullptr || pool == nullptr || length < 0) return nullptr;
  void* block = pool->allocate(static_cast<std::size_t>(length), 0);
  if (block != nullptr) qmMemCpy(source, block, length);
  return block;
}

std::int64_t qmMemScan(const void* buffer, std::int64_t length, std::uint8_t value) {
  if (buffer == nullptr || length <= 0) return -1;
  const void* hit = std::memchr(buffer, value, static_cast<std::size_t>(length));
  return hit == nullptr ? -1 : static_cast<const std::uint8_t*>(hit) - static_cast<const std::uint8_t*>(buffer);
}

std::int64_t qmMemNScan(const void* buffer, std::int64_t count, std::uint8_t value) {
  if (buffer == nullptr) return -1;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  for (std::int64_t i = 0; i < count; ++i)
    if (p[i] != value) return i;
  return -1;
}

std::int64_t qmMemTNScan(const JzChar* buffer, std::int64_t count, JzChar value) {
  if (buffer == nullptr) return -1;
  for (std::int64_t i = 0; i < count; ++i)
    if (buffer[i] != value) return i;
  return -1;
}

int qmMissArray(const double* values, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    if (isMissing(values[i])) return 1;
  return 0;
}

// --- Case and comparison ------------------------------------------------------------------------

JzChar caseTableLower(JzChar c) { return throughTables(c, qmz_downshift, qmz_downaux); }
JzChar caseTableUpper(JzChar c) { return throughTables(c, qmz_upshift, qmz_upaux); }

// The service is fetched once for the whole call. Each unit maps to exactly one unit in place, so
// the count stays the same.
void jzzstlo(JzChar* text, std::int64_t count) {
  JzNlsService* service = jzNlsService();
  for (std::int64_t i = 0; i < count; ++i) text[i] = mapCase(service, text[i], false);
}

void jzzstup(JzChar* text, std::int64_t count) {
  JzNlsService* service = jzNlsService();
  for (std::int64_t i = 0; i < count; ++i) text[i] = mapCase(service, text[i], true);
}

void jzzstmin(JzChar* text, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) text[i] = throughEquivalence(text[i], qmz_minmeta, qmz_mindelta);
}

void jzzstmax(JzChar* text, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) text[i] = throughEquivalence(text[i], qmz_maxmeta, qmz_maxdelta);
}

// Trailing blanks count here, unlike in jzzsncmp: "ab" and "ab " give 0.
int jzzseqn(const JzChar* a, std::int64_t countA, const JzChar* b, std::int64_t countB) {
  if (countA != countB) return 0;
  for (std::int64_t i = 0; i < countA; ++i)
    if (a[i] != b[i] && caseTableLower(a[i]) != caseTableLower(b[i])) return 0;
  return 1;
}

// A difference beyond case returns at once, while one of case alone is only remembered. For "ab"
// against "AB  ", 'a' > 'A' records 1, the blank tail is ignored and the result is 1; "ab" against
// "abc" gives -2.
int jzzsncmp(const JzChar* a, std::int64_t countA, const JzChar* b, std::int64_t countB) {
  const std::int64_t common = std::min(countA, countB);
  int caseDifference = 0;
  for (std::int64_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    const JzChar la = caseTableLower(a[i]);
    const JzChar lb = caseTableLower(b[i]);
    if (la != lb) return la < lb ? -2 : 2;
    // Only the first case difference is kept, so later ones cannot change the sign.
    if (caseDifference == 0) caseDifference = a[i] < b[i] ? -1 : 1;
  }
  if (countA < countB) return qmMemTNScan(b + common, countB - common, 0x20) < 0 ? caseDifference : -2;
  if (countA > countB) return qmMemTNScan(a + common, countA - common, 0x20) < 0 ? caseDifference : 2;
  return caseDifference;
}

// --- Classification -----------------------------------------------------------------------------

int jznlsisdigit(JzChar c) { return classifyWith(kClassDigit, qmz_rng_digit, c); }
int jznlsislower(JzChar c) { return classifyWith(kClassLower, qmz_rng_lower, c); }
int jznlsisupper(JzChar c) { return classifyWith(kClassUpper, qmz_rng_upper, c); }
int jznlsisalpha(JzChar c) { return classifyWith(kClassAlpha, qmz_rng_alpha, c); }
// Reads the range table whether or not there is a service.
int jznlsisspace(JzChar c) { return whiteSpace(c); }
int jznlsisprint(JzChar c) { return classifyWith(kClassPrint, qmz_rng_print, c); }
int jznlsispunct(JzChar c) { return classifyWith(kClassPunct, qmz_rng_punct, c); }
int jznlsisgraph(JzChar c) { return classifyWith(kClassGraph, qmz_rng_graph, c); }
int jznlsiscntrl(JzChar c) { return classifyWith(kClassCntrl, qmz_rng_cntrl, c); }

// Without a service the class is the union of the letter and digit tables.
int jznlsisalnum(JzChar c) {
  if (JzNlsService* service = jzNlsService()) return serviceClassify(*service, c, kClassAlnum);
  return inRanges(qmz_rng_alpha, c) || inRanges(qmz_rng_digit, c) ? 1 : 0;
}

// Any character that counts as a digit passes, not just 0-9; the letters are settled first without
// the service.
int jznlsisxdigit(JzChar c) { return isHexLetter(c) ? 1 : jznlsisdigit(c); }

int NLSIsdigit(JzChar c) { return inRanges(qmz_rng_digit, c); }
int NLSIslower(JzChar c) { return inRanges(qmz_rng_lower, c); }
int NLSIsupper(JzChar c) { return inRanges(qmz_rng_upper, c); }
int NLSIsalpha(JzChar c) { return inRanges(qmz_rng_alpha, c); }
int NLSIsspace(JzChar c) { return whiteSpace(c); }
int NLSIsalnum(JzChar c) { return inRanges(qmz_rng_alpha, c) || inRanges(qmz_rng_digit, c) ? 1 : 0; }
int NLSIsprint(JzChar c) { return inRanges(qmz_rng_print, c); }
int NLSIsxdigit(JzChar c) { return inRanges(qmz_rng_xdigit, c); }
int NLSIspunct(JzChar c) { return inRanges(qmz_rng_punct, c); }
int NLSIsgraph(JzChar c) { return inRanges(qmz_rng_graph, c); }
int NLSIscntrl(JzChar c) { return inRanges(qmz_rng_cntrl, c); }

// --- Conversion ---------------------------------------------------------------------------------
// The host's compile-time character set is the code points 0 to 255 themselves, so both
// directions of the 8-bit conversion are the identity on bytes.

int Compiler2JZChar(const char* source, std::int64_t length, JzChar* dest, std::int64_t capacity,
                    std::int64_t* produced) {
  const std::int64_t n = std::min(clampCount(length), clampCount(capacity));
  // The cast stops sign extension where char is signed: byte 0xE9 becomes 233, not -23.
  for (std::int64_t i = 0; i < n; ++i) dest[i] = static_cast<std::uint8_t>(source[i]);
  if (produced != nullptr) *produced = n;
  return capacity < length ? 1 : 0;
}

StatusCode JZChar2ASCII(const JzChar* source, std::int64_t count, char* dest, std::int64_t capacity,
                        std::int64_t* produced) {
  const std::int64_t n = std::min(clampCount(count), clampCount(capacity));
  StatusCode status = capacity < count ? kStatusTruncated : kStatusOk;
  for (std::int64_t i = 0; i < n; ++i) {
    if (source[i] >= 0 && source[i] < 256) {
      dest[i] = static_cast<char>(source[i]);
    } else {
      dest[i] = 26;
      // Replaces a truncation status, so a caller that sees unmappable must compare produced with
      // count to detect truncation. Characters beyond the capacity are not examined.
      status = kStatusUnmappable;
    }
  }
  if (produced != nullptr) *produced = n;
  return status;
}

StatusCode JZChar2Compiler(const JzChar* source, std::int64_t count, char* dest, std::int64_t capacity,
                           std::int64_t* produced) {
  return JZChar2ASCII(source, count, dest, capacity, produced);
}

// A zero byte counts like any other below 0x80, so the length, not a terminator, ends the scan.
std::int64_t NLSASCIIStrLen(const char* text, std::int64_t length, std::int64_t limit) {
  const std::int64_t end = std::min(clampCount(length), clampCount(limit));
  std::int64_t n = 0;
  while (n < end && static_cast<std::uint8_t>(text[n]) < 0x80) ++n;
  return n;
}

StatusCode putUESC(char* dest, std::int64_t room, std::int32_t codePoint, const char* alphabet,
                   std::int64_t* produced) {
  if (produced != nullptr) *produced = 0;
  // As unsigned, a negative code point becomes huge and fails the range check below.
  const auto cp = static_cast<std::uint32_t>(codePoint);
  if (cp > 0x10FFFF) return kStatusUnmappable;
  const bool wide = cp >= 0x10000;
  const int need = wide ? 10 : 6;
  // Checked before the first write, so a short destination is left untouched and produced stays 0.
  if (room < need) return kStatusTruncated;
  auto put = [&](int i, char ascii) { dest[i] = alphabet != nullptr ? alphabet[static_cast<unsigned char>(ascii) & 0x7F] : ascii; };
  put(0, '\\');
  put(1, wide ? 'U' : 'u');
  for (int i = 0, shift = (need - 3) * 4; i < need - 2; ++i, shift -= 4) put(2 + i, kHexDigits[(cp >> shift) & 0xF]);
  if (produced != nullptr) *produced = need;
  return kStatusOk;
}

}  // namespace qrv
