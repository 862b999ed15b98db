// The multiple-comparison driver over the extension "jzmclsm", and the reports of its results.
#pragma once

#include <string_view>

#include "inference/mc_request.h"
#include "platform/mclsm.h"

namespace qrv {

// Runs the comparison of the request in the extension; results and the return code (0, 4 or
// 1012) are in the request. An extension that cannot be loaded or makes no instance gives 1012
// with message 172/447 and leaves the other fields untouched; a failed phase also gives 1012.
void zmclsm(McRequest* request);
// The parameter block of the request and a new instance of the extension, or null. The block
// comes from the request's copy pool (the step pool when none).
McInstance* SetupInstance(McRequest* request, McExtension* extension);
// True when the macro variable holds a number that is neither missing nor zero.
bool CheckMacroVariable(std::string_view name);

// Reports (through the output service under `parent`, or the log).
void DoStepRep(McInstance* instance, YdlObject* parent);
int SubsetReport(McInstance* instance);
void DoSimDetails(McInstance* instance, YdlObject* parent);
int TimingFunction(McInstance* instance, double elapsed, double done);
// "h:mm:ss" in a new block of the step pool; null when the hours exceed 2^53.
char* TimeString(double seconds);

}  // namespace qrv
