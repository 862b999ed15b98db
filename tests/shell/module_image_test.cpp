/*
 * Compares the program image's records with the byte layout the supervisor expects, and checks
 * what its entry routines store and return. The first test starts from the address mcn_main
 * returns and follows the pointers inside the records, from the information block to the program
 * list to one control block. It reads fields with memcpy at byte offsets, so a member that moves
 * makes the test fail. The second test covers the word array that jzvercn1 fills.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/procedures.h"
#include "platform/supervisor.h"
#include "shell/module_image.h"

namespace qrv {
namespace {

TEST(ModuleImage, EntryStoresTheAnchorsAndTheRecordsHaveTheSupervisorsLayout) {
  int pidb = 0;
  const auto* info = static_cast<const unsigned char*>(mcn_main(&globalControlBlock(), &pidb));
  EXPECT_EQ(info, reinterpret_cast<const unsigned char*>(&vi_mcn));
  EXPECT_EQ(v_global_gcb_anchor, &globalControlBlock());
  EXPECT_EQ(v_global_pidb_anchor, &pidb);
  EXPECT_EQ(Exported_JZHandle, globalControlBlock().kernel);

  // The text is 22 characters and two NULs fill it to 24 bytes, which puts the next field at
  // offset 24.
  EXPECT_EQ(std::memcmp(info, "VOK_Image_Information=\0\0", 24), 0);
  std::uint32_t magic;
  std::memcpy(&magic, info + 24, 4);
  EXPECT_EQ(magic, 0xB0BDEBEDu);
  std::int64_t eight;
  std::memcpy(&eight, info + 32, 8);
  EXPECT_EQ(eight, 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 112)), "001");

  const ProgramControlBlock* const* list;
  std::memcpy(&list, info + image::kInfoPcnListOffset, sizeof list);
  // This must stop the test on failure, because the lines below read through list.
  ASSERT_EQ(list, mcn_pcns);
  EXPECT_EQ(list[0], &pcn_VOKQUORV);
  EXPECT_EQ(list[1], nullptr);

  const auto* pcn = reinterpret_cast<const unsigned char*>(list[0]);
  const unsigned char head[8] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(pcn, head, 8), 0);
  std::int64_t words[4];
  std::memcpy(&words[0], pcn + 8, 8);
  std::memcpy(&words[1], pcn + 16, 8);
  std::memcpy(&words[2], pcn + 48, 8);
  std::memcpy(&words[3], pcn + 56, 8);
  EXPECT_EQ(words[0], 1024);
  EXPECT_EQ(words[1], 1024);
  EXPECT_EQ(words[2], 3);
  EXPECT_EQ(words[3], 9683);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pcn + image::kPcnNameOffset)), "vokquorv");
  image::MainRoutine main;
  std::memcpy(&main, pcn + image::kPcnMainOffset, sizeof main);
  EXPECT_EQ(main, &vokquorv);
  std::uint64_t stamp, fifteen;
  std::memcpy(&stamp, pcn + 64, 8);
  std::memcpy(&fifteen, pcn + 72, 8);
  // Just the upper half is compared, so the lower 32 bits may hold any value.
  EXPECT_EQ(stamp >> 32, 0u);
  EXPECT_EQ(fifteen, 15u);
}

TEST(ModuleImage, VersionRecordIsCopiedWordForWord) {
  void* words[kVersionWords + 1];
  words[kVersionWords] = &words;  // past the record: untouched
  EXPECT_EQ(jzvercn1(words), nullptr);
  EXPECT_STREQ(static_cast<const char*>(words[4]), "stat");
  EXPECT_STREQ(static_cast<const char*>(words[9]), "version");
  EXPECT_STREQ(static_cast<const char*>(words[10]), "::");
  const std::string hotfix = static_cast<const char*>(words[12]);
  EXPECT_EQ(hotfix.size(), 65u);
  EXPECT_EQ(hotfix.rfind("VOK_VERSION_HOTFIX_NUMBER=", 0), 0u);
  EXPECT_EQ(std::string(static_cast<const char*>(words[14])).size(), 65u);
  // The array starts uninitialised, so these nulls must have been written by jzvercn1.
  for (int i = 17; i < kVersionWords; ++i) EXPECT_EQ(words[i], nullptr);
  EXPECT_EQ(words[kVersionWords], &words);
}

}  // namespace
}  // namespace qrv
