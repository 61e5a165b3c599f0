// On XFS with reflink and on btrfs, a range that starts on a block boundary
// shares the source's extents instead of copying them: its whole blocks in
// one clone, with no space reserved; only a tail of less than a block is
// copied. On ext4 the clone is refused and the whole range is reserved and
// copied. A range that does not start on a block boundary never asks for a
// clone and owns its blocks. A sparse source shares each of its stretches of
// data, and keeps its holes. Each file system is made on a loop device of
// its own.
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::RunOptions;
using harness::TempDir;

constexpr long long kMiB = 1 << 20;

struct FileSystem {
  const char* name;
  const char* mkfs;     // the program
  const char* package;  // Debian's, which brings mkfs
  bool shares;
  bool reserves;  // what is copied, not shared, first (btrfs and XFS allocate as they write)
};

const FileSystem kFileSystems[] = {
    {"xfs", "mkfs.xfs", "xfsprogs", true, false},
    {"btrfs", "mkfs.btrfs", "btrfs-progs", true, false},
    {"ext4", "mkfs.ext4", "e2fsprogs", false, true},
};

void PrintTo(const FileSystem& fs, std::ostream* os) { *os << fs.name; }

// How many bytes of the file lie in shared extents, and how many in all.
struct Sharing {
  long long shared = 0, mapped = 0;
};

Sharing sharing_of(const std::string& path) {
  Sharing s;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  constexpr unsigned kExtents = 256;
  std::vector<char> space(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(space.data());
  for (unsigned long long at = 0;;) {
    std::fill(space.begin(), space.end(), 0);
    map->fm_start = at;
    map->fm_length = ~0ULL - at;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      s.mapped += static_cast<long long>(e.fe_length);
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) s.shared += static_cast<long long>(e.fe_length);
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
      at = e.fe_logical + e.fe_length;
    }
    if (last) break;
  }
  ::close(fd);
  return s;
}

class Shares : public ::testing::TestWithParam<FileSystem> {};

// Why `fs` cannot be made and watched here, or "" where it can.
std::string cannot_make(const FileSystem& fs) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) return why;
  if (std::string why = harness::skip_unless_shim(); !why.empty()) return why;
  if (std::string why = harness::skip_unless_root(std::string("making ") + fs.name + " on a loop device");
      !why.empty())
    return why;
  if (!harness::shell(std::string("command -v ") + fs.mkfs + " >/dev/null"))
    return std::string("no ") + fs.mkfs + " here (Debian: " + fs.package + ")";
  return "";
}

TEST_P(Shares, BlockAlignedRangeSharesWhereTheFileSystemCan) {
  const FileSystem& fs = GetParam();
  if (std::string why = cannot_make(fs); !why.empty()) GTEST_SKIP() << why;
  TempDir dir, traces;
  harness::FileSystem mnt(fs.name, "", "512M");
  if (!mnt.why_not().empty()) GTEST_SKIP() << fs.name << ": " << mnt.why_not();

  const std::string source = harness::pattern(72 * kMiB, 5);
  harness::write_file(mnt / "src.bin", source);

  struct Case {
    const char* name;
    long long offset, count;
    bool aligned;
  } cases[] = {
      {"a partition", kMiB, 64 * kMiB, true},
      {"to the end", 8 * kMiB, 0, true},
      {"an unaligned tail", kMiB, 4 * kMiB + 100, true},
      {"unaligned", kMiB + 512, 4 * kMiB, false},
  };
  for (const Case& c : cases) {
    const std::string out = std::string("out-") + harness::test_name(c.name);
    RunOptions options = harness::with_shim(harness::on_terminal(dir), {"SNIPX_FAULT_TRACE=" + (traces / out)});
    harness::RunResult r =
        harness::run({mnt / "src.bin", mnt / out, std::to_string(c.offset), std::to_string(c.count)}, options);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    const long long count = c.count > 0 ? c.count : static_cast<long long>(source.size()) - c.offset;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(mnt / out),
                                    source.substr(static_cast<size_t>(c.offset), static_cast<size_t>(count))))
        << c.name;

    // The clone brings its dots in one batch, the same number in all.
    EXPECT_EQ(std::count(r.tty.begin(), r.tty.end(), '.'), (count + 4095) / 4096) << c.name;

    const bool shared = c.aligned && fs.shares;
    const long long whole_blocks = count - count % 4096;
    const long long tail = count - whole_blocks;
    Sharing s = sharing_of(mnt / out);
    EXPECT_EQ(s.mapped, (count + 4095) / 4096 * 4096) << c.name;
    EXPECT_EQ(s.shared, shared ? whole_blocks : 0) << c.name;

    std::istringstream trace(harness::read_file(traces / out));
    std::vector<std::string> clones, reservations;
    for (std::string call; std::getline(trace, call);) {
      if (call.rfind("ficlonerange ", 0) == 0) clones.push_back(call.substr(13));
      if (call.rfind("fallocate ", 0) == 0) reservations.push_back(call.substr(10));
    }
    const std::string asked = std::to_string(c.offset) + " 0 " + std::to_string(whole_blocks);
    const std::string rest = std::to_string(whole_blocks) + " " + std::to_string(tail);
    const std::string all = "0 " + std::to_string(count);
    const std::vector<std::string> none;
    if (shared) {
      EXPECT_EQ(clones, std::vector<std::string>{asked + " shared"}) << c.name;
      EXPECT_EQ(reservations, tail > 0 && fs.reserves ? std::vector<std::string>{rest} : none)
          << c.name << ": only what is copied is reserved";
    } else if (c.aligned) {
      EXPECT_EQ(clones, std::vector<std::string>{asked + " refused"}) << c.name;
      EXPECT_EQ(reservations, std::vector<std::string>{all}) << c.name << ": reserved once the clone is refused";
    } else {
      EXPECT_EQ(clones, none) << c.name;
      EXPECT_EQ(reservations, fs.reserves ? std::vector<std::string>{all} : none) << c.name;
    }
  }
}

// A sparse source, from a block boundary: each stretch of data is shared
// where it lies, its whole blocks at once, the holes stay holes, and only
// the tail of less than a block at the range's end is copied. Where the file
// system refuses (ext4), the stretches are copied and still no hole is
// filled.
TEST_P(Shares, SparseSourceSharesEachStretch) {
  const FileSystem& fs = GetParam();
  if (std::string why = cannot_make(fs); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  harness::FileSystem mnt(fs.name, "", "512M");
  if (!mnt.why_not().empty()) GTEST_SKIP() << fs.name << ": " << mnt.why_not();

  // Data at [0, 2), [4, 5) and [9, 11) MiB of 12 MiB; the range runs from
  // 1 MiB to 100 bytes past 10 MiB.
  struct Stretch {
    long long at, size;
  } const stretches[] = {{0, 2 * kMiB}, {4 * kMiB, kMiB}, {9 * kMiB, 2 * kMiB}};
  std::string whole(12 * kMiB, '\0');
  int fd = ::open((mnt / "src.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  unsigned seed = 20;
  for (const Stretch& st : stretches) {
    const std::string data = harness::pattern(static_cast<size_t>(st.size), seed++);
    whole.replace(static_cast<size_t>(st.at), data.size(), data);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), st.at), static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(ftruncate(fd, 12 * kMiB), 0);
  ASSERT_EQ(fsync(fd), 0);
  ::close(fd);
  const long long offset = kMiB, count = 9 * kMiB + 100;

  RunOptions options = harness::on_terminal(dir);
  harness::RunResult r =
      harness::run({mnt / "src.img", mnt / "out.img", std::to_string(offset), std::to_string(count)}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(mnt / "out.img"),
                                  whole.substr(static_cast<size_t>(offset), static_cast<size_t>(count))));
  EXPECT_EQ(std::count(r.tty.begin(), r.tty.end(), '.'), (count + 4095) / 4096) << "holes count as blocks";

  // In the range: 1 MiB, 1 MiB, and 1 MiB and 100 bytes of data, the last
  // block whole (ext4 this small has 1 KiB blocks).
  struct statvfs vfs;
  ASSERT_EQ(statvfs(mnt.path().c_str(), &vfs), 0);
  const long long block = static_cast<long long>(vfs.f_frsize);
  const long long data = 3 * kMiB + 100, whole_blocks = 3 * kMiB;
  Sharing s = sharing_of(mnt / "out.img");
  EXPECT_EQ(s.mapped, (data + block - 1) / block * block) << "a hole was filled";
  EXPECT_EQ(s.shared, fs.shares ? whole_blocks : 0);
}

INSTANTIATE_TEST_SUITE_P(OnEach, Shares, ::testing::ValuesIn(kFileSystems), harness::RowName());

}  // namespace
