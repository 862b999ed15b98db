#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/parser/lexer.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

std::vector<Token> lex(std::string_view text) {
  std::vector<Token> tokens;
  std::vector<LexError> errors;
  EXPECT_TRUE(tokenize(text, 1, tokens, errors)) << text;
  return tokens;
}

TEST(Lexer, TokenClassesAndPositions) {
  auto t = lex("model y=x1--x3 'it''s' \"q\" 2 2.5e-3 .5 . .a ._ work.d 'a b'n @ | ;\n  next");
  std::vector<int> codes;
  for (const auto& tok : t) codes.push_back(tok.code);
  EXPECT_EQ(codes, (std::vector<int>{kTokName, kTokName, kTokEquals, kTokName, kTokMinus, kTokName, kTokString,
                                     kTokString, kTokInt, kTokNumber, kTokNumber, kTokMissing, kTokMissing,
                                     kTokMissing, kTokCompound, kTokNameLiteral, kTokAt, kTokBar, kTokEnd, kTokName,
                                     kTokEof}));
  EXPECT_EQ(t[4].text, "--");
  EXPECT_EQ(t[6].text, "it's");
  EXPECT_EQ(t[9].number, 2.5e-3);
  EXPECT_EQ(t[10].number, 0.5);
  EXPECT_EQ(doubleBits(t[11].number), kOrdinaryMissingBits);
  EXPECT_EQ(missingLetter(t[12].number), 'A');
  EXPECT_EQ(missingLetter(t[13].number), '_');
  EXPECT_EQ(t[15].text, "a b");
  EXPECT_EQ(t[19].line, 2);
  EXPECT_EQ(t[19].column, 3);
}

// The rounding a number was written to: the place value of its last digit after a decimal point
// (with its exponent); a number without one is exact.
TEST(Lexer, LastDigitPlace) {
  struct Case {
    const char* text;
    double place;
  } cases[] = {{"0.9991", 1e-4}, {"400", 0},       {"400.", 1},        {"20.0", 0.1},  {".5", 0.1},
               {"1.5e-5", 1e-6}, {"5.4006E-04", 1e-8}, {"2.5e+3", 100}, {"1e-5", 0},    {"12E3", 0}};
  for (const Case& c : cases) {
    const auto t = lex(c.text);
    EXPECT_DOUBLE_EQ(lastDigitPlace(t[0].text), c.place) << c.text;
  }
}

TEST(Lexer, CommentsAreSkipped) {
  auto t = lex("* whole statement ; /* block\n comment */ a; *b;c");
  ASSERT_EQ(t.size(), 4u);  // a ; c and the end: "*b;" is a comment statement
  EXPECT_EQ(t[0].text, "a");
  EXPECT_EQ(t[2].text, "c");
  EXPECT_EQ(t[2].line, 2);
}

TEST(Lexer, DateTimeLiterals) {
  // Days since 1 January 1960 (checked with Python's datetime).
  struct Case {
    const char* text;
    int code;
    double value;
  } cases[] = {{"'01jan1960'd", kTokDate, 0},         {"'01JAN2020'd", kTokDate, 21915},
               {"'31dec1959'd", kTokDate, -1},        {"'29feb2000'd", kTokDate, 14669},
               {"'12:30:15't", kTokTime, 45015},      {"'01jan1960:00:01:00'dt", kTokDateTime, 60}};
  for (const auto& c : cases) {
    auto t = lex(c.text);
    EXPECT_EQ(t[0].code, c.code) << c.text;
    EXPECT_EQ(t[0].number, c.value) << c.text;
  }
}

// A number keeps its value; below the smallest subnormal it is 0 (overflow is refused below).
TEST(Lexer, NumbersAtTheEndsOfTheDoubleRange) {
  auto t = lex("1e-400 4e-324 0.0000e-99999999999999999999 1.7976931348623157e308 000.00001e-319");
  // 1e-324 lies below half the smallest subnormal: 0.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].number, 0.0);
  EXPECT_EQ(t[1].number, 4.9406564584124654e-324);
  EXPECT_EQ(t[2].number, 0.0);
  EXPECT_EQ(t[3].number, 1.7976931348623157e308);
  EXPECT_EQ(t[4].number, 0.0);
}

// Each error is given with its place and the token it stands before; what cannot be a token is
// skipped and the rest is read, so that the statements after it keep their places.
TEST(Lexer, ErrorsGiveMessageAndPlaceAndReadingGoesOn) {
  struct Case {
    const char* text;
    int message, line, column;
    std::vector<std::string> tokens;  // the texts of the tokens read, the end marker left out
    std::size_t before;               // the token the error stands before (or is)
  } cases[] = {
      {"a 'open; b;", 4, 1, 3, {"a", "open", ";", "b", ";"}, 1},
      {"a\n /* open; b;", 5, 2, 2, {"a"}, 1},
      {"a ? b", 11, 1, 3, {"a", "b"}, 1},
      {"a \xC3\xA9 b", 11, 1, 3, {"a", "b"}, 1},  // one message for a two-byte character
      {"'30feb2000'd;", 12, 1, 1, {"30feb2000", ";"}, 0},
      {"'x'q b", 12, 1, 1, {"x", "b"}, 0},
      {"1abc d", 11, 1, 2, {"1", "d"}, 1},
      {".xy d", 11, 1, 2, {".", "d"}, 1},
      {"a = 1e309;", 17, 1, 5, {"a", "=", "1e309", ";"}, 2},
      {"x\n  2 000179.8e306", 17, 2, 5, {"x", "2", "000179.8e306"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Token> tokens;
    std::vector<LexError> errors;
    EXPECT_FALSE(tokenize(c.text, 1, tokens, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.message);
    EXPECT_EQ(errors[0].line, c.line);
    EXPECT_EQ(errors[0].column, c.column);
    EXPECT_EQ(errors[0].token, c.before);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().code, kTokEof);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) texts.push_back(tokens[i].text);
    EXPECT_EQ(texts, c.tokens);
  }
  // A literal that keeps its place holds no value: a date that does not exist is missing.
  std::vector<Token> tokens;
  std::vector<LexError> errors;
  tokenize("'30feb2000'd 1e400 # ; $ 'q", 1, tokens, errors);
  EXPECT_EQ(tokens[0].code, kTokDate);
  EXPECT_EQ(doubleBits(tokens[0].number), kOrdinaryMissingBits);
  EXPECT_EQ(tokens[1].code, kTokNumber);
  EXPECT_EQ(doubleBits(tokens[1].number), kOrdinaryMissingBits);
  std::vector<int> messages;
  for (const auto& e : errors) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<int>{12, 17, 11, 11, 4}));
  EXPECT_EQ(tokens.size(), 5u);  // the date, the number, ";", "q" and the end
}

}  // namespace
}  // namespace qrv
