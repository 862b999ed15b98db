// Formatting one variable value on a worker thread: each worker has a formatter with its own
// format instances ("jzefmt"), buffers and converters, built and released by the levelization's
// per-thread format set-up.
#pragma once

#include <cstdint>

#include "platform/formats.h"
#include "platform/kernel.h"
#include "platform/nls.h"

namespace qrv {

struct LevFormatter;

// What the formatters of all threads share; read only while workers format.
struct LevFormatSet {
  JzEncoding sessionEncoding = 0;  // the kernel property "JZNLS.DUX_SESSION_CEI"
  std::int32_t nThreads = 0;
  std::int32_t nVars = 0;
  std::int32_t maxOutputWidth = 0;
  std::int32_t maxInputLength = 0;
  // Per variable, in variable order.
  std::int32_t* varType = nullptr;  // 1 numeric, 2 character
  std::int32_t* outputWidth = nullptr;
  std::int32_t* formatWidth = nullptr;
  std::int32_t* formatDecimals = nullptr;
  std::int32_t* varNumber = nullptr;
  void* dataSet = nullptr;
  MemPool* pool = nullptr;  // "Format pool": the set, its arrays, formatters and buffers
  JzExtension* formatExtension = nullptr;  // "jzefmt"
  JzNlsService* nls = nullptr;
  LevFormatter* formatters = nullptr;  // nThreads of them
  void* formatService = nullptr;
};

// One thread's formatter.
struct LevFormatter {
  char* outputText = nullptr;  // maxOutputWidth bytes, behind the first maxInputLength bytes of inputBuffer
  std::int64_t outputLength = 0;
  double numericValue = 0.0;
  char* inputBuffer = nullptr;  // maxOutputWidth + maxInputLength bytes
  std::int32_t inputLength = 0;
  JzChar* workBuffer = nullptr;  // maxOutputWidth characters
  JzChar* wideInput = nullptr;   // max(maxOutputWidth, maxInputLength) characters; character variables only
  FormatInstance** instances = nullptr;  // one per variable
  LevFormatSet* set = nullptr;
  JzConverter* toSession = nullptr;    // made on first use
  JzConverter* fromSession = nullptr;  // made on first use
};

// Formats variable k of the formatter's set (numericValue, or inputBuffer with inputLength) into
// outputText / outputLength. 0 done; 1 no set or no converter; 2 k out of range (the output
// length is left as it was); 3 the format produced nothing or the input could not be converted;
// 4 the result could not be converted to the session encoding (output length 0).
int JZFormatToDUX(LevFormatter* formatter, std::int32_t k);

}  // namespace qrv
