// What a step may plan to hold in memory at once, for refusing work that could never finish
// before it is allocated. Header-only: the data services of the host count what a data set will
// hold by the same rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/kernel.h"
#include "platform/supervisor.h"

namespace qrv {

// The figures of a refusal: what the work needs beside what the step may use, and the MEMSIZE that
// would let it run. They are in the unit MEMSIZE was given in (K, M, G, T or bytes; with no MEMSIZE
// the unit that suits the machine's memory), the need rounded up to three digits or more, so that it
// never reads as the limit it exceeds.
struct MemoryRefusal {
  std::string need;     // "64.1M"
  std::string limit;    // "MEMSIZE=64M", or "the machine's memory (15.5G)"
  std::string memsize;  // the need rounded up to a whole unit: "65M"
};

namespace memory_budget_detail {

inline constexpr const char kUnits[] = "KMGT";

// The power of 1024 a MEMSIZE value was given in: 0 for bytes, 1 for K ... 4 for T. Without the
// text as given, the largest unit the value is a whole number of.
inline int givenUnit(double bytes) {
  std::string given;
  if (jzKernel().readProperty(std::string_view("host.memsize.given"), given) == 0 && !given.empty()) {
    for (int u = 0; u < 4; ++u)
      if (given.back() == kUnits[u]) return u + 1;
    return 0;
  }
  int unit = 0;
  while (unit < 4 && std::fmod(bytes, std::ldexp(1.0, 10 * (unit + 1))) == 0.0) ++unit;
  return unit;
}

// The unit that suits a count: the largest it is at least one of.
inline int suitedUnit(double bytes) {
  int unit = 0;
  while (unit < 4 && bytes >= std::ldexp(1.0, 10 * (unit + 1))) ++unit;
  return unit;
}

inline std::string inUnit(double value, int decimals, int unit) {
  char text[64];
  if (unit == 0) std::snprintf(text, sizeof text, "%.*f bytes", decimals, value);
  else std::snprintf(text, sizeof text, "%.*f%c", decimals, value, kUnits[unit - 1]);
  return text;
}

}  // namespace memory_budget_detail

// The system option MEMSIZE when it is given, else the machine's memory (kernel property
// "host.memory"); 0 when neither is known, and then nothing is refused.
inline double memoryBudgetBytes() {
  double given = 0.0;
  if (xyrngef("MEMSIZE", given) == 0 && given >= 256.0) return given;
  std::int64_t machine = 0;
  if (jzKernel().readProperty(std::string_view("host.memory"), machine) == 0 && machine > 0)
    return static_cast<double>(machine);
  return 0.0;
}

// A byte count as people read it in a message: "512 bytes", "3.2 MB", "16 GB".
inline std::string byteText(double bytes) {
  static constexpr const char* kNames[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 6) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[48];
  if (unit == 0) std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  else if (bytes < 10.0) std::snprintf(text, sizeof text, "%.1f %s", bytes, kNames[unit]);
  else if (bytes < 1e6) std::snprintf(text, sizeof text, "%.0f %s", bytes, kNames[unit]);
  else std::snprintf(text, sizeof text, "%.3g %s", bytes, kNames[unit]);
  return text;
}

// True when `bytes` is more than the budget (the budget is then in *budget).
inline bool overMemoryBudget(double bytes, double* budget) {
  const double limit = memoryBudgetBytes();
  if (budget) *budget = limit;
  return limit > 0.0 && bytes > limit;
}

inline MemoryRefusal memoryRefusal(double need, double budget) {
  double given = 0.0;
  const bool memsize = xyrngef("MEMSIZE", given) == 0 && given >= 256.0;
  using namespace memory_budget_detail;
  const int unit = memsize ? givenUnit(given) : suitedUnit(budget);
  const double scale = std::ldexp(1.0, 10 * unit);
  const double value = need / scale, limit = budget / scale;
  // Three digits at least, rounded up: the figure never reads as the limit it exceeds.
  int decimals = 0;
  if (unit > 0)
    for (double whole = 1.0; decimals < 2 && value < 100.0 / whole; whole *= 10.0) ++decimals;
  const double step = std::pow(10.0, decimals);
  MemoryRefusal r;
  r.need = inUnit(std::ceil(value * step) / step, decimals, unit);
  r.memsize = inUnit(std::ceil(value), 0, unit);
  if (unit == 0) r.memsize.resize(r.memsize.find(' '));  // MEMSIZE takes bytes without a unit
  if (memsize) {
    std::string text;
    if (jzKernel().readProperty(std::string_view("host.memsize.given"), text) != 0 || text.empty())
      text = inUnit(limit, 0, unit);
    r.limit = "MEMSIZE=" + text;
  } else {
    r.limit = "the machine's memory (" + inUnit(std::round(limit * 10) / 10, 1, unit) + ")";
  }
  return r;
}

}  // namespace qrv
