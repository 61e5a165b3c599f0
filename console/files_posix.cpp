// File-system calls on Linux and other POSIX systems.
#include "console/files.h"

#include "console/signals_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace console {

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The kernel's pseudo file systems make a file's bytes up as it is read; the
// size they report (often 4096, or 0) says nothing about them.
bool on_pseudo_file_system(int fd) {
#ifdef __linux__
  constexpr long kConfigfsMagic = 0x62656570;  // not in <linux/magic.h>
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  for (long type : {long{PROC_SUPER_MAGIC}, long{SYSFS_MAGIC}, long{DEBUGFS_MAGIC},
                    long{TRACEFS_MAGIC}, kConfigfsMagic, long{SECURITYFS_MAGIC}})
    if (static_cast<long>(fs.f_type) == type) return true;
#else
  (void)fd;
#endif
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

bool may_take_name(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

int create_private_beside(const std::string& beside, std::string* made) {
  std::string dir = directory_of(beside);
  std::vector<char> name(dir.begin(), dir.end());
  const char kPattern[] = "/OUTPUT.TMP.XXXXXX";
  name.insert(name.end(), kPattern, kPattern + sizeof kPattern);  // with the NUL
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  made->assign(name.data());
  return fd;
}

bool ownership_of(int fd, Ownership* ownership) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  ownership->owner = st.st_uid;
  ownership->group = st.st_gid;
  ownership->mode = st.st_mode & 07777;
  return true;
}

Ownership new_file_ownership() {
  mode_t mask = umask(0);
  umask(mask);
  Ownership ownership;
  ownership.mode = 0666 & ~mask;
  return ownership;
}

bool apply_ownership(int fd, const Ownership& ownership) {
  // Owner first: changing it clears the set-id bits that fchmod then sets.
  // Without the right to give the file away, it keeps ours and at least the
  // group is tried.
  bool owned = true;
  if (ownership.owner != -1 || ownership.group != -1) {
    uid_t owner = static_cast<uid_t>(ownership.owner);
    gid_t group = static_cast<gid_t>(ownership.group);
    owned = fchown(fd, owner, group) == 0 || fchown(fd, static_cast<uid_t>(-1), group) == 0;
  }
  return fchmod(fd, static_cast<mode_t>(ownership.mode)) == 0 && owned;
}

namespace {

// What the handlers need, set before they are installed: async-signal-safe
// code may read it but not build it.
sigset_t guarded;  // the signals whose handler is unlink_and_reraise
bool guarding = false;
struct sigaction guard_old_actions[NSIG];
char* volatile guarded_path = nullptr;

void unlink_and_reraise(int sig) {
  int saved = errno;
  if (char* path = guarded_path) unlink(path);
  // The earlier disposition takes over: the default ends the process, an
  // earlier handler runs. The raised signal is delivered as soon as this
  // handler returns.
  sigaction(sig, &guard_old_actions[sig], nullptr);
  raise(sig);
  errno = saved;
}

}  // namespace

void guard_private_file(const std::string& path) {
  release_private_file();
  guarded_path = strdup(path.c_str());
  if (guarded_path == nullptr) return;
  sigemptyset(&guarded);
  add_fatal_signals(&guarded);
  struct sigaction action = {};
  action.sa_handler = unlink_and_reraise;
  action.sa_mask = guarded;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&guarded, sig) == 1 && sigaction(sig, &action, &guard_old_actions[sig]) != 0)
      sigdelset(&guarded, sig);
  guarding = true;
}

void release_private_file() {
  if (guarding) {
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&guarded, sig) == 1) sigaction(sig, &guard_old_actions[sig], nullptr);
  }
  guarding = false;
  char* path = guarded_path;
  guarded_path = nullptr;
  free(path);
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

DataSearch find_data(int fd, int64_t from, int64_t* data, int64_t* hole) {
#ifdef SEEK_DATA
  off_t d = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (d < 0) return errno == ENXIO ? DataSearch::kHoleToEnd : DataSearch::kFailed;
  off_t h = lseek(fd, d, SEEK_HOLE);
  if (h < 0) return DataSearch::kFailed;
  *data = d;
  *hole = h;
  return DataSearch::kFound;
#else
  *data = from;
  *hole = file_length(fd);
  if (*hole == kUnknownLength) return DataSearch::kFailed;
  return *hole > from ? DataSearch::kFound : DataSearch::kHoleToEnd;
#endif
}

Replaced replace_file(const std::string& from, const std::string& to, int fd, bool durable) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Replaced::kNotRenamed;
  if (!durable) return Replaced::kDone;
  // A directory we may write but not read (mode 0300) cannot be opened for
  // its fsync; syncing its whole file system makes the rename durable too.
  int dir = ::open(directory_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced;
  if (dir >= 0) {
    synced = sync_file(dir);
    ::close(dir);
  } else {
#ifdef __linux__
    synced = syncfs(fd) == 0;
#else
    synced = false;
#endif
  }
  return synced ? Replaced::kDone : Replaced::kNotDurable;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace console
