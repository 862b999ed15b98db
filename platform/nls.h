// The kernel's character service (JzNlsService): classification and case mapping of 4-byte
// characters, converters between 4-byte characters and byte encodings, encoding information and
// encoding handlers. Reached through the kernel handle's `nls` slot, which may be empty.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "platform/kernel.h"
#include "platform/status.h"

namespace qrv {

using JzChar = std::int32_t;

// An encoding, as the kernel names it in 8 bytes (the property "JZNLS.DUX_SESSION_CEI" holds the
// session's). 0 is no encoding.
using JzEncoding = std::uint64_t;
inline constexpr JzEncoding kJzEncodingAscii = 1;
inline constexpr JzEncoding kJzEncodingLatin1 = 2;
inline constexpr JzEncoding kJzEncodingUtf8 = 3;

// Status words of the character service (the same values as the kit's).
inline constexpr StatusCode kStatusNlsTruncated = 0x803FE807u;   // destination too small
inline constexpr StatusCode kStatusNlsUnmappable = 0x803FE808u;  // a character was replaced
inline constexpr StatusCode kStatusNlsBadEncoding = 0x803FE80Au;  // unknown encoding

// Converts a text between 4-byte characters and one encoding, in one direction.
class JzConverter {
 public:
  // Converts `sourceBytes` bytes of `source` into at most `destBytes` bytes of `dest`; the bytes
  // produced go to *produced. 0; kStatusNlsTruncated when the destination was too small (what
  // fits is produced, never a partial character); kStatusNlsUnmappable when a character had no
  // representation or a byte sequence was malformed (it was replaced).
  virtual StatusCode convert(const void* source, std::int64_t sourceBytes, void* dest,
                             std::int64_t destBytes, std::int64_t* produced, int flags) = 0;
  virtual void release() = 0;

 protected:
  ~JzConverter() = default;
};

// Counts characters of a byte string of one encoding.
class JzEncodingHandler {
 public:
  virtual StatusCode countChars(const char* text, std::int64_t bytes, std::int64_t* count) = 0;
  // Byte length of the first `chars` characters (at most `bytes`).
  virtual StatusCode byteLength(const char* text, std::int64_t bytes, std::int64_t chars,
                                std::int64_t* length) = 0;
  virtual bool keepsShiftState() const = 0;
  virtual void resetShiftState() = 0;
  virtual void release() = 0;

 protected:
  ~JzEncodingHandler() = default;
};

struct JzEncodingInfo {
  std::int32_t maxCharWidth = 1;  // bytes of the widest character
};

// The Unicode-database extension "jznlsudb" that the service classifies with.
class JzUnicodeDatabase : public JzExtension {
 public:
  // The category bit of a code point (bit k = the k-th general category); Cn when unassigned.
  virtual std::uint32_t categoryBit(JzChar c) const = 0;
};

struct JzNlsService {
  virtual ~JzNlsService() = default;

  // 1 when the character's category is in `mask`, else 0. Needs the Unicode-database slot.
  virtual int classify(JzChar c, std::uint32_t mask) = 0;
  // Simple case mappings (`simple` 1); a character without a mapping is returned unchanged.
  virtual JzChar toUpper(JzChar c, int simple) = 0;
  virtual JzChar toLower(JzChar c, int simple) = 0;
  // Converters from 4-byte characters to `encoding`, and from `encoding` to 4-byte characters;
  // null for an unknown encoding. The caller releases them.
  virtual JzConverter* converterTo(JzEncoding encoding, int a = 0, int b = 0) = 0;
  virtual JzConverter* converterFrom(JzEncoding encoding, int a = 0, int b = 0) = 0;
  // Bytes a text takes once converted: 4-byte characters into `encoding`, or `encoding` into
  // 4-byte characters (4 per character); -1 for an unknown encoding.
  virtual std::int64_t sizeInEncoding(JzEncoding encoding, const JzChar* text, std::int64_t count) = 0;
  virtual std::int64_t sizeInJzChars(JzEncoding encoding, const char* text, std::int64_t bytes) = 0;
  virtual StatusCode encodingInfo(JzEncoding encoding, JzEncodingInfo& info) = 0;
  virtual StatusCode encodingHandler(JzEncoding encoding, int reserved, JzEncodingHandler** handler) = 0;
  // The encoding of a name ("UTF-8", "LATIN1", "US-ASCII", ...); 0 when unknown.
  virtual JzEncoding encodingNamed(std::string_view name) = 0;
  virtual JzEncoding defaultEncoding() = 0;
  virtual JzHandle* kernel() = 0;

  // The Unicode-database slot: the classifiers fill it on first use, once, under the flag.
  std::once_flag unicodeDatabaseOnce;
  JzUnicodeDatabase* unicodeDatabase = nullptr;
};

// The kernel's character service (the handle's `nls` slot), or null when the kernel has none.
JzNlsService* jzNlsService();

}  // namespace qrv
