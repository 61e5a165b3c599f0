// Holes in the source stay holes in the output; space reserved for the
// output never outlives a failure.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

using harness::after_banner;
using harness::RunOptions;
using harness::TempDir;

constexpr long long kMiB = 1 << 20;

struct Extent {
  long long at;
  std::string data;
};

// A 64 MiB file that is mostly holes.
std::string make_sparse(const std::string& path, std::vector<Extent>* extents) {
  *extents = {{5 * kMiB + 3, harness::pattern(300000, 1)},
              {20 * kMiB, harness::pattern(2 * kMiB, 2)},
              {63 * kMiB, harness::pattern(kMiB - 10, 3)}};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, 64 * kMiB), 0);
  std::string whole(64 * kMiB, '\0');
  for (const Extent& e : *extents) {
    EXPECT_EQ(pwrite(fd, e.data.data(), e.data.size(), e.at), static_cast<ssize_t>(e.data.size()));
    whole.replace(static_cast<size_t>(e.at), e.data.size(), e.data);
  }
  fsync(fd);
  close(fd);
  return whole;
}

long long allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

// A count past the source's end takes the range up to the end as the
// whole range would, holes kept, and the run then ends as a source that
// runs short does (-7): no hole of it is written as zeros.
TEST(Sparse, HolesStayHolesAndDotsCountThem) {
  if (harness::under_wine()) GTEST_SKIP() << "counts the dots on a Unix terminal";
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::vector<Extent> extents;
  const std::string whole = make_sparse(dir / "sparse.img", &extents);
  if (allocated(dir / "sparse.img") > 8 * kMiB) GTEST_SKIP() << "this file system keeps no holes";
  const long long length = static_cast<long long>(whole.size());

  struct Case {
    long long offset;
    const char* count;
  } cases[] = {
      {1, "67108863"},             // starts in a hole, ends in data
      {5 * kMiB + 100, "31457280"},  // starts in data, ends in a hole
      {10 * kMiB, "5242887"},      // holes only
      // Past the end: by one byte, by far, by a count that would overflow
      // the end.
      {1, "67108864"},
      {5 * kMiB + 100, "1000000000000"},
      {10 * kMiB, "0x7fffffffffffffff"},
  };
  for (const Case& c : cases) {
    const long long asked = std::stoll(c.count, nullptr, 0);
    const long long count = std::min(asked, length - c.offset);
    const std::string what = std::to_string(c.offset) + " " + c.count;
    std::string name = "out" + std::to_string(c.offset) + "-" + c.count;
    harness::RunResult r = harness::run({"sparse.img", name, std::to_string(c.offset), c.count}, harness::on_terminal(dir));
    EXPECT_EQ(r.status, asked > count ? 249 : 0) << what;
    EXPECT_EQ(after_banner(r.out),
              asked > count ? "blocks copied [4kB]:SNIPX ERROR: unexpected EOF (or read error) file sparse.img\n"
                            : harness::report(count, c.offset))
        << what;
    EXPECT_EQ(r.tty, std::string(static_cast<size_t>((count + 4095) / 4096), '.') + "\r\n") << what;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / name),
                                    whole.substr(static_cast<size_t>(c.offset), static_cast<size_t>(count))))
        << what;
    long long data = 0;
    for (const Extent& e : extents) {
      long long from = std::max(e.at, c.offset);
      long long to = std::min(e.at + static_cast<long long>(e.data.size()), c.offset + count);
      if (to > from) data += to - from;
    }
    // XFS reserves past the end of a file as it grows, and the next stretch
    // of data written further on keeps that space inside the file: up to a
    // MiB or two a stretch, where the holes are tens of MiB.
    EXPECT_LE(allocated(dir / name), data + 2 * kMiB * static_cast<long long>(extents.size()))
        << what << ": holes written as zeros";
  }
}

// A FIFO cannot keep holes: they must arrive as zeros.
TEST(Sparse, NonRegularOutputGetsTheZeros) {
  if (std::string why = harness::skip_unless_terminal(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::vector<Extent> extents;
  const std::string whole = make_sparse(dir / "sparse.img", &extents);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = harness::read_file(dir / "fifo"); });
  RunOptions options = harness::in_dir(dir);
  options.terminal = true;
  options.keys = "y";  // the FIFO exists
  harness::RunResult r = harness::run({"sparse.img", "fifo", "0x100", "0"}, options);
  reader.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(received == whole.substr(0x100)) << received.size();
}

TEST(Preallocation, NothingReservedOutlivesAFailure) {
  TempDir dir;
  const std::string source = harness::pattern(10000);
  harness::write_file(dir / "src.bin", source);
  RunOptions options = harness::in_dir(dir);
  harness::RunResult r = harness::run({"src.bin", "out.bin", "100", std::to_string(256 * kMiB)}, options);
  EXPECT_EQ(r.status, 249);
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), source.substr(100)));
  EXPECT_LE(allocated(dir / "out.bin"), 64 * 1024) << "nothing reserved past the bytes written";
}

// Answers about holes that cannot be true send the range the plain way,
// read and written: the right bytes, status 0. Here SEEK_HOLE, asked from
// data, answers 2^63, as btrfs does at the largest file size.
TEST(Sparse, AnswersThatCannotBeTrueAreNotFollowed) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::vector<Extent> extents;
  const std::string whole = make_sparse(dir / "sparse.img", &extents);
  RunOptions options = harness::with_shim(harness::in_dir(dir), {"SNIPX_FAULT_SEEK=hole-from-data"});
  harness::RunResult r = harness::run({"sparse.img", "out.bin", "1", std::to_string(30 * kMiB)}, options);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::same_bytes(harness::read_file(dir / "out.bin"), whole.substr(1, 30 * kMiB)));
}

// A file system that cannot tell where the data lies (a bad extent block:
// SEEK_DATA fails with EIO) leaves the copy short (-7): it never takes the
// failure for data, nor asks again for ever.
TEST(Sparse, DataThatCannotBeFoundEndsTheCopyShort) {
  if (std::string why = harness::skip_unless_shim(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::vector<Extent> extents;
  make_sparse(dir / "sparse.img", &extents);
  RunOptions options = harness::with_shim(harness::in_dir(dir), {"SNIPX_FAULT_SEEK=data-fails"});
  options.timeout_seconds = 10;
  harness::RunResult r = harness::run({"sparse.img", "out.bin", "1", std::to_string(30 * kMiB)}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 249) << r.out;
  EXPECT_NE(r.out.find("SNIPX ERROR: unexpected EOF (or read error) file sparse.img\n"), std::string::npos) << r.out;
}

struct LimitCase {
  const char* name;
  const char* type;          // the file system
  const char* seek_answers;  // the fault shim's SNIPX_FAULT_SEEK, or nullptr
  long long back;            // the range: this many bytes before the end, to the end
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimitCases[] = {
    {"tmpfs", "tmpfs", nullptr, 4096},
    // Answers some kernels give, which this one may not.
    {"tmpfs as older kernels answer", "tmpfs", "data-near-limit", 4096},
    {"btrfs", "btrfs", nullptr, 8192},
};

// On a file system of the case's type, a file h of 2^63 - 1 bytes, the
// largest there is, whose last 10 bytes are kData.
class AtTheLimit : public ::testing::TestWithParam<LimitCase> {
 protected:
  const std::string kData = "0123456789";

  // Mounts the file system and makes the file; why the test skips, or "".
  std::string make_largest_file() {
    const LimitCase& c = GetParam();
    if (std::string why = harness::skip_unless_shim(); c.seek_answers != nullptr && !why.empty()) return why;
    if (harness::under_wine())
      return "mounts in a mount namespace of its own, which the wineserver, which opens the files, does not see";
    if (std::string why = harness::skip_unless_root(std::string("mounting ") + c.name); !why.empty()) return why;
    // tmpfs too is kept to 256 MiB: a copy that wrote the holes as zeros
    // would otherwise fill half the memory before it failed.
    fs_ = std::make_unique<harness::FileSystem>(c.type, std::string(c.type) == "tmpfs" ? "size=256M" : "", "256M");
    if (!fs_->why_not().empty()) return std::string(c.name) + ": " + fs_->why_not();
    int fd = ::open((*fs_ / "h").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, INT64_MAX), 0) << c.name << " takes no file of 2^63 - 1 bytes";
    EXPECT_EQ(pwrite(fd, kData.data(), kData.size(), INT64_MAX - static_cast<off_t>(kData.size())),
              static_cast<ssize_t>(kData.size()));
    // btrfs answers from its extents once the data is written back.
    EXPECT_EQ(fsync(fd), 0);
    ::close(fd);
    return "";
  }

  harness::RunResult run(const std::vector<std::string>& args) {
    const LimitCase& c = GetParam();
    RunOptions options = harness::in_dir(dir_);
    options.cwd = fs_->path();
    if (c.seek_answers != nullptr)
      options = harness::with_shim(options, {std::string("SNIPX_FAULT_SEEK=") + c.seek_answers});
    return harness::run(args, options);
  }

  std::string output_path() const { return *fs_ / "o.bin"; }
  std::string output() const { return harness::read_file(output_path()); }

 private:
  TempDir dir_;
  std::unique_ptr<harness::FileSystem> fs_;
};

// The range up to the end of the largest file must hold its last bytes.
TEST_P(AtTheLimit, DataAtTheEndOfTheLargestFileIsCopied) {
  if (std::string why = make_largest_file(); !why.empty()) GTEST_SKIP() << why;
  const int64_t back = GetParam().back;
  harness::RunResult r = run({"h", "o.bin", "-" + std::to_string(back), "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(harness::same_bytes(output(), std::string(static_cast<size_t>(back) - kData.size(), '\0') + kData));
}

// A range that would run past its end: the kernel refuses a read that
// reaches past 2^63, so snipx asks for no more than fits; the output keeps
// the 100 bytes there are, and the status is -7.
TEST_P(AtTheLimit, RangePastTheLargestFileKeepsTheBytesBeforeItsEnd) {
  if (std::string why = make_largest_file(); !why.empty()) GTEST_SKIP() << why;
  harness::RunResult r = run({"h", "o.bin", std::to_string(INT64_MAX - 100), "4096"});
  EXPECT_EQ(r.status, 249) << r.out;
  EXPECT_TRUE(harness::same_bytes(output(), std::string(90, '\0') + kData));
}

// A count past the end of the largest file, from offset 1: the 2^63 - 2
// bytes there are keep their holes, the last bytes are copied, and the run
// is -7; nothing fills the file system with zeros.
TEST_P(AtTheLimit, CountPastTheLargestFileKeepsItsHoles) {
  if (std::string why = make_largest_file(); !why.empty()) GTEST_SKIP() << why;
  harness::RunResult r = run({"h", "o.bin", "1", "0x7fffffffffffffff"});
  EXPECT_EQ(r.status, 249) << r.out;
  struct stat st;
  ASSERT_EQ(stat(output_path().c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), INT64_MAX - 1);
  EXPECT_LE(static_cast<int64_t>(st.st_blocks) * 512, kMiB) << "holes written as zeros";
  std::string tail(kData.size(), '?');
  int fd = ::open(output_path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pread(fd, tail.data(), tail.size(), INT64_MAX - 1 - static_cast<off_t>(kData.size())),
            static_cast<ssize_t>(kData.size()));
  ::close(fd);
  EXPECT_EQ(tail, kData);
}

INSTANTIATE_TEST_SUITE_P(OnEach, AtTheLimit, ::testing::ValuesIn(kLimitCases), harness::RowName());

}  // namespace
