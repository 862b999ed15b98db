// Fixed-length, blank-padded strings of the host: a pointer and a width in bytes. Trailing blanks
// are not significant in comparisons. A negative destination length -L asks for a NUL-terminated
// result in a buffer of L bytes (at most L - 1 characters). Compares return 0 or +/- the 1-based
// position of the first difference; searches a 0-based position or -1.
#pragma once

#include <cstdint>
#include <span>

#include "platform/status.h"

namespace qrv {

// Length of a NUL-terminated text; 0 for null.
std::int32_t wzstlen(const char* text);
// Width without trailing blanks (0 for an all-blank text); a width <= 0 is returned unchanged.
int wzstrip(const char* text, int width);
// 0-based position of the first `c`, -1 when absent or the text is null.
int wzstpos(const char* text, int width, char c);
// 0-based position of the first occurrence of the pattern; -1 when absent, when the text length
// is 0 or when the pattern is longer. A negative pattern length means a NUL-terminated pattern;
// an empty pattern (length 0, or null with a negative length) gives 0.
int wzstndx(const char* text, int textLength, const char* pattern, int patternLength);
// 0-based position of the first character not in the set; -1 when all are (or width <= 0);
// an empty set gives 0.
int wzstver(const char* text, int width, const char* set, int setLength);
// Blank-padded compare of unsigned bytes; a null text counts as empty.
int wzstcom(const char* a, int lengthA, const char* b, int lengthB);
// As wzstcom after upper-casing through the supervisor's table (multi-byte: the supervisor's
// compare wzsxcmn with the same arguments).
int wzstcmn(const char* a, int lengthA, const char* b, int lengthB, int option = 0);
// 0 when n bytes agree after upper-casing, else the difference of the first differing bytes.
int wzbcup(const char* a, const char* b, int n);
// Copies (overlap-safe) into a blank-padded or NUL-terminated destination; returns the count
// copied. A null source gives an all-blank (or empty) destination and 0.
int wzstmov(const char* source, int sourceLength, char* destination, int destinationLength);

struct StrPiece {
  const char* text;
  int length;
};
// Concatenates the pieces, with the separator byte (when >= 0) before every piece after the
// first; returns the number of characters written, separators included.
int wzstcat(char* destination, int destinationLength, int separator, std::span<const StrPiece> pieces);
// Justifies the content in place: mode 'L'/'l' to the start, 'R'/'r' to the end, 'C'/'c'
// centred (floor of the spare room before it); other modes change nothing. The outputs (each
// may be null) receive the content's length and its 0-based start; both 0 for an all-blank text.
void wzstjls(char* text, int width, int mode, int* lengthOut, int* startOut);
// Writes the value right-justified in decimal; when it does not fit, fills with '*' and
// returns kStatusIntegerTooWide. Width >= 1.
StatusCode wzclchr(std::int64_t value, char* text, int width);
// Translates `length` bytes through table 0..4 (2 upper case, 3 lower case); source and
// destination may be the same. Table out of range: kStatusBadTranslateTable, nothing written.
StatusCode wztxxlt(int table, const char* source, char* destination, int length);

}  // namespace qrv
