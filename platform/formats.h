// Formats of data-set variables and the format-instance extension "jzefmt".
//
// A variable's format is a kind, a width and a number of decimals. Formatted numeric text is
// right-aligned, character text left-aligned and blank-padded; both are exactly `width` bytes.
// Formatting at a width smaller than the format's own width is how a truncated formatted value is
// read: numbers are formatted again at the smaller width, character values are cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel.h"

namespace qrv {

enum class FormatKind : std::uint8_t {
  kNone = 0,     // numeric without a format: shown as BEST12.
  kBest = 1,     // BESTw.: the most precise text that fits in w
  kFixed = 2,    // w.d: d decimals, BESTw. when it does not fit
  kChar = 3,     // $w.
};

// Width a numeric variable shows without a format.
inline constexpr int kDefaultNumericWidth = 12;
// Widths a format accepts.
inline constexpr int kMinFormatWidth = 1;
inline constexpr int kMaxFormatWidth = 32767;
inline constexpr int kMaxFormatDecimals = 31;

struct FormatSpec {
  FormatKind kind = FormatKind::kNone;
  std::int32_t width = 0;     // 0: the kind's default width
  std::int32_t decimals = 0;  // w.d only
};

// The format's name as written in a format list ("BEST", "$", "" for w.d and for none).
std::string formatName(const FormatSpec& spec);

// Parses "BEST12.", "8.2", "12.", "$20." (case-insensitive). False on anything else.
bool parseFormat(std::string_view text, FormatSpec& out);

// Formats a number into exactly `width` bytes at `out` (right-aligned). Missing values show as
// "." or the letter of a special missing value; a number that cannot be shown in `width`
// shows as `width` asterisks. `width` must be at least 1.
void formatNumber(double value, const FormatSpec& spec, int width, char* out);

// Copies a character value into exactly `width` bytes (left-aligned, blank-padded, cut).
void formatChars(const char* value, std::int64_t length, int width, char* out);

// ----- "jzefmt": format instances -----
//
// One instance formats one variable on one thread; instances share nothing, so each worker of a
// threaded pass formats with its own. The caller fills the value and the result buffer and calls
// `format` (instance, 0); the instance writes `width` characters (right-aligned numbers,
// left-aligned characters) and sets `resultLength`, or 0 when the result does not fit in
// `resultCapacity` or the arguments are unusable.
//
// Kinds: 1 host text (bytes), 2 text in 4-byte characters (Unicode code points). With input kind 2
// a character value is read as `valueLength` 4-byte characters; with output kind 2 the result is
// written as 4-byte characters (`resultCapacity` and `resultLength` then count characters).

inline constexpr int kTextKindHost = 1;
inline constexpr int kTextKindWide = 2;

struct FormatInstance {
  std::int32_t width = 0;
  std::int32_t decimals = 0;
  const void* value = nullptr;     // double for a numeric variable, text for a character one
  std::int64_t valueLength = 0;    // 8 for a number; characters for text
  void* result = nullptr;
  std::int64_t resultCapacity = 0;
  std::int64_t resultLength = 0;
  std::int32_t inputKind = kTextKindHost;
  std::int32_t outputKind = kTextKindHost;
  int (*format)(FormatInstance* self, int option) = nullptr;  // 0 on success
  void (*release)(FormatInstance* self) = nullptr;
  // The variable's format and type (1 numeric, 2 character); set when the instance is made.
  FormatSpec spec;
  std::uint8_t varType = 1;
};

// Makes an instance for a variable of the given type and format. The instance is released through
// its own `release`. Never null.
FormatInstance* jzefmtCreateInstance(std::uint8_t varType, const FormatSpec& spec,
                                     int inputKind = kTextKindHost, int outputKind = kTextKindHost);

// The extension itself, loaded by name: jzKernel().loadExtensionAs<JzFormatExtension>("jzefmt").
// It makes a format service; instances made through a service are independent of each other and
// of the service, which may be released while they are still in use.
class JzFormatService {
 public:
  // A new instance (as jzefmtCreateInstance), or null for a variable type other than 1 or 2.
  virtual FormatInstance* createInstance(std::uint8_t varType, const FormatSpec& spec, int inputKind,
                                         int outputKind) = 0;
  virtual void release() = 0;

 protected:
  ~JzFormatService() = default;
};

class JzFormatExtension : public JzExtension {
 public:
  // A new format service, or null.
  virtual JzFormatService* createService() = 0;
};

}  // namespace qrv
