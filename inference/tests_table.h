// The tests tables of the TEST statements: "Tests1", "Tests2" and "Tests3", one row per effect of
// every TEST statement that asks for the type, with the F test (and the Wald chi-square test on
// request) of the effect's hypothesis rows.
#pragma once

#include <cstdint>

namespace qrv {

struct QrvContext;
struct LsmCoef;

// Prints the coefficient rows of an E option (title text of the given length); absent, no
// coefficient table is printed.
using CoefTableRoutine = std::int32_t (*)(QrvContext* ctx, const LsmCoef* rows, const char* title,
                                          std::int32_t titleLength);
CoefTableRoutine& testsCoefTable();

// Whether some Type 3 test of the TEST statements can be held beside the group's work, the Hermite
// form it needs included: the form is made only then.
bool QrvType3TestsFit(QrvContext* ctx);

std::int32_t QrvTableTests(QrvContext* ctx);

}  // namespace qrv
