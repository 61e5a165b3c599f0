// What only the Windows build does, run under Wine (SNIPX_UNDER_WINE names
// snipx.exe): backslash paths, drive letters, wildcard words, the console's
// key for the in-place replacement, names beyond any ANSI code page, and
// paths past 260 characters.
#include <algorithm>
#include <regex>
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
  EXPECT_EQ(after_banner(r.out), harness::question("disk.img") + harness::report(200, 100));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source.substr(100, 200)));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"disk.img"});
}

// Latin-1 letters, CJK characters and an emoji (outside the 16-bit range,
// so a surrogate pair on Windows), in a directory and in file names.
const std::string kDir = "Donn\u00e9es \u65e5\u672c \U0001F4C1";
const std::string kSource = "R\u00e9sum\u00e9\u65e5\u672c\U0001F600.img";
const std::string kDestination = "\u00c9t\u00e9 \u6771\u4eac\U0001F389.bin";

// Wine takes Unix names and words in the locale's character set.
RunOptions unicode_options(const TempDir& dir, bool answer_yes = false) {
  RunOptions options = harness::in_dir(dir);
  options.env.push_back("LC_ALL=C.UTF-8");
  if (answer_yes) {
    options.terminal = true;
    options.keys = "y";
    options.timeout_seconds = 60;
  }
  return options;
}

TEST_F(Wine, UnicodeNamesInEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the source word
    bool asked;                     // the destination exists: answered y
    std::string output;             // the file that holds the range, under the directory
    size_t from, size;
  };
  const std::string source_word = kDir + "\\" + kSource;
  const std::string absolute = "the source's absolute Windows path";
  const Case cases[] = {
      {"named, new", {kDir + "/" + kDestination, "0x10", "100"}, false, kDestination, 16, 100},
      {"named, overwritten", {kDir + "/" + kDestination, "7", "3"}, true, kDestination, 7, 3},
      {"three words", {"5", "4097"}, false, "OUTPUT.TMP", 5, 4097},
      {"in place", {source_word, "100", "200"}, true, kSource, 100, 200},
      {"in place by another name", {absolute, "1", "2"}, true, kSource, 1, 2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / kDir).c_str(), 0755), 0);
    const std::string source = harness::pattern(10000);
    harness::write_file(dir / (kDir + "/" + kSource), source);
    if (c.asked && c.output != kSource) harness::write_file(dir / (kDir + "/" + c.output), "old");
    std::vector<std::string> args{source_word};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (args[1] == absolute) args[1] = windows_path(dir / (kDir + "/" + kSource));

    harness::RunResult r = harness::run(args, unicode_options(dir, c.asked));
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(after_banner(r.out),
              (c.asked ? harness::question(args[1]) : "") + harness::report(c.size, c.from))
        << c.name << ": the names show as typed, in UTF-8";
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (kDir + "/" + c.output)),
                                    source.substr(c.from, c.size)))
        << c.name;
    std::vector<std::string> left{kSource};
    if (c.output != kSource) left.push_back(c.output);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(harness::list_dir(dir / kDir), left) << c.name;
  }
}

// OUTPUT.TMP as the source of a three-word job: the range goes to a file of
// its own making in the same directory, which then takes OUTPUT.TMP's place.
TEST_F(Wine, SourceCalledOutputTmpInAUnicodeDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / kDir).c_str(), 0755), 0);
  const std::string source = harness::pattern(6000);
  harness::write_file(dir / (kDir + "/OUTPUT.TMP"), source);
  harness::RunResult r = harness::run({kDir + "\\OUTPUT.TMP", "10", "5000"}, unicode_options(dir));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (kDir + "/OUTPUT.TMP")), source.substr(10, 5000)));
  EXPECT_EQ(harness::list_dir(dir / kDir), std::vector<std::string>{"OUTPUT.TMP"});
}

// A missing name in the message: redirected to a file it is UTF-8; on the
// console it is the console's own characters, which Wine shows in the
// terminal's UTF-8.
TEST_F(Wine, UnicodeNameInAMessage) {
  TempDir dir;
  const std::string word = kDir + "\\" + kSource;
  const std::string message = "SNIPX ERROR: file " + word + " not exist (or read error)\n";
  harness::RunResult r = harness::run({word, "1", "2"}, unicode_options(dir));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(after_banner(r.out), message);

  RunOptions options = unicode_options(dir);
  options.terminal = true;
  options.stdout_on_terminal = true;
  options.timeout_seconds = 60;
  r = harness::run({word, "1", "2"}, options);
  EXPECT_EQ(r.status, 255);
  // Wine's console draws with escape sequences between the characters, and
  // moves the cursor for a space.
  const std::string shown = std::regex_replace(r.tty, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
  EXPECT_NE(shown.find("R\u00e9sum\u00e9\u65e5\u672c"), std::string::npos) << shown;
  EXPECT_NE(shown.find("file Donn\u00e9es"), std::string::npos) << shown;
}

TEST_F(Wine, WildcardMatchesAUnicodeName) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / kDir).c_str(), 0755), 0);
  const std::string source = harness::pattern(5000);
  harness::write_file(dir / (kDir + "/" + kSource), source);
  harness::RunResult r = harness::run({kDir + "\\R*.img", kDestination, "1", "2"}, unicode_options(dir));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / kDestination), source.substr(1, 2)));

  r = harness::run({kDir + "\\*\U0001F600.img", "-9999", "1"}, unicode_options(dir));
  EXPECT_EQ(r.status, 244);
  EXPECT_EQ(after_banner(r.out), "SNIPX ERROR: range outside file " + kDir + "\\" + kSource + "\n")
      << "the message shows the name the word expanded to";
}

// Past the 260 characters of MAX_PATH, for a named destination, OUTPUT.TMP
// and the replacement.
TEST_F(Wine, PathLongerThan260Characters) {
  TempDir dir;
  std::string relative = kDir;
  ASSERT_EQ(mkdir((dir / relative).c_str(), 0755), 0);
  while (windows_path(dir / relative).size() < 300) {
    relative += "/" + std::string(60, 'd') + "\u00e9";
    ASSERT_EQ(mkdir((dir / relative).c_str(), 0755), 0);
  }
  const std::string source = harness::pattern(9000);
  const std::string long_source = windows_path(dir / (relative + "/" + kSource));
  const std::string long_destination = windows_path(dir / (relative + "/" + kDestination));
  ASSERT_GT(long_source.size(), 260u);
  harness::write_file(dir / (relative + "/" + kSource), source);

  harness::RunResult r = harness::run({long_source, long_destination, "3", "5"}, unicode_options(dir));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/" + kDestination)), source.substr(3, 5)));

  // The \\?\ form reaches long paths without the system's long-path setting;
  // the slash that joins OUTPUT.TMP to its directory must work there too.
  for (const std::string& word : {long_source, "\\\\?\\" + long_source}) {
    ::unlink((dir / (relative + "/OUTPUT.TMP")).c_str());
    r = harness::run({word, "8", "4"}, unicode_options(dir));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/OUTPUT.TMP")), source.substr(8, 4)))
        << word;
  }

  r = harness::run({long_source, long_source, "100", "50"}, unicode_options(dir, true));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/" + kSource)), source.substr(100, 50)));
  EXPECT_EQ(harness::list_dir(dir / relative), (std::vector<std::string>{"OUTPUT.TMP", kSource, kDestination}))
      << "the replacement leaves nothing of its own behind";
}

}  // namespace
