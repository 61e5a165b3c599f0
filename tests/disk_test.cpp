// snipx on a disk that fails: ext4 on a loop device over a file served by
// faultfs, which returns EIO for chosen bytes or drops every write after
// the N-th, as a disk losing its power does.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::RunOptions;
using harness::TempDir;

std::string shell_word(const std::string& word) { return "'" + word + "'"; }

// Why the disk tests cannot run here, or "" when they can.
std::string missing() {
  struct stat fuse;
  if (stat("/dev/fuse", &fuse) != 0) return "no /dev/fuse: the disk fault tests need FUSE";
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    const int err = errno;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(fuse.st_mode & 07777));
    return std::string("/dev/fuse (mode ") + mode + ", owner " + std::to_string(fuse.st_uid) + ":" +
           std::to_string(fuse.st_gid) + ") may not be opened for reading and writing by this user (" +
           std::strerror(err) + "): the disk fault tests need FUSE";
  }
  if (std::string why = harness::skip_unless_root("the disk fault tests' loop devices and mounts"); !why.empty())
    return why;
  if (std::string why = harness::skip_unless_own_mounts(); !why.empty()) return "the disk fault tests " + why;
  return "";
}

// A disk made from the files of `tree` (mkfs.ext4 -d), served by faultfs.
class FaultDisk {
 public:
  FaultDisk(const std::string& tree, int megabytes) {
    base_ = work_ / "base.img";
    fuse_ = work_ / "fuse";
    mnt_ = work_ / "mnt";
    mkdir(fuse_.c_str(), 0700);
    mkdir(mnt_.c_str(), 0755);
    if (!harness::shell("truncate -s " + std::to_string(megabytes) + "M " + shell_word(base_) +
                        " && mkfs.ext4 -q -F -b 4096 -d " + shell_word(tree) + " " + shell_word(base_)))
      return;
    daemon_ = fork();
    if (daemon_ == 0) {
      execl(SNIPX_FAULTFS, SNIPX_FAULTFS, base_.c_str(), fuse_.c_str(), "-f", "-s",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !harness::exists(fuse_ + "/ctl"); ++i) usleep(10000);
    ready_ = harness::exists(fuse_ + "/ctl");
  }

  ~FaultDisk() {
    unmount();
    detach();
    if (daemon_ > 0) {
      harness::shell("fusermount3 -u " + shell_word(fuse_) + " || umount -l " + shell_word(fuse_));
      int status;
      if (waitpid(daemon_, &status, WNOHANG) == 0) {
        kill(daemon_, SIGTERM);
        waitpid(daemon_, &status, 0);
      }
    }
  }

  bool ready() const { return ready_; }
  const std::string& mnt() const { return mnt_; }
  const std::string& base() const { return base_; }
  const std::string& loop() const { return loop_; }

  void ctl(const std::string& line) {
    int fd = open((fuse_ + "/ctl").c_str(), O_WRONLY);
    std::string text = line + "\n";
    EXPECT_TRUE(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    if (fd >= 0) close(fd);
  }

  // What /ctl says: the writes received since the last cut, and how many
  // of them were dropped.
  long writes() { return counters().first; }
  long dropped() { return counters().second; }

  // Whatever a reused loop device may still cache of an earlier disk is
  // dropped, so that the file system sees this disk only. A precaution: the
  // strays once blamed on it came from a copied mount (see skip_unless_own_mounts).
  bool attach() {
    loop_ = harness::shell_output("losetup -f --show " + shell_word(fuse_ + "/disk"));
    return !loop_.empty() && harness::shell("blockdev --flushbufs " + loop_);
  }

  bool mount(const char* options = "") {
    mounted_ = harness::shell("mount -t ext4 " + std::string(options) + " " + loop_ + " " + shell_word(mnt_));
    return mounted_;
  }

  void unmount() {
    if (mounted_) {
      EXPECT_TRUE(harness::shell("umount " + shell_word(mnt_)));
    }
    mounted_ = false;
  }

  // losetup -d only marks a loop device that is still open; it lets go of
  // the disk once the last user has. Until then a file system on it may
  // still write, and a reset or heal would keep what it should not.
  void detach() {
    if (!loop_.empty()) {
      EXPECT_TRUE(harness::shell("losetup -d " + loop_));
      const std::string bound = "/sys/block/" + loop_.substr(loop_.rfind('/') + 1) + "/loop/backing_file";
      for (int i = 0; i < 100 && harness::exists(bound); ++i) usleep(50000);
      EXPECT_FALSE(harness::exists(bound)) << loop_ << " still holds the disk after losetup -d";
    }
    loop_.clear();
  }

 private:
  std::pair<long, long> counters() {
    long writes = -1, dropped = -1;
    std::string word;
    std::istringstream(harness::read_file(fuse_ + "/ctl")) >> word >> writes >> word >> dropped;
    return {writes, dropped};
  }

  TempDir work_;
  std::string base_, fuse_, mnt_, loop_;
  pid_t daemon_ = -1;
  bool ready_ = false;
  bool mounted_ = false;
};

harness::RunResult run_in_place(const std::string& dir, const std::vector<std::string>& args) {
  RunOptions options;
  options.cwd = dir;
  options.terminal = true;
  options.keys = "y";
  options.timeout_seconds = 120;
  return harness::run(args, options);
}

// Physical blocks from debugfs: the blocks of a file, or the blocks of its
// extent tree outside the inode.
std::vector<long> blocks_of(const std::string& image, const std::string& file, bool tree) {
  std::string out = harness::shell_output("debugfs -R " + shell_word(std::string(tree ? "stat " : "blocks ") + file) +
                                          " " + shell_word(image));
  std::vector<long> blocks;
  if (tree) {
    std::regex leaf("\\(ETB[0-9]+\\):([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), leaf), end; it != end; ++it)
      blocks.push_back(std::stol((*it)[1]));
  } else {
    std::istringstream words(out);
    for (long b; words >> b;) blocks.push_back(b);
  }
  return blocks;
}

// A read error where the data lies (a data block), or where the file
// system keeps the map of the data (an extent block of a sparse file), is a
// source that failed to read (-7), never a hole or a success, and the source
// is left as it was.
TEST(DiskFaults, ReadErrorsAreShortSources) {
  if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir tree;
  const std::string dense = harness::pattern(4 << 20, 21);
  harness::write_file(tree / "dense.img", dense);
  // 1200 stretches of data with holes between: the extent tree needs blocks
  // of its own, four leaves of up to 340 extents.
  std::string sparse(1200 * 8192, '\0');
  const std::string block = harness::pattern(4096, 22);
  for (size_t i = 0; i < 1200; ++i) sparse.replace(i * 8192, 4096, block);
  harness::write_file(tree / "sparse.img", sparse);
  FaultDisk disk(tree.path(), 64);
  ASSERT_TRUE(disk.ready()) << "faultfs did not start";

  std::vector<long> data = blocks_of(disk.base(), "/dense.img", false);
  std::vector<long> leaves = blocks_of(disk.base(), "/sparse.img", true);
  ASSERT_GE(data.size(), 1024u);
  ASSERT_GE(leaves.size(), 3u) << "the sparse file has no extent blocks of its own";
  struct Case {
    const char* file;
    std::vector<long> bad;  // blocks that fail to read
    const std::string* bytes;
  } cases[] = {
      {"dense.img", {data[600]}, &dense},
      // The first leaf reads, so the copy starts on the sparse way.
      {"sparse.img", {leaves.begin() + 1, leaves.end()}, &sparse},
  };
  for (const Case& c : cases) {
    disk.ctl("reset");
    for (long b : c.bad) disk.ctl("eio " + std::to_string(b * 4096) + " 4096");
    ASSERT_TRUE(disk.attach());
    ASSERT_TRUE(disk.mount());
    harness::RunResult r = run_in_place(disk.mnt(), {c.file, c.file, "4096", "0"});
    EXPECT_EQ(r.status, 249) << c.file << harness::after_banner(r.out);
    EXPECT_NE(harness::after_banner(r.out).find("SNIPX ERROR: unexpected EOF (or read error) file " +
                                                std::string(c.file)),
              std::string::npos)
        << c.file;
    disk.unmount();
    disk.detach();
    disk.ctl("heal");
    ASSERT_TRUE(disk.attach());
    ASSERT_TRUE(disk.mount());
    EXPECT_TRUE(harness::same_bytes(harness::read_file(disk.mnt() + "/" + c.file), *c.bytes)) << c.file;
    disk.unmount();
    disk.detach();
  }
}

// The write counts at which the power goes: about `points` evenly spaced,
// and each of the last `tail`, where the file is synced and renamed. The
// count of a run varies a little with write-back timing, so the cuts go on
// past the counted end: the last ones drop nothing.
std::vector<long> cut_points(long writes, long points, long tail) {
  std::vector<long> cuts;
  long stride = std::max(1L, writes / std::max(1L, points));
  for (long n = 0; n < writes; n += stride) cuts.push_back(n);
  for (long n = std::max(0L, writes - tail); n <= writes + tail / 2; ++n) cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

long from_env(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : fallback;
}

// The power goes after the N-th write of a 64 MiB in-place job. After the
// disk comes back (mount, which replays the journal, then e2fsck -fn), the
// source's name holds the old bytes or exactly the range, and no other file
// changed. What a cut may leave is the private file, under its own name.
TEST(DiskFaults, PowerCutDuringReplacementLosesNothing) {
  if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir tree;
  const std::string source = harness::pattern((64 << 20) + (1 << 20), 23);
  const std::string other = harness::pattern(1 << 20, 24);
  harness::write_file(tree / "disk.img", source);
  harness::write_file(tree / "other.bin", other);
  const std::string range = source.substr(1 << 20);
  FaultDisk disk(tree.path(), 200);
  ASSERT_TRUE(disk.ready()) << "faultfs did not start";
  const std::vector<std::string> job = {"disk.img", "disk.img", "0x100000", "0"};

  // A run without a cut counts the writes, from the job's start to the
  // unmount.
  ASSERT_TRUE(disk.attach());
  ASSERT_TRUE(disk.mount());
  disk.ctl("cut 1000000000");
  ASSERT_EQ(run_in_place(disk.mnt(), job).status, 0);
  disk.unmount();
  disk.detach();
  const long writes = disk.writes();
  ASSERT_GT(writes, 0);

  // Every N by default (a little over 100 writes, half a second each);
  // SNIPX_POWER_CUTS=K tries about K evenly spaced ones and the last
  // SNIPX_POWER_CUT_TAIL instead.
  const std::vector<long> cuts =
      cut_points(writes, from_env("SNIPX_POWER_CUTS", writes), from_env("SNIPX_POWER_CUT_TAIL", 24));
  long old_bytes = 0, new_bytes = 0, leftovers = 0, losses = 0;
  // One cut: what the source's name holds once the power is back.
  auto cut_at = [&](long n, const std::string& at) -> std::string {
    disk.ctl("reset");
    if (!disk.attach() || !disk.mount()) return "no disk";
    // The disk must come back as it was made before each cut; otherwise the
    // harness, not snipx, is at fault.
    struct stat made;
    EXPECT_EQ(stat((disk.mnt() + "/disk.img").c_str(), &made), 0) << at;
    EXPECT_EQ(static_cast<size_t>(made.st_size), source.size()) << at << ": the disk did not come back as it was made";
    disk.ctl("cut " + std::to_string(n));
    harness::RunResult r = run_in_place(disk.mnt(), job);
    EXPECT_EQ(r.status, 0) << at;
    disk.unmount();
    disk.detach();
    const bool all_written = disk.dropped() == 0;

    // Power back: the journal replays at mount; then the whole check.
    disk.ctl("heal");
    if (!disk.attach() || !disk.mount()) return "no disk";
    disk.unmount();
    EXPECT_TRUE(harness::shell("e2fsck -fn " + disk.loop())) << at << ": e2fsck found errors";
    if (!disk.mount("-o ro")) return "no disk";
    const std::string now = harness::read_file(disk.mnt() + "/disk.img");
    if (all_written) {
      EXPECT_TRUE(now == range) << at << ": nothing was dropped, yet the range is not there";
    }
    EXPECT_TRUE(harness::same_bytes(harness::read_file(disk.mnt() + "/other.bin"), other)) << at;
    losses += harness::read_file(disk.mnt() + "/other.bin") != other;
    for (const std::string& name : harness::list_dir(disk.mnt())) {
      if (name.rfind("OUTPUT.TMP.", 0) == 0) {
        ++leftovers;
        continue;
      }
      EXPECT_TRUE(name == "disk.img" || name == "other.bin" || name == "lost+found") << at << ": " << name;
    }
    disk.unmount();
    disk.detach();
    return now;
  };
  for (long n : cuts) {
    std::string at = "cut after write " + std::to_string(n) + " of " + std::to_string(writes);
    std::string now = cut_at(n, at);
    bool whole = now == source || now == range;
    old_bytes += now == source;
    new_bytes += now == range;
    losses += !whole;
    EXPECT_TRUE(whole) << at << ": disk.img holds " << now.size() << " bytes, neither old nor new";
  }
  std::printf("power cuts: %zu of %ld writes; old bytes %ld, range %ld, private file left %ld, lost %ld\n",
              cuts.size(), writes, old_bytes, new_bytes, leftovers, losses);
  EXPECT_GT(old_bytes, 0);
  EXPECT_GT(new_bytes, 0);
}

// The power goes right after a run that reported success: every write from
// then on, the unmount's included, is dropped. What the run reported must
// be on disk: the source's name holds the range (a rename whose directory
// was not synced would be lost with the power). The range spans several
// windows of the write-back that follows the copy, each waited on before
// the final sync.
TEST(DiskFaults, PowerCutAfterSuccessKeepsTheRange) {
  if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir tree;
  const std::string source = harness::pattern((36 << 20) + 4096, 25);
  harness::write_file(tree / "disk.img", source);
  FaultDisk disk(tree.path(), 128);
  ASSERT_TRUE(disk.ready()) << "faultfs did not start";
  ASSERT_TRUE(disk.attach());
  ASSERT_TRUE(disk.mount());
  disk.ctl("cut 1000000000");
  ASSERT_EQ(run_in_place(disk.mnt(), {"disk.img", "disk.img", "4096", "0"}).status, 0);
  disk.ctl("cut 0");
  disk.unmount();
  disk.detach();

  disk.ctl("heal");
  ASSERT_TRUE(disk.attach());
  ASSERT_TRUE(disk.mount("-o ro"));
  EXPECT_TRUE(harness::same_bytes(harness::read_file(disk.mnt() + "/disk.img"), source.substr(4096)));
  disk.unmount();
  disk.detach();
}

}  // namespace
