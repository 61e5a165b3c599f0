// What a file has beyond its bytes, on Linux, the one POSIX system snipx is
// built for: owner, group, permission bits, the access control list and the
// other extended attributes.
#include "platform/metadata.h"
#include "platform/acl_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/paths.h"

namespace platform {

namespace {

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The namespaces that only a privileged process may read or write, or that
// the security modules keep: a copy carries them where it is permitted and
// goes on quietly where not.
bool privileged(const std::string& name) {
  return starts_with(name, "security.") || starts_with(name, "trusted.");
}

// The attributes a copy carries over. Others are neither copied nor
// removed: system.* but the ACL, which belong to a file system, and
// security.capability, which grants rights to the program the file's bytes
// were, not to the range that replaces them (the kernel drops it too when
// the file is written).
bool carried_over(const std::string& name) {
  return starts_with(name, "user.") || name == kAccessAcl ||
         (privileged(name) && name != "security.capability");
}

// Makes `get`, a call of the getxattr kind (the bytes it put in the buffer
// it is given, or -1 and errno), until what it answers fits in `buf`. An
// answer larger than the buffer (ERANGE) is asked for again at the size it
// has now, however large (an ACL of hundreds of entries, a list that grew
// meanwhile). Returns the last answer, with errno as the call left it.
template <class Get>
ssize_t grown_to_fit(std::vector<char>* buf, Get get) {
  for (;;) {
    ssize_t n = get(buf->data(), buf->size());
    if (n >= 0 || errno != ERANGE) return n;
    ssize_t need = get(nullptr, 0);
    buf->resize(need > 0 ? static_cast<size_t>(need) : buf->size() * 2);
  }
}

// The names of the file's attributes; none where the file system keeps none.
bool list_attributes(int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> buf(1024);
  ssize_t n = grown_to_fit(&buf, [&](char* list, size_t size) { return flistxattr(fd, list, size); });
  if (n < 0) return errno == ENOTSUP || errno == ENOSYS;
  for (ssize_t at = 0; at < n;) {
    std::string name(buf.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    names->push_back(name);
  }
  return true;
}

// The value of the attribute `name` of the file open on `fd` or, given
// `path`, of the file there; or the errno that says why not (ENODATA: it has
// none of that name).
int read_attribute(int fd, const char* path, const char* name, std::string* value) {
  std::vector<char> buf(256);
  ssize_t n = grown_to_fit(&buf, [&](void* data, size_t size) {
    return path != nullptr ? getxattr(path, name, data, size) : fgetxattr(fd, name, data, size);
  });
  if (n < 0) return errno;
  value->assign(buf.data(), static_cast<size_t>(n));
  return 0;
}

bool quietly_refused(int err) { return err == EPERM || err == EACCES || err == ENOTSUP; }

// How a failure to set or remove the attribute `name` counts.
Applied failure_of(const std::string& name, int err) {
  if (name == kAccessAcl) return Applied::kAccessWidened;
  if (privileged(name) && quietly_refused(err)) return Applied::kDone;
  return Applied::kPartly;
}

void worsen(Applied* result, Applied now) { *result = std::max(*result, now); }

const unsigned kAclVersion = 2, kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

unsigned u16_at(const std::string& acl, size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
         static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
}

// Whether `acl` has the header of a list and whole entries after it.
bool is_acl(const std::string& acl) {
  return acl.size() >= 4 && (acl.size() - 4) % 8 == 0 && u16_at(acl, 0) == kAclVersion && u16_at(acl, 2) == 0;
}

// The permissions of the entries of the owner, the owning group, the mask
// and the others, -1 for one the list lacks, and where each lies.
struct ClassEntries {
  int user = -1, group = -1, mask = -1, other = -1;
  size_t user_at = 0, group_at = 0, mask_at = 0, other_at = 0;
};

ClassEntries class_entries(const std::string& acl) {
  ClassEntries e;
  for (size_t at = 4; at < acl.size(); at += 8) {
    int perm = static_cast<int>(u16_at(acl, at + 2) & 7);
    switch (u16_at(acl, at)) {
      case kUserObj: e.user = perm, e.user_at = at; break;
      case kGroupObj: e.group = perm, e.group_at = at; break;
      case kMask: e.mask = perm, e.mask_at = at; break;
      case kOther: e.other = perm, e.other_at = at; break;
      default: break;
    }
  }
  return e;
}

}  // namespace

bool mode_under_default_acl(const std::string& acl, uint32_t requested, uint32_t* mode) {
  if (!is_acl(acl)) return false;
  const ClassEntries e = class_entries(acl);
  if (e.user < 0 || e.group < 0 || e.other < 0) return false;
  const uint32_t middle = static_cast<uint32_t>(e.mask >= 0 ? e.mask : e.group);
  *mode = (static_cast<uint32_t>(e.user) << 6 | middle << 3 | static_cast<uint32_t>(e.other)) & requested & 0777;
  return true;
}

bool acl_with_mode(const std::string& acl, uint32_t mode, std::string* with_mode) {
  if (!is_acl(acl)) return false;
  const ClassEntries e = class_entries(acl);
  if (e.user < 0 || e.group < 0 || e.other < 0) return false;
  *with_mode = acl;
  const std::pair<size_t, int> bits[] = {{e.user_at, 6}, {e.mask >= 0 ? e.mask_at : e.group_at, 3}, {e.other_at, 0}};
  for (const auto& [at, shift] : bits) {
    (*with_mode)[at + 2] = static_cast<char>((mode >> shift) & 7);
    (*with_mode)[at + 3] = 0;
  }
  return true;
}

bool read_metadata(int fd, Metadata* metadata) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  metadata->owner = st.st_uid;
  metadata->group = st.st_gid;
  metadata->mode = st.st_mode & 07777;
  metadata->exact_attributes = true;
  metadata->attributes.clear();
  std::vector<std::string> names;
  if (!list_attributes(fd, &names)) return false;
  for (const std::string& name : names) {
    if (!carried_over(name)) continue;
    Attribute attribute{name, std::string()};
    int err = read_attribute(fd, nullptr, name.c_str(), &attribute.value);
    if (err == 0) {
      metadata->attributes.push_back(attribute);
    } else if (name == kAccessAcl && err != ENODATA) {
      return false;  // the list that limits access is unknown
    }
  }
  return true;
}

Metadata new_file_metadata(const Directory& dir, uint32_t permissions) {
  Metadata metadata;
  permissions &= 0777;
  std::string acl;
  const Descriptor readable = open_for_reading(dir);
  int err;
  if (readable.is_open()) {
    err = read_attribute(readable.get(), nullptr, kDefaultAcl, &acl);
  } else {
    // A directory that may be written but not read still tells its
    // attributes through its handle's name.
    err = read_attribute(-1, descriptor_path(dir.fd.get()).c_str(), kDefaultAcl, &acl);
  }
  if (err == ENODATA || err == ENOTSUP) {
    mode_t mask = umask(0);
    umask(mask);
    metadata.mode = permissions & ~static_cast<uint32_t>(mask);
    return metadata;
  }
  // The file made beside holds the ACL derived for its own mode, 0600; a
  // change of mode rewrites that ACL into the one derived for these bits.
  // A default ACL that cannot be read (a write-only directory with no /proc
  // to name its handle through) might have limited the file to anything:
  // it is left to its owner, to read and write as the source's bits let.
  if (err != 0 || !mode_under_default_acl(acl, permissions, &metadata.mode)) metadata.mode = permissions & 0600;
  return metadata;
}

Metadata without_privileges(const Metadata& metadata) {
  Metadata plain = metadata;
  plain.mode &= 0777;
  return plain;
}

Applied apply_metadata(int fd, const Metadata& metadata) {
  Applied result = Applied::kDone;
  // Given again (in place, what the source changed since the seal), the
  // file has its old mode, under a private name that may be opened: its
  // group class and others first keep only what the new mode gives them
  // too. Else a new group would get the old group's bits, and a list that
  // goes would leave the owning group its mask's.
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 077 & ~static_cast<mode_t>(metadata.mode)) != 0 &&
      fchmod(fd, st.st_mode & 0777 & (static_cast<mode_t>(metadata.mode) | 0700)) != 0)
    return Applied::kAccessWidened;
  // Owner first: the mode depends on what could be given. Without the right
  // to give the file away, it keeps ours and at least the group is tried.
  bool owner_given = true, group_given = true;
  if (metadata.owner != -1 || metadata.group != -1) {
    uid_t owner = static_cast<uid_t>(metadata.owner);
    gid_t group = static_cast<gid_t>(metadata.group);
    if (fchown(fd, owner, group) != 0) {
      // A file we make is ours already: the source's owner replacing it
      // keeps it where the group alone is refused.
      owner_given = metadata.owner == -1 || static_cast<uid_t>(metadata.owner) == geteuid();
      group_given = fchown(fd, static_cast<uid_t>(-1), group) == 0;
      worsen(&result, Applied::kPartly);
    }
  }
  mode_t mode = static_cast<mode_t>(metadata.mode);
  const std::vector<Attribute>& attributes = metadata.attributes;
  const auto acl = std::find_if(attributes.begin(), attributes.end(),
                                [](const Attribute& a) { return a.name == kAccessAcl; });
  // The file stays ours where it could not be given away, as cp -p leaves it:
  // then no set-id bit makes it run as us, and the source's owner is one of
  // its group or its others now (which, cannot be told: an owner need not be
  // named in the system's lists), so each of them gets only what that owner
  // had too; an ACL's mask and others' entry with them, since the ACL is
  // given this mode below. Where it keeps our group, its group class and its
  // others each hold users the source counted as others and members of the
  // source's group: each class gets only what both had, so that neither the
  // source's group nor those it set apart gain.
  if (!owner_given) {
    const mode_t owner_bits = (mode >> 6) & 07;
    mode &= ~static_cast<mode_t>(S_ISUID) & ~(077 & ~(owner_bits << 3 | owner_bits));
  }
  if (!group_given) {
    const mode_t both = mode & (mode >> 3) & 07;
    mode = (mode & ~static_cast<mode_t>(S_ISGID | 077)) | both << 3 | both;
    // An access control list would grant our group what it grants the
    // source's.
    if (acl != attributes.end()) return Applied::kAccessWidened;
  }
  // Access is never wider on the way than at the end. With a mode change
  // first, the group class would hold the ACL's mask, which may grant more
  // than the owning group had, and entries the file inherited from the
  // directory's default ACL would come into force. So a file that is to
  // have an ACL gets it with its mode in it, in one step; one that is not
  // loses the list it inherited first, while its mode, 0600, still holds
  // that list's entries to nothing, and only then gets its mode. The mode
  // is then set as well: the same bits, and no set-id bit yet.
  if (acl != attributes.end()) {
    // btrfs gives the file a list's mode a moment before the list itself,
    // so that meanwhile the group class has the mask's bits with no list to
    // hold the owning group to its own entry (on Linux 7.3 a member of the
    // group who may only read opened the file for writing then). A mask
    // wider than that entry is first given narrowed to it: while the final
    // list takes its place, the one in force is that narrower one.
    const ClassEntries entries = class_entries(acl->value);
    const mode_t narrowed = entries.mask >= 0 && entries.group >= 0
                                ? (mode & ~static_cast<mode_t>(070)) | (mode & (static_cast<mode_t>(entries.group) << 3))
                                : mode;
    auto give = [&](mode_t with) {
      std::string list;
      return acl_with_mode(acl->value, with & 0777, &list) &&
             fsetxattr(fd, kAccessAcl, list.data(), list.size(), 0) == 0;
    };
    if ((narrowed != mode && !give(narrowed)) || !give(mode)) return Applied::kAccessWidened;
  } else if (metadata.exact_attributes && fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA &&
             errno != ENOTSUP) {
    return Applied::kAccessWidened;
  }
  if (fchmod(fd, mode & 0777) != 0) worsen(&result, Applied::kModeRefused);
  for (const Attribute& a : attributes) {
    if (a.name == kAccessAcl) continue;
    if (fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size(), 0) != 0)
      worsen(&result, failure_of(a.name, errno));
  }
  if (!metadata.exact_attributes) return result;
  // What else the file was given at its creation and the source did not
  // have goes.
  std::vector<std::string> names;
  if (!list_attributes(fd, &names)) worsen(&result, Applied::kPartly);
  for (const std::string& name : names) {
    if (!carried_over(name) || name == kAccessAcl) continue;
    auto listed = std::find_if(metadata.attributes.begin(), metadata.attributes.end(),
                               [&](const Attribute& a) { return a.name == name; });
    if (listed != metadata.attributes.end()) continue;
    if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) worsen(&result, failure_of(name, errno));
  }
  return result;
}

bool apply_set_id(int fd, const Metadata& metadata) {
  const mode_t bits = static_cast<mode_t>(metadata.mode) & (S_ISUID | S_ISGID);
  if (bits == 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  mode_t keep = 0;
  if ((bits & S_ISUID) != 0 && static_cast<int64_t>(st.st_uid) == metadata.owner) keep |= S_ISUID;
  if ((bits & S_ISGID) != 0 && static_cast<int64_t>(st.st_gid) == metadata.group) keep |= S_ISGID;
  return keep == 0 || fchmod(fd, (st.st_mode & 0777) | keep) == 0;
}

bool shows_permissions() { return true; }

bool take_set_id(int fd, TakenSetId* taken) {
  *taken = TakenSetId();
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & (S_ISUID | S_ISGID)) == 0) return true;
  if (fchmod(fd, mode & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) return false;
  taken->taken = true;
  taken->mode = mode;
  return true;
}

void give_back_set_id(int fd, const TakenSetId& taken) {
  if (taken.taken) fchmod(fd, static_cast<mode_t>(taken.mode));
}

}  // namespace platform
