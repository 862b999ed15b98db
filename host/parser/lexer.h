// Tokenizer of step programs: names, numbers, quoted strings and their literal forms, missing
// values, punctuation; comments are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qrv {

// Terminal codes of the token classes and punctuation.
enum TokenCode : std::int16_t {
  kTokEnd = 1,  // ";"
  kTokName = 2,
  kTokString = 3,
  kTokInt = 4,
  kTokNumber = 5,
  kTokCompound = 6,  // two-level name lib.member
  kTokFormat = 7,
  kTokDate = 8,
  kTokTime = 9,
  kTokDateTime = 10,
  kTokMissing = 11,
  kTokNameLiteral = 12,
  kTokLParen = 20,
  kTokRParen = 21,
  kTokStar = 22,
  kTokPlus = 23,
  kTokComma = 24,
  kTokMinus = 25,  // "-" and "--" (text tells them apart)
  kTokSlash = 26,
  kTokColon = 27,
  kTokEquals = 28,
  kTokAt = 29,
  kTokBar = 392,
  kTokEof = 393,
};

struct Token {
  std::int16_t code = kTokEof;
  std::string text;   // as written (quoted strings: the content, quotes removed and doubled quotes undone)
  double number = 0;  // numbers, date/time literals, missing values
  std::int32_t line = 0;
  std::int32_t column = 0;
};

struct LexError {
  int message;  // host parser catalog message number
  int line;
  int column;
  std::string text;   // the character that cannot start a token (message 11), as shown
  std::size_t token;  // index of the token the error stands before (or is)
};

// Splits `text` into tokens; the last token is kTokEof. Text that cannot be a token is reported
// in `errors`, in order, and the rest is still read, so that every error can be reported and the
// statements after it still take their places:
// - a character that cannot start a token (11), and the word it starts right after a number or
//   missing value, are skipped;
// - an unterminated quote (4) is skipped: the text after it is read as it stands;
// - an invalid date, time, datetime or name literal (12) stays one token (a quoted string for an
//   unknown suffix), and so does a number beyond the double range (17);
// - an unterminated comment (5) runs to the end of the text.
// Returns whether there was no error.
bool tokenize(std::string_view text, int firstLine, std::vector<Token>& out, std::vector<LexError>& errors);

// The place value of the last digit of a number token as written: 10^(exponent - decimals) for
// one with a decimal point (0.0001 for 0.9991, 1e-6 for 1.5e-5, 1 for 400.), 0 for one without.
double lastDigitPlace(std::string_view text);

// Value of a date ('01jan2020'd: days since 1 January 1960), time ('10:30't: seconds) or
// datetime ('01jan2020:10:30:00'dt: seconds since 1960) literal; false when malformed.
bool parseDateLiteral(std::string_view text, double& days);
bool parseTimeLiteral(std::string_view text, double& seconds);
bool parseDateTimeLiteral(std::string_view text, double& seconds);

}  // namespace qrv
