// The kernel's own copies on Linux, the one POSIX system snipx is built for:
// the shared clone, copy_file_range, preallocation, the early write-back,
// and which of them pays where.
#include "platform/ways.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/io.h"

namespace platform {

bool preallocate(int fd, int64_t offset, int64_t size) {
  return size > 0 &&
         fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0;
}

bool clone_range(int in, int64_t in_offset, int out, int64_t out_offset, int64_t size) {
  // A length of 0 would mean "to the source's end".
  if (size <= 0) return false;
  struct file_clone_range range = {};
  range.src_fd = in;
  range.src_offset = static_cast<uint64_t>(in_offset);
  range.src_length = static_cast<uint64_t>(size);
  range.dest_offset = static_cast<uint64_t>(out_offset);
  return retrying([&] { return ioctl(out, FICLONERANGE, &range); }) == 0;
}

int64_t kernel_copy(int in, int out, size_t size) {
  return retrying([&] { return copy_file_range(in, nullptr, out, nullptr, size, 0); });
}

namespace {

Writeback write_back(int fd, int64_t offset, int64_t size, unsigned flags) {
  if (retrying([&] {
        return sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), flags);
      }) == 0)
    return Writeback::kDone;
  return errno == EINVAL || errno == ENOSYS || errno == ESPIPE ? Writeback::kRefused : Writeback::kFailed;
}

}  // namespace

Writeback start_writeback(int fd, int64_t offset, int64_t size) {
  return write_back(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}

Writeback wait_writeback(int fd, int64_t offset, int64_t size) {
  return write_back(fd, offset, size,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

FileSystemWays file_system_ways(const FileFacts& in, const FileFacts& out) {
  FileSystemWays ways;
  // A file system that could not be told (0) is none of those below.
  const uint64_t in_type = in.file_system;
  const uint64_t out_type = out.file_system;
  const uint64_t kCopyOnServer[] = {NFS_SUPER_MAGIC, CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC};
  for (uint64_t server : kCopyOnServer)
    if (in_type == server && out_type == server) ways.copies_on_server = true;
  // Timed on Linux 7.3 (doc/design.md, the ways bytes take): into btrfs, XFS
  // and tmpfs reserving first did not pay; tmpfs's reservation takes and
  // clears memory pages before a byte is copied. Into ext4 it paid, and the
  // file systems not timed are left as ext4 is.
  const uint64_t kUnreserved[] = {BTRFS_SUPER_MAGIC, XFS_SUPER_MAGIC, TMPFS_MAGIC};
  for (uint64_t type : kUnreserved)
    if (out_type == type) ways.reserve_pays = false;
  // The write-back's window, timed in place on Linux 7.3 (doc/benchmarks.md,
  // the durable case) from 1 to 32 MiB: XFS did best with the largest,
  // btrfs with 4 MiB, ext4 alike from 4 to 8 MiB. tmpfs has no disk to
  // write back to.
  constexpr int64_t kMiB = int64_t{1} << 20;
  ways.writeback_window = 8 * kMiB;
  if (out_type == XFS_SUPER_MAGIC) ways.writeback_window = 32 * kMiB;
  if (out_type == BTRFS_SUPER_MAGIC) ways.writeback_window = 4 * kMiB;
  if (out_type == TMPFS_MAGIC) ways.writeback_window = 0;
  return ways;
}

}  // namespace platform
