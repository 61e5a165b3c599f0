// File-system calls on Linux and other POSIX systems.
#include "console/files.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace console {

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  if (!S_ISREG(st.st_mode)) return kUnknownLength;
  if (st.st_size > 0) return static_cast<int64_t>(st.st_size);
  // Files under /proc and the like say 0 and still hold data.
  char probe;
  ssize_t n;
  do {
    n = pread(fd, &probe, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0 ? 0 : kUnknownLength;
}

const char* path_separators() { return "/"; }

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

int open_source(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int probe_existing(const char* path, bool* exists) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    *exists = true;
    return fd;
  }
  // A file we may not read is still a file that would be overwritten.
  struct stat st;
  *exists = stat(path, &st) == 0;
  return -1;
}

int open_named_output(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
}

int open_private_output(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0666);
  if (fd < 0) return -1;
  if (!is_regular_file(fd)) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int create_unique_beside(const std::string& beside, std::string* made) {
  std::string dir = directory_of(beside);
  std::vector<char> name(dir.begin(), dir.end());
  const char kPattern[] = "/OUTPUT.TMP.XXXXXX";
  name.insert(name.end(), kPattern, kPattern + sizeof kPattern);  // with the NUL
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  made->assign(name.data());
  return fd;
}

bool copy_owner_and_mode(int from, int to) {
  struct stat st;
  if (fstat(from, &st) != 0) return false;
  // Owner first: changing it clears the set-id bits that fchmod then sets.
  // Without the right to give the file away, it keeps ours and at least the
  // group is tried.
  bool owned = fchown(to, st.st_uid, st.st_gid) == 0 ||
               fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
  return fchmod(to, st.st_mode & 07777) == 0 && owned;
}

bool sync_file(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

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

bool set_length(int fd, int64_t size) {
  int rc;
  do {
    rc = ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool has_hole(int fd, int64_t from, int64_t end) {
#ifdef SEEK_HOLE
  // Asking moves the file position; put it back. (find_data leaves it moved:
  // its caller seeks next anyway.)
  off_t here = lseek(fd, 0, SEEK_CUR);
  off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (here >= 0) lseek(fd, here, SEEK_SET);
  return hole >= 0 && hole < end;
#else
  (void)fd;
  (void)from;
  (void)end;
  return false;
#endif
}

bool find_data(int fd, int64_t from, int64_t* data, int64_t* hole) {
#ifdef SEEK_DATA
  off_t d = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (d < 0) return false;  // ENXIO: nothing but a hole up to the end
  off_t h = lseek(fd, d, SEEK_HOLE);
  if (h < 0) return false;
  *data = d;
  *hole = h;
  return true;
#else
  *data = from;
  *hole = file_length(fd);
  return *hole > from;
#endif
}

bool replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  int dir = ::open(directory_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool synced = sync_file(dir);
  ::close(dir);
  return synced;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace console
