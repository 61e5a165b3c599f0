// What only the Windows build does, run under Wine (SNIPX_UNDER_WINE names
// snipx.exe): backslash paths, drive letters, wildcard words, and the
// console's key for the in-place replacement.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::RunOptions;
using harness::TempDir;

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::under_wine() == nullptr) GTEST_SKIP() << "set SNIPX_UNDER_WINE to snipx.exe";
  }
};

// Wine's drive Z: is the Unix root.
std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

TEST_F(Wine, TempBesideABackslashPath) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / "sub/disk.img", source);
  for (const std::string& name : {std::string("sub\\disk.img"), windows_path(dir / "sub/disk.img")}) {
    RunOptions options = harness::in_dir(dir);
    harness::RunResult r = harness::run({name, "0x10", "7"}, options);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "sub/OUTPUT.TMP"), source.substr(16, 7))) << name;
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"sub"}) << name;
    ::unlink((dir / "sub/OUTPUT.TMP").c_str());
  }
}

TEST_F(Wine, WildcardWordsAreExpanded) {
  TempDir dir;
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / "only.img", source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"*.img", "out.bin", "1", "2"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), source.substr(1, 2)));

  r = harness::run({"none*.bin", "out2.bin", "1", "2"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: file none*.bin not exist (or read error)\n")
      << "a word that matches nothing arrives unchanged";
}

TEST_F(Wine, InPlaceWithTheConsoleKey) {
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "disk.img", source);
  RunOptions options = harness::in_dir(dir);
  options.terminal = true;
  options.keys = "y";
  options.timeout_seconds = 60;
  harness::RunResult r = harness::run({"disk.img", "disk.img", "100", "200"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out),
            "SNIPX WARNING: destination file disk.img already exists, overwrite it? [y/n] "
            "blocks copied [4kB]:\ndone...\n200 Bytes has been copied from source file at offset 100\n");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source.substr(100, 200)));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"disk.img"});
}

}  // namespace
