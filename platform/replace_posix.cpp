// The private file and the replacement on Linux, the one POSIX system snipx
// is built for.
#include "platform/replace.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/io.h"
#include "platform/metadata.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace platform {

namespace {

// Whether the file open on `fd` has any of the inode flags `attributes`
// (STATX_ATTR_*), as statx tells them; -1 where the file system does not
// report them all there, and the flags must be asked for directly.
int has_attributes(int fd, uint64_t attributes) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE, &stx) != 0 || (stx.stx_attributes_mask & attributes) != attributes)
    return -1;
  return (stx.stx_attributes & attributes) != 0 ? 1 : 0;
}

// The same asked directly (FS_*_FL), of a descriptor that may be read.
bool has_flags(int fd, int flags) {
  int now = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 && (now & flags) != 0;
}

}  // namespace

bool is_append_only(const Directory& dir) {
  // statx needs no right to read the directory; only its flags do.
  if (int told = has_attributes(dir.fd.get(), STATX_ATTR_APPEND); told >= 0) return told == 1;
  const Descriptor readable = open_for_reading(dir);
  return readable.is_open() && has_flags(readable.get(), FS_APPEND_FL);
}

bool can_replace_at(const Directory& dir, const char* path) {
  struct stat st;
  if (fstatat(dir.fd.get(), leaf_of(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

bool is_anothers_in_sticky(const Directory& dir, const char* path) {
  struct stat dir_st, st;
  if (fstat(dir.fd.get(), &dir_st) != 0 || (dir_st.st_mode & S_ISVTX) == 0) return false;
  if (fstatat(dir.fd.get(), leaf_of(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const uid_t me = geteuid();
  // Root may (CAP_FOWNER); so may the directory's owner and the file's.
  return me != 0 && st.st_uid != me && dir_st.st_uid != me;
}

bool file_id_in(const Directory& dir, const std::string& path, FileId* id) {
  struct stat st;
  // A symbolic link put at the source's name, even one to the source moved
  // away, is not the name that holds it.
  if (fstatat(dir.fd.get(), leaf_of(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool cannot_be_removed(const Directory& dir, const std::string& path, int fd) {
  if (is_anothers_in_sticky(dir, path.c_str())) return true;
  if (int told = has_attributes(fd, STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND); told >= 0) return told == 1;
  return has_flags(fd, FS_IMMUTABLE_FL | FS_APPEND_FL);
}

namespace {

// Tries `make` under fresh private names beside `beside` (OUTPUT.TMP and a
// random suffix) until one is free, and stores the one taken in *made.
template <typename Make>
bool take_private_name(const std::string& beside, std::string* made, Make make) {
  const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    // A kernel or a sandbox without getrandom still gets names that differ.
    bool drawn = getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random);
    if (!drawn) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^ attempt;
      for (unsigned char& r : random) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        r = static_cast<unsigned char>(x >> 56);
      }
    }
    std::string suffix;
    for (unsigned char r : random) suffix += kLetters[r % (sizeof kLetters - 1)];
    const std::string path = private_path(beside, suffix);
    if (make(leaf_of(path).c_str())) {
      *made = path;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

Descriptor create_private(const Directory& dir, const std::string& beside, std::string* made) {
  Descriptor file;
  // Created exclusively: a name planted meanwhile, a symbolic link included,
  // is never opened.
  take_private_name(beside, made, [&](const char* name) {
    file = Descriptor(
        retrying([&] { return openat(dir.fd.get(), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
    return file.is_open();
  });
  return file;
}

Descriptor create_unnamed(const Directory& dir) {
  Descriptor file(retrying([&] { return openat(dir.fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (!file.is_open()) return file;
  // Linking it needs /proc (linkat with AT_EMPTY_PATH needs a privilege);
  // known now, before a byte is copied, rather than after the copy.
  struct stat mine, through;
  if (fstat(file.get(), &mine) != 0 || stat(descriptor_path(file.get()).c_str(), &through) != 0 ||
      mine.st_dev != through.st_dev || mine.st_ino != through.st_ino)
    return Descriptor();
  return file;
}

bool link_unnamed(const Directory& dir, int fd, const std::string& beside, std::string* made) {
  const std::string from = descriptor_path(fd);
  return take_private_name(beside, made, [&](const char* name) {
    return linkat(AT_FDCWD, from.c_str(), dir.fd.get(), name, AT_SYMLINK_FOLLOW) == 0;
  });
}

namespace {

// Makes a rename in `dir` survive a crash.
Replaced make_durable(const Directory& dir, int fd) {
  // A directory we may write but not read (mode 0300) cannot be opened for
  // its fsync; syncing its whole file system makes the rename durable too.
  const Descriptor readable = open_for_reading(dir);
  const bool synced = readable.is_open() ? sync_file(readable.get()) : syncfs(fd) == 0;
  return synced ? Replaced::kDone : Replaced::kNotDurable;
}

// The new file, open on `fd`, holds the source's name: the rename is made
// durable, and a file that lacks its set-id bits (`given` false) says so
// first.
Replaced renamed_over(const Directory& dir, int fd, bool given) {
  const Replaced durable = make_durable(dir, fd);
  return given ? durable : Replaced::kWithoutSetId;
}

// How a rename over the source that failed counts: refused on the source's
// side (immutable, append-only, another user's in a sticky directory), the
// source may not be deleted.
Replaced refused(int err) {
  return err == EPERM || err == EACCES ? Replaced::kNotTheSource : Replaced::kNotRenamed;
}

#ifdef RENAME_EXCHANGE
// Exchanged, the file that stood at `to` now has the private name, where
// only this process looks: it must be the source, which is open and so
// keeps its identity. The new file (open on `fd`) gets its set-id bits
// then, and the source goes (kDone). Anything else goes back where it was
// (kNotTheSource), and so does the source where those bits cannot be given
// (kSetIdRefused). kNotRenamed, with errno in *err, where the names could
// not be exchanged.
Replaced exchange_with_source(const Directory& dir, const std::string& from, const std::string& to, int fd,
                              const FileId& source, const Metadata& metadata, int* err) {
  const std::string private_leaf = leaf_of(from), leaf = leaf_of(to);
  const auto exchange = [&] {
    return renameat2(dir.fd.get(), private_leaf.c_str(), dir.fd.get(), leaf.c_str(), RENAME_EXCHANGE) == 0;
  };
  // Until the names are settled, the private name may hold a file that is
  // not ours: a signal's clean-up of the private file waits meanwhile.
  const SignalHold hold;
  if (!exchange()) {
    *err = errno;
    return Replaced::kNotRenamed;
  }
  FileId back;
  if (!file_id_in(dir, from, &back) || !(back == source)) {
    exchange();
    return Replaced::kNotTheSource;
  }
  const bool given = apply_set_id(fd, metadata);
  if (!given && exchange()) return Replaced::kSetIdRefused;
  // The old source goes; should that fail, it stays under the private name,
  // without its set-id bits, which the messages never show and the signal
  // guard removes.
  unlinkat(dir.fd.get(), private_leaf.c_str(), 0);
  return given ? Replaced::kDone : Replaced::kWithoutSetId;
}
#endif

}  // namespace

Replaced replace_file(const Directory& dir, const std::string& from, const std::string& to, int fd,
                      bool durable) {
  if (renameat(dir.fd.get(), leaf_of(from).c_str(), dir.fd.get(), leaf_of(to).c_str()) != 0)
    return Replaced::kNotRenamed;
  return durable ? make_durable(dir, fd) : Replaced::kDone;
}

// Linux renames over an open file: the source stays open.
Replaced replace_source(const Directory& dir, const std::string& from, const std::string& to, int fd, Descriptor&,
                        const FileId& source_id, const Metadata& metadata) {
#ifdef RENAME_EXCHANGE
  int err = 0;
  const Replaced exchanged = exchange_with_source(dir, from, to, fd, source_id, metadata, &err);
  if (exchanged == Replaced::kDone || exchanged == Replaced::kWithoutSetId)
    return renamed_over(dir, fd, exchanged == Replaced::kDone);
  if (exchanged != Replaced::kNotRenamed) return exchanged;
  // Not every file system exchanges names (EINVAL), nor every kernel
  // (ENOSYS); there the caller's check that `to` is the source and the
  // rename below remain two steps.
  if (err != EINVAL && err != ENOSYS) return refused(err);
#endif
  if (replace_file(dir, from, to, fd, false) != Replaced::kDone) return refused(errno);
  // The old source has no name left to be put back under.
  return renamed_over(dir, fd, apply_set_id(fd, metadata));
}

InPlaceRefusal why_not_in_place(int) { return InPlaceRefusal::kNone; }

bool remove_file(const Directory& dir, const std::string& path) {
  return unlinkat(dir.fd.get(), leaf_of(path).c_str(), 0) == 0;
}

}  // namespace platform
