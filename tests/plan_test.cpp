// The plan of a copy, from the two files' facts alone: which way the bytes
// take, what is reserved for them and how much the buffer takes at once,
// for each file system, form, alignment and size. The file systems are
// Linux's: this program is built with the tests on Linux only.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <linux/magic.h>

#include "engine/plan.h"
#include "engine/range.h"
#include "platform/files.h"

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

struct PlanRow {
  const char* name;
  platform::FileFacts source, out;
  OutputForm form;
  bool unnamed;  // a private file with no name until it is sealed
  int64_t offset, count;  // as typed: count 0 runs to the end
  bool hole;              // the range holds a hole of the source
  // What the plan says.
  const char* way;
  int64_t reservation;
  int64_t chunk;
  int64_t window = 0;  // the write-back's window (0: none before the sync)
};

void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.name; }

const char kBuffer[] = "the buffer";
const char kShared[] = "shared by 4096, then the buffer";
const char kServer[] = "the kernel's copy";
const char kSharedThenServer[] = "shared by 4096, then the kernel's copy";
const char kHoles[] = "holes kept, the buffer";
const char kHolesShared[] = "holes kept, shared by 4096, then the buffer";

constexpr int64_t k3M = 3 * kMiB;

const PlanRow kPlans[] = {
    // Into ext4 the buffer goes, the range reserved first; from a block
    // boundary the file system is asked to share it before that.
    {"ext4, unaligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, k3M, kMiB},
    {"ext4, block-aligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4096, k3M, false, kShared, k3M,
     kMiB},
    {"ext4, inside the first block", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 512, k3M, false,
     kBuffer, k3M, kMiB},
    // Aligned to the source's own block size, not to a page.
    {"XFS of 1024-byte blocks, aligned to one", file(kXfs, 4 * kMiB, FileKind::kRegular, 1024), output(kXfs),
     OF::kNamed, false, 1024, k3M, false, "shared by 1024, then the buffer", 0, kMiB},
    {"a file system that gives no block size", file(kExt4, 4 * kMiB, FileKind::kRegular, 0), output(kExt4),
     OF::kNamed, false, 4096, k3M, false, kBuffer, k3M, kMiB},
    // Sizes: a job of a page at most is one read and one write.
    {"one byte", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 1, false, kBuffer, 0, 1},
    {"exactly a page", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 4096, false, kBuffer, 0, 4096},
    {"a page and a byte", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 4097, false, kBuffer, 4097,
     4097},
    {"a little under the chunk", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, kMiB - 1, false,
     kBuffer, kMiB - 1, kMiB - 1},
    {"to the end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, 0, false, kBuffer, 4 * kMiB - 100,
     kMiB},
    // What is reserved is what the source holds past the offset, however
    // large the count.
    {"a count past the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100,
     1000000000000, false, kBuffer, 4 * kMiB - 100, kMiB},
    {"a count past the end of a small source", file(kExt4, 10), output(kExt4), OF::kNamed, false, 0, 1000000000000,
     false, kShared, 0, kMiB},
    {"an offset at the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4 * kMiB, k3M, false,
     kShared, 0, kMiB},
    {"an offset past the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 5 * kMiB + 1, k3M,
     false, kBuffer, 0, kMiB},
    // The output's file system decides whether reserving pays, not the
    // source's.
    {"into btrfs", file(kBtrfs, 4 * kMiB), output(kBtrfs), OF::kNamed, false, 100, k3M, false, kBuffer, 0, kMiB},
    {"into XFS", file(kXfs, 4 * kMiB), output(kXfs), OF::kNamed, false, 100, k3M, false, kBuffer, 0, kMiB},
    {"into tmpfs", file(kTmpfs, 4 * kMiB), output(kTmpfs), OF::kNamed, false, 100, k3M, false, kBuffer, 0, kMiB},
    {"into btrfs from ext4", file(kExt4, 4 * kMiB), output(kBtrfs), OF::kNamed, false, 100, k3M, false, kBuffer, 0,
     kMiB},
    {"into ext4 from btrfs", file(kBtrfs, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, k3M,
     kMiB},
    {"into ext4 from tmpfs", file(kTmpfs, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, k3M,
     kMiB},
    {"into a file system not told", file(kExt4, 4 * kMiB), output(kNotTold), OF::kNamed, false, 100, k3M, false,
     kBuffer, k3M, kMiB},
    // The kernel's copy goes where the file server copies: both files on
    // the same kind of server, from any offset.
    {"NFS to NFS", file(kNfs, 4 * kMiB), output(kNfs), OF::kNamed, false, 100, k3M, false, kServer, k3M, kMiB},
    {"NFS to NFS, block-aligned", file(kNfs, 4 * kMiB), output(kNfs), OF::kNamed, false, 4096, k3M, false,
     kSharedThenServer, k3M, kMiB},
    {"SMB to SMB", file(kSmb2, 4 * kMiB), output(kSmb2), OF::kNamed, false, 100, k3M, false, kServer, k3M, kMiB},
    {"CIFS to CIFS", file(kCifs, 4 * kMiB), output(kCifs), OF::kNamed, false, 100, k3M, false, kServer, k3M, kMiB},
    {"NFS to ext4", file(kNfs, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, k3M, kMiB},
    {"ext4 to NFS", file(kExt4, 4 * kMiB), output(kNfs), OF::kNamed, false, 100, k3M, false, kBuffer, k3M, kMiB},
    {"NFS to SMB", file(kNfs, 4 * kMiB), output(kSmb2), OF::kNamed, false, 100, k3M, false, kBuffer, k3M, kMiB},
    // From a source of unknown length nothing is reserved; the buffer is
    // large enough for what is read to reach the offset.
    {"from a pipe", pipe_end(), output(kExt4), OF::kNamed, false, 100, k3M, false, kBuffer, 0, kMiB},
    {"from a pipe, to its end", pipe_end(), output(kExt4), OF::kNamed, false, 100, 0, false, kBuffer, 0, kMiB},
    {"from a pipe, a small range far in", pipe_end(), output(kExt4), OF::kNamed, false, 5 * kMiB, 100, false,
     kBuffer, 0, kMiB},
    {"from a pipe, a small range near its start", pipe_end(), output(kExt4), OF::kNamed, false, 10, 100, false,
     kBuffer, 0, 100},
    {"from a pipe on NFS", file(kNfs, kUnknown, FileKind::kOther), output(kNfs), OF::kNamed, false, 100, k3M, false,
     kBuffer, 0, kMiB},
    // A block device's length is known: what it holds is reserved. It
    // shares nothing and keeps no holes.
    {"from a block device", block_device(4 * kMiB), output(kExt4), OF::kNamed, false, 4096, k3M, true, kBuffer, k3M,
     kMiB},
    {"from a block device, past its end", block_device(4 * kMiB), output(kExt4), OF::kNamed, false, 4096,
     100 * kMiB, false, kBuffer, 4 * kMiB - 4096, kMiB},
    // Into a pipe or a device only the buffer goes.
    {"into a pipe", file(kExt4, 4 * kMiB), pipe_end(), OF::kNamed, false, 4096, k3M, true, kBuffer, 0, kMiB},
    {"into a block device", file(kExt4, 4 * kMiB), block_device(kUnknown), OF::kNamed, false, 4096, k3M, true,
     kBuffer, 0, kMiB},
    // A private file with a name is never reserved: a run killed with
    // SIGKILL would leave it behind holding the space. One that has no name
    // until it is sealed is.
    {"OUTPUT.TMP", file(kExt4, 4 * kMiB), output(kExt4), OF::kTemp, false, 100, k3M, false, kBuffer, 0, kMiB},
    {"OUTPUT.TMP, unnamed", file(kExt4, 4 * kMiB), output(kExt4), OF::kTemp, true, 100, k3M, false, kBuffer, k3M,
     kMiB},
    {"in place", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, k3M, false, kBuffer, 0, kMiB,
     8 * kMiB},
    {"in place, unnamed", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, true, 100, k3M, false, kBuffer, k3M,
     kMiB, 8 * kMiB},
    {"in place, unnamed, block-aligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, true, 4096, k3M, false,
     kShared, k3M, kMiB, 8 * kMiB},
    {"in place, unnamed, into btrfs", file(kBtrfs, 4 * kMiB), output(kBtrfs), OF::kInPlace, true, 100, k3M, false,
     kBuffer, 0, kMiB, 4 * kMiB},
    // Only in place is the output synced before its rename: there its
    // write-back follows the copy, by a window that the output's file
    // system decides, whatever the source is and however the bytes go.
    {"in place into XFS", file(kXfs, 4 * kMiB), output(kXfs), OF::kInPlace, false, 100, k3M, false, kBuffer, 0, kMiB,
     32 * kMiB},
    {"in place into btrfs", file(kBtrfs, 4 * kMiB), output(kBtrfs), OF::kInPlace, false, 100, k3M, false, kBuffer, 0,
     kMiB, 4 * kMiB},
    {"in place into ext4 from XFS", file(kXfs, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, k3M, false,
     kBuffer, 0, kMiB, 8 * kMiB},
    {"in place into a file system not told", file(kExt4, 4 * kMiB), output(kNotTold), OF::kInPlace, false, 100, k3M,
     false, kBuffer, 0, kMiB, 8 * kMiB},
    {"in place into tmpfs", file(kTmpfs, 4 * kMiB), output(kTmpfs), OF::kInPlace, false, 100, k3M, false, kBuffer, 0,
     kMiB, 0},
    {"in place, NFS to NFS", file(kNfs, 4 * kMiB), output(kNfs), OF::kInPlace, false, 100, k3M, false, kServer, 0,
     kMiB, 8 * kMiB},
    {"in place, a hole", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, k3M, true, kHoles, 0, kMiB,
     8 * kMiB},
    {"in place, from a source of unknown length", file(kExt4, kUnknown), output(kExt4), OF::kInPlace, false, 100, k3M,
     false, kBuffer, 0, kMiB, 8 * kMiB},
    {"in place, to the end", file(kExt4, 4 * kMiB), output(kExt4), OF::kInPlace, false, 100, 0, false, kBuffer, 0,
     kMiB, 8 * kMiB},
    // A range that holds a hole keeps it, and is not reserved: the
    // reservation would fill the holes.
    {"a hole", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100, k3M, true, kHoles, 0, kMiB},
    {"a hole, block-aligned", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4096, k3M, true,
     kHolesShared, 0, kMiB},
    // A count past the source's end keeps the holes up to that end.
    {"a hole, a count past the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 100,
     INT64_MAX, true, kHoles, 0, kMiB},
    {"a hole, an offset at the source's end", file(kExt4, 4 * kMiB), output(kExt4), OF::kNamed, false, 4 * kMiB + 1,
     k3M, true, kBuffer, 0, kMiB},
    {"a hole, NFS to NFS", file(kNfs, 4 * kMiB), output(kNfs), OF::kNamed, false, 100, k3M, true,
     "holes kept, the kernel's copy", 0, kMiB},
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
  EXPECT_EQ(plan.reservation, row.reservation);
  EXPECT_EQ(static_cast<int64_t>(plan.chunk), row.chunk);
  EXPECT_EQ(plan.writeback_window, row.window);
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
