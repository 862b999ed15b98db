// The kernel's character service: classification and simple case mappings over the character
// database, and converters between 4-byte characters and UTF-8, Latin-1 and ASCII.
#include "host/nls.h"

#include <cstring>
#include <string>

#include "platform/supervisor.h"

namespace qrv {
namespace host {
namespace {

constexpr JzChar kReplacementChar = 0xFFFD;
// Used for Latin-1 and ASCII, which have no form for U+FFFD.
constexpr unsigned char kSubstituteByte = 26;

// The service methods ask this before they use an encoding. encodeChar() and decodeChar() do not
// ask again and would treat an unknown encoding like Latin-1.
bool knownEncoding(JzEncoding e) { return e == kJzEncodingAscii || e == kJzEncodingLatin1 || e == kJzEncodingUtf8; }

// Bytes of one character in `encoding`, into out (at most 4); false when it has no representation
// there (the replacement is then written).
int encodeChar(JzEncoding encoding, JzChar c, unsigned char* out, bool& mapped) {
  mapped = true;
  if (encoding == kJzEncodingUtf8) {
    // As an unsigned value a negative character lies above 0x10FFFF, so the next test rejects it
    // too.
    auto u = static_cast<std::uint32_t>(c);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
      mapped = false;
      // The replacement goes on through the three-byte branch and comes out as EF BF BD.
      u = kReplacementChar;
    }
    if (u < 0x80) {
      out[0] = static_cast<unsigned char>(u);
      return 1;
    }
    if (u < 0x800) {
      // The lead byte takes the upper 5 bits, the second byte the lower 6: U+00E9 gives C3 A9.
      out[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      return 2;
    }
    if (u < 0x10000) {
      // Split into 4, 6 and 6 bits: U+20AC gives E2 82 AC.
      out[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (u >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    return 4;
  }
  const JzChar limit = encoding == kJzEncodingAscii ? 0x80 : 0x100;
  // U+00E9 fits Latin-1 but not ASCII, where it becomes the substitute byte.
  if (c < 0 || c >= limit) {
    mapped = false;
    out[0] = kSubstituteByte;
  } else {
    out[0] = static_cast<unsigned char>(c);
  }
  return 1;
}

// Decodes one character at text[0..n); returns the bytes used (at least 1). A malformed UTF-8
// sequence yields the replacement character and uses one byte.
int decodeChar(JzEncoding encoding, const unsigned char* text, std::int64_t n, JzChar& c, bool& valid) {
  valid = true;
  // Reads a byte at once, so n must be at least 1; the callers' loops see to that.
  const unsigned char b = text[0];
  // A Latin-1 byte has the value of its character, so it needs no table.
  if (encoding != kJzEncodingUtf8 || b < 0x80) {
    c = b;
    if (encoding == kJzEncodingAscii && b >= 0x80) {
      valid = false;
      c = kReplacementChar;
    }
    return 1;
  }
  int len = 0;
  std::uint32_t u = 0, min = 0;
  // C0 and C1 could begin only overlong forms, and F5 and above only values past 0x10FFFF. They
  // leave len at 0, as does a continuation byte without a lead byte.
  if (b >= 0xC2 && b <= 0xDF) len = 2, u = b & 0x1F, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, u = b & 0x0F, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, u = b & 0x07, min = 0x10000;
  // A sequence cut off by the end of the input counts as malformed and is not kept for a later
  // call.
  if (len == 0 || n < len) {
    valid = false;
    c = kReplacementChar;
    return 1;
  }
  for (int i = 1; i < len; ++i) {
    // Using up one byte lets decoding resume right after the lead byte: E2 41 gives the
    // replacement and then the letter A.
    if ((text[i] & 0xC0) != 0x80) {
      valid = false;
      c = kReplacementChar;
      return 1;
    }
    // Each continuation byte adds 6 bits: E2 82 AC runs through 0x2, 0x82 and 0x20AC.
    u = (u << 6) | (text[i] & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 yields 0, below the minimum of 0x800,
  // and F4 90 80 80 yields 0x110000.
  if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
    valid = false;
    c = kReplacementChar;
    return 1;
  }
  c = static_cast<JzChar>(u);
  return len;
}

// Turns 4-byte characters into bytes. The destructor is private, so an instance must be created
// with new and ended by release().
class ToEncoding final : public JzConverter {
 public:
  explicit ToEncoding(JzEncoding e) : encoding_(e) {}
  StatusCode convert(const void* source, std::int64_t sourceBytes, void* dest, std::int64_t destBytes,
                     std::int64_t* produced, int) override {
    const auto* in = static_cast<const JzChar*>(source);
    auto* out = static_cast<unsigned char*>(dest);
    // Bytes after the last whole character are ignored, and a negative size counts as empty.
    const std::int64_t count = sourceBytes > 0 ? sourceBytes / 4 : 0;
    std::int64_t used = 0;
    StatusCode status = kStatusOk;
    for (std::int64_t i = 0; i < count; ++i) {
      unsigned char bytes[4];
      bool mapped = true;
      const int n = encodeChar(encoding_, in[i], bytes, mapped);
      // A character is written whole or not at all, so truncated output never ends inside a UTF-8
      // sequence. This status replaces an earlier unmappable one.
      if (used + n > destBytes) {
        status = kStatusNlsTruncated;
        break;
      }
      std::memcpy(out + used, bytes, static_cast<std::size_t>(n));
      used += n;
      // Conversion goes on after a replacement, so the output is complete although the status is
      // not OK.
      if (!mapped) status = kStatusNlsUnmappable;
    }
    if (produced != nullptr) *produced = used;
    return status;
  }
  void release() override { delete this; }

 private:
  ~ToEncoding() = default;
  JzEncoding encoding_;
};

// Turns bytes into 4-byte characters. Like ToEncoding, it lives on the heap and ends by release().
class FromEncoding final : public JzConverter {
 public:
  explicit FromEncoding(JzEncoding e) : encoding_(e) {}
  StatusCode convert(const void* source, std::int64_t sourceBytes, void* dest, std::int64_t destBytes,
                     std::int64_t* produced, int) override {
    const auto* in = static_cast<const unsigned char*>(source);
    auto* out = static_cast<JzChar*>(dest);
    const std::int64_t room = destBytes > 0 ? destBytes / 4 : 0;
    std::int64_t pos = 0, chars = 0;
    StatusCode status = kStatusOk;
    while (pos < sourceBytes) {
      // Reached only while input remains, so input that exactly fills the destination is not
      // reported as truncated.
      if (chars == room) {
        status = kStatusNlsTruncated;
        break;
      }
      bool valid = true;
      // decodeChar() uses at least one byte, malformed or not, so the loop always advances.
      pos += decodeChar(encoding_, in + pos, sourceBytes - pos, out[chars++], valid);
      if (!valid) status = kStatusNlsUnmappable;
    }
    // Reported in bytes, not in characters, also after truncation.
    if (produced != nullptr) *produced = chars * 4;
    return status;
  }
  void release() override { delete this; }

 private:
  ~FromEncoding() = default;
  JzEncoding encoding_;
};

// Walks the first `chars` characters of a byte string: their byte length and how many there were.
void scanChars(JzEncoding encoding, const char* text, std::int64_t bytes, std::int64_t chars,
               std::int64_t* length, std::int64_t* count) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  std::int64_t pos = 0, n = 0;
  // A malformed byte counts as one character, as in FromEncoding, so both arrive at the same
  // number.
  while (pos < bytes && n < chars) {
    JzChar c;
    bool valid;
    pos += decodeChar(encoding, in + pos, bytes - pos, c, valid);
    ++n;
  }
  if (length != nullptr) *length = pos;
  if (count != nullptr) *count = n;
}

class Handler final : public JzEncodingHandler {
 public:
  explicit Handler(JzEncoding e) : encoding_(e) {}
  StatusCode countChars(const char* text, std::int64_t bytes, std::int64_t* count) override {
    // The byte count serves as the character limit: a character takes at least one byte, so the
    // scan runs to the end of the text.
    scanChars(encoding_, text, bytes, bytes, nullptr, count);
    return kStatusOk;
  }
  StatusCode byteLength(const char* text, std::int64_t bytes, std::int64_t chars, std::int64_t* length) override {
    scanChars(encoding_, text, bytes, chars, length, nullptr);
    return kStatusOk;
  }
  bool keepsShiftState() const override { return false; }
  void resetShiftState() override {}
  void release() override { delete this; }

 private:
  ~Handler() = default;
  JzEncoding encoding_;
};

class CharacterService final : public JzNlsService {
 public:
  // The database is static data: the loaded slot says it may be used, the lookups read the
  // generated tables directly.
  int classify(JzChar c, std::uint32_t mask) override {
    // While the slot is empty no character belongs to any class, even though the tables could be
    // read.
    if (unicodeDatabase == nullptr) return 0;
    return (udbCategoryBit(c) & mask) != 0 ? 1 : 0;
  }
  JzChar toUpper(JzChar c, int) override { return udbUpper(c); }
  JzChar toLower(JzChar c, int) override { return udbLower(c); }
  JzConverter* converterTo(JzEncoding e, int, int) override { return knownEncoding(e) ? new ToEncoding(e) : nullptr; }
  JzConverter* converterFrom(JzEncoding e, int, int) override {
    return knownEncoding(e) ? new FromEncoding(e) : nullptr;
  }
  // Counts replacements as well, so the size is what ToEncoding produces with enough room: the
  // letter A and U+20AC take 4 bytes in UTF-8 and 2 in Latin-1. An unknown encoding gives -1.
  std::int64_t sizeInEncoding(JzEncoding e, const JzChar* text, std::int64_t count) override {
    if (!knownEncoding(e)) return -1;
    std::int64_t size = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      unsigned char bytes[4];
      bool mapped;
      size += encodeChar(e, text[i], bytes, mapped);
    }
    return size;
  }
  std::int64_t sizeInJzChars(JzEncoding e, const char* text, std::int64_t bytes) override {
    if (!knownEncoding(e)) return -1;
    std::int64_t count = 0;
    scanChars(e, text, bytes, bytes, nullptr, &count);
    // The size in bytes of the 4-byte characters, not their number.
    return 4 * count;
  }
  StatusCode encodingInfo(JzEncoding e, JzEncodingInfo& info) override {
    if (!knownEncoding(e)) return kStatusNlsBadEncoding;
    info.maxCharWidth = e == kJzEncodingUtf8 ? 4 : 1;
    return kStatusOk;
  }
  StatusCode encodingHandler(JzEncoding e, int, JzEncodingHandler** handler) override {
    if (handler == nullptr) return kStatusNlsBadEncoding;
    *handler = knownEncoding(e) ? new Handler(e) : nullptr;
    return *handler != nullptr ? kStatusOk : kStatusNlsBadEncoding;
  }
  JzEncoding encodingNamed(std::string_view name) override {
    // Spelling is evened out first, so "utf-8" and "UTF_8" both become "UTF8". Only ASCII letters
    // are raised, which keeps the result independent of the locale. An unknown name gives 0.
    std::string key;
    for (char ch : name)
      if (ch != '-' && ch != '_' && ch != ' ') key.push_back(static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch));
    if (key == "UTF8") return kJzEncodingUtf8;
    if (key == "LATIN1" || key == "ISO88591") return kJzEncodingLatin1;
    if (key == "ASCII" || key == "USASCII") return kJzEncodingAscii;
    return 0;
  }
  JzEncoding defaultEncoding() override {
    const EncodingRecord* record = globalControlBlock().encoding;
    const JzEncoding e = record != nullptr ? encodingNamed(record->name) : 0;
    // UTF-8 applies both when there is no encoding record and when its name is unknown.
    return e != 0 ? e : kJzEncodingUtf8;
  }
  JzHandle* kernel() override { return &jzKernel(); }
};

}  // namespace

std::unique_ptr<JzNlsService> makeCharacterService() { return std::make_unique<CharacterService>(); }

}  // namespace host

JzNlsService* jzNlsService() {
  // Installed once in the kernel handle; tests may empty the slot to run without a service.
  static const bool installed = [] {
    // The kernel slot holds a plain pointer, so the unique_ptr gives up ownership here. This runs
    // once, so a slot emptied later is not filled again and the function then returns null.
    jzKernel().nls = host::makeCharacterService().release();
    return true;
  }();
  (void)installed;
  return jzKernel().nls;
}

}  // namespace qrv
