// File-system calls on Linux, the one POSIX system snipx is built for:
// opening, identity, length, holes, syncing.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/io.h"
#include "platform/paths.h"

namespace platform {

namespace {

// Near the largest file size, kernels round their answers about holes up to
// a block that would end past it: btrfs answers a hole at 2^63, which an
// off_t holds as a negative number, and tmpfs on some kernels "no more
// data" for data that is there. What lies this close to it is not asked
// about: it counts as data.
constexpr int64_t kTrustedEnd = INT64_MAX - 4096;

// The kernel's pseudo file systems make a file's bytes up as it is read; the
// size they report (often 4096, or 0) says nothing about them.
bool on_pseudo_file_system(uint64_t type) {
  constexpr uint64_t kConfigfsMagic = 0x62656570;  // not in <linux/magic.h>
  for (uint64_t pseudo : {uint64_t{PROC_SUPER_MAGIC}, uint64_t{SYSFS_MAGIC}, uint64_t{DEBUGFS_MAGIC},
                          uint64_t{TRACEFS_MAGIC}, kConfigfsMagic, uint64_t{SECURITYFS_MAGIC}})
    if (type == pseudo) return true;
  return false;
}

// The length of a file of `kind` and file system type `fs_type` whose size,
// as fstat gave it, is `size`.
int64_t length_of(int fd, FileKind kind, uint64_t fs_type, off_t size) {
  if (kind == FileKind::kBlockDevice) {
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (here >= 0) lseek(fd, here, SEEK_SET);
    return end >= 0 ? static_cast<int64_t>(end) : kUnknownLength;
  }
  if (kind != FileKind::kRegular || on_pseudo_file_system(fs_type)) return kUnknownLength;
  if (size > 0) return static_cast<int64_t>(size);
  // Files under /proc and the like say 0 and still hold data.
  char probe;
  return retrying([&] { return pread(fd, &probe, 1, 0); }) == 0 ? 0 : kUnknownLength;
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  return FileKind::kOther;
}

void read_file_system(int fd, FileFacts* facts) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return;
  // Unsigned at its own width: a 32-bit build's f_type holds btrfs's
  // 0x9123683e as a negative number.
  facts->file_system = static_cast<std::make_unsigned_t<decltype(fs.f_type)>>(fs.f_type);
  // As fstatvfs gives f_frsize: statfs's, or where the file system leaves it
  // 0, f_bsize (the same on ext4, XFS and btrfs).
  facts->block_size = static_cast<int64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
}

bool read_facts(int fd, FileFacts* facts, struct stat* st) {
  if (fstat(fd, st) != 0) return false;
  facts->kind = kind_of(st->st_mode);
  facts->id.device = static_cast<uint64_t>(st->st_dev);
  facts->id.inode = static_cast<uint64_t>(st->st_ino);
  facts->permissions = static_cast<uint32_t>(st->st_mode & 0777);
  read_file_system(fd, facts);
  return true;
}

}  // namespace

bool read_file_facts(int fd, FileFacts* facts) {
  struct stat st;
  if (!read_facts(fd, facts, &st)) return false;
  facts->length = length_of(fd, facts->kind, facts->file_system, st.st_size);
  return true;
}

bool read_output_facts(int fd, FileFacts* facts) {
  struct stat st;
  return read_facts(fd, facts, &st);
}

FileFacts new_file_facts(int fd) {
  FileFacts facts;
  facts.kind = FileKind::kRegular;
  facts.length = 0;
  read_file_system(fd, &facts);
  return facts;
}

int64_t current_length(int fd, const FileFacts& facts) {
  // Only a regular file's length is fstat's to tell.
  struct stat st = {};
  if (facts.kind == FileKind::kRegular && fstat(fd, &st) != 0) return kUnknownLength;
  return length_of(fd, facts.kind, facts.file_system, st.st_size);
}

bool path_file_id(const char* path, FileId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool resolve_final_link(const std::string& path, std::string* resolved) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *resolved = path;
    return true;
  }
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  *resolved = real;
  free(real);
  return true;
}

bool name_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

namespace {

bool is_stdout_file(const struct stat& st) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && !S_ISCHR(out.st_mode) && out.st_dev == st.st_dev &&
         out.st_ino == st.st_ino;
}

}  // namespace

bool is_standard_output(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && is_stdout_file(st);
}

bool leads_to_standard_output(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && is_stdout_file(st);
}

Descriptor open_named_output(const char* path, uint32_t permissions) {
  // Known by its name, stdout's file is not even opened: a FIFO whose
  // reader has gone would wait there for another. A name moved there
  // meanwhile is found by the file opened, before O_TRUNC's work is done
  // by hand.
  if (leads_to_standard_output(path)) return Descriptor();
  Descriptor out(::open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(permissions & 0777)));
  if (!out.is_open()) return out;
  struct stat st;
  if (fstat(out.get(), &st) != 0 || is_stdout_file(st)) return Descriptor();
  // Only a regular file has a length to cut; O_TRUNC leaves the others be.
  if (S_ISREG(st.st_mode) && st.st_size != 0 && !set_length(out.get(), 0)) return Descriptor();
  return out;
}

bool sync_file(int fd) { return retrying([&] { return fsync(fd); }) == 0; }

bool set_length(int fd, int64_t size) {
  return retrying([&] { return ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

bool has_hole(int fd, const FileFacts& facts, int64_t from, int64_t end) {
  end = std::min(end, kTrustedEnd);
  if (from >= end) return false;
  // Asking moves the file position; put it back. (find_data leaves it moved:
  // its caller seeks next anyway.)
  off_t here = lseek(fd, 0, SEEK_CUR);
  off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (here >= 0) lseek(fd, here, SEEK_SET);
  return hole >= from && hole < end && hole <= current_length(fd, facts);
}

DataSearch find_data(int fd, const FileFacts& facts, int64_t from, int64_t* data, int64_t* hole) {
  const int64_t length = current_length(fd, facts);
  if (length == kUnknownLength) return DataSearch::kFailed;
  // Near the largest file size only what lies before kTrustedEnd is asked
  // about, and what lies past it counts as data: "no more data" then says
  // nothing of that part.
  const bool near_limit = length > kTrustedEnd;
  if (near_limit && from >= kTrustedEnd) {
    *data = from;
    *hole = length;
    return from < length ? DataSearch::kFound : DataSearch::kHoleToEnd;
  }
  errno = 0;
  off_t d = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (d == -1 && errno != ENXIO) return DataSearch::kFailed;
  if (near_limit && (d == -1 || (d >= kTrustedEnd && d < length))) {
    *data = kTrustedEnd;
    *hole = length;
    return DataSearch::kFound;
  }
  if (d == -1) return DataSearch::kHoleToEnd;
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

Descriptor open_for_reading(const Directory& dir) {
  return Descriptor(openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
}

bool open_directory_of(const std::string& path, Directory* dir) {
  // O_PATH needs no right to read the directory.
  dir->fd = Descriptor(::open(directory_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir->fd.is_open();
}

Descriptor open_source(const Directory& dir, const std::string& path) {
  return Descriptor(
      retrying([&] { return openat(dir.fd.get(), leaf_of(path).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
}

bool seek_to(int fd, int64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool read_file_stamp(int fd, const FileFacts& facts, FileStamp* stamp) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    stamp->length = current_length(fd, facts);
    return false;
  }
  stamp->length = length_of(fd, facts.kind, facts.file_system, st.st_size);
  stamp->modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

}  // namespace platform
