// The module's records for the supervisor: its entry routine, the image-information record, the
// program control blocks and the version record. Their layouts are read by the supervisor by
// offset (platform/procedures.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qrv {

struct GlobalControlBlock;
class JzHandle;

struct ProgramControlBlock {
  std::uint8_t head[8];  // two zero bytes, then six bytes 0xFF
  std::int64_t word1;
  std::int64_t word2;
  char module[16];
  void (*mainRoutine)();
  std::int64_t word6;
  std::int64_t word7;
  std::uint64_t buildStamp;  // 32-bit, upper half zero
  std::int64_t word9;
};

struct ImageInformation {
  char eyeCatcher[24];  // "VOK_Image_Information=" and two zero bytes
  std::uint32_t magic;
  std::uint32_t zero;
  std::int64_t eight;
  char release[6];
  char stamp[20];
  char buildDate[30];
  const ProgramControlBlock* const* programs;
  const char* notice;
  char tail[8];  // "001"
};

static_assert(sizeof(ProgramControlBlock) == 80 && offsetof(ProgramControlBlock, module) == 24 &&
              offsetof(ProgramControlBlock, mainRoutine) == 40 && offsetof(ProgramControlBlock, word9) == 72);
static_assert(sizeof(ImageInformation) == 120 && offsetof(ImageInformation, magic) == 24 &&
              offsetof(ImageInformation, eight) == 32 && offsetof(ImageInformation, release) == 40 &&
              offsetof(ImageInformation, stamp) == 46 && offsetof(ImageInformation, buildDate) == 66 &&
              offsetof(ImageInformation, programs) == 96 && offsetof(ImageInformation, notice) == 104 &&
              offsetof(ImageInformation, tail) == 112);

inline constexpr int kVersionWords = 26;

extern GlobalControlBlock* v_global_gcb_anchor;
extern void* v_global_pidb_anchor;
extern JzHandle* Exported_JZHandle;
extern const ImageInformation vi_mcn;
extern const ProgramControlBlock pcn_VOKQUORV;
extern const ProgramControlBlock* const mcn_pcns[2];

// Entry routine: stores the anchors and the kernel handle; returns &vi_mcn.
const void* mcn_main(void* gcbAnchor, void* pidbAnchor);
// Copies the 26 words of the version record into `buffer`; returns null.
void* jzvercn1(void** buffer);

// The main routine (shell/main_routine.cpp).
void vokquorv();

}  // namespace qrv
