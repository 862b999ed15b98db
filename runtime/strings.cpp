/*
 * Compares, searches, copies, justifies, formats and translates text in buffers the caller owns,
 * without allocating. Both blank-padded compares run through paddedCompare and differ only in the
 * byte mapping they hand it, while roomOf and finish give wzstmov and wzstcat one reading of a
 * destination length. The case tables and the encoding come from the global control block, which
 * must be set up before the functions that use them are called. Under a multi-byte encoding
 * wzstcmn and translation tables 0 to 3 go to other routines, since the tables used here map one
 * byte at a time.
 */
#include "runtime/strings.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/supervisor.h"

namespace qrv {
namespace {

// With no encoding record the text is treated as single-byte.
bool multiByte() {
  const EncodingRecord* e = globalControlBlock().encoding;
  return e && e->multiByte;
}

// Room of a destination: its length, or L - 1 for a NUL-terminated buffer of L bytes.
int roomOf(int destinationLength) { return destinationLength >= 0 ? destinationLength : -destinationLength - 1; }

// Ends a destination after `used` characters: a NUL, or blanks up to the room.
void finish(char* destination, int destinationLength, int used) {
  // roomOf kept one byte back for the NUL, so `used` is at most L - 1 and this write stays inside
  // the buffer.
  if (destinationLength < 0) {
    destination[used] = '\0';
  } else if (used < destinationLength) {
    std::memset(destination + used, ' ', static_cast<std::size_t>(destinationLength - used));
  }
}

// Compares the common length first, then the longer text's tail against blanks, so "AB" equals "AB
// ". Bytes are unsigned and go through `map` before they are compared.
template <class Map>
int paddedCompare(const char* a, int lengthA, const char* b, int lengthB, Map map) {
  if (!a || lengthA < 0) lengthA = 0;
  if (!b || lengthB < 0) lengthB = 0;
  int common = std::min(lengthA, lengthB);
  for (int i = 0; i < common; ++i) {
    unsigned char x = map(static_cast<unsigned char>(a[i])), y = map(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -(i + 1) : i + 1;
  }
  const bool aLonger = lengthA > lengthB;
  const char* rest = aLonger ? a : b;
  for (int i = common; i < std::max(lengthA, lengthB); ++i) {
    unsigned char c = map(static_cast<unsigned char>(rest[i]));
    // "ABC" against "AB" gives 3, as 'C' is above a blank; a tab in place of the 'C' gives -3, as
    // it is below one.
    if (c == ' ') continue;
    // The longer text's byte against a blank: below a blank makes that text the lower one.
    bool aLower = aLonger ? c < ' ' : c > ' ';
    return aLower ? -(i + 1) : i + 1;
  }
  return 0;
}

}  // namespace

std::int32_t wzstlen(const char* text) { return text ? static_cast<std::int32_t>(std::strlen(text)) : 0; }

int wzstrip(const char* text, int width) {
  if (width <= 0) return width;
  if (!text) return 0;
  while (width > 0 && text[width - 1] == ' ') --width;
  return width;
}

int wzstpos(const char* text, int width, char c) {
  if (!text) return -1;
  for (int i = 0; i < width; ++i)
    if (text[i] == c) return i;
  return -1;
}

int wzstndx(const char* text, int textLength, const char* pattern, int patternLength) {
  if (patternLength < 0) patternLength = pattern ? static_cast<int>(std::strlen(pattern)) : 0;
  // Tested before the text, so an empty pattern gives 0 even when the text is null or empty.
  if (patternLength == 0) return 0;
  if (!text || textLength <= 0 || patternLength > textLength) return -1;
  std::string_view hay(text, static_cast<std::size_t>(textLength));
  std::size_t at = hay.find(std::string_view(pattern, static_cast<std::size_t>(patternLength)));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int wzstver(const char* text, int width, const char* set, int setLength) {
  if (width <= 0 || !text) return -1;
  if (!set || setLength <= 0) return 0;
  for (int i = 0; i < width; ++i)
    if (!std::memchr(set, text[i], static_cast<std::size_t>(setLength))) return i;
  return -1;
}

int wzstcom(const char* a, int lengthA, const char* b, int lengthB) {
  return paddedCompare(a, lengthA, b, lengthB, [](unsigned char c) { return c; });
}

int wzstcmn(const char* a, int lengthA, const char* b, int lengthB, int option) {
  if (multiByte()) return wzsxcmn(a, lengthA, b, lengthB, option);
  const auto& upper = *globalControlBlock().upperCase;
  return paddedCompare(a, lengthA, b, lengthB, [&](unsigned char c) { return upper[c]; });
}

// Unlike wzstcmn this neither pads nor reports a position: both texts must have n readable bytes,
// and the byte table is used under a multi-byte encoding too.
int wzbcup(const char* a, const char* b, int n) {
  const auto& upper = *globalControlBlock().upperCase;
  for (int i = 0; i < n; ++i) {
    int x = upper[static_cast<unsigned char>(a[i])], y = upper[static_cast<unsigned char>(b[i])];
    if (x != y) return x - y;
  }
  return 0;
}

int wzstmov(const char* source, int sourceLength, char* destination, int destinationLength) {
  int room = roomOf(destinationLength);
  int n = 0;
  if (source && sourceLength > 0) {
    n = std::min(sourceLength, room);
    // Copied before finish pads: the source may overlap the destination, and blanks written first
    // could destroy it.
    std::memmove(destination, source, static_cast<std::size_t>(n));
  }
  finish(destination, destinationLength, n);
  return n;
}

int wzstcat(char* destination, int destinationLength, int separator, std::span<const StrPiece> pieces) {
  int room = roomOf(destinationLength);
  int used = 0;
  // The test of `used` leaves room for at least the separator. A null or empty piece still gets
  // its separator: "A", null, "B" joined with ',' give "A,,B". The first piece may be the start of
  // the destination itself, which appends in place; a later piece must not lie in the part already
  // written.
  for (std::size_t k = 0; k < pieces.size() && used < room; ++k) {
    if (k > 0 && separator >= 0) destination[used++] = static_cast<char>(separator);
    int n = std::min(std::max(pieces[k].length, 0), room - used);
    if (n > 0 && pieces[k].text) std::memmove(destination + used, pieces[k].text, static_cast<std::size_t>(n));
    if (pieces[k].text) used += n;
  }
  finish(destination, destinationLength, used);
  return used;
}

void wzstjls(char* text, int width, int mode, int* lengthOut, int* startOut) {
  int first = 0;
  while (first < width && text[first] == ' ') ++first;
  // Returning here for blank text matters: the backward scan below has no bound of its own and
  // relies on meeting a character that is not blank.
  if (first >= width) {
    if (lengthOut) *lengthOut = 0;
    if (startOut) *startOut = 0;
    return;
  }
  int last = width - 1;
  while (text[last] == ' ') --last;
  int length = last - first + 1;
  int start = first;
  switch (mode) {
    case 'L': case 'l': start = 0; break;
    case 'R': case 'r': start = width - length; break;
    // Three characters in a width of 8 start at 2, with two blanks before them and three after.
    case 'C': case 'c': start = (width - length) / 2; break;
    default: break;
  }
  if (start != first) {
    // The content moves before the blanks are written, as old and new places may overlap. "  AB "
    // set to the right goes from position 2 to 3; blanking positions 0 to 2 first would erase the
    // 'A'.
    std::memmove(text + start, text + first, static_cast<std::size_t>(length));
    std::memset(text, ' ', static_cast<std::size_t>(start));
    std::memset(text + start + length, ' ', static_cast<std::size_t>(width - start - length));
  }
  if (lengthOut) *lengthOut = length;
  if (startOut) *startOut = start;
}

StatusCode wzclchr(std::int64_t value, char* text, int width) {
  char digits[24];
  int n = 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the signed
  // type.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The body runs at least once, so zero yields the digit 0. Digits are collected lowest first and
  // placed from the right end further down.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  // The sign counts towards the width: -123 needs 4 places, and in 3 it becomes "***".
  if (n > width) {
    std::memset(text, '*', static_cast<std::size_t>(std::max(width, 0)));
    return kStatusIntegerTooWide;
  }
  std::memset(text, ' ', static_cast<std::size_t>(width - n));
  for (int i = 0; i < n; ++i) text[width - 1 - i] = digits[i];
  return kStatusOk;
}

StatusCode wztxxlt(int table, const char* source, char* destination, int length) {
  // A negative table number is refused under any encoding: it would index outside the tables.
  if (table > 4 || table < 0) return kStatusBadTranslateTable;
  // Table 4 is applied byte by byte under a multi-byte encoding as well.
  if (multiByte() && table != 4) {
    switch (table) {
      case 0: wzsxcch(source, length, destination, length, 1); break;
      case 1: wzsxrch(source, length, destination, length, 1); break;
      case 2:
        // wzstrup is handed only the destination, so the text has to be there first.
        if (destination != source) std::memmove(destination, source, static_cast<std::size_t>(std::max(length, 0)));
        wzstrup(destination, length);
        break;
      default:
        if (destination != source) std::memmove(destination, source, static_cast<std::size_t>(std::max(length, 0)));
        wzstrlo(destination, length);
        break;
    }
    return kStatusOk;
  }
  const auto& t = (*globalControlBlock().translation)[static_cast<std::size_t>(table)];
  // Each byte is read before its own place is written, so translating in place works. The cast
  // keeps bytes above 0x7F from becoming negative indexes.
  for (int i = 0; i < length; ++i) destination[i] = static_cast<char>(t[static_cast<unsigned char>(source[i])]);
  return kStatusOk;
}

}  // namespace qrv
