// Replacing the source with its own range, and the temporary file that
// carries it there.
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::RunOptions;
using harness::TempDir;

// In-place runs are always asked about: the destination is the source.
harness::RunResult run_saying_yes(const TempDir& dir, const std::vector<std::string>& args) {
  RunOptions options = harness::in_dir(dir);
  options.terminal = true;
  options.keys = "y";
  return harness::run(args, options);
}

std::string question(const std::string& name) {
  return "SNIPX WARNING: destination file " + name + " already exists, overwrite it? [y/n] ";
}

std::string report(long long count, long long offset) {
  return "blocks copied [4kB]:\ndone...\n" + std::to_string(count) +
         " Bytes has been copied from source file at offset " + std::to_string(offset) + "\n";
}

// 0666 less the umask, as open(2) gives a new file.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(InPlace, LeavesExactlyTheRangeAndKeepsPermissions) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  for (mode_t mode : {0600, 0755, 0640}) {
    TempDir dir;
    const std::string source = harness::pattern(100000);
    harness::write_file(dir / "disk.img", source);
    ASSERT_EQ(chmod((dir / "disk.img").c_str(), mode), 0);
    harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "0x1000", "50000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(after_banner(r.out), question("disk.img") + report(50000, 4096));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source.substr(4096, 50000)));
    EXPECT_EQ(mode_of(dir / "disk.img"), mode);
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"disk.img"});
  }
}

TEST(InPlace, ShortSourceLeavesTheSourceAlone) {
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "disk.img", source);
  harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "9000", "2000"});
  EXPECT_EQ(r.status, 249);
  EXPECT_EQ(after_banner(r.out), question("disk.img") +
                                     "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read "
                                     "error) file disk.img\n");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source.substr(9000)));
}

TEST(InPlace, TempThatCannotBeCreated) {
  TempDir dir;
  const std::string source = harness::pattern(1000);
  harness::write_file(dir / "disk.img", source);
  ASSERT_EQ(mkdir((dir / "OUTPUT.TMP").c_str(), 0755), 0);
  harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "1", "2"});
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(after_banner(r.out), question("disk.img") + "SNIPX ERROR: cannot create file OUTPUT.TMP\n");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source));
}

// An immutable source cannot be replaced: the rename fails, and the source
// must be whole afterwards, with the range in OUTPUT.TMP.
TEST(InPlace, FailedReplacementKeepsTheSource) {
  if (std::string why = harness::skip_unless_root("chattr +i"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "disk.img", source);
  if (!harness::shell("chattr +i '" + (dir / "disk.img") + "'"))
    GTEST_SKIP() << "chattr +i is not supported on this file system";
  harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "100", "200"});
  harness::shell("chattr -i '" + (dir / "disk.img") + "'");
  EXPECT_EQ(r.status, 246);
  EXPECT_EQ(after_banner(r.out),
            question("disk.img") + report(200, 100) +
                "SNIPX ERROR: cannot rename temporary file OUTPUT.TMP to disk.img\n");
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source.substr(100, 200)));
}

TEST(InPlace, KeepsOwnerAndGroup) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix owners and groups";
  if (std::string why = harness::skip_unless_root("giving a file away"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  harness::write_file(dir / "disk.img", harness::pattern(1000));
  ASSERT_EQ(chown((dir / "disk.img").c_str(), 12345, 23456), 0);
  harness::RunResult r = run_saying_yes(dir, {"disk.img", "disk.img", "1", "2"});
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
}

// The same file by another name must go the in-place way, never be
// truncated before it is read.
TEST(InPlace, SameFileUnderAnotherName) {
  struct Case {
    const char* name;
    const char* destination;
    const char* link;  // "hard", "soft" or nullptr: how the destination is made
    bool source_keeps_old;  // the source name still reads the old bytes
  } cases[] = {
      {"dot slash", "./disk.img", nullptr, false},
      {"absolute", nullptr, nullptr, false},
      {"hard link", "other.img", "hard", true},
      {"symbolic link", "link.img", "soft", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(20000);
    harness::write_file(dir / "disk.img", source);
    std::string destination = c.destination ? c.destination : dir / "disk.img";
    const std::string how = c.link ? c.link : "";
    if (how == "hard") {
      ASSERT_EQ(link((dir / "disk.img").c_str(), (dir / destination).c_str()), 0);
    } else if (how == "soft") {
      ASSERT_EQ(symlink("disk.img", (dir / destination).c_str()), 0);
    }

    harness::RunResult r = run_saying_yes(dir, {"disk.img", destination, "10", "30"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(after_banner(r.out), question(destination) + report(30, 10)) << c.name;
    const std::string range = source.substr(10, 30);
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (c.destination ? destination : "disk.img")), range))
        << c.name;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), c.source_keeps_old ? source : range))
        << c.name;
    struct stat st;
    if (c.link) {
      ASSERT_EQ(lstat((dir / destination).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name << ": the link is replaced by the new file";
    }
    EXPECT_FALSE(harness::exists(dir / "OUTPUT.TMP")) << c.name;
  }
}

TEST(InPlace, FifoIsNeverReplaced) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Hold the FIFO open for writing so that the tool's open does not block.
  int writer = ::open((dir / "pipe").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abcdef", 6), 6);
  harness::RunResult r = run_saying_yes(dir, {"pipe", "pipe", "1", "2"});
  ::close(writer);
  EXPECT_EQ(r.status, 247);
  EXPECT_EQ(after_banner(r.out), question("pipe") + "SNIPX ERROR: cannot delete source file pipe\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(InPlace, BlockDeviceIsReadWholeButNeverReplaced) {
  if (harness::under_wine()) GTEST_SKIP() << "needs a Unix block device";
  if (std::string why = harness::skip_unless_root("a loop device"); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = harness::pattern(1 << 20, 4);
  harness::write_file(dir / "image", image);
  std::string device = harness::shell_output("losetup -f --show '" + (dir / "image") + "'");
  if (device.empty()) GTEST_SKIP() << "no loop device here";

  RunOptions options = harness::in_dir(dir);
  harness::RunResult whole = harness::run({device, "copy.bin", "-512", "0"}, options);
  harness::RunResult r = run_saying_yes(dir, {device, device, "0", "512"});
  std::string after = harness::read_file(device);
  harness::shell("losetup -d " + device);

  EXPECT_EQ(whole.status, 0) << "a block device's length comes from seeking to its end";
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "copy.bin"), image.substr(image.size() - 512)));
  EXPECT_EQ(r.status, 247);
  EXPECT_EQ(after_banner(r.out), question(device) + "SNIPX ERROR: cannot delete source file " + device + "\n");
  EXPECT_EQ(after, image);
  EXPECT_FALSE(harness::exists(dir / "OUTPUT.TMP"));
}

// OUTPUT.TMP is a name the user never typed: nothing planted there may
// redirect the write.
TEST(Temp, PlantedLinkIsRefused) {
  if (harness::under_wine()) GTEST_SKIP() << "Wine follows Unix symbolic links silently";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool asked;
  } cases[] = {
      {{"disk.img", "0", "10"}, 253, false},
      {{"disk.img", "disk.img", "0", "10"}, 250, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(1000);
    harness::write_file(dir / "disk.img", source);
    harness::write_file(dir / "victim", "precious");
    ASSERT_EQ(symlink("victim", (dir / "OUTPUT.TMP").c_str()), 0);
    harness::RunResult r = run_saying_yes(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(after_banner(r.out), (c.asked ? question("disk.img") : std::string()) +
                                       "SNIPX ERROR: cannot create file OUTPUT.TMP\n");
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "victim"), "precious"));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "disk.img"), source));
  }
}

TEST(Temp, PlantedFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  harness::write_file(dir / "disk.img", harness::pattern(1000));
  ASSERT_EQ(mkfifo((dir / "OUTPUT.TMP").c_str(), 0644), 0);
  RunOptions options = harness::in_dir(dir);
  options.timeout_seconds = 10;
  harness::RunResult r = harness::run({"disk.img", "0", "10"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 253);
}

TEST(Temp, SourceCalledOutputTmp) {
  if (harness::under_wine()) GTEST_SKIP() << "needs Unix permission bits";
  struct Case {
    std::vector<std::string> args;
    bool asked;
  } cases[] = {
      {{"OUTPUT.TMP", "2", "4"}, false},
      {{"OUTPUT.TMP", "OUTPUT.TMP", "2", "4"}, true},
      {{"./OUTPUT.TMP", "2", "4"}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = harness::pattern(10000);
    harness::write_file(dir / "OUTPUT.TMP", source);
    ASSERT_EQ(chmod((dir / "OUTPUT.TMP").c_str(), 0640), 0);
    harness::RunResult r = run_saying_yes(dir, c.args);
    EXPECT_EQ(r.status, 0) << c.args.size();
    EXPECT_EQ(after_banner(r.out), (c.asked ? question("OUTPUT.TMP") : std::string()) + report(4, 2));
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source.substr(2, 4)));
    // In place it keeps the source's mode; as the three-word OUTPUT.TMP it
    // is a new file.
    EXPECT_EQ(mode_of(dir / "OUTPUT.TMP"), c.asked ? 0640u : new_file_mode());
    EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"});
  }
}

TEST(Temp, SourceCalledOutputTmpKeepsItsBytesWhenShort) {
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "OUTPUT.TMP", source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"OUTPUT.TMP", "9990", "20"}, options);
  EXPECT_EQ(r.status, 249);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "OUTPUT.TMP"), source));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"OUTPUT.TMP"})
      << "the file of our own making goes with the failure";
}

// A directory part of any length stays whole: a cut path names another
// directory.
TEST(Temp, LongDirectoryPath) {
  TempDir dir;
  std::string relative;
  while (relative.size() < 1500) {
    relative += (relative.empty() ? "" : "/") + std::string(200, 'd');
    ASSERT_EQ(mkdir((dir / relative).c_str(), 0755), 0);
  }
  const std::string source = harness::pattern(3000);
  harness::write_file(dir / (relative + "/disk.img"), source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({relative + "/disk.img", "5", "6"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / (relative + "/OUTPUT.TMP")), source.substr(5, 6)));
}

// A directory part so long that the source opens but OUTPUT.TMP, or the
// private file beside it, is past the system's limit: the system refuses the
// path, and no shorter one, naming another directory, is tried instead.
TEST(Temp, PathTooLongIsAnErrorNotACut) {
  if (harness::under_wine()) GTEST_SKIP() << "Linux's path limit; Windows has its own (doc/windows.md)";
  const long path_max = pathconf("/", _PC_PATH_MAX);
  if (path_max != 4096) GTEST_SKIP() << "the lengths below are for a PATH_MAX of 4096, not " << path_max;
  // 4085 bytes of directories: the source "DIRS/x" is 4087 long, OUTPUT.TMP
  // beside it 4096, one more than a path may hold.
  std::vector<std::string> parts(16, std::string(250, 'd'));
  parts.push_back(std::string(69, 'e'));
  std::string relative;
  for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;
  ASSERT_EQ(relative.size(), 4085u);

  struct Case {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{relative + "/x", "5", "6"}, 253},
      {{relative + "/x", relative + "/x", "5", "6"}, 250},
  };
  const std::string source = harness::pattern(3000);
  for (const Case& c : cases) {
    TempDir dir;
    // Made from descriptors: the whole path from / is too long for mkdir.
    std::vector<int> fds = {open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (const std::string& part : parts) {
      ASSERT_EQ(mkdirat(fds.back(), part.c_str(), 0755), 0);
      fds.push_back(openat(fds.back(), part.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_GE(fds.back(), 0);
    }
    int file = openat(fds.back(), "x", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    close(file);

    RunOptions options = harness::in_dir(dir);
    options.terminal = true;
    options.keys = "y";
    harness::RunResult r = harness::run(c.words, options);
    EXPECT_EQ(r.status, c.status) << c.words.size() << " words: " << after_banner(r.out);

    std::string left;
    file = openat(fds.back(), "x", O_RDONLY);
    char buf[4096];
    for (ssize_t n; file >= 0 && (n = read(file, buf, sizeof buf)) > 0;) left.append(buf, static_cast<size_t>(n));
    if (file >= 0) close(file);
    EXPECT_TRUE(harness::same_bytes(left, source)) << c.words.size() << " words";
    int listing = dup(fds.back());
    std::vector<std::string> names;
    if (DIR* d = fdopendir(listing)) {
      while (dirent* entry = readdir(d))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
      closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"x"}) << c.words.size() << " words";
    // Taken down the same way: removal by whole paths would fail here too.
    EXPECT_EQ(unlinkat(fds.back(), "x", 0), 0);
    for (size_t i = parts.size(); i > 0; --i) {
      close(fds[i]);
      EXPECT_EQ(unlinkat(fds[i - 1], parts[i - 1].c_str(), AT_REMOVEDIR), 0);
    }
    close(fds[0]);
  }
}

TEST(Temp, BackslashIsPartOfAName) {
  if (harness::under_wine()) GTEST_SKIP() << "a backslash separates names on Windows";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a\\b").c_str(), 0755), 0);
  const std::string source = harness::pattern(3000);
  harness::write_file(dir / "a\\b/c.img", source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"a\\b/c.img", "5", "6"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "a\\b/OUTPUT.TMP"), source.substr(5, 6)));
  EXPECT_EQ(harness::list_dir(dir.path()), std::vector<std::string>{"a\\b"});
}

}  // namespace
