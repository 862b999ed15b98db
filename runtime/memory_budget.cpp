/*
 * Decides whether a planned amount of memory exceeds what the step may use, and words byte counts
 * for messages. The limit is looked up again at each check, so no state is kept here.
 */
#include "runtime/memory_budget.h"

#include <cstdint>
#include <cstdio>

#include "platform/kernel.h"
#include "platform/supervisor.h"

namespace qrv {

double memoryBudgetBytes() {
  double given = 0.0;
  if (xyrngef("MEMSIZE", given) == 0 && given >= 256.0) return given;
  std::int64_t machine = 0;
  if (jzKernel().readProperty(std::string_view("host.memory"), machine) == 0 && machine > 0)
    return static_cast<double>(machine);
  return 0.0;
}

std::string byteText(double bytes) {
  static constexpr const char* kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  // Stops at the last entry of kUnits, so a larger count simply keeps growing in EB. 3355443 bytes
  // take two divisions and print as "3.2 MB".
  while (bytes >= 1024.0 && unit < 6) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[48];
  if (unit == 0) std::snprintf(text, sizeof text, "%.0f bytes", bytes);
  else if (bytes < 10.0) std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  else if (bytes < 1e6) std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  else std::snprintf(text, sizeof text, "%.3g %s", bytes, kUnits[unit]);
  return text;
}

bool overMemoryBudget(double bytes, double* budget) {
  const double limit = memoryBudgetBytes();
  if (budget) *budget = limit;
  return limit > 0.0 && bytes > limit;
}

}  // namespace qrv
