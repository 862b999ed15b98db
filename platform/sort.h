// The supervisor's external sort: records of fixed length from an input utility file, sorted by
// keys, to an output utility file, with exit routines for the start, the end, and getting, putting
// and returning records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

class UtilFile;
struct SortRequest;

// Every exit has one form: (request, record or null, status). Get: fill `record`, return 0, or
// 1 at the end, or a negative status. Put: write `record`, return 0 or a negative status. Return
// and termination: called with the sort's status when it ends. Initialization: 0 to go on.
using SortExit = int (*)(SortRequest* request, void* record, int status);

inline constexpr int kSortKeyDouble = 1;     // key type: an 8-byte double (missing values first)
inline constexpr int kSortKeyChars = 2;      // key type: bytes, compared unsigned
inline constexpr int kSortAscending = 1;
inline constexpr int kSortDescending = 2;
inline constexpr int kMaxSortKeys = 8;

struct SortKey {
  std::int32_t offset = 0;
  std::int32_t length = 8;
  std::int32_t type = kSortKeyDouble;
  std::int32_t order = kSortAscending;
};

// The sort's own request fields.
struct SortRequest {
  UtilFile* input = nullptr;       // read by the get exit zxcget
  std::int32_t recordLength = 0;
  std::int64_t recordCount = 0;    // as announced; the get exit decides where the input ends
  void* workBuffer = nullptr;      // room for the records sorted in memory at once
  std::int64_t workBytes = 0;
  UtilFile* output = nullptr;      // written by the put exit zxcput
  std::int32_t keyCount = 0;
  SortKey keys[kMaxSortKeys];
};

// Slots of the further exits.
inline constexpr int kSortGetExit = 0;
inline constexpr int kSortPutExit = 1;
inline constexpr int kSortReturnExit = 2;

struct SortBlock {
  SortExit initExit = nullptr;      // the caller's initialization exit
  SortExit termExit = nullptr;      // the caller's termination exit, or null
  SortExit callableInit = nullptr;  // what the sort calls (the caller's own exit when null)
  SortExit callableTerm = nullptr;
  SortRequest request;
  SortExit exits[8] = {};           // further exits (get, put, return, ...)
  SortExit callableExits[8] = {};   // their callable forms (the plain exit is used when null)
};

// Runs the sort: records are read through the get exit, sorted stably by the keys (runs that do
// not fit the work buffer are merged from utility files), and handed to the put exit in order.
// Returns the number of records sorted, or a negative status (the message is logged).
std::int64_t zsortap(SortBlock* block);

// The supervisor's exits over utility files.
int zsorxci(SortRequest* request, void* record, int status);  // initialization: nothing to do, 0
int zsorxct(SortRequest* request, void* record, int status);  // termination: returns the status
int zxcget(SortRequest* request, void* record, int status);   // reads one record of `input`
int zxcput(SortRequest* request, void* record, int status);   // writes one record to `output`
int zxcrtn(SortRequest* request, void* record, int status);   // positions `output` at its start

}  // namespace qrv
