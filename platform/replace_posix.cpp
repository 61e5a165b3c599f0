// The private file and the replacement on Linux and other POSIX systems.
#include "platform/replace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#endif

#include "platform/files.h"

namespace platform {

namespace {

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The name of `path` within its directory.
std::string leaf_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory opened for reading, for what needs more than a path handle
// (its fsync, its flags, its attributes), or -1 where it may not be read.
int open_for_reading(const Directory& dir) {
  return openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The namespaces that only a privileged process may read or write, or that
// the security modules keep: a copy carries them where it is permitted and
// goes on quietly where not.
bool privileged(const std::string& name) {
  return starts_with(name, "security.") || starts_with(name, "trusted.");
}

// The attributes a copy carries over. Others (system.* but the ACL, which
// belong to a file system) are neither copied nor removed.
bool copyable(const std::string& name) {
  return starts_with(name, "user.") || name == kAccessAcl || privileged(name);
}

// The names of the file's attributes; none where the file system keeps none.
bool list_names(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> buf(1024);
  for (;;) {
    ssize_t n = flistxattr(fd, buf.data(), buf.size());
    if (n >= 0) {
      for (ssize_t at = 0; at < n;) {
        std::string name(buf.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        names->push_back(name);
      }
      return true;
    }
    if (errno == ERANGE) {
      ssize_t need = flistxattr(fd, nullptr, 0);
      buf.resize(need > 0 ? static_cast<size_t>(need) : buf.size() * 2);
      continue;
    }
    return errno == ENOTSUP || errno == ENOSYS;
  }
}

// The value of one attribute, or the errno that says why not (ENODATA: the
// file has none of that name).
int get_value(int fd, const char* name, std::string* value) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = fgetxattr(fd, name, buf.data(), buf.size());
    if (n >= 0) {
      value->assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
    ssize_t need = fgetxattr(fd, name, nullptr, 0);
    buf.resize(need > 0 ? static_cast<size_t>(need) : buf.size() * 2);
  }
}

bool quietly_refused(int err) { return err == EPERM || err == EACCES || err == ENOTSUP; }

// How a failure to set or remove the attribute `name` counts.
Applied failure_of(const std::string& name, int err) {
  if (name == kAccessAcl) return Applied::kAccessWidened;
  if (privileged(name) && quietly_refused(err)) return Applied::kDone;
  return Applied::kPartly;
}

void worsen(Applied* result, Applied now) { *result = std::max(*result, now); }

// The permission bits a file created with mode 0666 gets under the default
// ACL `acl` (the system's binary form), as the kernel derives them: the
// owner's, the mask's (or without a mask the owning group's) and the
// others' entries, each limited to rw-. The umask plays no part then.
bool mode_under_default_acl(const std::string& acl, uint32_t* mode) {
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
  };
  const unsigned kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) return false;
  int user = -1, group = -1, mask = -1, other = -1;
  for (size_t at = 4; at < acl.size(); at += 8) {
    int perm = static_cast<int>(u16(at + 2) & 7);
    switch (u16(at)) {
      case kUserObj: user = perm; break;
      case kGroupObj: group = perm; break;
      case kMask: mask = perm; break;
      case kOther: other = perm; break;
      default: break;
    }
  }
  if (user < 0 || group < 0 || other < 0) return false;
  int middle = mask >= 0 ? mask : group;
  *mode = static_cast<uint32_t>(((user & 6) << 6) | ((middle & 6) << 3) | (other & 6));
  return true;
}

}  // namespace

bool open_directory_of(const std::string& path, Directory* dir) {
#ifdef O_PATH
  const int kHandle = O_PATH;  // needs no right to read the directory
#else
  const int kHandle = O_RDONLY;
#endif
  dir->fd = ::open(directory_of(path).c_str(), kHandle | O_DIRECTORY | O_CLOEXEC);
  return dir->fd >= 0;
}

void close_directory(Directory& dir) {
  if (dir.fd >= 0) ::close(dir.fd);
  dir.fd = -1;
}

bool keeps_every_name(const Directory& dir) {
#ifdef __linux__
  // statx needs no right to read the directory; where the file system does
  // not report the flag there, its flags are asked for directly.
  struct statx stx;
  if (statx(dir.fd, "", AT_EMPTY_PATH, STATX_MODE, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
  int fd = open_for_reading(dir);
  if (fd < 0) return false;
  int flags = 0;
  bool append = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  ::close(fd);
  return append;
#else
  (void)dir;
  return false;
#endif
}

bool may_take_name(const Directory& dir, const char* path) {
  struct stat st;
  if (fstatat(dir.fd, leaf_of(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

bool file_id_in(const Directory& dir, const std::string& path, FileId* id) {
  struct stat st;
  if (fstatat(dir.fd, leaf_of(path).c_str(), &st, 0) != 0) return false;
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

int create_private(const Directory& dir, const std::string& beside, std::string* made) {
  const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
#ifdef __linux__
    bool drawn = getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random);
#else
    bool drawn = false;
#endif
    if (!drawn) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^ attempt;
      for (unsigned char& r : random) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        r = static_cast<unsigned char>(x >> 56);
      }
    }
    std::string name = "OUTPUT.TMP.";
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    // Created exclusively: a name planted meanwhile, a symbolic link
    // included, is never opened.
    int fd;
    do {
      fd = openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      *made = directory_of(beside) + "/" + name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool ownership_of(int fd, Ownership* ownership) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  ownership->owner = st.st_uid;
  ownership->group = st.st_gid;
  ownership->mode = st.st_mode & 07777;
  ownership->exact_attributes = true;
  ownership->attributes.clear();
  std::vector<std::string> names;
  if (!list_names(fd, &names)) return false;
  for (const std::string& name : names) {
    if (!copyable(name)) continue;
    Attribute attribute{name, std::string()};
    int err = get_value(fd, name.c_str(), &attribute.value);
    if (err == 0) {
      ownership->attributes.push_back(attribute);
    } else if (name == kAccessAcl && err != ENODATA) {
      return false;  // the list that limits access is unknown
    }
  }
  return true;
}

Ownership new_file_ownership(const Directory& dir) {
  Ownership ownership;
  std::string acl;
  int fd = open_for_reading(dir);
  int err;
  if (fd >= 0) {
    err = get_value(fd, kDefaultAcl, &acl);
    ::close(fd);
  } else {
    // A directory that may be written but not read still tells its
    // attributes through its handle's name.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir.fd);
    std::vector<char> buf(4096);
    ssize_t n = getxattr(path, kDefaultAcl, buf.data(), buf.size());
    err = n >= 0 ? 0 : errno;
    if (n >= 0) acl.assign(buf.data(), static_cast<size_t>(n));
  }
  if (err == 0 && mode_under_default_acl(acl, &ownership.mode)) {
    // The file made beside holds the ACL derived for its own mode, 0600; a
    // change of mode rewrites that ACL into the one derived for 0666.
    return ownership;
  }
  mode_t mask = umask(0);
  umask(mask);
  ownership.mode = 0666 & ~mask;
  return ownership;
}

Ownership without_privileges(const Ownership& ownership) {
  Ownership plain = ownership;
  plain.mode &= 0777;
  plain.attributes.erase(std::remove_if(plain.attributes.begin(), plain.attributes.end(),
                                        [](const Attribute& a) { return a.name == "security.capability"; }),
                         plain.attributes.end());
  return plain;
}

Applied apply_ownership(int fd, const Ownership& ownership) {
  Applied result = Applied::kDone;
  // Owner first: changing it clears the set-id bits and file capabilities
  // that follow. Without the right to give the file away, it keeps ours and
  // at least the group is tried.
  bool owner_given = true, group_given = true;
  if (ownership.owner != -1 || ownership.group != -1) {
    uid_t owner = static_cast<uid_t>(ownership.owner);
    gid_t group = static_cast<gid_t>(ownership.group);
    if (fchown(fd, owner, group) != 0) {
      owner_given = ownership.owner == -1;
      group_given = fchown(fd, static_cast<uid_t>(-1), group) == 0;
      worsen(&result, Applied::kPartly);
    }
  }
  mode_t mode = static_cast<mode_t>(ownership.mode);
  // The file stays ours where it could not be given away, as cp -p leaves it:
  // then no set-id bit makes it run as us, and our group, whose members the
  // source treated as everyone else, gets no more than everyone else.
  if (!owner_given) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!group_given) {
    mode &= ~static_cast<mode_t>(S_ISGID) & (~static_cast<mode_t>(070) | ((mode & 07) << 3));
    // An access control list would grant our group what it grants the
    // source's.
    if (std::any_of(ownership.attributes.begin(), ownership.attributes.end(),
                    [](const Attribute& a) { return a.name == kAccessAcl; }))
      return Applied::kAccessWidened;
  }
  if (fchmod(fd, mode) != 0) worsen(&result, Applied::kPartly);
  for (const Attribute& a : ownership.attributes) {
    if (fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size(), 0) != 0)
      worsen(&result, failure_of(a.name, errno));
  }
  if (!ownership.exact_attributes) return result;
  // What the file was given at its creation (an ACL from the directory's
  // default ACL, above all) and the source did not have goes. The ACL is
  // asked about even where the names cannot be listed.
  std::vector<std::string> names;
  if (!list_names(fd, &names)) worsen(&result, Applied::kPartly);
  if (std::find(names.begin(), names.end(), kAccessAcl) == names.end()) names.push_back(kAccessAcl);
  for (const std::string& name : names) {
    if (!copyable(name)) continue;
    auto listed = std::find_if(ownership.attributes.begin(), ownership.attributes.end(),
                               [&](const Attribute& a) { return a.name == name; });
    if (listed != ownership.attributes.end()) continue;
    if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA &&
        !(name == kAccessAcl && errno == ENOTSUP))
      worsen(&result, failure_of(name, errno));
  }
  return result;
}

Replaced replace_file(const Directory& dir, const std::string& from, const std::string& to, int fd,
                      bool durable) {
  if (renameat(dir.fd, leaf_of(from).c_str(), dir.fd, leaf_of(to).c_str()) != 0) return Replaced::kNotRenamed;
  if (!durable) return Replaced::kDone;
  // A directory we may write but not read (mode 0300) cannot be opened for
  // its fsync; syncing its whole file system makes the rename durable too.
  int readable = open_for_reading(dir);
  bool synced;
  if (readable >= 0) {
    synced = sync_file(readable);
    ::close(readable);
  } else {
#ifdef __linux__
    synced = syncfs(fd) == 0;
#else
    (void)fd;
    synced = false;
#endif
  }
  return synced ? Replaced::kDone : Replaced::kNotDurable;
}

bool remove_file(const Directory& dir, const std::string& path) {
  return unlinkat(dir.fd, leaf_of(path).c_str(), 0) == 0;
}

}  // namespace platform
