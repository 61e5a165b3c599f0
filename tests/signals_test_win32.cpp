// A break on Windows fails the run and leaves no private file: the file a
// break meets unmarked (its mark for deletion taken off for the rename, or
// never made where the file system cannot mark) goes by its name.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/signals.h"
#include "platform/signals_win32.h"

namespace {

TEST(BreakRunDeathTest, EndsAsABreakAndDeletesTheGuardedFile) {
  const std::string path = "break_run_guarded.bin";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("range", file);
  ASSERT_EQ(std::fclose(file), 0);
  EXPECT_EXIT(
      {
        platform::guard_private_file(platform::Directory(), path);
        platform::break_run();
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the guarded file is left";
  DeleteFileA(path.c_str());
}

}  // namespace
