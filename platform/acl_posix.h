// The system's binary form of an access control list, as Linux keeps it in
// the attributes system.posix_acl_access and system.posix_acl_default: a
// 4-byte header (version 2, little-endian) and then 8 bytes an entry (tag,
// permissions and ID, each little-endian). For the POSIX side of
// metadata.h; metadata_posix.cpp implements it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The permission bits a file created with `requested` (its 0777 bits) gets
// under the default ACL `acl`, as the kernel derives them: the owner's, the
// mask's (or without a mask the owning group's) and the others' entries,
// each limited to what `requested` gives that class. The umask plays no
// part then. False when `acl` is no such list or lacks one of the owner's,
// the group's or the others' entries.
bool mode_under_default_acl(const std::string& acl, uint32_t requested, uint32_t* mode);

// The access ACL `acl` with the permission bits of `mode` in it, as a change
// of mode puts them there: in the owner's entry, the mask's (or without a
// mask the owning group's) and the others'. Set as it stands, it gives a
// file its list and its mode in one step. False when `acl` is no such list
// or lacks one of those entries.
bool acl_with_mode(const std::string& acl, uint32_t mode, std::string* with_mode);

}  // namespace platform
