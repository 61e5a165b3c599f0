// File-system calls on Linux, the one POSIX system snipx is built for:
// opening, identity, length, holes, syncing.
#include "platform/files.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/io.h"

namespace platform {

namespace {

// Near the largest file size, kernels round their answers about holes up to
// a block that would end past it: btrfs answers a hole at 2^63, which an
// off_t holds as a negative number, and tmpfs on some kernels "no more
// data" for data that is there. A range that ends this close to it is not
// asked about.
constexpr int64_t kTrustedEnd = INT64_MAX - 4096;

// The kernel's pseudo file systems make a file's bytes up as it is read; the
// size they report (often 4096, or 0) says nothing about them.
bool on_pseudo_file_system(int fd) {
  constexpr long kConfigfsMagic = 0x62656570;  // not in <linux/magic.h>
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  for (long type : {long{PROC_SUPER_MAGIC}, long{SYSFS_MAGIC}, long{DEBUGFS_MAGIC},
                    long{TRACEFS_MAGIC}, kConfigfsMagic, long{SECURITYFS_MAGIC}})
    if (static_cast<long>(fs.f_type) == type) return true;
  return false;
}

}  // namespace

int64_t file_length(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return kUnknownLength;
  if (S_ISBLK(st.st_mode)) {
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (here >= 0) lseek(fd, here, SEEK_SET);
    return end >= 0 ? static_cast<int64_t>(end) : kUnknownLength;
  }
  if (!S_ISREG(st.st_mode) || on_pseudo_file_system(fd)) return kUnknownLength;
  if (st.st_size > 0) return static_cast<int64_t>(st.st_size);
  // Files under /proc and the like say 0 and still hold data.
  char probe;
  return retrying([&] { return pread(fd, &probe, 1, 0); }) == 0 ? 0 : kUnknownLength;
}

const char* path_separators() { return "/"; }

size_t drive_prefix_length(const std::string&) { return 0; }

bool file_id(int fd, FileId* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool path_file_id(const char* path, FileId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool is_regular_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool name_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int open_named_output(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
}


bool sync_file(int fd) { return retrying([&] { return fsync(fd); }) == 0; }


bool set_length(int fd, int64_t size) {
  return retrying([&] { return ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

bool has_hole(int fd, int64_t from, int64_t end) {
  if (end > kTrustedEnd) return false;
  // Asking moves the file position; put it back. (find_data leaves it moved:
  // its caller seeks next anyway.)
  off_t here = lseek(fd, 0, SEEK_CUR);
  off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (here >= 0) lseek(fd, here, SEEK_SET);
  return hole >= from && hole < end && hole <= file_length(fd);
}

DataSearch find_data(int fd, int64_t from, int64_t* data, int64_t* hole) {
  const int64_t length = file_length(fd);
  if (length == kUnknownLength) return DataSearch::kFailed;
  errno = 0;
  off_t d = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (d == -1 && errno == ENXIO) return DataSearch::kHoleToEnd;
  if (d == -1 && errno != 0) return DataSearch::kFailed;
  errno = 0;
  off_t h = d >= from && d < length ? lseek(fd, d, SEEK_HOLE) : -1;
  if (h == -1 && errno != 0) return DataSearch::kFailed;
  if (d >= from && d < length && h > d && h <= length) {
    *data = d;
    *hole = h;
    return DataSearch::kFound;
  }
  // An answer that cannot be true (negative, or past the end) says nothing
  // about where the holes are: what is left counts as data.
  *data = from;
  *hole = length;
  return length > from ? DataSearch::kFound : DataSearch::kHoleToEnd;
}


}  // namespace platform
