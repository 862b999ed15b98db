// What a step may plan to hold in memory at once, for refusing work that could never finish
// before it is allocated.
#pragma once

#include <string>

namespace qrv {

// The system option MEMSIZE when it is given, else the machine's memory (kernel property
// "host.memory"); 0 when neither is known, and then nothing is refused.
double memoryBudgetBytes();

// A byte count as people read it in a message: "512 bytes", "3.2 MB", "16 GB".
std::string byteText(double bytes);

// True when `bytes` is more than the budget (the budget is then in *budget).
bool overMemoryBudget(double bytes, double* budget);

}  // namespace qrv
