/*
 * Turns one numeric or character value into text in the session encoding by running the variable's
 * format instance and, where that instance works in 4-byte characters, converting its input or
 * output. The instance is pointed at the formatter's own buffers before each call, so a formatter
 * must not be used by two threads at once. Converters are created on first need and kept in the
 * formatter for later values.
 */
#include "runtime/charkit_format.h"

#include <algorithm>
#include <cstring>

namespace qrv {

namespace {

constexpr int kWide = kTextKindWide;

// Only the directions the instance needs are required, so a missing service does no harm to a
// format that is 8-bit on both sides.
bool makeConverters(LevFormatter& f, const LevFormatSet& s, const FormatInstance& instance) {
  if (instance.outputKind == kWide && f.toSession == nullptr)
    f.toSession = s.nls != nullptr ? s.nls->converterTo(s.sessionEncoding, 0, 0) : nullptr;
  if (instance.inputKind == kWide && f.fromSession == nullptr)
    f.fromSession = s.nls != nullptr ? s.nls->converterFrom(s.sessionEncoding, 0, 0) : nullptr;
  return (instance.outputKind != kWide || f.toSession != nullptr) &&
         (instance.inputKind != kWide || f.fromSession != nullptr);
}

}  // namespace

int JZFormatToDUX(LevFormatter* formatter, std::int32_t k) {
  LevFormatSet* set = formatter->set;
  if (set == nullptr) return 1;
  if (k < 0 || k >= set->nVars) return 2;
  LevFormatter& f = *formatter;
  const LevFormatSet& s = *set;
  f.outputLength = 0;
  FormatInstance* instance = f.instances[k];
  if (!makeConverters(f, s, *instance)) return 1;
  const bool wideOut = instance->outputKind == kWide;
  // A lambda because the length is known only after format has run; it turns characters into
  // bytes.
  const auto resultBytes = [&] { return 4 * instance->resultLength; };

  if (s.varType[k] == 1) {
    instance->value = &f.numericValue;
    instance->valueLength = 8;
    instance->result = f.workBuffer;
    instance->resultCapacity = s.maxOutputWidth;
    // A wide result is formatted to the format's own width and padded afterwards; an 8-bit one
    // gets the output width directly.
    instance->width = wideOut ? s.formatWidth[k] : s.outputWidth[k];
    instance->decimals = s.formatDecimals[k];
    instance->format(instance, 0);
    if (instance->resultLength == 0) return 3;
    if (!wideOut) {
      std::memcpy(f.outputText, f.workBuffer, static_cast<std::size_t>(instance->resultLength));
      f.outputLength = instance->resultLength;
      return 0;
    }
    // Right-aligned to the output width. The room handed to the converter is what is left of
    // the output text in bytes, so a result with multi-byte characters still fits.
    const std::int64_t pad = std::max<std::int64_t>(0, s.outputWidth[k] - instance->resultLength);
    std::memset(f.outputText, ' ', static_cast<std::size_t>(pad));
    std::int64_t produced = 0;
    // With output width 8, a result of 5 characters and a maximum of 20, pad is 3 and the room 17;
    // 5 bytes produced give a length of 8.
    const StatusCode st = f.toSession->convert(f.workBuffer, resultBytes(), f.outputText + pad,
                                               s.maxOutputWidth - pad, &produced, 0);
    if (st != kStatusOk) {
      f.outputLength = 0;
      return 4;
    }
    f.outputLength = produced + pad;
    return 0;
  }

  if (instance->inputKind == kWide) {
    std::int64_t produced = 0;
    // The room allows one 4-byte character per input byte; produced is in bytes, hence the
    // division by 4 below.
    if (f.fromSession->convert(f.inputBuffer, f.inputLength, f.wideInput, 4 * static_cast<std::int64_t>(f.inputLength),
                               &produced, 0) != kStatusOk)
      return 3;
    instance->value = f.wideInput;
    instance->valueLength = produced / 4;
  } else {
    instance->value = f.inputBuffer;
    instance->valueLength = f.inputLength;
  }
  instance->width = s.outputWidth[k];
  instance->decimals = 0;
  instance->result = f.workBuffer;
  instance->resultCapacity = s.maxOutputWidth;
  instance->format(instance, 0);
  if (instance->resultLength == 0) return 3;
  f.outputLength = instance->resultLength;
  if (!wideOut) {
    std::memcpy(f.outputText, f.workBuffer, static_cast<std::size_t>(instance->resultLength));
    return 0;
  }
  std::int64_t produced = 0;
  const StatusCode st = f.toSession->convert(f.workBuffer, resultBytes(), f.outputText, s.maxOutputWidth, &produced, 0);
  // A truncated character value is kept as far as it fits, whereas the numeric branch rejects a
  // truncated number with 4.
  if (st != kStatusOk && st != kStatusNlsTruncated) {
    f.outputLength = 0;
    return 4;
  }
  f.outputLength = produced;
  return 0;
}

}  // namespace qrv
