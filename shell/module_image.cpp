/*
 * Builds the constant records through which the supervisor reads this module, and keeps the global
 * anchors that it hands over. The image record points to a null-ended list of program control
 * blocks, whose single block points to the main routine. mcn_main stores the anchors, takes the
 * kernel handle from the first and returns the image record; jzvercn1 hands out the separate
 * version record.
 */
#include "shell/module_image.h"

#include <cstring>

#include "platform/supervisor.h"

namespace qrv {
namespace {

constexpr char kRelease[] = "1.0";
constexpr char kStamp[] = "1.0 M0";
constexpr char kBuildDate[] = __DATE__ " " __TIME__;
constexpr char kNotice[] = "Quorvel mixed linear models";
constexpr char kBuildLocation[] = "quorvel";
constexpr char kPlatformCode[] = "X64_LIN";
constexpr char kBuildToken1[] = "Q1";
constexpr char kBuildToken2[] = "Q2";
constexpr char kBuildToken3[] = "Q3";

// The 32-bit build stamp: seconds of the build time of day, enough to tell two builds apart.
constexpr std::uint64_t buildStamp() {
  // A build at 01:02:03 gives 1 * 3600 + 2 * 60 + 3 = 3723.
  const char* t = __TIME__;  // "hh:mm:ss"
  return static_cast<std::uint64_t>(((t[0] - '0') * 10 + (t[1] - '0')) * 3600 +
                                    ((t[3] - '0') * 10 + (t[4] - '0')) * 60 + (t[6] - '0') * 10 + (t[7] - '0'));
}

// The image's initialisation hook: nothing to do.
void himodcn() {}

template <std::size_t N, std::size_t M>
constexpr void copyText(char (&to)[N], const char (&from)[M]) {
  // M counts the terminating NUL, so an accepted text is always terminated; bytes beyond it keep
  // the zeros from the caller's value-initialised record.
  static_assert(M <= N, "text longer than its field");
  for (std::size_t i = 0; i < M; ++i) to[i] = from[i];
}

constexpr ImageInformation makeImageInformation() {
  ImageInformation r{};
  copyText(r.eyeCatcher, "VOK_Image_Information=");
  r.magic = 0xB0BDEBEDu;
  r.eight = 8;
  copyText(r.release, kRelease);
  copyText(r.stamp, kStamp);
  copyText(r.buildDate, kBuildDate);
  r.programs = mcn_pcns;
  r.notice = kNotice;
  copyText(r.tail, "001");
  return r;
}

// Setting names padded with blanks to 65 characters.
struct PaddedName {
  char text[66];
  constexpr explicit PaddedName(const char* name) : text{} {
    std::size_t i = 0;
    for (; name[i]; ++i) text[i] = name[i];
    // Stopping at 65 leaves text[65] as the zero terminator: a name of 26 characters is followed
    // by 39 blanks.
    for (; i < 65; ++i) text[i] = ' ';
  }
};
constexpr PaddedName kHotfixSetting("VOK_VERSION_HOTFIX_NUMBER=");
constexpr PaddedName kImageSetting("VERCON_IMAGE_DESCRIPTION=");

const void* const kVersionRecord[kVersionWords] = {
    kStamp,
    kBuildLocation,
    "",
    reinterpret_cast<const void*>(static_cast<std::uintptr_t>(buildStamp())),
    "stat",
    kBuildToken1,
    "stat",
    kBuildToken2,
    "",
    "version",
    "::",
    "",
    kHotfixSetting.text,
    kBuildToken3,
    kImageSetting.text,
    kPlatformCode,
    kBuildDate,
};

}  // namespace

GlobalControlBlock* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;
JzHandle* Exported_JZHandle = nullptr;

constinit const ProgramControlBlock pcn_VOKQUORV{
    {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1024, 1024, "vokquorv", &vokquorv, 3, 9683, buildStamp(), 15};
constinit const ProgramControlBlock* const mcn_pcns[2] = {&pcn_VOKQUORV, nullptr};
constinit const ImageInformation vi_mcn = makeImageInformation();

const void* mcn_main(void* gcbAnchor, void* pidbAnchor) {
  v_global_gcb_anchor = static_cast<GlobalControlBlock*>(gcbAnchor);
  v_global_pidb_anchor = pidbAnchor;
  himodcn();
  Exported_JZHandle = v_global_gcb_anchor ? v_global_gcb_anchor->kernel : nullptr;
  return &vi_mcn;
}

void* jzvercn1(void** buffer) {
  // Copies pointers, not texts: the caller needs room for kVersionWords of them, and the strings
  // stay in this module's static storage.
  std::memcpy(buffer, kVersionRecord, sizeof kVersionRecord);
  return nullptr;
}

}  // namespace qrv
