// Status words of platform services: 0 is success, the high bit marks failure, bits 11 to 21 hold
// the facility and bits 0 to 10 the code.
#pragma once

#include <cstdint>

namespace qrv {

using StatusCode = std::uint32_t;

inline constexpr StatusCode kStatusOk = 0;

constexpr StatusCode makeFailure(unsigned facility, unsigned code) {
  return 0x80000000u | ((facility & 0x7FFu) << 11) | (code & 0x7FFu);
}
constexpr bool statusFailed(StatusCode s) { return (s & 0x80000000u) != 0; }
constexpr unsigned statusFacility(StatusCode s) { return (s >> 11) & 0x7FFu; }
constexpr unsigned statusCodeOf(StatusCode s) { return s & 0x7FFu; }

// Values that callers branch on.
inline constexpr StatusCode kStatusIntegerTooWide = 0x8000200Du;     // integer did not fit its text
inline constexpr StatusCode kStatusBadTranslateTable = 0x8000200Au;  // translation table out of range
inline constexpr StatusCode kStatusNoWaitable = 0x803FC009u;         // wait without a waitable object
inline constexpr StatusCode kStatusEventNotSet = 0x803FC002u;        // event test: not signalled
inline constexpr StatusCode kStatusUnknownMethod = 0x80008001u;      // output object lacks the method

// Host facility 30: message catalogs, properties, modules and extensions.
inline constexpr StatusCode kStatusNoMessage = makeFailure(30, 1);        // message not in its catalog
inline constexpr StatusCode kStatusNoProperty = makeFailure(30, 2);       // unknown kernel property
inline constexpr StatusCode kStatusPropertyKind = makeFailure(30, 3);     // property of another kind
inline constexpr StatusCode kStatusNoModule = makeFailure(30, 4);         // no module of that name
inline constexpr StatusCode kStatusNoEntry = makeFailure(30, 5);          // module without entry
inline constexpr StatusCode kStatusOptionNotNumeric = makeFailure(30, 6); // system option not a number
inline constexpr StatusCode kStatusNotCallable = makeFailure(30, 7);      // routine cannot be made callable
inline constexpr StatusCode kStatusJournalFull = makeFailure(30, 8);      // no room for another journal appender

}  // namespace qrv
