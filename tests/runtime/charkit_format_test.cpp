// Formatting a variable value on a worker's formatter and converting it to the session encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/charkit_format.h"

namespace qrv {
namespace {

// A format set of one variable with one formatter, laid out as the per-thread set-up does.
struct OneVariable {
  LevFormatSet set;
  LevFormatter f;
  std::vector<char> input;
  std::vector<JzChar> work, wide;
  FormatInstance* instance;
  std::int32_t type, outputWidth, formatWidth, decimals, varNumber = 1;

  OneVariable(std::int32_t varType, FormatSpec spec, std::int32_t outWidth, int inputKind, int outputKind,
              std::int32_t maxInput = 16)
      : type(varType), outputWidth(outWidth), formatWidth(spec.width), decimals(spec.decimals) {
    instance = jzefmtCreateInstance(static_cast<std::uint8_t>(varType), spec, inputKind, outputKind);
    set.sessionEncoding = kJzEncodingUtf8;
    set.nThreads = 1;
    set.nVars = 1;
    set.maxOutputWidth = outWidth;
    set.maxInputLength = maxInput;
    set.varType = &type;
    set.outputWidth = &outputWidth;
    set.formatWidth = &formatWidth;
    set.formatDecimals = &decimals;
    set.varNumber = &varNumber;
    set.nls = jzNlsService();
    set.formatters = &f;
    input.assign(static_cast<std::size_t>(outWidth + maxInput), '\0');
    work.assign(static_cast<std::size_t>(outWidth), 0);
    wide.assign(static_cast<std::size_t>(std::max(outWidth, maxInput)), 0);
    f.inputBuffer = input.data();
    f.outputText = input.data() + maxInput;
    f.workBuffer = work.data();
    f.wideInput = wide.data();
    f.instances = &instance;
    f.set = &set;
  }
  ~OneVariable() {
    instance->release(instance);
    if (f.toSession) f.toSession->release();
    if (f.fromSession) f.fromSession->release();
  }
  void setText(const std::string& s) {
    std::copy(s.begin(), s.end(), f.inputBuffer);
    f.inputBuffer[s.size()] = '\0';
    f.inputLength = static_cast<std::int32_t>(s.size());
  }
  std::string output() const { return std::string(f.outputText, static_cast<std::size_t>(f.outputLength)); }
};

TEST(CharkitFormat, NumericValuesInBothOutputKinds) {
  struct Case {
    FormatSpec spec;
    std::int32_t outputWidth;
    int outputKind;
    double value;
    std::string text;
  };
  const Case cases[] = {
      {{FormatKind::kFixed, 8, 2}, 8, kTextKindHost, 3.25, "    3.25"},
      {{FormatKind::kFixed, 8, 2}, 8, kTextKindWide, 3.25, "    3.25"},
      {{FormatKind::kFixed, 6, 1}, 9, kTextKindWide, -1.5, "     -1.5"},  // padded to the output width
      {{FormatKind::kBest, 12, 0}, 12, kTextKindWide, 10.0, "          10"},
      {{FormatKind::kFixed, 5, 0}, 5, kTextKindHost, 42.0, "   42"},
  };
  for (const Case& c : cases) {
    OneVariable v(1, c.spec, c.outputWidth, kTextKindHost, c.outputKind);
    v.f.numericValue = c.value;
    EXPECT_EQ(JZFormatToDUX(&v.f, 0), 0) << c.text;
    EXPECT_EQ(v.output(), c.text);
  }
}

TEST(CharkitFormat, CharacterValuesAndConversion) {
  struct Case {
    int inputKind, outputKind;
    std::int32_t width;
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {kTextKindHost, kTextKindHost, 6, "abc", "abc   "},
      {kTextKindWide, kTextKindWide, 6, "n\xC3\xA9", "n\xC3\xA9   "},  // cut to the 6 bytes of the output text
      {kTextKindWide, kTextKindWide, 3, "\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"},  // cut to the room: 0
  };
  for (const Case& c : cases) {
    OneVariable v(2, {FormatKind::kChar, c.width, 0}, c.width, c.inputKind, c.outputKind);
    v.setText(c.value);
    EXPECT_EQ(JZFormatToDUX(&v.f, 0), 0) << c.value;
    EXPECT_EQ(v.output(), c.text);
  }
}

// A format whose result holds characters of several bytes in UTF-8, like a currency sign.
int euroFormat(FormatInstance* self, int) {
  const JzChar text[] = {0x20AC, '1', '2'};
  auto* out = static_cast<JzChar*>(self->result);
  std::copy(std::begin(text), std::end(text), out);
  self->resultLength = 3;
  return 0;
}

TEST(CharkitFormat, MultiByteNumericResultIsKept) {
  // Another variable of the set is 16 wide, so the output text has 16 bytes; this one is 8 wide.
  // The converter gets the 11 bytes left behind the padding, not the 3 characters of the result.
  OneVariable v(1, {FormatKind::kBest, 3, 0}, 16, kTextKindHost, kTextKindWide);
  v.outputWidth = 8;
  v.instance->format = euroFormat;
  v.f.numericValue = 12;
  EXPECT_EQ(JZFormatToDUX(&v.f, 0), 0);
  EXPECT_EQ(v.output(), "     \xE2\x82\xAC" "12");  // 5 blanks, then 5 bytes for 3 characters
}

TEST(CharkitFormat, Failures) {
  OneVariable v(1, {FormatKind::kFixed, 8, 2}, 8, kTextKindHost, kTextKindWide);
  v.f.outputLength = 77;
  EXPECT_EQ(JZFormatToDUX(&v.f, 1), 2);  // index equal to the variable count
  EXPECT_EQ(JZFormatToDUX(&v.f, -1), 2);
  EXPECT_EQ(v.f.outputLength, 77);

  v.set.sessionEncoding = 99;  // no converter for it
  EXPECT_EQ(JZFormatToDUX(&v.f, 0), 1);
  v.set.sessionEncoding = kJzEncodingUtf8;

  v.formatWidth = 20;  // wider than the work buffer: the format produces nothing
  EXPECT_EQ(JZFormatToDUX(&v.f, 0), 3);
  EXPECT_EQ(v.f.outputLength, 0);

  LevFormatter alone;
  EXPECT_EQ(JZFormatToDUX(&alone, 0), 1);

  OneVariable bad(2, {FormatKind::kChar, 4, 0}, 4, kTextKindWide, kTextKindHost);
  bad.setText("a\xFF");  // not UTF-8
  EXPECT_EQ(JZFormatToDUX(&bad.f, 0), 3);
}

}  // namespace
}  // namespace qrv
