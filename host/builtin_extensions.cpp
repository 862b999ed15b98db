#include "host/builtin_extensions.h"

#include "host/data/format_extension.h"
#include "host/ext_mclsm.h"
#include "host/extensions/tree_extensions.h"
#include "host/jzesm/manager.h"
#include "host/voknlobr/bridge.h"
#include "host/nls.h"
#include "host/puddle.h"

namespace qrv {

// Factories of the extensions built into the program, e.g.
//   std::unique_ptr<JzExtension> makeMatrixServiceExtension();   // host/jzesm
//   {"jzesm", &makeMatrixServiceExtension},
namespace {
const BuiltinExtension kExtensions[] = {
    {"", nullptr},  // placeholder (an array cannot be empty)
    {"jzeaa", &makeAssocArrayExtension},
    {"jzeavl", &makeAvlExtension},
    {"jzefmt", &makeFormatExtension},
    {"jzesm", &makeMatrixServiceExtension},
    {"jzmclsm", &makeMultipleComparisonExtension},
    {"jzepdl", &makePuddleExtension},
    {"jznlsudb", &makeUnicodeDatabaseExtension},
};
const BuiltinModule kModules[] = {
    {"", nullptr},
    {"voknlobr", &voknlobrModuleEntry},
};

[[maybe_unused]] const bool kInstalled = (installBuiltins(std::span<const BuiltinExtension>(kExtensions).subspan(1),
                                                          std::span<const BuiltinModule>(kModules).subspan(1)),
                                          true);
}  // namespace

}  // namespace qrv
