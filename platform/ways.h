// The ways the kernel moves a file's bytes for snipx without them passing
// through the process (the shared clone, the kernel's copy), which of them
// pays on which file system, the reservation of the output's space, and the
// write-back of an output started while it is still being written.
// Every other byte goes through snipx's buffer. ways_posix.cpp and
// ways_win32.cpp implement it, and CMake picks the one for the
// platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

namespace platform {

// Reserves disk space for the bytes [offset, offset + size) of an output
// without changing its length, so that the file system can lay them out in
// one piece. Returns false where that is not supported; the copy goes on
// without it.
bool preallocate(int fd, int64_t offset, int64_t size);

// Has the file system share `size` bytes of `in` from `in_offset` as the
// bytes of `out` from `out_offset` (FICLONERANGE): at once and all of them,
// with no new space, or nothing at all. Both offsets and the size must be
// multiples of the source's block size (FileFacts). Returns false where it
// refuses: a file system that cannot share (ext4, tmpfs), two file systems,
// a source shorter than asked, an output in use as a swap file or a
// program, a platform without such a call, or a failure. Neither file
// position moves.
bool clone_range(int in, int64_t in_offset, int out, int64_t out_offset, int64_t size);

// Has the kernel copy up to `size` bytes from the file position of `in` to
// that of `out`, moving both, without the bytes passing through the process.
// Returns how many it copied, or 0 or -1 where it will not: other file
// systems, pipes, devices, /proc files, a platform without such a call, or the
// source at its end. The caller then moves the rest another way, in the end
// by reading and writing, which also tells a failing source from a failing
// output.
int64_t kernel_copy(int in, int out, size_t size);

// What a request to write back part of an output came to.
enum class Writeback {
  kDone,
  // The file, its file system or the platform has no such call (EINVAL,
  // ENOSYS, ESPIPE): nothing was written back early, and the final sync
  // does it all, as without the request.
  kRefused,
  // The write-back failed (EIO, ENOSPC). The kernel has then told this
  // descriptor of the error once: a later fsync of it may not tell it
  // again, so this is the output's failure, not to be passed over.
  kFailed,
};

// Starts writing back the bytes [offset, offset + size) of `fd` to the
// disk, without waiting for them.
Writeback start_writeback(int fd, int64_t offset, int64_t size);

// Waits until the bytes [offset, offset + size) of `fd` are written back,
// starting it for any that were written since their write-back began. Not a
// sync: the file's length and its metadata are not made durable by it.
Writeback wait_writeback(int fd, int64_t offset, int64_t size);

// Which ways pay between a source and a regular output, told by the types
// of their file systems.
struct FileSystemWays {
  // The file server copies for the kernel's copy (NFS 4.2, SMB): the bytes
  // never cross the network, where every other way fetches and sends them.
  bool copies_on_server = false;
  // Reserving the output's space first lays it out in one piece and fails
  // a job that will not fit before it is written. Into ext4 it paid; not
  // into btrfs, which reserves data space at each write anyway and lays out
  // large writes in large extents (there the reservation of a job that
  // follows one whose output was just removed can wait for the space to be
  // freed), nor into XFS, which allocates at write-back, nor into tmpfs,
  // where it takes memory pages at once.
  bool reserve_pays = true;
  // For an output synced before it takes its name: the write-back of every
  // window of this many bytes is started as soon as it is written, and the
  // one before it waited on, so that the disk writes while the copy goes on
  // and at most two windows are dirty (0: none started before the sync).
  int64_t writeback_window = 0;
};
FileSystemWays file_system_ways(const FileFacts& in, const FileFacts& out);

}  // namespace platform
