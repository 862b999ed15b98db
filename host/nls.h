// The host's character service and character database, for the built-in extension table and
// for tests.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel.h"
#include "platform/nls.h"

namespace qrv {

// Factory of "jznlsudb".
std::unique_ptr<JzExtension> makeUnicodeDatabaseExtension();

namespace host {

// A new character service (the kernel holds one; tests make their own to start from an empty
// database slot).
std::unique_ptr<JzNlsService> makeCharacterService();

// Lookups of the character database: the category bit (Cn when unassigned) and the simple case
// mappings (the character itself when it has none).
std::uint32_t udbCategoryBit(JzChar c);
JzChar udbUpper(JzChar c);
JzChar udbLower(JzChar c);

}  // namespace host
}  // namespace qrv
