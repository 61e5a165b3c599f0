// The plan of a copy, from the two files' facts alone: which way the bytes
// take, what is reserved for them, whether the output is written back as
// it is copied and how much the buffer takes at once, for each file system,
// form, alignment and size. The rows pin what the plan decides; how large a
// file system's write-back window is stays tuned in platform/ways_*.cpp
// alone. The file systems are Linux's: this program is built with the tests
// on Linux only.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <linux/magic.h>

#include "engine/plan.h"
#include "engine/range.h"
#include "platform/files.h"
#include "platform/ways.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kUnknown = platform::kUnknownLength;
constexpr uint64_t kExt4 = EXT4_SUPER_MAGIC;
constexpr uint64_t kXfs = XFS_SUPER_MAGIC;
constexpr uint64_t kBtrfs = BTRFS_SUPER_MAGIC;
constexpr uint64_t kTmpfs = TMPFS_MAGIC;
constexpr uint64_t kNfs = NFS_SUPER_MAGIC;
constexpr uint64_t kSmb2 = SMB2_SUPER_MAGIC;
constexpr uint64_t kCifs = CIFS_SUPER_MAGIC;
constexpr uint64_t kPipeFs = 0x50495045;  // not in <linux/magic.h>
constexpr uint64_t kDevices = 0x62646576;  // bdev
constexpr uint64_t kNotTold = 0;

using platform::FileKind;
using OF = OutputForm;

platform::FileFacts file(uint64_t file_system, int64_t length, FileKind kind = FileKind::kRegular,
                         int64_t block_size = 4096) {
  platform::FileFacts facts;
  facts.kind = kind;
  facts.file_system = file_system;
  facts.block_size = block_size;
  facts.length = length;
  return facts;
}
platform::FileFacts pipe_end() { return file(kPipeFs, kUnknown, FileKind::kOther); }
platform::FileFacts block_device(int64_t length) { return file(kDevices, length, FileKind::kBlockDevice); }
// An output is asked for no length.
platform::FileFacts output(uint64_t file_system) { return file(file_system, kUnknown); }

// What the plan reserves of the output's space.
enum class Reserved {
  kNothing,
  kTheRange,             // the whole range, as resolved
  kWhatTheSourceHolds,  // from the offset up to the source's end, short of the count
};
using R = Reserved;

struct PlanRow {
  const char* name;
  platform::FileFacts source, out;
  OutputForm form;
  bool unnamed;  // a private file with no name until it is sealed
  int64_t offset, count;  // as typed: count 0 runs to the end
  bool hole;              // the range holds a hole of the source
  // What the plan says.
  const char* way;
  Reserved reserved;
  int64_t chunk;
  // The output's write-back follows the copy, by the window that the file
  // systems' ways give; none before the sync otherwise.
  bool written_back = false;
};

void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.name; }

const char kBuffer[] = "the buffer";
const char kShared[] = "shared by 4096, then the buffer";
const char kServer[] = "the kernel's copy";
const char kSharedThenServer[] = "shared by 4096, then the kernel's copy";
const char kHoles[] = "holes kept, the buffer";
const char kHolesShared[] = "holes kept, shared by 4096, then the buffer";

constexpr int64_t k3M = 3 * kMiB;
constexpr int64_t kWholeChunk = static_cast<int64_t>(kChunk);

const PlanRow kPlans[] = {
    // Into ext4 the buffer goes, the range reserved first; from a block
    // boundary the file system is asked to share it before that.
    {"ext4, unaligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, R::kTheRange,
     kWholeChunk},
    {"ext4, block-aligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4096, k3M, false, kShared,
     R::kTheRange, kWholeChunk},
    {"ext4, inside the first block", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 512, k3M, false, kBuffer,
     R::kTheRange, kWholeChunk},
    // Aligned to the source's own block size, not to a page.
    {"XFS of 1024-byte blocks, aligned to one", file(kXfs, 4 * kMiB, FileKind::kRegular, 1024), output(kXfs),
     OF::kNamed, false, 1024, k3M, false, "shared by 1024, then the buffer", R::kNothing, kWholeChunk},
    {"a file system that gives no block size", file(kExt4, 4 * kMiB, FileKind::kRegular, 0), output(kExt4), OF::kNamed,
     false, 4096, k3M, false, kBuffer, R::kTheRange, kWholeChunk},
    // Sizes: a job of a page at most is one read and one write.
    {"one byte", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 1, false, kBuffer, R::kNothing, 1},
    {"exactly a page", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 4096, false, kBuffer, R::kNothing,
     4096},
    {"a page and a byte", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 4097, false, kBuffer,
     R::kTheRange, 4097},
    {"a little under the chunk", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, kWholeChunk - 1, false,
     kBuffer, R::kTheRange, kWholeChunk - 1},
    {"to the end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 0, false, kBuffer, R::kTheRange,
     kWholeChunk},
    // What is reserved is what the source holds past the offset, however
    // large the count.
    {"a count past the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 1000000000000,
     false, kBuffer, R::kWhatTheSourceHolds, kWholeChunk},
    {"a count past the end of a small source", file(kExt4, 10), output(kExt4), OF::kNamed, false, 0, 1000000000000,
     false, kShared, R::kNothing, kWholeChunk},
    {"an offset at the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4 * kMiB, k3M, false,
     kShared, R::kNothing, kWholeChunk},
    {"an offset past the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 5 * kMiB + 1, k3M,
     false, kBuffer, R::kNothing, kWholeChunk},
    // The output's file system decides whether reserving pays, not the
    // source's.
    {"into btrfs", file(kBtrfs, 4 * kMiB), output(kBtrfs), OF::kNamed, false, 100, k3M, false, kBuffer, R::kNothing,
     kWholeChunk},
    {"into XFS", file(kXfs, 4 * kMiB), output(kXfs), OF::kNamed, false, 100, k3M, false, kBuffer, R::kNothing,
     kWholeChunk},
    {"into tmpfs", file(kTmpfs, 4 * kMiB), output(kTmpfs), OF::kNamed, false, 100, k3M, false, kBuffer, R::kNothing,
     kWholeChunk},
    {"into btrfs from ext4", file(kExt4, 4 * kMiB), output(kBtrfs), OF::kNamed, false, 100, k3M, false, kBuffer,
     R::kNothing, kWholeChunk},
    {"into ext4 from btrfs", file(kBtrfs, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer,
     R::kTheRange, kWholeChunk},
    {"into ext4 from tmpfs", file(kTmpfs, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer,
     R::kTheRange, kWholeChunk},
    {"into a file system not told", file(kExt4, 4 * kMiB), output(kNotTold), OF::kNamed, false, 100, k3M, false,
     kBuffer, R::kTheRange, kWholeChunk},
    // The kernel's copy goes where the file server copies: both files on
    // the same kind of server, from any offset.
    {"NFS to NFS", file(kNfs, 4 * kMiB), output(kNfs), OF::kNamed, false, 100, k3M, false, kServer, R::kTheRange,
     kWholeChunk},
    {"NFS to NFS, block-aligned", file(kNfs, 4 * kMiB), output(kNfs), OF::kNamed, false, 4096, k3M, false,
     kSharedThenServer, R::kTheRange, kWholeChunk},
    {"SMB to SMB", file(kSmb2, 4 * kMiB), output(kSmb2), OF::kNamed, false, 100, k3M, false, kServer, R::kTheRange,
     kWholeChunk},
    {"CIFS to CIFS", file(kCifs, 4 * kMiB), output(kCifs), OF::kNamed, false, 100, k3M, false, kServer, R::kTheRange,
     kWholeChunk},
    {"NFS to ext4", file(kNfs, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, R::kTheRange,
     kWholeChunk},
    {"ext4 to NFS", file(kExt4, 4 * kMiB), output(kNfs), OF::kNamed, false, 100, k3M, false, kBuffer, R::kTheRange,
     kWholeChunk},
    {"NFS to SMB", file(kNfs, 4 * kMiB), output(kSmb2), OF::kNamed, false, 100, k3M, false, kBuffer, R::kTheRange,
     kWholeChunk},
    // From a source of unknown length nothing is reserved; the buffer is
    // large enough for what is read to reach the offset.
    {"from a pipe", pipe_end(), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, R::kNothing, kWholeChunk},
    {"from a pipe, to its end", pipe_end(), output(kExt4), OF::kNamed, false, 100, 0, false, kBuffer, R::kNothing,
     kWholeChunk},
    {"from a pipe, a small range far in", pipe_end(), output(kExt4), OF::kNamed, false, 5 * kMiB, 100, false, kBuffer,
     R::kNothing, kWholeChunk},
    {"from a pipe, a small range near its start", pipe_end(), output(kExt4), OF::kNamed, false, 10, 100, false, kBuffer,
     R::kNothing, 100},
    {"from a pipe on NFS", file(kNfs, kUnknown, FileKind::kOther), output(kNfs), OF::kNamed, false, 100, k3M, false,
     kBuffer, R::kNothing, kWholeChunk},
    // A block device's length is known: what it holds is reserved. It
    // shares nothing and keeps no holes.
    {"from a block device", block_device(4 * kMiB), output(kExt4), OF::kNamed, false, 4096, k3M, true, kBuffer,
     R::kTheRange, kWholeChunk},
    {"from a block device, past its end", block_device(4 * kMiB), output(kExt4), OF::kNamed, false, 4096, 100 * kMiB,
     false, kBuffer, R::kWhatTheSourceHolds, kWholeChunk},
    // Into a pipe or a device only the buffer goes.
    {"into a pipe", file(kExt4, 4 * kMiB), pipe_end(), OF::kNamed, false, 4096, k3M, true, kBuffer, R::kNothing,
     kWholeChunk},
    {"into a block device", file(kExt4, 4 * kMiB), block_device(kUnknown), OF::kNamed, false, 4096, k3M, true, kBuffer,
     R::kNothing, kWholeChunk},
    // A private file with a name is never reserved: a run killed with
    // SIGKILL would leave it behind holding the space. One that has no name
    // until it is sealed is.
    {"OUTPUT.TMP", file(kExt4, 4 * kMiB), output(kExt4), OF::kTemp, false, 100, k3M, false, kBuffer, R::kNothing,
     kWholeChunk},
    {"OUTPUT.TMP, unnamed", file(kExt4, 4 * kMiB), output(kExt4), OF::kTemp, true, 100, k3M, false, kBuffer,
     R::kTheRange, kWholeChunk},
    {"in place", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, k3M, false, kBuffer, R::kNothing,
     kWholeChunk, true},
    {"in place, unnamed", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, true, 100, k3M, false, kBuffer,
     R::kTheRange, kWholeChunk, true},
    {"in place, unnamed, block-aligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, true, 4096, k3M, false,
     kShared, R::kTheRange, kWholeChunk, true},
    {"in place, unnamed, into btrfs", file(kBtrfs, 4 * kMiB), output(kBtrfs), OF::kInPlace, true, 100, k3M, false,
     kBuffer, R::kNothing, kWholeChunk, true},
    // Only in place is the output synced before its rename: there its
    // write-back follows the copy, by a window that the output's file
    // system decides, whatever the source is and however the bytes go.
    {"in place into XFS", file(kXfs, 4 * kMiB), output(kXfs), OF::kInPlace, false, 100, k3M, false, kBuffer,
     R::kNothing, kWholeChunk, true},
    {"in place into btrfs", file(kBtrfs, 4 * kMiB), output(kBtrfs), OF::kInPlace, false, 100, k3M, false, kBuffer,
     R::kNothing, kWholeChunk, true},
    {"in place into ext4 from XFS", file(kXfs, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, k3M, false, kBuffer,
     R::kNothing, kWholeChunk, true},
    {"in place into a file system not told", file(kExt4, 4 * kMiB), output(kNotTold), OF::kInPlace, false, 100, k3M,
     false, kBuffer, R::kNothing, kWholeChunk, true},
    {"in place into tmpfs", file(kTmpfs, 4 * kMiB), output(kTmpfs), OF::kInPlace, false, 100, k3M, false, kBuffer,
     R::kNothing, kWholeChunk},
    {"in place, NFS to NFS", file(kNfs, 4 * kMiB), output(kNfs), OF::kInPlace, false, 100, k3M, false, kServer,
     R::kNothing, kWholeChunk, true},
    {"in place, a hole", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, k3M, true, kHoles, R::kNothing,
     kWholeChunk, true},
    {"in place, from a source of unknown length", file(kExt4, kUnknown), output(kExt4), OF::kInPlace, false, 100, k3M,
     false, kBuffer, R::kNothing, kWholeChunk, true},
    {"in place, to the end", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, 0, false, kBuffer,
     R::kNothing, kWholeChunk, true},
    // A range that holds a hole keeps it, and is not reserved: the
    // reservation would fill the holes.
    {"a hole", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, true, kHoles, R::kNothing,
     kWholeChunk},
    {"a hole, block-aligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4096, k3M, true, kHolesShared,
     R::kNothing, kWholeChunk},
    // A count past the source's end keeps the holes up to that end.
    {"a hole, a count past the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, INT64_MAX,
     true, kHoles, R::kNothing, kWholeChunk},
    {"a hole, an offset at the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4 * kMiB + 1,
     k3M, true, kBuffer, R::kNothing, kWholeChunk},
    {"a hole, NFS to NFS", file(kNfs, 4 * kMiB), output(kNfs), OF::kNamed, false, 100, k3M, true,
     "holes kept, the kernel's copy", R::kNothing, kWholeChunk},
};

// The way, as a row names it.
std::string way_of(const Plan& plan) {
  std::string way = plan.sparse ? "holes kept, " : "";
  if (plan.clone_block > 0) way += "shared by " + std::to_string(plan.clone_block) + ", then ";
  return way + (plan.server_copies ? "the kernel's copy" : "the buffer");
}

class Plans : public ::testing::TestWithParam<PlanRow> {};

TEST_P(Plans, FromTheFactsAlone) {
  const PlanRow& row = GetParam();
  Range range;
  ASSERT_EQ(resolve_range(row.offset, row.count, row.source.length, &range), Status::kOk);
  PlanFacts facts;
  facts.source = row.source;
  facts.output = row.out;
  facts.form = row.form;
  facts.output_unnamed = row.unnamed;
  facts.range_has_hole = row.hole;
  const Plan plan = plan_copy(facts, range);
  EXPECT_EQ(way_of(plan), row.way);
  int64_t reservation = 0;
  if (row.reserved == R::kTheRange) reservation = range.count;
  if (row.reserved == R::kWhatTheSourceHolds) {
    ASSERT_LT(row.source.length - range.offset, range.count) << "the source holds the whole range";
    reservation = row.source.length - range.offset;
  }
  EXPECT_EQ(plan.reservation, reservation);
  EXPECT_EQ(static_cast<int64_t>(plan.chunk), row.chunk);
  const int64_t window = platform::file_system_ways(row.source, row.out).writeback_window;
  if (row.written_back) {
    EXPECT_GT(window, 0) << "a window the file systems' ways give";
  }
  EXPECT_EQ(plan.writeback_window, row.written_back ? window : 0);
}

// Into a regular output, the output's file system alone decides whether
// reserving pays and the write-back's window, whatever file system the
// source is on; the kernel's copy goes where both are on one kind of file
// server.
TEST(FileSystemWays, TheOutputsFileSystemDecidesBeyondTheServersCopy) {
  const uint64_t kinds[] = {kExt4, kXfs, kBtrfs, kTmpfs, kNfs, kSmb2, kCifs, kNotTold};
  for (uint64_t out : kinds) {
    const platform::FileSystemWays own = platform::file_system_ways(file(out, 0), output(out));
    for (uint64_t in : kinds) {
      const platform::FileSystemWays ways = platform::file_system_ways(file(in, 0), output(out));
      EXPECT_EQ(ways.reserve_pays, own.reserve_pays) << in << " into " << out;
      EXPECT_EQ(ways.writeback_window, own.writeback_window) << in << " into " << out;
      if (in != out) {
        EXPECT_FALSE(ways.copies_on_server) << in << " into " << out;
      }
    }
  }
}

// Where the sparse copy stops: at the range's end, or at the source's, even
// where offset + count would not fit in 64 bits.
TEST(SparseEnd, TheRangesEndOrTheSourcesWhicheverComesFirst) {
  struct Case {
    int64_t length, offset, count, end;
  } cases[] = {
      {1000, 100, 900, 1000},
      {1000, 100, 899, 999},
      {1000, 100, 901, 1000},
      {1000, 999, INT64_MAX, 1000},
      {INT64_MAX, 1, INT64_MAX, INT64_MAX},
      {INT64_MAX, 1, INT64_MAX - 1, INT64_MAX},
      {INT64_MAX, 1, INT64_MAX - 2, INT64_MAX - 1},
  };
  for (const Case& c : cases) {
    Range range;
    range.offset = c.offset;
    range.count = c.count;
    EXPECT_EQ(sparse_end(file(kExt4, c.length), range), c.end) << c.length << " " << c.offset << " " << c.count;
  }
}

std::string row_name(const ::testing::TestParamInfo<PlanRow>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c)
    name += (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Each, Plans, ::testing::ValuesIn(kPlans), row_name);

}  // namespace
