// The kernel's own copies on Linux: copy_file_range, the splice relay,
// preallocation.
#include "platform/kernel_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

bool preallocate(int fd, int64_t size) {
#ifdef __linux__
  return size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
#else
  (void)fd;
  (void)size;
  return false;
#endif
}

int64_t kernel_copy(int in, int out, size_t size) {
#ifdef __linux__
  ssize_t n;
  do {
    n = copy_file_range(in, nullptr, out, nullptr, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
#else
  (void)in;
  (void)out;
  (void)size;
  return -1;
#endif
}

bool open_relay(Relay& relay, size_t size) {
#ifdef __linux__
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  relay.from = ends[0];
  relay.to = ends[1];
  relay.size = size;
  // An unprivileged user may be held to smaller pipes (pipe-max-size,
  // pipe-user-pages-soft).
  if (size <= static_cast<size_t>(INT32_MAX) && fcntl(relay.to, F_SETPIPE_SZ, static_cast<int>(size)) >= 0)
    return true;
  close_relay(relay);
#else
  (void)relay;
  (void)size;
#endif
  return false;
}

void close_relay(Relay& relay) {
  if (relay.from >= 0) close(relay.from);
  if (relay.to >= 0) close(relay.to);
  relay = Relay();
}

int64_t relay_copy(Relay& relay, int in, int out, size_t size) {
#ifdef __linux__
  if (relay.from < 0) return -1;
  ssize_t n;
  do {
    n = splice(in, nullptr, relay.to, nullptr, std::min(size, relay.size), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  ssize_t moved = 0;
  while (moved < n) {
    ssize_t m = splice(relay.from, nullptr, out, nullptr, static_cast<size_t>(n - moved), 0);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) break;
    moved += m;
  }
  if (moved < n) close_relay(relay);
  return moved > 0 ? moved : -1;
#else
  (void)relay;
  (void)in;
  (void)out;
  (void)size;
  return -1;
#endif
}

// The fundamental block size (f_frsize, on Linux the same as statfs'
// f_bsize on ext4, XFS and btrfs), not st_blksize: st_blksize is the preferred
// I/O size, which XFS raises to its stripe width or allocation size
// (allocsize=, largeio) and network file systems to their transfer size,
// while sharing works in file-system blocks.
int64_t block_size(int fd) {
  struct statvfs st;
  if (fstatvfs(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.f_frsize);
}


}  // namespace platform
