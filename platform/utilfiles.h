// Utility files: binary scratch files of a step, in the run's private temporary directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

namespace qrv {

class UtilFile;

// The open request of a utility file (128 bytes; the byte offsets are the supervisor's).
struct UtilRequest {
  char library[8];           // 0: "WORK", blank-padded
  char reserved1[40];
  std::int16_t fileNumber;   // 48
  char member[8];            // 50: "UTDATA", blank-padded
  char reserved2[24];
  char memberType[8];        // 82: "UTILITY", blank-padded
  char reserved3[30];
  std::int32_t attributes;   // 120: 0x82000008
  std::int32_t version;      // 124: 1
};
static_assert(sizeof(UtilRequest) == 128);
static_assert(offsetof(UtilRequest, fileNumber) == 48);
static_assert(offsetof(UtilRequest, member) == 50);
static_assert(offsetof(UtilRequest, memberType) == 82);
static_assert(offsetof(UtilRequest, attributes) == 120);
static_assert(offsetof(UtilRequest, version) == 124);

// Statuses: 0 success, 1 end of file (nothing left to read), negative a failure (a status word
// of facility 31 that xprrlog can write).
inline constexpr int kUtilEnd = 1;
inline constexpr unsigned kUtilFacility = 31;  // that of the data services
inline constexpr int kUtilBadRequest = static_cast<int>(makeFailure(kUtilFacility, 33));    // no handle, bad length or position
inline constexpr int kUtilCreateFailed = static_cast<int>(makeFailure(kUtilFacility, 34));  // the file or its folder cannot be made
inline constexpr int kUtilSeekFailed = static_cast<int>(makeFailure(kUtilFacility, 35));    // cannot be positioned or emptied
inline constexpr int kUtilWriteFailed = static_cast<int>(makeFailure(kUtilFacility, 36));   // cannot be written or closed
inline constexpr int kUtilReadFailed = static_cast<int>(makeFailure(kUtilFacility, 37));    // cannot be read
inline constexpr int kUtilShortRead = static_cast<int>(makeFailure(kUtilFacility, 38));     // fewer bytes left than asked for

// Opens a new, empty utility file; `request` may be null (a default file). The member name, when
// given, only makes the file name easier to recognise.
int xcopen(UtilFile** handle, const UtilRequest* request);
int xcwrite(UtilFile* file, const void* data, std::int64_t length);
// Reads exactly `length` bytes: 0; kUtilEnd when the file is at its end; negative when fewer bytes
// remain than asked for, or on a read failure.
int xcread(UtilFile* file, void* data, std::int64_t length);
// Positions at a byte offset (0.0 is the start). The position -2.0 empties the file and writes it
// again from the start.
int xcpntd(UtilFile* file, double position);
// Positions at the start (request 0).
int xcpoint(UtilFile* file, int request);
// Closes the file; option 1 also deletes it. The handle is invalid afterwards.
int xcclose(UtilFile* file, int option);

// Number of utility files open now (for tests of the clean-up).
int openUtilityFileCount();

}  // namespace qrv
