/*
 * Splits program text into tokens and turns numbers, missing values and date or time literals into
 * doubles. tokenize runs one Scanner over the text: its loop skips blanks and comments, then picks
 * a scan method by the next character and appends the token. An error does not stop the scan; it
 * is recorded with its place and the index of the token it belongs before, and scanning goes on
 * behind the bad text. The literal parsers check and convert the content of quoted tokens, and
 * leave their output argument untouched when they return false.
 */
#include "host/parser/lexer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/missing_value.h"

namespace qrv {
namespace {

// ASCII classes, as the C locale has them (inline: the scanner asks for every character).
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The range from tab to carriage return also covers line feed, vertical tab and form feed.
constexpr bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isNameStart(char c) { return isLetter(c) || c == '_'; }
constexpr bool isNameChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// Days from 1 January 1960 to the given civil date (proleptic Gregorian).
long daysFrom1960(int y, int m, int d) {
  // Counts days in years that begin in March, which puts the leap day at the end of the year. Its
  // starting day does not matter, because the caller subtracts two results: 1 January 1961 minus 1
  // January 1960 is 131793 - 131427 = 366, both in the same era.
  auto civil = [](int yy, int mm, int dd) {
    // January and February belong to the year that began the March before.
    yy -= mm <= 2;
    // Shifting negative years by 399 makes the division round down, so yoe stays within 0 to 399.
    const long era = (yy >= 0 ? yy : yy - 399) / 400;
    const long yoe = yy - era * 400;
    // The fraction yields the days before a month counted from March: 0 for March, 31 for April,
    // 61 for May.
    const long doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
  };
  return civil(y, m, d) - civil(1960, 1, 1);
}

// Keeps a view of the text and references to the caller's vectors, so all of them must outlive it.
// pos_, line_ and lineStart_ have to agree; advance() keeps them so, and scanQuoted restores all
// three together when it backs up.
class Scanner {
 public:
  Scanner(std::string_view text, int firstLine, std::vector<Token>& out, std::vector<LexError>& errors)
      : s_(text), line_(firstLine), out_(out), errors_(errors) {}

  void run() {
    // A byte-order mark that editors put before UTF-8 text is no part of the program.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    // Tells a comment star from an operator star: true at the start of the text and after a ";".
    bool statementStart = true;
    while (true) {
      skipBlanksAndComments(statementStart);
      if (pos_ >= s_.size()) break;
      Token t;
      t.line = line_;
      t.column = column();
      // Text that gave no token leaves statementStart as it was, so a "*" after a stray character
      // at the start of a statement still opens a comment.
      if (!scanToken(t)) continue;
      statementStart = t.code == kTokEnd;
      out_.push_back(std::move(t));
    }
    // Closes the list even for empty text, so a reader of the tokens finds an end marker.
    Token eof;
    eof.line = line_;
    eof.column = column();
    out_.push_back(eof);
  }

 private:
  // Counted from 1 in bytes, so a tab is one column and a multibyte character several.
  int column() const { return static_cast<int>(pos_ - lineStart_) + 1; }
  // Gives '\0' beyond the end, which lets lookahead go without bounds tests. A zero byte in the
  // text looks the same, so loops that search for a closing mark test pos_ instead.
  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  // Needs pos_ to be inside the text. Newlines are counted here, so comments and strings over
  // several lines must be crossed through it.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      lineStart_ = pos_ + 1;
    }
    ++pos_;
  }

  void error(int message, int line, int column, std::string text = {}) {
    // out_.size() is the index the next token pushed will take.
    errors_.push_back({message, line, column, std::move(text), out_.size()});
  }

  void skipBlanksAndComments(bool statementStart) {
    while (pos_ < s_.size()) {
      char c = peek();
      if (isBlank(c)) {
        advance();
      } else if (c == '/' && peek(1) == '*') {
        // Saved because an unclosed comment is reported where it opens, not at the end of the
        // text.
        int l = line_, col = column();
        advance();
        advance();
        while (pos_ < s_.size() && !(peek() == '*' && peek(1) == '/')) advance();
        if (pos_ >= s_.size()) {
          error(5, l, col);
          return;
        }
        advance();
        advance();
      } else if (c == '*' && statementStart) {
        // A statement that starts with "*" is a comment up to its ";".
        while (pos_ < s_.size() && peek() != ';') advance();
        // The ";" goes with the comment, so no end token appears for it and the next text is again
        // at a statement start.
        if (pos_ < s_.size()) advance();
      } else {
        break;
      }
    }
  }

  // Reads the token at the current place into t; false (with the error noted and the text that
  // cannot be a token skipped) when there is none.
  bool scanToken(Token& t) {
    char c = peek();
    if (c == '\'' || c == '"') return scanQuoted(t);
    if (isNameStart(c)) return scanName(t);
    // Must come before the test for a lone point, or ".5" would be read as a missing value
    // followed by 5.
    if (isDigit(c) || (c == '.' && isDigit(peek(1))))
      return scanNumber(t);
    if (c == '.') return scanMissing(t);
    static constexpr std::array<std::pair<char, TokenCode>, 12> punct = {{{';', kTokEnd},
                                                                          {'(', kTokLParen},
                                                                          {')', kTokRParen},
                                                                          {'*', kTokStar},
                                                                          {'+', kTokPlus},
                                                                          {',', kTokComma},
                                                                          {'-', kTokMinus},
                                                                          {'/', kTokSlash},
                                                                          {':', kTokColon},
                                                                          {'=', kTokEquals},
                                                                          {'@', kTokAt},
                                                                          {'|', kTokBar}}};
    for (auto [ch, code] : punct) {
      if (c != ch) continue;
      t.code = code;
      t.text.assign(1, c);
      advance();
      // A double minus keeps the code kTokMinus and differs by its text alone. "a---b" gives "--"
      // and then "-".
      if (c == '-' && peek() == '-') {
        t.text = "--";
        advance();
      }
      return true;
    }
    badCharacter();
    // The rest of a multibyte character goes with its first byte.
    if (static_cast<unsigned char>(c) >= 0xC0)
      while (pos_ < s_.size() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) advance();
    return false;
  }

  // Message 11 names the character (printable ASCII as itself, other bytes by their code), which
  // is skipped.
  void badCharacter() {
    // As unsigned, a byte above 0x7F stays positive for the range test and prints as two hex
    // digits.
    const unsigned char c = static_cast<unsigned char>(peek());
    char shown[16];
    if (c > 0x20 && c < 0x7f) std::snprintf(shown, sizeof shown, "\"%c\"", c);
    else std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
    error(11, line_, column(), shown);
    advance();
  }

  // A word right after a number or missing value (12abc, .xyz): the number stands, the word goes.
  void skipWordAfterValue() {
    badCharacter();
    // run() pushes the value after scanToken returns, so error() noted the index of the value
    // itself; one more places the error behind it.
    ++errors_.back().token;  // it follows the value's token
    while (isNameChar(peek())) advance();
  }

  // One point at most is taken, and just before a letter or underscore: "x.1" gives the name x and
  // the number .1.
  bool scanName(Token& t) {
    std::size_t start = pos_;
    while (isNameChar(peek())) advance();
    t.code = kTokName;
    // lib.member: a two-level name, written without blanks.
    if (peek() == '.' && isNameStart(peek(1))) {
      advance();
      while (isNameChar(peek())) advance();
      t.code = kTokCompound;
    }
    t.text.assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool scanNumber(Token& t) {
    std::size_t start = pos_;
    bool integral = true;
    while (isDigit(peek())) advance();
    if (peek() == '.') {
      integral = false;
      advance();
      while (isDigit(peek())) advance();
    }
    // The exponent is taken only when a digit really follows. In "1e+x" the number is 1, and the
    // "e" is then reported and skipped as a word.
    if ((peek() == 'e' || peek() == 'E') &&
        (isDigit(peek(1)) ||
         ((peek(1) == '+' || peek(1) == '-') && isDigit(peek(2))))) {
      integral = false;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      while (isDigit(peek())) advance();
    }
    t.text.assign(s_.substr(start, pos_ - start));
    // "12" is an integer token, "12." and "1e5" are not; t.number is filled for both codes.
    t.code = integral ? kTokInt : kTokNumber;
    auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), t.number);
    // from_chars reports overflow and underflow by the same code and leaves the number unset, so
    // the size of the text's exponent has to tell them apart.
    if (ec == std::errc::result_out_of_range) {
      // Below the smallest subnormal the number is 0; above the largest double it has no value.
      if (leadingExponent(t.text) < 0) {
        t.number = 0.0;
      } else {
        error(17, t.line, t.column);
        t.number = missingValue();
      }
    }
    if (isNameChar(peek())) skipWordAfterValue();
    return true;
  }

  // Decimal exponent of the first nonzero digit of a number's text (saturated; 0 for zero).
  static long long leadingExponent(std::string_view text) {
    // Stops the sum from overflowing on a very long run of exponent digits; ten times the cap
    // still fits in long long.
    constexpr long long kCap = 1000000000;
    const std::size_t e = text.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::size_t i = e + 1;
      bool negative = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
      for (; i < text.size(); ++i) exponent = std::min(kCap, exponent * 10 + (text[i] - '0'));
      if (negative) exponent = -exponent;
    }
    const std::string_view mantissa = text.substr(0, e);
    // Without a point, find gives npos and the minimum puts the point behind the last digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
      if (mantissa[i] == '.' || mantissa[i] == '0') continue;
      // "123.4" has its first nonzero digit two places above the units, giving 2; "0.005" gives
      // -3, and "0.001e400" gives -3 + 400 = 397.
      const long long place = i < point ? static_cast<long long>(point - i) - 1 : -static_cast<long long>(i - point);
      return place + exponent;
    }
    return 0;
  }

  bool scanMissing(Token& t) {
    advance();
    t.code = kTokMissing;
    t.text = ".";
    t.number = missingValue();
    char c = peek();
    // A single letter or underscore makes a special missing value: ".a" gets the text ".A". In
    // ".abc" the next character rules that out, so the point stands alone and the word is
    // reported.
    if ((std::isalpha(static_cast<unsigned char>(c)) || c == '_') && !isNameChar(peek(1))) {
      t.number = specialMissing(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      t.text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      advance();
    } else if (isNameChar(c)) {
      skipWordAfterValue();
    }
    return true;
  }

  bool scanQuoted(Token& t) {
    const char q = peek();
    const int l = line_, col = column();
    // Both are needed to go back, since the search for a closing quote may have crossed lines.
    const std::size_t open = pos_, openLineStart = lineStart_;
    advance();
    std::string content;
    while (true) {
      if (pos_ >= s_.size()) {
        // No closing quote anywhere: the quote goes, and the text after it is read as it stands.
        error(4, l, col);
        pos_ = open + 1;
        line_ = l;
        lineStart_ = openLineStart;
        return false;
      }
      char c = peek();
      advance();
      if (c == q) {
        // A doubled quote stands for one quote in the content: 'it''s' holds it's.
        if (peek() == q) {
          content.push_back(q);
          advance();
          continue;
        }
        break;
      }
      content.push_back(c);
    }
    t.code = kTokString;
    t.text = std::move(content);
    // A letter right after the closing quote makes a literal: d date, t time, dt datetime, n name.
    std::size_t start = pos_;
    while (isNameChar(peek())) advance();
    // The whole word is taken as the suffix, in either case. An unknown one such as abc is dropped
    // with message 12 and the token stays a plain string.
    std::string suffix(s_.substr(start, pos_ - start));
    for (auto& ch : suffix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (suffix.empty()) return true;
    bool ok = false;
    if (suffix == "d") {
      t.code = kTokDate;
      ok = parseDateLiteral(t.text, t.number);
    } else if (suffix == "t") {
      t.code = kTokTime;
      ok = parseTimeLiteral(t.text, t.number);
    } else if (suffix == "dt") {
      t.code = kTokDateTime;
      ok = parseDateTimeLiteral(t.text, t.number);
    } else if (suffix == "n") {
      t.code = kTokNameLiteral;
      ok = !t.text.empty();
    }
    if (!ok) {
      // The literal still holds its place in the statement.
      error(12, l, col);
      // A failed parse leaves t.number unset, so it becomes missing; plain strings and name
      // literals carry no number to set.
      if (t.code != kTokString && t.code != kTokNameLiteral) t.number = missingValue();
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Index of the first byte of the current line, from which column() measures.
  std::size_t lineStart_ = 0;
  int line_;
  std::vector<Token>& out_;
  std::vector<LexError>& errors_;
};

// Ignores case and returns 1 to 12, or 0 for a text that is no month.
int monthNumber(std::string_view m) {
  static constexpr std::array<std::string_view, 12> names = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (m.size() != 3) return 0;
  for (int i = 0; i < 12; ++i) {
    bool eq = true;
    for (int k = 0; k < 3; ++k)
      eq = eq && std::toupper(static_cast<unsigned char>(m[k])) == names[i][k];
    if (eq) return i + 1;
  }
  return 0;
}

// The whole text must be a number that fits in int. from_chars takes a leading minus but no plus,
// so callers deal with signs themselves.
bool parseInt(std::string_view s, int& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// False means at least one error was noted; the tokens are complete up to the end marker all the
// same. The reserve is a rough guess of four bytes a token.
bool tokenize(std::string_view text, int firstLine, std::vector<Token>& out, std::vector<LexError>& errors) {
  out.clear();
  errors.clear();
  out.reserve(text.size() / 4 + 16);
  Scanner(text, firstLine, out, errors).run();
  return errors.empty();
}

// Gives the value of one unit in the last written digit: "1.25" gives 0.01, and "1.5e3" gives 10
// to the power 3 - 1, that is 100. A number without a point gives 0, even with an exponent.
double lastDigitPlace(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return 0.0;
  const std::size_t e = text.find_first_of("eE");
  const std::size_t end = e == std::string_view::npos ? text.size() : e;
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // An exponent beyond int leaves a number with no finite place value worth keeping.
    if (!parseInt(digits, exponent)) return 0.0;
  }
  const int decimals = static_cast<int>(end - point - 1);
  return std::pow(10.0, static_cast<double>(exponent) - decimals);
}

bool parseDateLiteral(std::string_view text, double& days) {
  // ddMONyy or ddMONyyyy
  std::size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // One or two day digits, then room for three letters and at least two year digits, so the substr
  // calls below stay inside the text.
  if (i == 0 || i > 2 || text.size() < i + 3 + 2) return false;
  int d = 0, y = 0;
  if (!parseInt(text.substr(0, i), d)) return false;
  int m = monthNumber(text.substr(i, 3));
  std::string_view ys = text.substr(i + 3);
  if (m == 0 || (ys.size() != 2 && ys.size() != 4) || !parseInt(ys, y)) return false;
  // Two-digit years cover 1960 to 2059: 59 becomes 2059 and 60 becomes 1960.
  if (ys.size() == 2) y += y < 60 ? 2000 : 1900;
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so the leap test has to refuse that day in other years.
  if (d < 1 || d > mdays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  days = static_cast<double>(daysFrom1960(y, m, d));
  return true;
}

bool parseTimeLiteral(std::string_view text, double& seconds) {
  // hh:mm[:ss[.fff]]
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return false;
  int h = 0, mi = 0;
  if (!parseInt(text.substr(0, c1), h)) return false;
  std::string_view rest = text.substr(c1 + 1);
  auto c2 = rest.find(':');
  double sec = 0;
  if (c2 == std::string_view::npos) {
    if (!parseInt(rest, mi)) return false;
  } else {
    if (!parseInt(rest.substr(0, c2), mi)) return false;
    std::string_view ss = rest.substr(c2 + 1);
    auto [p, ec] = std::from_chars(ss.data(), ss.data() + ss.size(), sec);
    if (ec != std::errc() || p != ss.data() + ss.size() || sec < 0 || sec >= 60) return false;
  }
  // Hours have no upper limit, so "25:00" gives 90000 seconds. The sign tests are needed because
  // parseInt accepts a minus.
  if (h < 0 || mi < 0 || mi >= 60) return false;
  seconds = h * 3600.0 + mi * 60.0 + sec;
  return true;
}

bool parseDateTimeLiteral(std::string_view text, double& seconds) {
  // The first colon parts the date from the time, whose own colons follow: "01jan1960:00:01:30"
  // gives 0 days and 90 seconds.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  double days = 0, secs = 0;
  if (!parseDateLiteral(text.substr(0, colon), days) || !parseTimeLiteral(text.substr(colon + 1), secs)) return false;
  seconds = days * 86400.0 + secs;
  return true;
}

}  // namespace qrv
