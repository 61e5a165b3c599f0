// The private file and the replacement on Linux and other POSIX systems.
#include "platform/replace.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace platform {

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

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

}  // namespace platform
