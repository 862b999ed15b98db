// Procedure images: the supervisor finds a procedure's module by name, calls its entry routine
// with the two anchors, reads the image-information record it returns and runs the main routine
// of the program control block that carries the procedure's module name.
#pragma once

#include <cstdint>
#include <string_view>

namespace qrv {

// Entry routine of a procedure image: stores the anchors and returns the image-information record.
using ProcedureImageEntry = const void* (*)(void* gcbAnchor, void* pidbAnchor);

// Makes a procedure image known to the supervisor (the program lists the images built into it;
// tests may register their own). Nothing is ever loaded from outside the program.
void registerProcedureImage(std::string_view module, ProcedureImageEntry entry);
void unregisterProcedureImage(std::string_view module);

// Layout of the records the module hands the supervisor; the supervisor reads them by offset.
namespace image {
inline constexpr std::size_t kInfoSize = 120;
inline constexpr std::uint32_t kInfoMagic = 0xB0BDEBEDu;
inline constexpr std::size_t kInfoMagicOffset = 24;
inline constexpr std::size_t kInfoPcnListOffset = 96;
inline constexpr std::size_t kPcnSize = 80;
inline constexpr std::size_t kPcnNameOffset = 24;
inline constexpr std::size_t kPcnNameLength = 16;
inline constexpr std::size_t kPcnMainOffset = 40;
using MainRoutine = void (*)();
}  // namespace image

}  // namespace qrv
